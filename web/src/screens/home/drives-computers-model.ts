// The words and choices of the family's second computers: a Mirror's and a
// Viewer's own Home, and what the Photo home shows of them. Like the drive
// group's model, it reads untyped engine answers field by field.

import { formatBytes, formatCount, formatRelative } from '../../ui/format';
import type { TagKind } from '../../ui/pieces';
import {
  calendarDaysAgo,
  changedOf,
  type Guard,
  type CardHead,
  computerName,
  count,
  daysAgoText,
  DRIVE_TRASH_DAYS,
  formatDay,
  formatDayTime,
  lastCopyAge,
  lastCopyDetail,
  lastCopyLine,
  list,
  type Notice,
  num,
  record,
  text,
} from '../devices/drives-model';
import { fromName, type Kept } from '../albums/viewer-keep-model';

// A Mirror that does not send its own limit counts a copy as old after this.
export const OLD_AFTER_DAYS = 14;

const KIB = 1_024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

function photos(n: number): string {
  return `${formatCount(n)} ${n === 1 ? 'photo' : 'photos'}`;
}

function clampPercent(value: number, low: number): number {
  return Math.max(low, Math.min(100, Math.round(value)));
}


// ---- Sizes of the cache and the kept albums ----

function oneDecimal(value: number): string {
  return value.toFixed(1).replace(/\.0$/, '');
}

// In powers of 1,024, as the engine sets the cache's limit: a limit of
// 20 GB reads as 20 GB, not 21.5.
export function cacheSize(bytes: number): string {
  if (!(bytes > 0)) return '0 MB';
  if (bytes >= GIB) return `${oneDecimal(bytes / GIB)} GB`;
  if (bytes >= MIB) return `${oneDecimal(bytes / MIB)} MB`;
  if (bytes >= KIB) return `${oneDecimal(bytes / KIB)} KB`;
  return `${formatCount(bytes)} bytes`;
}

export type CacheView = { used: string; percent: number; canClear: boolean };

// A cache that holds anything never draws an empty bar.
export function cacheView(cacheBytes: unknown, limitBytes: unknown): CacheView {
  const cache = count(cacheBytes);
  const limit = count(limitBytes);
  const used = limit > 0 ? `${cacheSize(cache)} of ${cacheSize(limit)}` : cacheSize(cache);
  let percent = limit > 0 ? clampPercent((cache / limit) * 100, 0) : 0;
  if (cache > 0) percent = Math.max(1, percent);
  return { used, percent, canClear: cache > 0 };
}

export function cacheClearedText(answer: unknown): string {
  const a = record(answer);
  const removed = count(a.removed);
  if (removed === 0) return 'The cache was empty. Nothing was removed.';
  const size = cacheSize(count(a.bytes));
  return removed === 1
    ? `Cache cleared. 1 file (${size}) was removed.`
    : `Cache cleared. ${formatCount(removed)} files (${size}) were removed.`;
}

export function keptLine(albums: number, bytes: number): string {
  if (!(albums > 0)) return 'None yet';
  const size = formatBytes(count(bytes));
  return albums === 1 ? `1 album · ${size}` : `${formatCount(albums)} albums · ${size}`;
}

// ---- A Mirror computer's own Home ----

export type Look = { kind: TagKind; icon: string };

export type HeroView = {
  look: Look;
  big: string;
  sub: string;
  // A running copy's share, in percent.
  bar: number | undefined;
  // The guard's card stands in for the hero.
  guard: boolean;
};

// The bar of a running copy: bytes when known, else photos, else a sliver.
function runningBar(c: Record<string, unknown>): number {
  const bytes = count(c.bytes);
  if (bytes > 0) return clampPercent((count(c.copied_bytes) / bytes) * 100, 2);
  const total = count(c.photos);
  if (total > 0) return clampPercent((count(c.copied) / total) * 100, 2);
  return 4;
}

function runningLine(c: Record<string, unknown>): string {
  const total = count(c.photos);
  if (total === 0) return 'Copying…';
  const copied = Math.min(count(c.copied), total);
  const bytes = count(c.bytes);
  const size = bytes > 0 ? ` (${formatBytes(Math.min(count(c.copied_bytes), bytes))} of ${formatBytes(bytes)})` : '';
  return `Copying: ${formatCount(copied)} of ${photos(total)}${size}.`;
}

export function mirrorHomeView(mirror: unknown, nowMs: number): HeroView {
  const m = record(mirror);
  const from = fromName(m.from_name);
  const lastMs = num(m.last_complete_ms);
  const days = lastMs !== undefined ? calendarDaysAgo(lastMs, nowMs) : undefined;
  const last = days !== undefined ? `Last mirror copy: ${daysAgoText(days)}` : undefined;
  const firstCopy = m.first_copy === true || lastMs === undefined;
  const warningDays = num(m.warning_days) ?? OLD_AFTER_DAYS;
  const old = days !== undefined && days > warningDays;
  const view = (kind: TagKind, icon: string, big: string, sub: string): HeroView => ({
    look: { kind, icon },
    big,
    sub,
    bar: undefined,
    guard: false,
  });

  switch (m.state) {
    case 'up_to_date': {
      const n = count(m.photo_count);
      const size = formatBytes(count(m.photos_bytes));
      const here = n === 1 ? `1 photo (${size}) is here.` : `${formatCount(n)} photos (${size}) are here.`;
      return view(
        'safe',
        'check',
        last ?? 'All photos are copied',
        lastMs !== undefined ? `${lastCopyDetail(lastMs, nowMs)}. ${here}` : 'All photos are here.',
      );
    }
    case 'copying': {
      const after = firstCopy ? ' It can take many hours. You can keep using this computer.' : last ? ` ${last}.` : '';
      const v = view('action', 'sync', firstCopy ? 'First copy is running' : 'Copying new photos', runningLine(m) + after);
      v.bar = runningBar(m);
      return v;
    }
    case 'needs_direct':
      return view(
        'att',
        'wifioff',
        `Connect to ${from} directly`,
        `The first copy goes only over the home network, never over the internet. Put this computer and ${from} on the same Wi-Fi or cable. The copy starts by itself.`,
      );
    case 'paused_by_guard':
      return { ...view('prob', 'stop', '', ''), guard: true };
    case 'error':
      return view('att', 'attn', 'The last copy did not work', `Quorrel tries again by itself. Check that ${from} is on.`);
    default:
      break;
  }
  if (m.reason === 'not_complete' && count(m.passes) > 0) {
    const failed = count(m.failed);
    const failedText = failed === 1 ? ' 1 file could not be copied.' : failed > 1 ? ` ${formatCount(failed)} files could not be copied.` : '';
    return view(
      'att',
      'attn',
      'The copy is not finished',
      `Not every photo was copied yet.${failedText} Quorrel tries again by itself.${last ? ` ${last}.` : ''}`,
    );
  }
  return view(
    old ? 'att' : 'away',
    old ? 'clock' : 'wifioff',
    `Waiting for ${from}`,
    (last ? `${last}. ` : '') +
      `Turn on ${from} and connect it to the same home network. Copying starts by itself.` +
      (last ? '' : ' No copy has run yet.'),
  );
}

// ---- Mirror computers on the Photo home ----

export const BACKUP_SUB_WITH_COMPUTERS =
  'A second full copy of the photos on another drive or on another computer. If this computer breaks, or a virus locks the files, the photos are still there.';

export type ComputerProgress = { done: number; total: number; unit: 'bytes' | 'photos' };

export function itemProgress(copying: unknown): ComputerProgress | undefined {
  const c = record(copying);
  const bytes = count(c.bytes);
  if (bytes > 0) return { done: count(c.copied_bytes), total: bytes, unit: 'bytes' };
  const total = count(c.photos);
  if (total > 0) return { done: count(c.copied), total, unit: 'photos' };
  return undefined;
}

export function computerProgressLine(progress: ComputerProgress | undefined): string {
  if (!progress || !(progress.total > 0)) return 'Copying…';
  const done = Math.max(0, Math.min(progress.done, progress.total));
  if (progress.unit === 'bytes') return `Copying: ${formatBytes(done)} of ${formatBytes(progress.total)}`;
  return `Copying: ${formatCount(done)} of ${photos(progress.total)}`;
}

export type ComputerCardView = CardHead & {
  notices: Notice[];
  photosFact: string;
  trashFact: string;
  bar: number | undefined;
  note: string | undefined;
};

const FIRST_COPY_LONG = ' The first copy can take many hours.';

export function computerCardView(mirror: unknown, nowMs: number, progress?: ComputerProgress): ComputerCardView {
  const m = record(mirror);
  const name = computerName(m.name);
  const lastMs = num(m.last_complete_ms);
  const hadCopy = lastMs !== undefined && m.first_copy_done !== false;
  const off = m.online === false;
  const placeNote = text(m.place_note).trim();
  const photoCount = count(m.photo_count);
  const age = lastCopyAge(m, nowMs);

  const view: ComputerCardView = {
    id: text(m.id),
    title: name,
    sub: `${placeNote === '' ? 'Computer' : placeNote} · Mirror`,
    tag: { kind: 'neutral', icon: 'computer', text: 'Not copying' },
    headline: hadCopy && age !== undefined ? lastCopyLine(age) : 'No copy yet',
    detail: hadCopy && lastMs !== undefined ? lastCopyDetail(lastMs, nowMs) : undefined,
    advice: undefined,
    notices: [],
    photosFact:
      photoCount === 0 && !hadCopy ? 'None yet' : `${formatCount(photoCount)} · ${formatBytes(count(m.photos_bytes))}`,
    trashFact: `${DRIVE_TRASH_DAYS} days`,
    bar: undefined,
    note: hadCopy ? `Deleted photos are kept on ${name}. Open Quorrel there to see them.` : undefined,
  };
  const unreachable = { kind: 'away' as const, icon: 'wifioff', text: 'Not reachable' };

  switch (m.state) {
    case 'up_to_date':
      view.tag = { kind: 'safe', icon: 'check', text: 'Up to date' };
      view.advice = off
        ? `${name} is off now. It copies new photos by itself when it is on.`
        : `${name} copies new photos by itself when it is on.`;
      break;
    case 'old': {
      view.tag = { kind: 'att', icon: 'clock', text: 'Old copy' };
      const offSince = num(m.off_since_ms);
      const pending = count(m.pending_bytes);
      view.advice =
        (offSince !== undefined
          ? `${name} has been off since ${formatDay(offSince)}. It catches up by itself the next time it is on.`
          : `Photos taken since then are not on ${name}. It copies them by itself when it is on.`) +
        (pending > 0 ? ` ${formatBytes(pending)} of new photos are waiting.` : '');
      break;
    }
    case 'copying': {
      if (off) {
        view.tag = unreachable;
        view.advice = `${name} is off, or it is not on the home network. The copy goes on by itself when it is back.`;
        break;
      }
      const p = progress ?? itemProgress(m.copying);
      view.tag = { kind: 'action', icon: 'sync', text: 'Copying' };
      if (!hadCopy) view.headline = 'First copy is running';
      view.detail = computerProgressLine(p);
      view.bar = p && p.total > 0 ? clampPercent((Math.min(p.done, p.total) / p.total) * 100, 0) : 4;
      view.note =
        `You can keep using this computer. If ${name} is turned off, the copy goes on when it is on again.` +
        (hadCopy ? '' : FIRST_COPY_LONG);
      break;
    }
    case 'first_copy_needed':
      view.tag = off ? unreachable : { kind: 'neutral', icon: 'clock', text: 'Waiting to copy' };
      view.headline = 'No copy yet';
      view.advice = off
        ? `${name} is off, or it is not on the home network. The first copy starts by itself when it is back.`
        : `The first copy starts by itself when ${name} is on and on the same home network. The first copy never goes over the internet.`;
      break;
    case 'paused_by_guard':
      view.tag = { kind: 'prob', icon: 'stop', text: 'Stopped' };
      view.notices = [
        {
          bold: 'Stopped: many photos changed at once. ',
          text: `${name} stopped copying. Nothing is lost. Open Quorrel on ${name} and choose Continue or Keep stopped.`,
          kind: 'prob',
        },
      ];
      break;
    default:
      break;
  }
  return view;
}

// ---- Viewer computers on the Photo home ----

// A Viewer the Photo home knows nothing about yet gets no card.
export function viewerCards(items: unknown): Record<string, unknown>[] {
  return list(items)
    .map(record)
    .filter((v) => Object.keys(v).length > 0 && v.state !== 'unknown');
}

export type ViewerCardView = CardHead;

export function viewerCardView(viewer: unknown, nowMs: number): ViewerCardView {
  const v = record(viewer);
  const name = computerName(v.name);
  const seen = num(v.last_seen_ms);
  const base = { id: text(v.id), title: name, sub: 'Only looks at your photos. Not a backup.' };
  if (v.state === 'online') {
    return {
      ...base,
      tag: { kind: 'safe', icon: 'check', text: 'On' },
      headline: `${name} is on.`,
      detail: seen !== undefined ? `Heard from ${formatRelative(seen, nowMs)}.` : undefined,
      advice: undefined,
    };
  }
  const since = num(v.off_since_ms) ?? seen;
  return {
    ...base,
    tag: { kind: 'att', icon: 'stop', text: 'Stopped' },
    headline: `${name} has stopped.`,
    detail:
      since !== undefined
        ? `Not heard from since ${formatDayTime(since)} (${formatRelative(since, nowMs)}).`
        : 'Not heard from for a while.',
    advice: 'Open Quorrel on that computer. It starts looking again by itself. Your photos are safe on this computer.',
  };
}

// ---- A Viewer computer's own Home ----

export function viewerHomeView(viewer: unknown, nowMs: number): HeroView {
  const v = record(viewer);
  const from = fromName(v.from_name);
  const lastMs = num(v.last_complete_ms);
  const known = count(v.photos_known);
  const view = (kind: TagKind, icon: string, big: string, sub: string, bar?: number): HeroView => ({
    look: { kind, icon },
    big,
    sub,
    bar,
    guard: false,
  });

  switch (v.state) {
    case 'up_to_date': {
      const missing = count(v.previews_missing);
      return view(
        'safe',
        'check',
        'The list of photos is up to date',
        (lastMs !== undefined ? `${lastCopyDetail(lastMs, nowMs)}. ` : '') +
          `${photos(known)} of ${from} can be seen on this computer.` +
          (missing === 1
            ? ' 1 photo has no small preview yet.'
            : missing > 1
              ? ` ${formatCount(missing)} photos have no small preview yet.`
              : ''),
      );
    }
    case 'syncing': {
      if (known === 0) {
        return view(
          'action',
          'sync',
          'Getting the list of photos',
          'Asking the Photo home for its list of photos. You can keep using this computer.',
          4,
        );
      }
      const done = Math.max(0, known - count(v.previews_missing));
      return view(
        'action',
        'sync',
        'Getting the list of photos',
        `Photos in the list: ${formatCount(known)}. Small previews: ${formatCount(done)} of ${formatCount(known)}. You can look at Library while this runs.`,
        clampPercent((done / known) * 100, 2),
      );
    }
    case 'copying_albums': {
      const c = record(v.copying);
      const failed = count(c.failed);
      const failedText =
        failed === 1
          ? ' 1 photo could not be copied yet. Quorrel tries again.'
          : failed > 1
            ? ` ${formatCount(failed)} photos could not be copied yet. Quorrel tries again.`
            : '';
      return view(
        'action',
        'sync',
        'Copying your kept albums',
        `${runningLine(c)}${failedText} You can keep using this computer.`,
        runningBar(c),
      );
    }
    case 'disk_full':
      return view(
        'prob',
        'stop',
        'This computer is full',
        'Quorrel always keeps some space free, so the computer keeps working. Clear the cache or stop keeping an album to make room. Nothing is lost.',
      );
    case 'error':
      return view('att', 'attn', 'The last update did not work', `Quorrel tries again by itself. Check that ${from} is on.`);
    case 'paused_by_guard':
      return { ...view('prob', 'stop', '', ''), guard: true };
    default: {
      const last = lastMs !== undefined ? `Last update: ${daysAgoText(calendarDaysAgo(lastMs, nowMs))}. ` : '';
      return view(
        'away',
        'wifioff',
        `Waiting for ${from}`,
        `${last}Turn on ${from} and connect it to the same home network. This computer updates by itself.` +
          (known > 0 ? ' You can still look at the photos in the list.' : ' There is no list of photos yet.'),
      );
    }
  }
}

export function copiesWaitingLine(waiting: unknown, from: string): string | undefined {
  const n = count(waiting);
  if (n === 0) return undefined;
  return n === 1
    ? `1 copy of albums you stopped keeping stay here until ${from} confirms that it holds the photo.`
    : `${formatCount(n)} copies of albums you stopped keeping stay here until ${from} confirms that it holds the photos.`;
}

// ---- The guard on a Mirror and on a Viewer ----

export function mirrorGuardSub(guard: Guard, from: string): string {
  const numbers = changedOf(guard);
  return (
    `${numbers ?? 'Many photos'} on this computer would be changed. ` +
    `This can happen when a virus locks files on ${from}. Quorrel stopped copying, so the good copies on this computer stay as they are. Nothing has been changed on this computer.`
  );
}

export const MIRROR_GUARD_QUESTION: readonly string[] = [
  'Continue',
  ' if you changed these photos yourself. The changes are copied to this computer. ',
  'Keep stopped',
  ' if you did not: nothing is sent to this computer until you decide.',
];
export const MIRROR_GUARD_KEPT_TEXT = 'Kept stopped. Nothing is sent to this computer. Press Continue when you are sure.';

export const VIEWER_GUARD_TITLE = 'Many copies would be removed';

export function viewerGuardSub(guard: Guard, from: string): string {
  const numbers = changedOf(guard, 'copy', 'copies');
  return (
    `${numbers ?? 'Many copies'} in your kept albums would be removed. ` +
    `Quorrel stopped removing them, so the copies stay as they are. Nothing has been removed. The photos on ${from} are not touched.`
  );
}

export const VIEWER_GUARD_QUESTION: readonly string[] = [
  'Continue',
  ' if you stopped keeping these albums yourself. The copies are removed from this computer. ',
  'Keep stopped',
  ' if you did not: no copy is removed until you decide.',
];
export const VIEWER_GUARD_KEPT_TEXT = 'Kept stopped. No copy is removed. Press Continue when you are sure.';

// ---- Albums kept on a Viewer ----

// Kept albums the album list no longer has still carry their tag.
export function keptIds(kept: Kept): Set<string> {
  return new Set(kept.albums.map((a) => a.id));
}

export function albumsListLine(kept: Kept, from: string): string {
  const found = kept.albums.filter((a) => a.found).length;
  if (found === 0) {
    return `No album is kept on this computer. The photos of every album show here as small previews. A photo that is not kept opens from ${from} when you click it. Open an album to keep it.`;
  }
  return `${keptLine(found, kept.kept_bytes)} kept on this computer. The other albums show small previews, and a photo that is not kept opens from ${from} when you click it.`;
}

export function lostAlbumsLine(kept: Kept): string | undefined {
  const lost = kept.albums.filter((a) => !a.found).length;
  if (lost === 0) return undefined;
  return lost === 1
    ? '1 album you keep changed and cannot be found now. Its copies stay on this computer. Open the new album and keep it.'
    : `${formatCount(lost)} albums you keep changed and cannot be found now. Their copies stay on this computer. Open the new albums and keep them.`;
}
