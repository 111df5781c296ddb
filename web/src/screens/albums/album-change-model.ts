// The words and rules of album changes: names, split points, how close two
// albums are, the toast after a change, how a failure reads, and what an
// Undo takes back.

import { ApiError, EngineUnreachableError } from '../../api/errors';
import { fieldProblems } from '../../api/validation-fields';
import { MONTH_SHORT_NAMES } from '../../ui/format';
import { albumDates, dayTitle, parseDay } from './albums-model';

export const NAME_MAX = 80;
export const NAME_FIELD_MAX = 200;
export const MERGE_OFFER_MAX = 6;
export const ADD_OFFER_MAX = 8;

export type Becomes = { name?: unknown; photo_count?: unknown };

export function albumPreviewLine(name: string, becomes: readonly Becomes[]): string {
  if (becomes.length === 0) return `${name} would no longer be an album.`;
  if (becomes.length === 1) {
    const other = String(becomes[0]?.name ?? '');
    return other === name ? `${name} would stay as it is.` : `${name} would stay one album, called ${other}.`;
  }
  return `${name} would become ${becomes.length} albums: ${becomes.map((b) => String(b.name ?? '')).join(', ')}.`;
}

export const NAME_PROBLEM_TEXT = 'Write a name, up to 80 characters.';

// Characters are counted as code points, so an emoji counts once.
export function albumNameProblem(name: string): string | undefined {
  const length = [...name.trim()].length;
  return length === 0 || length > NAME_MAX ? NAME_PROBLEM_TEXT : undefined;
}

export type SplitPoint = { date: string; at_ms: number };

export function splitPoints(photos: readonly { local_date: string; capture_ms?: unknown }[]): SplitPoint[] {
  const points: SplitPoint[] = [];
  for (let i = 1; i < photos.length; ++i) {
    const p = photos[i]!;
    if (p.local_date === photos[i - 1]!.local_date) continue;
    points.push({ date: p.local_date, at_ms: typeof p.capture_ms === 'number' ? p.capture_ms : 0 });
  }
  return points;
}

export type AlbumSpan = { id: string; name?: unknown; start_date?: unknown; end_date?: unknown; photo_count?: unknown };

function dayNumber(text: unknown): number | undefined {
  const d = parseDay(text);
  if (!d) return undefined;
  const at = new Date(Date.UTC(2000, d.month - 1, d.day));
  at.setUTCFullYear(d.year);
  return Math.round(at.getTime() / 86_400_000);
}

export function daysApart(a: AlbumSpan, b: AlbumSpan): number {
  const [as, ae, bs, be] = [a.start_date, a.end_date, b.start_date, b.end_date].map(dayNumber);
  if (as === undefined || ae === undefined || bs === undefined || be === undefined) return Number.MAX_SAFE_INTEGER;
  return Math.max(0, bs - ae, as - be);
}

export function nearbyAlbums<T extends AlbumSpan>(albums: readonly T[], self: AlbumSpan, max = MERGE_OFFER_MAX): T[] {
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return albums
    .filter((a) => a.id !== self.id)
    .map((a) => ({ a, gap: daysApart(a, self) }))
    .sort(
      (x, y) =>
        x.gap - y.gap ||
        text(x.a.start_date).localeCompare(text(y.a.start_date)) ||
        (x.a.id < y.a.id ? -1 : x.a.id > y.a.id ? 1 : 0),
    )
    .slice(0, max)
    .map((x) => x.a);
}

// The albums closest to a span of days, as if it were an album of its own;
// its id is empty, so no album is left out.
export function albumsNearDays<T extends AlbumSpan>(albums: readonly T[], first: string, last: string, max = ADD_OFFER_MAX): T[] {
  return nearbyAlbums(albums, { id: '', start_date: first, end_date: last }, max);
}

export function mergeChoiceLine(album: AlbumSpan): string {
  const n = typeof album.photo_count === 'number' ? album.photo_count : 0;
  return `${albumDates(String(album.start_date ?? ''), String(album.end_date ?? ''))} · ${n} ${n === 1 ? 'photo' : 'photos'}`;
}

export type ChangeOp =
  | 'rename'
  | 'split'
  | 'merge'
  | 'remove'
  | 'add'
  | 'delete'
  | 'use_other'
  | 'split_by_place'
  | 'merge_parts'
  | 'undo';

// What the page knows of a change for its toast.
export type ChangeFacts = {
  op: ChangeOp;
  name?: string;
  newName?: string;
  day?: string;
  otherName?: string;
  count?: number;
  what?: string;
};

const photos = (n: number) => `${n} ${n === 1 ? 'photo' : 'photos'}`;

export function doneText(f: ChangeFacts): string {
  switch (f.op) {
    case 'rename':
      return `Renamed to ${f.newName ?? ''}.`;
    case 'split':
      return f.day ? `Split into two albums. The second one starts on ${dayTitle(f.day)}.` : 'Split into two albums.';
    case 'merge':
      return `${f.otherName || 'The other album'} is now part of ${f.name ?? ''}.`;
    case 'remove':
      return `${photos(f.count ?? 0)} taken out of this album.`;
    case 'add':
      return `${photos(f.count ?? 0)} added to this album.`;
    case 'delete':
      return `${f.name ?? ''} was deleted. Its photos stay in Library.`;
    case 'split_by_place':
      return `Split into ${f.count ?? 2} albums by place.`;
    case 'merge_parts':
      return `The parts are one album now: ${f.name ?? ''}.`;
    case 'use_other':
      return f.what === 'name' ? 'The other name is used now.' : 'The other change is used now.';
    case 'undo':
      return 'Undone.';
  }
}

const COULD_NOT: Record<ChangeOp, string> = {
  rename: 'The album could not be renamed.',
  split: 'The album could not be split.',
  merge: 'The albums could not be merged.',
  remove: 'The photos could not be taken out.',
  add: 'The photos could not be added.',
  delete: 'The album could not be deleted.',
  use_other: 'The other value could not be used.',
  split_by_place: 'The album could not be split by place.',
  merge_parts: 'The parts could not be merged.',
  undo: 'The change could not be undone.',
};

export const CLOCK_WRONG_CHANGE_TEXT =
  'Nothing was changed. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.';

export type FailedChange = { text: string; retry: boolean; reload: boolean; gone: boolean };

const PROBLEM_TEXTS: [string, string][] = [
  ['would_loop', 'These albums cannot be merged: this album is already part of that one.'],
];
const LATER_PROBLEM_TEXTS: [string, string][] = [
  ['nothing_to_split', 'This album has only one place in it, so there is nothing to split.'],
  ['nothing_to_merge', 'This album has no other parts to merge.'],
  ['too_many_changes', 'This trip has too many stretches to change in one step.'],
  ['cannot_undo', 'This change cannot be undone.'],
];

export function failedChange(op: ChangeOp, error: unknown): FailedChange {
  const start = COULD_NOT[op];
  const plain = (text: string, more: Partial<FailedChange> = {}) => ({ text, retry: false, reload: false, gone: false, ...more });
  if (!(error instanceof ApiError)) {
    if (error instanceof EngineUnreachableError) return plain(`${start} Try again.`, { retry: true });
    return plain(`${start} Nothing was changed.`, { retry: true });
  }
  if (error.status === 409) {
    if (error.details?.reason === 'clock_skew') return plain(CLOCK_WRONG_CHANGE_TEXT);
    return plain('The album was changed on another device meanwhile. Look at it again, then try again.', { reload: true });
  }
  if (error.status === 403 && error.code === 'role_not_allowed')
    return plain('Albums are changed on a Photo home or a Viewer. This computer is a Mirror.');
  if (error.status === 404) return plain('This album is no longer listed.', { gone: op !== 'merge' });
  if (error.status === 422) {
    // Only the first field problem counts, tested in a fixed order.
    const first = fieldProblems(error)[0];
    if (first?.field === 'name') return plain(NAME_PROBLEM_TEXT);
    for (const [problem, text] of PROBLEM_TEXTS) if (first?.problem === problem) return plain(text);
    if (first?.field === 'at_ms') return plain('The album cannot be split there.');
    for (const [problem, text] of LATER_PROBLEM_TEXTS) if (first?.problem === problem) return plain(text);
    return plain(`${start} Nothing was changed.`);
  }
  return plain(`${start} Nothing was changed.`, { retry: true });
}

// The Library's toasts after adding photos to an album or making one.
export function addedText(count: number, albumName: string): string {
  return `${photos(count)} added to ${albumName}.`;
}

export function madeText(name: string, count: number): string {
  return `Made the album ${name} with ${photos(count)}.`;
}

export type UndoChange = { op: 'undo'; entry: string } | { op: 'undo'; entries: string[] };

export function undoOf(answer: unknown): UndoChange | null {
  const a = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  const entries = Array.isArray(a.entries) ? a.entries.filter((e): e is string => typeof e === 'string') : [];
  if (entries.length > 0) return { op: 'undo', entries };
  if (typeof a.entry === 'string' && a.entry !== '') return { op: 'undo', entry: a.entry };
  return null;
}

export const CLASHES_SHOWN = 5;

const two = (n: number) => String(n).padStart(2, '0');

// In this computer's time zone.
export function whenText(atMs: number): string {
  const at = new Date(atMs);
  return `${at.getDate()} ${MONTH_SHORT_NAMES[at.getMonth()]}, ${two(at.getHours())}:${two(at.getMinutes())}`;
}

export type ClashSide = { value?: unknown; person?: unknown; device?: unknown; at_ms?: unknown; entry?: unknown };
export type Clash = { what?: unknown; text?: unknown; now?: ClashSide; other?: ClashSide };

export function clashValue(what: unknown, value: unknown): string {
  const text = typeof value === 'string' ? value : null;
  switch (what) {
    case 'name':
      return text ?? 'No name';
    case 'photo':
      return text === 'added' ? 'In this album' : text === 'taken_out' ? 'Taken out of this album' : 'As the trip rule has it';
    case 'merge':
      return text === null ? 'Not merged' : `Merged into ${text}`;
    case 'delete':
      return text === 'deleted' ? 'Deleted' : 'Kept';
    default:
      return text ?? '';
  }
}

export function clashSideText(what: unknown, side: ClashSide | undefined): string {
  const known = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : undefined);
  const person = known(side?.person);
  const device = known(side?.device);
  const who = person && device ? `${person} on ${device}` : (person ?? device ?? 'Another device');
  const at = typeof side?.at_ms === 'number' ? `, ${whenText(side.at_ms)}` : '';
  return `${clashValue(what, side?.value)} · ${who}${at}`;
}

export function moreClashesText(n: number): string {
  return n === 1 ? 'And 1 more change made on two devices.' : `And ${n} more changes made on two devices.`;
}
