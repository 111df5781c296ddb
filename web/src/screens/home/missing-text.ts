// The words about photos whose files left this computer's disk outside the
// app, and the readers of the engine's alert and restore result.

import { formatCount } from '../../ui/format';
import { isRecord } from '../../ui/json';

export type MissingAlert = { count: number; folder: string | undefined; restoring: boolean; guardPaused: boolean };

export type RestoreResult = {
  requested?: unknown;
  restored?: unknown;
  still_missing?: unknown;
  not_held?: unknown;
  not_reached?: unknown;
  stopped?: unknown;
};

export const PUT_BACK_LINE_MS = 60_000;
export const JOB_POLL_MS = 500;
export const JOB_MISSES = 120;

export const GUARD_PAUSED_TEXT =
  'Putting photos back is paused, because many files changed at once. Nothing is lost. Open Backup drive and answer the question there first.';
export const STOPPED_GUARD_TEXT =
  'It stopped, because many files changed at once. Open Backup drive, answer the question there, then press the button again.';
export const STOPPED_FOLDER_TEXT =
  'It stopped, because the photo folder is not there. Connect its drive, then press the button again.';
export const NOT_REACHED_TEXT = 'Some computers or drives did not answer. Turn them on and press the button again.';
export const NO_OTHER_COPY_TEXT = 'No other copy is known.';
export const TAKES_LONG_TEXT = 'This takes long. Home shows the photos again when they are back.';
export const NOT_PUT_BACK_TEXT = 'The photos could not be put back. Try again.';

// A count of at least 1, taken down to a whole number; else 0.
export function wholeCount(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 1 ? Math.floor(value) : 0;
}

export function readMissingAlert(attention: unknown): MissingAlert | undefined {
  const items: unknown[] = Array.isArray(attention) ? attention : [];
  const item = items.find((a) => isRecord(a) && a.kind === 'missing_files');
  if (!isRecord(item)) return undefined;
  const count = wholeCount(item.count);
  if (count === 0) return undefined;
  return {
    count,
    folder: typeof item.folder === 'string' && item.folder !== '' ? item.folder : undefined,
    restoring: item.restoring === true,
    guardPaused: item.guard_paused === true,
  };
}

export function putBackLine(n: number): string {
  return n === 1
    ? '1 photo was deleted or moved outside the app. It was put back.'
    : `${formatCount(n)} photos were deleted or moved outside the app. They were put back.`;
}

export function missingTitle(n: number, folder: string | undefined): string {
  const where = folder ?? 'this computer';
  return n === 1 ? `1 photo is missing from ${where}. ` : `${formatCount(n)} photos are missing from ${where}. `;
}

export function missingBody(bin: string): string {
  return `They were deleted or moved outside Quorrel. If you deleted them by mistake, you can also restore them from the ${bin}.`;
}

export function showLabel(n: number): string {
  return n === 1 ? 'Show the photo' : `Show the ${formatCount(n)} photos`;
}

export function putBackLabel(n: number): string {
  return n === 1 ? 'Put it back now' : 'Put them back now';
}

function numberOr0(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

// What a finished restore says; nothing when every photo came back.
export function restoreOutcome(result: RestoreResult | undefined): string | undefined {
  const r = isRecord(result) ? (result as RestoreResult) : {};
  const requested = numberOr0(r.requested);
  const restored = numberOr0(r.restored);
  const left = Math.max(0, requested - restored);
  if (requested > 0 && left === 0) return undefined;
  let reason: string;
  if (r.stopped === 'guard_paused') reason = STOPPED_GUARD_TEXT;
  else if (r.stopped === 'folder_missing') reason = STOPPED_FOLDER_TEXT;
  else if (Array.isArray(r.not_reached) && r.not_reached.length > 0) reason = NOT_REACHED_TEXT;
  else reason = NO_OTHER_COPY_TEXT;
  if (restored === 0) return `No photo came back. ${reason}`;
  const still = left === 1 ? '1 photo is still missing' : `${formatCount(left)} photos are still missing`;
  return `${formatCount(restored)} of ${formatCount(requested)} came back. ${still}. ${reason}`;
}

// A refused press; "nothing_missing" has no words: the banner goes with
// the next load.
export function restoreRefusal(code: string, reason: unknown, bin: string): string | undefined {
  switch (reason) {
    case 'nothing_missing':
      return undefined;
    case 'no_other_copy':
      return `No other computer or backup drive holds a copy. The ${bin} may still have them.`;
    case 'restore_running':
      return 'Putting photos back is already running.';
    case 'guard_paused':
      return GUARD_PAUSED_TEXT;
    case 'folder_missing':
      return 'The photo folder is not there. Connect its drive first.';
  }
  if (code === 'role_not_allowed') return 'Only a Photo home can put photos back.';
  return NOT_PUT_BACK_TEXT;
}
