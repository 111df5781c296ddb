// Joining a family, apart from any element: the texts of a refused join,
// of a failed one, and of a folder that cannot be used.

import { ApiError } from '../../api/errors';
import { hasFieldProblem } from '../../api/validation-fields';
import { thisPlatform } from '../../ui/platform-words';
import { FOLDER_REFUSED_TEXT } from './folder-refused';
import { isComputerRole, readRoleOptions, secondComputerFailedText, type ComputerRole, type RoleOptions } from '../devices/role-choice-model';

export const JOIN_POLL_MS = 1_000;
export const FOLDER_PAUSE_MS = 400;

// A move brings the Photo home over; a second computer joins beside it.
export type JoinKind = 'move' | 'second';

export type JoinStatus = {
  state: string;
  code: string | undefined;
  proposed: ComputerRole | undefined;
  homeName: string | undefined;
  familyName: string | undefined;
  error: string | undefined;
  options: RoleOptions | undefined;
};

const word = (v: unknown): string | undefined => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined);

export function readJoinStatus(answer: unknown): JoinStatus {
  const a = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  return {
    state: typeof a.state === 'string' ? a.state : '',
    code: word(a.code),
    proposed: isComputerRole(a.proposed_role) ? a.proposed_role : undefined,
    homeName: word(a.photo_home_name),
    familyName: word(a.family_name),
    error: word(a.error),
    options: readRoleOptions(a.role_options),
  };
}

// What a redraw depends on: an answer the same in these shows nothing new.
export function statusView(s: JoinStatus): string {
  return JSON.stringify([s.state, s.code ?? null, s.proposed ?? null]);
}

export function folderErrorText(error: unknown, platform: string | undefined = thisPlatform()): string {
  if (!(error instanceof ApiError)) return 'This folder cannot be used. Choose another one.';
  if (error.code === 'disk_full') return 'There is not enough free space on this drive.';
  if (error.status === 422 && hasFieldProblem(error, ['path'], 'not_absolute')) {
    return platform === 'windows'
      ? 'Type the whole path of the folder, with the drive, like D:\\Family Photos.'
      : 'Type the whole path of the folder, like /media/usb/Family Photos.';
  }
  if (hasFieldProblem(error, ['folder', 'path'], 'not_writable')) return 'This folder cannot be written to. Choose another one.';
  return 'This folder cannot be used. Choose another one.';
}

export function joinErrorText(error: unknown, kind: JoinKind): string {
  const e = error instanceof ApiError ? error : undefined;
  const reason = e?.details?.reason;
  const move = kind === 'move';
  if (reason === 'not_a_link') {
    return `This is not the link from ${move ? 'Move to a new computer' : 'Add a computer'}. Copy the whole link and try again.`;
  }
  if (reason === 'expired') {
    return move
      ? 'This link has expired. Open Move to a new computer on the old computer again for a new link.'
      : 'This link has expired. Click Add a computer on the Photo home again for a new link.';
  }
  if (reason === 'folder_has_family') return 'This folder already holds a family. Choose an empty folder.';
  if (reason === 'fat32_4gb_limit') return FOLDER_REFUSED_TEXT;
  if (e?.code === 'disk_full' || e?.code === 'validation_failed') return folderErrorText(error);
  if (e?.code === 'precondition_failed') return 'This computer is already in a family.';
  return 'Joining did not start. Try again.';
}

export function moveFailedText(error: string | undefined): string {
  switch (error) {
    case 'numbers_differ':
      return 'The numbers were different, so nothing changed. Show a new link on the old computer and try again.';
    case 'timeout':
      return 'The old computer did not answer. Check that both computers are on and on the same home network, then try again.';
    case 'cancelled':
      return 'Joining was stopped. Nothing changed.';
    case 'expired':
      return 'This link has expired. Open Move to a new computer on the old computer again for a new link.';
    case 'key_store_locked':
      return 'The place where this computer keeps the family key is locked or not running. Unlock it, then try again with a new link. Nothing was made.';
    default:
      return 'Joining did not work. Try again with a new link.';
  }
}

export function joinFailedText(s: JoinStatus, kind: JoinKind): string {
  return kind === 'move' ? moveFailedText(s.error) : secondComputerFailedText(s.error, s.homeName);
}

// The Photo home's name in a sentence, or what stands for it.
export function homeWord(s: JoinStatus, kind: JoinKind): string {
  return s.homeName ?? (kind === 'move' ? 'the old computer' : 'the Photo home');
}
