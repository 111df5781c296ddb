// The backup drive group without the page: titles, days, the card of each
// drive, the copy reports, the drives that can be added, and the words of
// every refusal and restore. The engine's answers come in untyped, so each
// function reads only the fields it needs and copes with any of them missing.

import { ApiError, clockWrongText, isClockSkew } from '../../api/errors';
import { formatBytes, formatCount, formatDate, MONTH_SHORT_NAMES } from '../../ui/format';
import { isRecord } from '../../ui/json';
import type { TagKind } from '../../ui/pieces';

const DAY_MS = 86_400_000;

// How long a drive keeps a removed or replaced photo.
export const DRIVE_TRASH_DAYS = 30;
export const MAX_GUARD_EXAMPLES = 3;

export type Mirror = {
  id?: unknown;
  kind?: unknown;
  name?: unknown;
  plugged_in?: unknown;
  state?: unknown;
  last_complete_ms?: unknown;
  age_days?: unknown;
  photo_count?: unknown;
  photos_bytes?: unknown;
  trash_count?: unknown;
  free_bytes?: unknown;
  total_bytes?: unknown;
  file_system?: unknown;
  internal?: unknown;
  warnings?: unknown;
};

export type RemovableDrive = {
  id?: unknown;
  label?: unknown;
  kind?: unknown;
  internal?: unknown;
  already_mirror?: unknown;
  fits?: unknown;
  needs_bytes?: unknown;
  free_bytes?: unknown;
  total_bytes?: unknown;
  file_system?: unknown;
};

export type Guard = {
  triggered?: unknown;
  mirror_id?: unknown;
  changed_files?: unknown;
  files_total?: unknown;
  examples?: unknown;
};

// Readers of one field of an engine answer, shared with the second
// computers' model.
export function num(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

export function count(value: unknown): number {
  const n = num(value);
  return n !== undefined && n > 0 ? n : 0;
}

export function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function list(value: unknown): readonly unknown[] {
  return Array.isArray(value) ? value : [];
}

export function record(value: unknown): Record<string, unknown> {
  return isRecord(value) ? value : {};
}

function files(n: number): string {
  return `${formatCount(n)} ${n === 1 ? 'file' : 'files'}`;
}

// ---- Names and times ----

export function mirrorTitle(mirror: Mirror): string {
  return text(mirror.name);
}

export function isFixedDisk(drive: RemovableDrive): boolean {
  if (drive.kind === undefined || drive.kind === null) return drive.internal === true;
  return drive.kind === 'fixed_disk';
}

export function removableTitle(drive: RemovableDrive): string {
  const label = text(drive.label);
  if (label.trim() !== '') return label;
  return isFixedDisk(drive) ? 'Internal disk' : 'USB drive';
}

const FILE_SYSTEMS: Record<string, string> = {
  exfat: 'exFAT',
  fat32: 'FAT32',
  ntfs: 'NTFS',
  ext4: 'ext4',
  apfs: 'APFS',
  hfsplus: 'Mac OS Extended',
  other: '',
};

// Words the page has no name for (btrfs, xfs, ...) are the system's own
// names, which a person who chose such a drive knows.
export function fsLabel(word: unknown): string {
  const raw = text(word);
  const known = FILE_SYSTEMS[raw.toLowerCase()];
  return known ?? raw;
}

export function computerName(name: unknown): string {
  const trimmed = text(name).trim();
  return trimmed === '' ? 'Computer' : trimmed;
}

export function usbDrives(items: unknown): Mirror[] {
  return list(items).filter((m): m is Mirror => record(m).kind === 'usb');
}

export function computerMirrors(items: unknown): Mirror[] {
  return list(items).filter((m): m is Mirror => record(m).kind === 'computer');
}

export function formatDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getDate()} ${MONTH_SHORT_NAMES[d.getMonth()]} ${d.getFullYear()}`;
}

// Counted on the calendar, so that a copy made late last night is
// "yesterday" even when it is only an hour old.
export function calendarDaysAgo(ms: number, nowMs: number): number {
  const then = new Date(ms);
  const now = new Date(nowMs);
  const a = Date.UTC(then.getFullYear(), then.getMonth(), then.getDate());
  const b = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((b - a) / DAY_MS);
}

export function daysAgoText(days: number): string {
  if (!(days > 0)) return 'today';
  if (days === 1) return 'yesterday';
  return `${formatCount(days)} days ago`;
}

// The engine's own count wins: it is what decides that a copy is old.
export function lastCopyAge(mirror: Mirror, nowMs: number): string | undefined {
  const last = num(mirror.last_complete_ms);
  if (last === undefined) return undefined;
  const age = num(mirror.age_days);
  return daysAgoText(age !== undefined ? Math.floor(age) : calendarDaysAgo(last, nowMs));
}

export function lastCopyLine(age: string): string {
  return `Last mirror copy: ${age}`;
}

function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export function formatDayTime(ms: number): string {
  return `${formatDate(ms)}, ${clockTime(ms)}`;
}

export function lastCopyDetail(ms: number, nowMs: number): string {
  const days = calendarDaysAgo(ms, nowMs);
  if (days === 0) return `Today, ${clockTime(ms)}`;
  if (days === 1) return `Yesterday, ${clockTime(ms)}`;
  return formatDayTime(ms);
}

// ---- Copy progress and reports ----

export type Progress = { done: number; total: number };

export type CopyReport =
  | { kind: 'result'; outcome: 'drive_full' | 'incomplete'; failed: number }
  | { kind: 'unrecorded' }
  | { kind: 'job_failed' }
  | { kind: 'refused'; reason: 'not_plugged_in' | 'other' };

// `kind` is the banner's colour: a problem, or something to look at.
export type Notice = { bold: string; text: string; kind: 'prob' | 'att' };

export function progressLine(progress: Progress | undefined): string {
  if (!progress || !(progress.total > 0)) return 'Copying…';
  const done = Math.max(0, Math.min(progress.done, progress.total));
  return `Copying: ${formatCount(done)} of ${files(progress.total)}`;
}

export function reportNotice(report: CopyReport | undefined): Notice | undefined {
  if (!report) return undefined;
  if (report.kind === 'job_failed') return { bold: 'The copy could not run. ', text: 'Try again.', kind: 'prob' };
  if (report.kind === 'refused') {
    return report.reason === 'not_plugged_in'
      ? { bold: 'The drive is not plugged in. ', text: 'Plug it in and try again.', kind: 'att' }
      : { bold: 'The copy could not be started. ', text: 'Try again.', kind: 'prob' };
  }
  if (report.kind === 'unrecorded') {
    return {
      bold: 'The copy is done, but the family record could not note it. ',
      text: 'The next copy notes it.',
      kind: 'att',
    };
  }
  if (report.outcome === 'drive_full') {
    return {
      bold: 'The drive is full. ',
      text: 'Some files were not copied. Free space on the drive, then press "Copy now".',
      kind: 'prob',
    };
  }
  const failed = report.failed > 0 ? `${files(report.failed)} could not be copied. ` : '';
  return { bold: 'Not everything was copied. ', text: `${failed}Press "Copy now" to try again.`, kind: 'att' };
}

export function reportOfResult(result: unknown): CopyReport | undefined {
  const r = record(result);
  // A complete copy the record refused is still complete, but the drive's
  // last copy time on other computers stays behind until the next one.
  if (r.outcome === 'complete' && Array.isArray(r.warnings) && r.warnings.length > 0) return { kind: 'unrecorded' };
  if (r.outcome !== 'drive_full' && r.outcome !== 'incomplete') return undefined;
  return { kind: 'result', outcome: r.outcome, failed: count(r.failed) };
}

export function copyRefusal(error: unknown): CopyReport {
  const notPlugged = error instanceof ApiError && error.status === 409 && error.details?.reason === 'not_plugged_in';
  return { kind: 'refused', reason: notPlugged ? 'not_plugged_in' : 'other' };
}

// ---- The drive card ----

export type CardSeen = {
  progress?: Progress | undefined;
  report?: CopyReport | undefined;
  // The screen started a copy that the list does not show yet.
  started?: boolean;
};

export type BarView = { percent: number; kind: 'normal' | 'att' | 'prob' };

// What every card of a drive or a computer shows at its top.
export type CardHead = {
  id: string;
  title: string;
  sub: string;
  tag: { kind: TagKind; icon: string; text: string };
  headline: string;
  detail: string | undefined;
  advice: string | undefined;
};

export type CardView = CardHead & {
  notices: Notice[];
  photosFact: string;
  trashFact: string;
  bar: BarView | undefined;
  freeLine: string;
  note: string | undefined;
  copyNow: { on: boolean; main: boolean };
  showTrash: boolean;
};

export const COPYING_NOTE =
  'You can keep using the computer. If you pull the drive out, the copy goes on when you plug it in again.';
const FIRST_COPY_LONG = ' The first copy can take many hours.';
const UP_TO_DATE_NOTE =
  'Plug the drive in once a week. Quorrel starts copying by itself. You can open the drive on any computer, without Quorrel.';
const UP_TO_DATE_INTERNAL_NOTE =
  'Quorrel copies to this disk by itself while the computer is on. The disk is inside this computer, so keep a copy somewhere else too.';
// Shown while a copy runs but has not told how far it is.
const UNKNOWN_PROGRESS_PERCENT = 4;

export function isPluggedIn(mirror: Mirror): boolean {
  return mirror.plugged_in !== false && mirror.state !== 'not_plugged_in';
}

function warningNotices(warnings: unknown): { notices: Notice[]; almostFull: boolean } {
  const notices: Notice[] = [];
  const seen = new Set<string>();
  for (const w of list(warnings)) {
    const code = typeof w === 'string' ? w : text(record(w).code);
    if (seen.has(code)) continue;
    seen.add(code);
    if (code === 'drive_almost_full') {
      notices.push({
        bold: 'The drive is almost full. ',
        text: 'New photos may not fit. Free space on the drive, or use a bigger drive.',
        kind: 'att',
      });
    } else if (code === 'fat32_4gb_limit') {
      const n = count(record(w).too_large_count);
      const bold = n === 1 ? '1 file is left out. ' : n > 1 ? `${files(n)} are left out. ` : 'Some files are left out. ';
      notices.push({
        bold,
        text: 'They are 4 GB or more, and a FAT32 drive cannot hold them. Use an exFAT or NTFS drive to copy them.',
        kind: 'att',
      });
    }
  }
  return { notices, almostFull: seen.has('drive_almost_full') };
}

function percentOf(part: number, whole: number): number {
  return Math.max(0, Math.min(100, Math.round((part / whole) * 100)));
}

export function cardView(mirror: Mirror, nowMs: number, seen: CardSeen = {}): CardView {
  const plugged = isPluggedIn(mirror);
  const internal = mirror.internal === true;
  const last = num(mirror.last_complete_ms);
  const state = seen.started ? 'copying' : text(mirror.state);
  const age = lastCopyAge(mirror, nowMs);
  const free = num(mirror.free_bytes);
  const total = num(mirror.total_bytes);
  const photoCount = count(mirror.photo_count);

  const sub = [internal ? 'Internal disk' : 'USB drive', fsLabel(mirror.file_system), plugged ? '' : 'not plugged in']
    .filter((part) => part !== '')
    .join(' · ');
  const warnings = warningNotices(mirror.warnings);
  const reported = reportNotice(seen.report);

  const view: CardView = {
    id: text(mirror.id),
    title: mirrorTitle(mirror),
    sub,
    tag: { kind: 'neutral', icon: 'drive', text: 'Not copying' },
    headline: age !== undefined ? lastCopyLine(age) : 'No copy yet',
    detail: last !== undefined ? lastCopyDetail(last, nowMs) : undefined,
    advice: undefined,
    notices: [],
    photosFact:
      photoCount === 0 && last === undefined
        ? 'None yet'
        : `${formatCount(photoCount)} · ${formatBytes(count(mirror.photos_bytes))}`,
    trashFact: plugged ? `${DRIVE_TRASH_DAYS} days (${formatCount(count(mirror.trash_count))} now)` : `${DRIVE_TRASH_DAYS} days`,
    bar: undefined,
    freeLine: 'Free on the drive: not plugged in',
    note: undefined,
    copyNow: { on: plugged, main: false },
    showTrash: plugged && last !== undefined,
  };
  if (plugged && free !== undefined && total !== undefined) {
    view.freeLine = `Free on the drive: ${formatBytes(free)} of ${formatBytes(total)}`;
    if (total > 0) view.bar = { percent: percentOf(total - free, total), kind: 'normal' };
  }
  let stateNotice: Notice | undefined;

  switch (state) {
    case 'up_to_date':
      view.tag = { kind: 'safe', icon: 'check', text: 'Up to date' };
      view.note = internal ? UP_TO_DATE_INTERNAL_NOTE : UP_TO_DATE_NOTE;
      break;
    case 'copying': {
      view.tag = { kind: 'action', icon: 'sync', text: 'Copying' };
      const p = seen.progress;
      view.bar = {
        percent: p && p.total > 0 ? percentOf(Math.min(p.done, p.total), p.total) : UNKNOWN_PROGRESS_PERCENT,
        kind: 'normal',
      };
      view.copyNow = { on: false, main: false };
      if (last === undefined) view.headline = 'First copy is running';
      view.detail = progressLine(p);
      view.note = last === undefined ? COPYING_NOTE + FIRST_COPY_LONG : COPYING_NOTE;
      break;
    }
    case 'old':
      view.tag = { kind: 'att', icon: 'clock', text: 'Old copy' };
      if (plugged) {
        view.advice =
          'Photos taken since then are not on this drive. The drive is plugged in: press "Copy now" to bring it up to date.';
        view.copyNow.main = true;
      } else {
        const days = Math.floor(count(mirror.age_days));
        view.advice = `Photos taken in the last ${formatCount(days)} days are not on this drive. Plug it in: Quorrel copies them by itself.`;
      }
      break;
    case 'not_plugged_in':
      view.tag = { kind: 'away', icon: 'drive', text: 'Not plugged in' };
      view.advice = 'Plug the drive in to copy the newest photos. It starts by itself.';
      break;
    case 'first_copy_needed':
      if (plugged) {
        view.tag = { kind: 'neutral', icon: 'clock', text: 'Waiting to copy' };
        view.advice = 'The first copy has not run yet. It starts by itself, or press "Copy now".';
        view.copyNow.main = true;
      } else {
        view.tag = { kind: 'away', icon: 'drive', text: 'Not plugged in' };
        view.advice = 'Plug the drive in. Quorrel makes the first copy by itself.';
      }
      break;
    case 'paused_by_guard':
      view.tag = { kind: 'prob', icon: 'stop', text: 'Stopped' };
      stateNotice = {
        bold: 'Stopped: many photos changed at once. ',
        text: 'Copying to this drive is stopped. Nothing is lost.',
        kind: 'prob',
      };
      view.copyNow = { on: false, main: false };
      break;
    default:
      view.copyNow = { on: false, main: false };
  }

  if (warnings.almostFull && view.bar) view.bar.kind = 'att';
  const full = seen.report?.kind === 'result' && seen.report.outcome === 'drive_full';
  if (full && state !== 'copying') {
    view.tag = { kind: 'prob', icon: 'stop', text: 'Drive is full' };
    if (view.bar) view.bar.kind = 'prob';
  }
  view.notices = [reported, stateNotice, ...warnings.notices].filter((n): n is Notice => n !== undefined);
  return view;
}

// ---- Adding a drive ----

export function addableDrives(drives: unknown): RemovableDrive[] {
  return list(drives).filter((d): d is RemovableDrive => record(d).already_mirror !== true && record(d).id !== undefined);
}

// Each part keeps the engine's order.
export function splitDrives(drives: readonly RemovableDrive[]): { usb: RemovableDrive[]; fixed: RemovableDrive[] } {
  return { usb: drives.filter((d) => !isFixedDisk(d)), fixed: drives.filter((d) => isFixedDisk(d)) };
}

export type AddRowView = { title: string; line: string; tooSmall: boolean; canMake: boolean };

export const FIXED_DISK_LINE_START = 'Internal disk, not a USB drive · ';

export function addRowView(drive: RemovableDrive): AddRowView {
  const start = isFixedDisk(drive) ? FIXED_DISK_LINE_START : '';
  const free = formatBytes(count(drive.free_bytes));
  if (drive.fits === false) {
    return {
      title: removableTitle(drive),
      line: `${start}The photos need ${formatBytes(count(drive.needs_bytes))}. This drive has ${free} free.`,
      tooSmall: true,
      canMake: false,
    };
  }
  const fs = fsLabel(drive.file_system);
  const room = `${free} free of ${formatBytes(count(drive.total_bytes))}`;
  return { title: removableTitle(drive), line: start + (fs === '' ? room : `${fs} · ${room}`), tooSmall: false, canMake: true };
}

export function addTitle(hasCards: boolean): string {
  return hasCards ? 'Add another backup drive' : 'Add a backup drive';
}

export function otherDisksLabel(shown: boolean): string {
  return shown ? 'Hide other disks' : 'Show other disks';
}

export function makeTitle(drive: RemovableDrive): string {
  return `Make ${removableTitle(drive)} a mirror?`;
}

export function makeText(needsBytes: unknown): string {
  const needs = count(needsBytes);
  const size = needs > 0 ? ` (about ${formatBytes(needs)})` : '';
  return (
    `Quorrel copies all your photos${size} into a new folder "Family Photos" on this drive. ` +
    'The files that are on the drive now are not changed or deleted. The first copy can take many hours. You can keep using the computer.'
  );
}

export const FIXED_DISK_WARNING =
  'This is a disk inside this computer, not a USB drive. A copy on it is lost together with the computer, so it does not protect your photos the way a drive you keep elsewhere does.';

const NOTHING_CHANGED = 'Nothing was changed.';

const MAKE_REFUSALS: ReadonlyArray<readonly [number, string, string]> = [
  [409, 'already_mirror', 'This drive is a backup drive already.'],
  [409, 'other_family', 'This drive is a backup drive of another family. Quorrel does not change it.'],
  [409, 'already_copying', 'A copy to this drive is running already.'],
  [409, 'not_plugged_in', 'The drive is not plugged in any more. Plug it in and try again.'],
  [422, 'read_only', 'The drive is write-protected. Turn off its lock switch, or choose another drive.'],
  [422, 'system_drive', 'The computer runs from this drive. It cannot be a backup drive.'],
  [422, 'photo_home_disk', 'The photos are on this drive already. A backup needs another drive.'],
];

export function makeFailedText(error: unknown): string {
  if (isClockSkew(error)) return clockWrongText(NOTHING_CHANGED);
  if (!(error instanceof ApiError)) return 'The drive could not be made a mirror. Try again.';
  const reason = error.details?.reason;
  if (error.status === 507) {
    const needs = num(error.details?.needs_bytes);
    return needs !== undefined
      ? `There is not enough room on the drive. The photos need ${formatBytes(needs)}.`
      : 'There is not enough room on the drive.';
  }
  const row = MAKE_REFUSALS.find(([status, word]) => status === error.status && word === reason);
  if (row) return row[2];
  if (error.status === 422) return 'This kind of drive cannot be a backup drive.';
  if (error.status === 403) return NOT_PHOTO_HOME_TEXT;
  return 'The drive could not be made a mirror. Try again.';
}

export const NOT_PHOTO_HOME_TEXT =
  'A backup drive is set up on the computer that holds the photos. Open Quorrel there.';

// ---- Stopping a drive ----

export function removeTitle(title: string): string {
  return `Stop using ${title} as a backup drive?`;
}

export const REMOVE_TEXT =
  'The photos on the drive stay there. Quorrel stops copying to it and does not count it as a backup any more. You can make it a mirror again later.';

export function removeFailedText(error: unknown): string {
  return isClockSkew(error) ? clockWrongText(NOTHING_CHANGED) : 'The drive could not be removed from the list. Try again.';
}

// ---- The guard ----

export function guardDrive(guard: Guard | undefined, cards: readonly Mirror[]): Mirror | undefined {
  const id = guard?.mirror_id;
  if (typeof id !== 'string') return undefined;
  return cards.find((m) => m.id === id);
}

export function guardExamples(guard: Guard | undefined): string[] {
  return list(guard?.examples)
    .filter((e): e is string => typeof e === 'string')
    .slice(0, MAX_GUARD_EXAMPLES);
}

// Without both numbers, or with a total of 0, the sentence says "Many".
export function changedOf(guard: Guard, one = 'photo', many = 'photos'): string | undefined {
  const changed = num(guard.changed_files);
  const total = num(guard.files_total);
  if (changed === undefined || total === undefined || !(total > 0)) return undefined;
  return `${formatCount(changed)} of ${formatCount(total)} ${total === 1 ? one : many}`;
}

export function guardSub(guard: Guard, drive: Mirror | undefined): string {
  const numbers = changedOf(guard);
  const hasMirror = guard.mirror_id !== undefined && guard.mirror_id !== null;
  if (!hasMirror && !drive) {
    return (
      (numbers ? `${numbers} in the photo folder` : 'Many photos in the photo folder') +
      ' were changed or went away within the last hour. ' +
      'This can happen when a virus locks files, or when files with the same names are copied over your photos. ' +
      'Quorrel stopped copying, so the good copies stay as they are. Nothing has been deleted.'
    );
  }
  const place = drive ? mirrorTitle(drive) : 'the drive';
  return (
    (numbers ? `${numbers} on ${place}` : `Many photos on ${place}`) +
    ' would be changed. ' +
    'This can happen when a virus locks files. Quorrel stopped copying, so the good copies stay as they are. Nothing has been changed on the drive.'
  );
}

export const GUARD_TITLE = 'Many photos changed at once';
export const GUARD_QUESTION: readonly string[] = [
  'Continue',
  ' if you changed these photos yourself. The changes are copied to the drive. ',
  'Keep stopped',
  ' if you did not: nothing is sent to the drive until you decide.',
];
export const GUARD_KEPT_TEXT = 'Kept stopped. Nothing is sent to the drive. Press Continue when you are sure.';
export const GUARD_FAILED_TEXT = 'That did not work. Try again.';

// ---- Deleted photos on a drive ----

export function trashTitle(title: string): string {
  return `Deleted photos on ${title}`;
}

export const DRIVE_TRASH_HELP =
  'The drive keeps a removed or replaced photo for 30 days. "Restore" puts it back on the drive, and in the photo folder on this computer if it is not there.';
export const DRIVE_TRASH_EMPTY =
  'No deleted photos. When a photo is removed or replaced, the drive keeps the old copy here for 30 days.';
export const DRIVE_TRASH_NOT_PLUGGED = 'Plug the drive in to see its deleted photos.';
export const RESTORE_FAILED_TEXT = 'The photos could not be put back. Try again.';

export function restoreAllLabel(n: number): string {
  return `Restore all (${formatCount(n)})`;
}

export function trashWhy(why: unknown): string {
  if (why === 'removed_in_app') return 'Removed in the app';
  if (why === 'replaced_by_new_version') return 'Replaced by a newer version';
  return 'Deleted';
}

export type TrashItem = { hash?: unknown; path?: unknown; why?: unknown; moved_ms?: unknown; delete_after_ms?: unknown; size_bytes?: unknown };

export function trashWhen(item: TrashItem): string {
  return `${trashWhy(item.why)} · Deleted ${formatDay(count(item.moved_ms))}, kept until ${formatDay(count(item.delete_after_ms))}`;
}

export function splitPath(path: string): { name: string; folder: string } {
  const at = path.lastIndexOf('/');
  return at < 0 ? { name: path, folder: '' } : { name: path.slice(at + 1), folder: path.slice(0, at) };
}

export type RestoreWhere = 'the drive' | 'this computer';

function ofThem(n: number, one: string, many: (n: string) => string, single: boolean, singleText: string): string {
  if (single) return singleText;
  return n === 1 ? one : many(formatCount(n));
}

export function restoreResultText(result: unknown, where: RestoreWhere): string {
  const r = record(result);
  const restored = list(r.restored).map((e) => record(e).photo_home);
  const back = restored.length;
  const lost = list(r.not_found).length;
  const tally = (word: string) => restored.filter((w) => w === word).length;
  const copied = tally('copied');
  const onDrive = where === 'the drive';
  const sentences: string[] = [];

  if (back === 0) {
    sentences.push('Nothing was put back.');
  } else {
    const place = onDrive && copied === back ? 'the drive and in the photo folder' : where;
    sentences.push(back === 1 ? `1 photo was put back on ${place}.` : `${formatCount(back)} photos were put back on ${place}.`);
  }
  const anyWord = restored.some((w) => typeof w === 'string');
  if (onDrive && back > 0 && anyWord && copied < back) {
    const single = back === 1;
    const here = tally('already_here');
    const noRoom = tally('no_room');
    const failed = tally('failed');
    if (copied > 0) {
      sentences.push(copied === 1 ? '1 is in the photo folder again.' : `${formatCount(copied)} are in the photo folder again.`);
    }
    if (here > 0) {
      sentences.push(
        ofThem(
          here,
          'The photo folder already had 1 of them.',
          (n) => `The photo folder already had ${n} of them.`,
          single,
          'The photo folder already had it.',
        ),
      );
    }
    if (noRoom > 0) {
      sentences.push(
        ofThem(
          noRoom,
          'There is not enough room on this computer for 1 of them.',
          (n) => `There is not enough room on this computer for ${n} of them.`,
          single,
          'There is not enough room on this computer, so it is not in the photo folder.',
        ),
      );
    }
    if (failed > 0) {
      sentences.push(
        ofThem(
          failed,
          '1 of them could not be copied to the photo folder.',
          (n) => `${n} of them could not be copied to the photo folder.`,
          single,
          'It could not be copied to the photo folder.',
        ),
      );
    }
  }
  if (lost > 0) sentences.push(`${formatCount(lost)} could not be found.`);
  return sentences.join(' ');
}

// ---- Home's lines ----

export type HomeLine = {
  kind: 'prob' | 'att';
  icon: 'stop' | 'clock';
  bold: string;
  text: string;
  button: 'Look' | 'Backup drive';
};

function stoppedLine(place: string): HomeLine {
  return {
    kind: 'prob',
    icon: 'stop',
    bold: 'Many photos changed at once. ',
    text: `Copying to ${place} is stopped. Nothing is lost.`,
    button: 'Look',
  };
}

function oldLine(mirror: Mirror, nowMs: number, text: string): HomeLine {
  const age = lastCopyAge(mirror, nowMs) ?? 'a long time ago';
  return { kind: 'att', icon: 'clock', bold: `${lastCopyLine(age)}. `, text, button: 'Backup drive' };
}

// Problems first, then copies that grow old.
export function homeLines(mirrors: unknown, guard: Guard | undefined, nowMs: number): HomeLine[] {
  const drives = usbDrives(mirrors);
  const computers = computerMirrors(mirrors);
  const lines: HomeLine[] = [];
  if (guard?.triggered === true) {
    const drive = guardDrive(guard, drives);
    lines.push(stoppedLine(drive ? mirrorTitle(drive) : 'this computer'));
  }
  for (const c of computers) {
    if (c.state === 'paused_by_guard') lines.push(stoppedLine(computerName(c.name)));
  }
  for (const d of drives) {
    if (d.state !== 'old') continue;
    const title = mirrorTitle(d);
    lines.push(
      oldLine(
        d,
        nowMs,
        isPluggedIn(d)
          ? `Photos taken since then are not on ${title}. It is plugged in: open Devices, Backup drive, and press "Copy now".`
          : `Photos taken since then are not on ${title}. Plug it in to copy them.`,
      ),
    );
  }
  for (const c of computers) {
    if (c.state !== 'old') continue;
    lines.push(oldLine(c, nowMs, `Photos taken since then are not on ${computerName(c.name)}. Turn it on to copy them.`));
  }
  return lines;
}
