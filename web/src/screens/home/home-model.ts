// Home's decisions and words, apart from any element: which status card,
// what a progress event moves, and how a load's answers meet the events
// that came while it travelled. The Devices screen moves its rows with the
// same progress functions.

import { formatBytes, formatCount, formatRelative } from '../../ui/format';
import { isRecord, type Json } from '../../ui/json';

export const COUNTING_BIG = 'Counting the photos on this computer';
export const COUNTING_SUB = 'This takes a moment. The numbers come as soon as it is done.';
export const WAITING_FIRST_BACKUP_BIG = 'Waiting for the first backup';
export const READY_BIG = 'Ready. Add a phone to start backing up.';
export const NO_PHONES_YET = 'No phones yet.';

// A count the engine sent: a finite number, else 0, never below 0.
export function countOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

// Photos the phone still has to copy, and new ones its filter has not
// looked at yet.
export function waitingPhotos(stats: unknown): number {
  const s = isRecord(stats) ? stats : {};
  return countOf(s.to_copy) + countOf(s.not_looked_at);
}

export function isCounting(status: Json): boolean {
  return (
    status.counting === true &&
    (status.state === 'all_safe' || status.state === 'needs_attention' || status.state === 'backing_up')
  );
}

// A phone joined and sent nothing yet: "All 0 photos are safe" would be a
// promise about nothing.
export function waitsForFirstBackup(status: Json): boolean {
  return status.state === 'all_safe' && countOf(status.photos_safe) === 0 && !isCounting(status);
}

export function newestAlbumTitle(isNew: boolean): string {
  return isNew ? 'New album' : 'Newest album';
}

// The storage answer's `drive` is the library folder's own path here, never
// a drive letter, so the title cannot name it.
export function spaceTitle(_drive: unknown): string {
  return 'Space on this disk';
}

export type BackupStats = { stored: number; to_copy: number };
export type BackupProgress = {
  device_id: string;
  done_items: number;
  total_items: number;
  done_bytes: number;
  total_bytes: number;
  eta_s?: number;
  stats?: BackupStats;
};

export function readBackupProgress(data: unknown): BackupProgress | undefined {
  if (!isRecord(data)) return undefined;
  const { device_id, done_items, total_items } = data;
  if (typeof device_id !== 'string' || !finite(done_items) || !finite(total_items)) return undefined;
  const p: BackupProgress = {
    device_id,
    done_items,
    total_items,
    done_bytes: finite(data.done_bytes) ? data.done_bytes : 0,
    total_bytes: finite(data.total_bytes) ? data.total_bytes : 0,
  };
  if (finite(data.eta_s)) p.eta_s = data.eta_s;
  const stats = data.stats;
  if (isRecord(stats) && finite(stats.stored) && finite(stats.to_copy)) {
    p.stats = { stored: stats.stored, to_copy: stats.to_copy };
  }
  return p;
}

const NO_STATS: BackupStats = { stored: 0, to_copy: 0 };

function deviceStats(device: Json): BackupStats | undefined {
  const s = device.stats;
  return isRecord(s) && finite(s.stored) && finite(s.to_copy) ? { stored: s.stored, to_copy: s.to_copy } : undefined;
}

// The counts the phone's last progress event carried, kept on the row of a
// phone the list knew no counts of: the row must not show counts the phone
// never reported, yet the next event moves the card from these.
function eventStats(device: Json): BackupStats | undefined {
  const p = device.progress;
  return isRecord(p) ? deviceStats(p) : undefined;
}

// A phone in its first backup: no counts on the list and no backup before,
// so nothing of it is in the status yet.
function inFirstBackup(device: Json): boolean {
  return !deviceStats(device) && !finite(device.last_backup_ms);
}

// What an event says of the phone's counts. The first events of a first
// backup come before the phone's counts: its items are then the counts, the
// done ones stored and the rest still to copy.
function countsOfEvent(device: Json, p: BackupProgress): BackupStats | undefined {
  if (p.stats || !inFirstBackup(device)) return p.stats;
  const stored = countOf(p.done_items);
  return { stored, to_copy: Math.max(0, countOf(p.total_items) - stored) };
}

export function phoneWithBackupProgress(device: Json, p: BackupProgress): Json {
  const progress: Json = { done_items: p.done_items, total_items: p.total_items };
  if (p.eta_s !== undefined) progress.eta_s = p.eta_s;
  const next: Json = { ...device, status: 'backing_up', online: true, progress };
  if (deviceStats(device)) {
    if (p.stats) next.stats = { ...device.stats, stored: p.stats.stored, to_copy: p.stats.to_copy };
  } else {
    const counts = countsOfEvent(device, p);
    if (counts) progress.stats = counts;
  }
  return next;
}

function isPhone(device: unknown): device is Json {
  return isRecord(device) && device.kind === 'phone';
}

const TURNS_BACKING_UP = new Set(['all_safe', 'needs_attention']);

export type Moved = { status: Json; devices: Json[] };

// What one progress event changes, worked out without asking the engine;
// nothing when the event names no phone of the list.
export function withBackupProgress(status: Json, devices: readonly Json[], p: BackupProgress): Moved | undefined {
  const at = devices.findIndex((d) => isPhone(d) && d.id === p.device_id);
  const phone = devices[at];
  if (at < 0 || !phone) return undefined;
  const rows = devices.slice();
  rows[at] = phoneWithBackupProgress(phone, p);
  const next: Json = { ...status };
  // A phone in its first backup moves the card from nothing, where "0 of 0
  // photos are safe" would hide the backup until the next load. One that
  // backed up before without counts on the list may be in the status
  // already: its first event only sets where the next one moves from.
  const before = deviceStats(phone) ?? eventStats(phone) ?? (inFirstBackup(phone) ? NO_STATS : undefined);
  const counts = countsOfEvent(phone, p);
  if (counts && before) {
    const safe = Math.max(0, countOf(status.photos_safe) + (counts.stored - before.stored));
    const waiting = Math.max(0, countOf(status.waiting_total) + (counts.to_copy - before.to_copy));
    next.photos_safe = safe;
    next.waiting_total = waiting;
    next.photos_total = safe + waiting;
  }
  if (TURNS_BACKING_UP.has(status.state)) next.state = 'backing_up';
  return { status: next, devices: rows };
}

// While the big card does not come from the same moment as the rows, only
// the row moves; the card keeps its numbers and only says a backup runs.
export function withProgressEvent(
  status: Json,
  devices: readonly Json[],
  p: BackupProgress,
  cardFollows: boolean,
): Moved | undefined {
  const moved = withBackupProgress(status, devices, p);
  if (!moved || cardFollows) return moved;
  return {
    status: {
      ...moved.status,
      photos_safe: status.photos_safe,
      waiting_total: status.waiting_total,
      photos_total: status.photos_total,
    },
    devices: moved.devices,
  };
}

export type Answers = { status: Json; devices: Json[]; storage: Json };

// A load's answers may be older than progress events that came while it
// travelled: those events stay on their rows, so a row never goes back.
export function afterLoad(answers: Answers, events: readonly BackupProgress[]): { answers: Answers; progress: boolean } {
  const moved = devicesAfterProgress(answers.devices, events);
  if (!moved.progress) return { answers, progress: false };
  const status = { ...answers.status };
  if (TURNS_BACKING_UP.has(status.state)) status.state = 'backing_up';
  return { answers: { ...answers, status, devices: moved.devices }, progress: true };
}

// The rows of a device list after the progress events that came while it
// travelled: each phone's newest event, unless the answer is already as far
// (the same total, as many done or more). `progress` tells whether any event
// named a phone of the list.
export function devicesAfterProgress(
  devices: readonly Json[],
  events: readonly BackupProgress[],
): { devices: Json[]; progress: boolean } {
  const phones = new Set(devices.filter(isPhone).map((d) => d.id));
  const newest = new Map<string, BackupProgress>();
  for (const e of events) if (phones.has(e.device_id)) newest.set(e.device_id, e);
  if (newest.size === 0) return { devices: devices.slice(), progress: false };
  const out = devices.map((d) => {
    const e = isPhone(d) ? newest.get(d.id) : undefined;
    if (!e) return d;
    const had = isRecord(d.progress) ? d.progress : undefined;
    const asFar = had !== undefined && had.total_items === e.total_items && finite(had.done_items) && had.done_items >= e.done_items;
    return asFar ? d : phoneWithBackupProgress(d, e);
  });
  return { devices: out, progress: true };
}

export type HeroStyle = 'sync' | 'wait' | 'safe' | 'att' | 'prob';
export type HeroView = { style: HeroStyle; icon: string; big: string; small: string };

function smallLine(status: Json, nowMs: number): string {
  const at = isRecord(status.last_backup) ? status.last_backup.at_ms : undefined;
  if (finite(at)) return `Last backup ${formatRelative(at, nowMs)}.`;
  if (status.state === 'empty' || status.state === 'first_run') return NO_PHONES_YET;
  return '';
}

function safeOf(safe: number, total: number): string {
  return `${formatCount(safe)} of ${formatCount(total)} ${plural(total, 'photo is', 'photos are')} safe`;
}

// The big status card; the first row that applies wins.
export function heroView(status: Json, nowMs: number): HeroView {
  const safe = countOf(status.photos_safe);
  const total = countOf(status.photos_total);
  const small = smallLine(status, nowMs);
  if (isCounting(status)) return { style: 'sync', icon: 'sync', big: COUNTING_BIG, small: COUNTING_SUB };
  if (waitsForFirstBackup(status)) return { style: 'wait', icon: 'clock', big: WAITING_FIRST_BACKUP_BIG, small };
  switch (status.state) {
    case 'all_safe':
      return { style: 'safe', icon: 'check', big: safe === 1 ? '1 photo is safe' : `All ${formatCount(safe)} photos are safe`, small };
    case 'empty':
    case 'first_run':
      return { style: 'safe', icon: 'check', big: READY_BIG, small };
    case 'backing_up':
      return { style: 'sync', icon: 'check', big: `Backing up: ${safeOf(safe, total)}`, small };
    case 'needs_attention': {
      const waiting = countOf(status.waiting_total);
      const first = safe === 1 ? '1 photo is safe.' : `${formatCount(safe)} photos are safe.`;
      const second = waiting === 1 ? '1 is still waiting.' : `${formatCount(waiting)} are still waiting.`;
      return { style: 'att', icon: 'attn', big: `${first} ${second}`, small };
    }
    default:
      return { style: 'safe', icon: 'check', big: safeOf(safe, total), small };
  }
}

// The name of this computer among the family's full copies.
export function thisCopyName(status: Json): string | undefined {
  const copies: unknown[] = Array.isArray(status.copies) ? status.copies : [];
  const mine = copies.find((c) => isRecord(c) && c.this === true) as Json | undefined;
  return typeof mine?.name === 'string' && mine.name !== '' ? mine.name : undefined;
}

function text(value: unknown, otherwise: string): string {
  return typeof value === 'string' && value !== '' ? value : otherwise;
}

// The words of a full disk, shared by Home's card and the disk guard screen.
export function fullTitle(computer: string): string {
  return `Backup paused: ${computer} is full`;
}

export function fullText(waiting: unknown, guardBytes: unknown, drive: unknown): string {
  const n = countOf(waiting);
  const phones = n === 1 ? '1 new photo is' : `${formatCount(n)} new photos are`;
  return `Nothing is lost. ${phones} waiting on the phones. Quorrel always leaves ${formatBytes(countOf(guardBytes))} free on ${text(drive, 'this disk')}, so the computer keeps working.`;
}

export function lowSpaceWords(storage: Json): { bold: string; text: string } {
  const drive = text(storage.drive, 'This disk');
  const guard = countOf(storage.guard_bytes);
  const room = Math.max(0, countOf(storage.free_bytes) - guard);
  return {
    bold: `${drive} is almost full. `,
    text: `Room for about ${formatBytes(room)} of new photos. Quorrel always leaves ${formatBytes(guard)} free on ${drive}.`,
  };
}

export type StorageView = { photosPercent: number; otherPercent: number; photos: string; other: string; free: string };

export function storageView(storage: Json, counting: boolean): StorageView {
  const total = countOf(storage.total_bytes);
  const share = (bytes: number) => (total > 0 ? Math.round((bytes / total) * 100) : 0);
  const photosPercent = counting ? 0 : Math.min(100, share(countOf(storage.photos_bytes)));
  const otherPercent = counting ? 0 : Math.min(100 - photosPercent, share(countOf(storage.other_bytes)));
  return {
    photosPercent,
    otherPercent,
    photos: counting ? 'Photos: counting…' : `Photos ${formatBytes(countOf(storage.photos_bytes))}`,
    other: counting ? 'Other: counting…' : `Other ${formatBytes(countOf(storage.other_bytes))}`,
    free: `${formatBytes(countOf(storage.free_bytes))} free of ${formatBytes(total)}`,
  };
}

export function roleLine(role: unknown): string {
  if (role === 'mirror') return 'Mirror · a full backup copy';
  if (role === 'viewer') return 'Viewer · not a backup';
  return 'Photo home · a full copy of every photo';
}

export function initialOf(name: unknown): string {
  const first = typeof name === 'string' ? [...name.trim()][0] : undefined;
  return first ? first.toUpperCase() : '?';
}

// Devices Home lists: never those that left, which only Devices shows.
export function shownDevices(items: unknown): Json[] {
  return (Array.isArray(items) ? items : []).filter((d): d is Json => isRecord(d) && d.status !== 'left');
}

export function activePhones(devices: readonly Json[]): Json[] {
  return devices.filter((d) => d.kind === 'phone' && d.status !== 'removed');
}

export function activeComputers(devices: readonly Json[]): Json[] {
  return devices.filter((d) => d.kind === 'computer' && d.status !== 'removed');
}

// No phone and at most this computer: the first steps instead of columns.
export function showsEmptyState(devices: readonly Json[]): boolean {
  return activePhones(devices).length === 0 && activeComputers(devices).length <= 1;
}

export type CopyView =
  | { kind: 'waiting'; bold: string; text: string }
  | { kind: 'copying'; title: string; numbers: string; percent: number; text: string };

// A copy this computer takes from the old computer of a move.
export function copyView(entry: Json): CopyView {
  const from = text(entry.from_name, 'the old computer');
  const photos = countOf(entry.photos);
  const copied = countOf(entry.copied);
  if (entry.state === 'waiting') {
    return {
      kind: 'waiting',
      bold: `Waiting for ${from}`,
      text: `${formatCount(copied)} of ${formatCount(photos)} ${plural(photos, 'photo is', 'photos are')} here. Turn ${from} on and connect it to your home network; copying goes on by itself.`,
    };
  }
  return {
    kind: 'copying',
    title: `Copying photos from ${from}`,
    numbers: `${formatCount(copied)} of ${formatCount(photos)} ${plural(photos, 'photo', 'photos')} · ${formatBytes(countOf(entry.copied_bytes))} of ${formatBytes(countOf(entry.bytes))}`,
    percent: photos > 0 ? Math.min(100, Math.round((copied / photos) * 100)) : 0,
    text: `Keep both computers on. When every photo is here, ${from} leaves the family by itself.`,
  };
}

export function movingText(move: Json): string {
  const copied = countOf(move.copied);
  return `Moving the family to ${text(move.to_name, 'the new computer')}: ${formatCount(copied)} ${plural(copied, 'photo', 'photos')} copied so far. Keep both computers on.`;
}

export function deviceName(devices: readonly Json[], id: unknown): string | undefined {
  const d = devices.find((x) => x.id === id);
  return typeof d?.name === 'string' && d.name !== '' ? d.name : undefined;
}

export function clockWrongLine(name: string | undefined): string {
  return `The clock on ${name ?? 'a phone'} (or this computer) is wrong.`;
}

export const PERMISSION_TEXT =
  'The phone does not let Quorrel see all its photos. Open Quorrel on that phone: it shows how to allow every photo. Nothing is lost.';

export function permissionBold(name: string | undefined): string {
  return `${name ?? 'A phone'}: backup stopped. `;
}
