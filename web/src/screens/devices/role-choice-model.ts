// The roles a second computer can take, apart from any element: the cards
// both sides draw, and every sentence about the roles. The joining computer
// measures its own disk; the Photo home confirms or changes its choice.

import { ApiError, clockWrongText } from '../../api/errors';
import { formatBytes } from '../../ui/format';
import { FOLDER_REFUSED_TEXT } from '../first-start/folder-refused';

export type ComputerRole = 'photo_home' | 'mirror' | 'viewer';
export const COMPUTER_ROLES: readonly ComputerRole[] = ['photo_home', 'mirror', 'viewer'];

export const ROLE_TITLE: Record<ComputerRole, string> = {
  photo_home: 'Photo home',
  mirror: 'Mirror',
  viewer: 'Viewer',
};

// A Viewer keeps about 20 KB of previews for a 4 MB photo.
export const VIEWER_PER_MILLE = 5;

export type RoleOption = { role: ComputerRole; fits: boolean; needs_bytes: number; suggested: boolean };
export type RoleOptions = { free_bytes: number; library_bytes: number; options: RoleOption[] };

export type RoleCardView = {
  role: ComputerRole;
  title: string;
  sentence: string;
  need: string | undefined;
  selectable: boolean;
  fits: boolean;
  suggested: boolean;
};

export type RoleNote = { kind: 'att' | 'info'; icon: string; text: string; bold?: string };
export type Side = 'joining' | 'photo_home';

export function isComputerRole(v: unknown): v is ComputerRole {
  return v === 'photo_home' || v === 'mirror' || v === 'viewer';
}

const size = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// What the engine sent, or nothing when it is not role options at all. A
// negative size is no size; an option of an unknown role is dropped.
export function readRoleOptions(v: unknown): RoleOptions | undefined {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return undefined;
  const o = v as Record<string, unknown>;
  if (!Array.isArray(o.options)) return undefined;
  const options: RoleOption[] = [];
  for (const item of o.options) {
    if (typeof item !== 'object' || item === null) continue;
    const r = item as Record<string, unknown>;
    if (!isComputerRole(r.role) || options.some((x) => x.role === r.role)) continue;
    options.push({ role: r.role, fits: r.fits === true, needs_bytes: Math.max(0, size(r.needs_bytes)), suggested: r.suggested === true });
  }
  return { free_bytes: Math.max(0, size(o.free_bytes)), library_bytes: size(o.library_bytes), options };
}

export function aboutBytes(bytes: number): string {
  if (bytes >= 1_000_000_000) return `about ${Math.max(1, Math.round(bytes / 1_000_000_000))} GB`;
  if (bytes >= 1_000_000) return `about ${Math.max(1, Math.round(bytes / 1_000_000))} MB`;
  return 'less than 1 MB';
}

export function viewerBytes(libraryBytes: number): number {
  return Math.ceil((libraryBytes * VIEWER_PER_MILLE) / 1000);
}

export function roleSentence(role: ComputerRole, libraryBytes: number): string {
  switch (role) {
    case 'photo_home':
      return 'A full copy of every photo. Phones send their photos to it.';
    case 'mirror':
      return 'A full backup copy. It only receives photos. Deleted photos stay 30 days.';
    case 'viewer':
      return `Shows every photo and album. Keeps only small previews${libraryBytes > 0 ? `, ${aboutBytes(viewerBytes(libraryBytes))}` : ''}. It is not a backup.`;
  }
}

export function roleCards(options: RoleOptions, name: string, proposed: ComputerRole | undefined): RoleCardView[] {
  const cards: RoleCardView[] = [];
  for (const role of COMPUTER_ROLES) {
    const o = options.options.find((x) => x.role === role);
    if (!o) continue;
    const full = role !== 'viewer';
    const need =
      full || !o.fits
        ? `Needs ${aboutBytes(o.needs_bytes)} free.${o.fits ? '' : ` ${name} has ${formatBytes(options.free_bytes)}.`}`
        : undefined;
    cards.push({
      role,
      title: ROLE_TITLE[role],
      sentence: roleSentence(role, options.library_bytes),
      need,
      // The joining computer measured its own disk: its proposal stays
      // choosable on the Photo home.
      selectable: o.fits || role === proposed,
      fits: o.fits,
      suggested: o.suggested,
    });
  }
  return [...cards.filter((c) => c.suggested), ...cards.filter((c) => !c.suggested)];
}

export function firstChoice(cards: readonly RoleCardView[], proposed: ComputerRole | undefined): ComputerRole | undefined {
  if (proposed !== undefined && cards.some((c) => c.role === proposed && c.selectable)) return proposed;
  return (cards.find((c) => c.suggested && c.selectable) ?? cards.find((c) => c.selectable))?.role;
}

export function nothingFits(cards: readonly RoleCardView[]): boolean {
  return !cards.some((c) => c.selectable);
}

export function smallestNeed(options: RoleOptions): number | undefined {
  return options.options.find((o) => o.role === 'viewer')?.needs_bytes;
}

export function roomSentence(options: RoleOptions, who: string): string {
  const free = `${who} has ${formatBytes(options.free_bytes)} free.`;
  if (!(options.library_bytes > 0)) return free;
  const fits = options.options.find((o) => o.role === 'mirror')?.fits === true;
  return `${free} The family photos take ${formatBytes(options.library_bytes)}, so a full copy ${fits ? 'fits' : 'does not fit'}.`;
}

export function roleNote(role: ComputerRole | undefined, side: Side, homeName?: string): RoleNote | undefined {
  if (role === 'viewer') {
    const home = homeName !== undefined && homeName.trim() !== '' ? homeName.trim() : 'the Photo home';
    return {
      kind: 'att',
      icon: 'info',
      bold: 'A Viewer is not a backup.',
      text: side === 'joining' ? `Your photos stay safe on ${home}.` : 'The photos stay safe on this computer.',
    };
  }
  if (role === 'photo_home') {
    return {
      kind: 'info',
      icon: 'info',
      text: 'A second Photo home can add phones and computers too. Phones can send their photos to it.',
    };
  }
  return undefined;
}

export function makeItText(role: ComputerRole): string {
  return `Make it a ${ROLE_TITLE[role]}`;
}

export function addAsText(name: string, role: ComputerRole): string {
  return `Yes, add ${name} as a ${ROLE_TITLE[role]}`;
}

export function askedText(role: unknown): string {
  return isComputerRole(role) ? ` It asked to be a ${ROLE_TITLE[role]}.` : '';
}

export function addedText(name: string, role: ComputerRole): string {
  switch (role) {
    case 'mirror':
      return `${name} was added as a Mirror. It starts to copy the photos over your home network.`;
    case 'viewer':
      return `${name} was added as a Viewer. It shows the family's photos and keeps small previews.`;
    case 'photo_home':
      return `${name} was added as a Photo home. It starts to copy the photos over your home network.`;
  }
}

// The answer of sending a role: the Photo home's confirmation, or the
// joining computer's choice.
export function roleErrorText(error: unknown, side: Side): string {
  const code = error instanceof ApiError ? error.code : '';
  const reason = error instanceof ApiError ? error.details?.reason : undefined;
  const joining = side === 'joining';
  if (reason === 'clock_skew') return clockWrongText('Nothing was added.');
  if (reason === 'fat32_4gb_limit') return FOLDER_REFUSED_TEXT;
  if (reason === 'does_not_fit') {
    return joining
      ? 'This role does not fit the free space of this computer. Choose another one.'
      : 'This computer does not have room for that role. Choose another one.';
  }
  if (code === 'conflict' || code === 'not_found') {
    return joining ? 'The Photo home has already decided. Wait a moment.' : 'This link was already used. Show a new link and try again.';
  }
  return joining ? 'The role could not be sent. Try again.' : 'The computer could not be added. Try again.';
}

export function secondComputerFailedText(reason: unknown, homeName: string | undefined): string {
  const name = homeName !== undefined && homeName.trim() !== '' ? homeName.trim() : 'The Photo home';
  switch (reason) {
    case 'numbers_differ':
      return 'The numbers were different, so nothing changed. Show a new link on the Photo home and try again.';
    case 'timeout':
      return `${name} did not answer. Check that both computers are on and on the same home network, then try again.`;
    case 'cancelled':
      return 'Joining was stopped. Nothing changed.';
    case 'expired':
      return 'This link has expired. Show a new link on the Photo home and try again.';
    case 'fat32_4gb_limit':
      return FOLDER_REFUSED_TEXT;
    case 'key_store_locked':
      return 'The place where this computer keeps the family key is locked or not running. Unlock it, then try again with a new link. Nothing was made.';
    default:
      return 'Joining did not work. Try again with a new link.';
  }
}
