// What the start-over dialog decides and says: who is told, what will and
// will not happen, the note about the recovery key, and each refusal.

import { ApiError } from '../../api/errors';
import { carriedPhotosText, isCarriedPhotosWaiting } from './carried-text';
import { noRecoveryKeyStartOverWarning, type RecoveryKeyShown } from '../first-start/key-store-text';

export type StartOverFacts = {
  familyName: string;
  folder: string;
  recoveryKey: RecoveryKeyShown;
  onlyComputer: boolean;
  removed: boolean;
  tellsFamily: boolean;
};

export type RecoveryNote =
  | { kind: 'none' }
  | { kind: 'saved'; text: string }
  | { kind: 'no_key'; text: string }
  | { kind: 'warning'; text: string };

export const MOVE_NOT_OVER_TEXT =
  'Not possible while "Move to a new computer" is not finished. Finish it or stop it first.';

const record = (v: unknown): Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

// The role alone is not enough: a Photo home that became a Mirror still
// may not leave by itself, so the engine's word decides.
export function tellsFamilyWhenStartingOver(canLeave: unknown, removed: boolean): boolean {
  return !removed && canLeave === true;
}

export function nameMatches(typed: string, name: string): boolean {
  const t = typed.trim().toLowerCase();
  return t !== '' && t === name.trim().toLowerCase();
}

// Only another Photo home can continue the family; a Mirror or Viewer
// does not count.
export function isOnlyPhotoHome(devices: unknown, thisId: unknown): boolean {
  const list = Array.isArray(devices) ? devices : [];
  return !list.some((d) => {
    const r = record(d);
    return (
      r.kind === 'computer' && r.id !== thisId && r.status !== 'removed' && r.role === 'photo_home'
    );
  });
}

export function moveNotOver(status: unknown): boolean {
  const s = record(status);
  const move = record(s.move).state;
  if (move === 'waiting' || move === 'copying') return true;
  const copying = Array.isArray(s.copying) ? s.copying : [];
  return copying.some((c) => {
    const state = record(c).state;
    return state === 'copying' || state === 'waiting';
  });
}

export function willHappen(facts: StartOverFacts): string[] {
  const forgets = `This computer forgets the family "${facts.familyName}" and its key.`;
  const last = 'Quorrel shows the first start again.';
  if (facts.tellsFamily) {
    return [
      forgets,
      'The family is told that this computer left, if a Photo home answers. This can take up to about 40 seconds. If none answers, this computer starts over anyway, and the Photo home keeps showing it until someone removes it there.',
      last,
    ];
  }
  return [forgets, 'The phones see this computer as away. They stop backing up to it.', last];
}

export function willNotHappen(facts: StartOverFacts): string {
  if (facts.tellsFamily) {
    return `Your photos stay in ${facts.folder}. No photo, no folder and no part of the family's record is deleted. The record may get one new entry: this computer's own removal. The computer also closes its own list of photos (the index) in the hidden folder .qor, and removes two small working files of that list. They are made again when the app is opened.`;
  }
  return `Your photos stay in ${facts.folder}. No photo, no folder and no part of the family's record is deleted or changed. The computer only closes its own list of photos (the index) in the hidden folder .qor, and removes two small working files of that list. They are made again when the app is opened.`;
}

export function recoveryNote(facts: StartOverFacts): RecoveryNote {
  if (facts.removed) return { kind: 'none' };
  if (facts.recoveryKey === 'lost') return { kind: 'no_key', text: noRecoveryKeyStartOverWarning(facts.folder) };
  if (facts.recoveryKey === 'saved') {
    return {
      kind: 'saved',
      text: 'The recovery key is saved. With its words you can continue the family later, on this or another computer.',
    };
  }
  if (facts.onlyComputer) {
    return {
      kind: 'warning',
      text: 'The recovery key is not saved yet, and this is the only computer of the family. If you start over now, the family cannot be continued any more. The phones would have to join a new family from zero.',
    };
  }
  return {
    kind: 'warning',
    text: 'The recovery key is not saved yet. If you start over now, you can never see it again. Save it first if the family may need it.',
  };
}

export function startOverErrorText(error: unknown): string {
  const status = error instanceof ApiError ? error.status : undefined;
  const reason = error instanceof ApiError ? error.details?.reason : undefined;
  if (isCarriedPhotosWaiting(error)) return carriedPhotosText(error);
  if (status === 422 && reason === 'name_does_not_match') return 'That is not the family name.';
  if (status === 409 && reason === 'move_running') {
    return 'A "Move to a new computer" is not finished. Finish it or stop it first, then start over.';
  }
  if (status === 409) return 'A start over is already running. Wait a moment.';
  if (status === 412) return 'This computer has no family any more. Open the app again.';
  if (reason === 'start_over_unfinished') {
    return 'Starting over is not finished. Close Quorrel and open it again. It finishes by itself.';
  }
  if (status === 501) return 'This version cannot start over here.';
  return 'Starting over did not work. Try again.';
}
