// The words of Home's banner for a phone whose new photos wait.

import { formatCount, formatRelative } from '../../ui/format';

export type PhoneWaiting = { waiting: number; lastBackupMs: number };

export function readPhoneWaiting(item: unknown): PhoneWaiting | undefined {
  if (typeof item !== 'object' || item === null) return undefined;
  const { waiting, last_backup_ms: last } = item as Record<string, unknown>;
  if (typeof waiting !== 'number' || !Number.isFinite(waiting) || waiting < 1) return undefined;
  if (typeof last !== 'number' || !Number.isFinite(last)) return undefined;
  return { waiting: Math.floor(waiting), lastBackupMs: last };
}

export function waitingSentence(n: number): string {
  return n === 1 ? '1 new photo is waiting.' : `${formatCount(n)} new photos are waiting.`;
}

export function lastBackupSentence(ms: number, nowMs: number): string {
  return `The last backup was ${formatRelative(ms, nowMs)}.`;
}

const CAUSES: Record<string, { cause: string; fix: string }> = {
  battery_saving: {
    cause: "Likely cause: the phone's battery saving stops the app.",
    fix: "Fix: in the phone's settings, let Quorrel run in the background, then open it once.",
  },
  not_opened: {
    cause: 'Likely cause: Quorrel was not opened on the phone.',
    fix: 'Fix: open Quorrel on the phone and keep it open for a few minutes.',
  },
  permission: {
    cause: 'Likely cause: the phone does not let Quorrel see all its photos.',
    fix: 'Fix: open Quorrel on the phone. It shows how to allow every photo.',
  },
  network: {
    cause: 'Likely cause: the phone is not on the same Wi-Fi as this computer.',
    fix: 'Fix: connect the phone to the Wi-Fi of this computer.',
  },
};

const DEFAULT_FIX = 'Fix: open Quorrel on the phone, on the Wi-Fi of this computer, and leave it open for a few minutes.';

export function causeLine(cause: unknown): { cause: string | undefined; fix: string } {
  const known = typeof cause === 'string' && Object.hasOwn(CAUSES, cause) ? CAUSES[cause] : undefined;
  return known ? { cause: known.cause, fix: known.fix } : { cause: undefined, fix: DEFAULT_FIX };
}
