// The Library's filters: their table in the order drawn, when one counts as
// set, and the query they make with the chosen person and a search's name.

import type { PhotoFilters } from '../../api/client';
import type { SearchResult } from './library-search-model';

export type FilterKind = 'choice' | 'days' | 'switch';
export type FilterId = 'phone' | 'camera' | 'dates' | 'missing' | 'outside' | 'duplicates';
export type DayRange = { from: string; to: string };
export type FilterValue = string | boolean | DayRange | null | undefined;
export type FilterState = Partial<Record<FilterId, FilterValue>>;

export type FilterDef = { id: FilterId; label: string; help: string; kind: FilterKind };

export const PHOTO_FILTERS: readonly FilterDef[] = [
  { id: 'phone', label: 'Phone', help: 'Only photos that this phone sent.', kind: 'choice' },
  { id: 'camera', label: 'Camera', help: 'Only photos imported from this camera or card.', kind: 'choice' },
  { id: 'dates', label: 'Date taken', help: 'Only photos taken on these days.', kind: 'days' },
  {
    id: 'missing',
    label: 'File missing on disk',
    help: 'The photo file is gone from the disk and only the preview is left.',
    kind: 'switch',
  },
  {
    id: 'outside',
    label: 'Moved out of the person folders',
    help: 'The file lies in another folder of the main folder, moved there by hand.',
    kind: 'switch',
  },
  {
    id: 'duplicates',
    label: 'Copies of another file',
    help: 'The same photo is stored more than once in the main folder.',
    kind: 'switch',
  },
];

export function anyChoice(label: string): string {
  return `Any ${label.toLowerCase()}`;
}

export function isDay(text: unknown): text is string {
  if (typeof text !== 'string') return false;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === mo - 1 && date.getUTCDate() === d;
}

function isRange(v: FilterValue): v is DayRange {
  return typeof v === 'object' && v !== null;
}

export function isSet(v: FilterValue): boolean {
  if (v === undefined || v === null || v === false || v === '') return false;
  if (isRange(v)) return isDay(v.from) || isDay(v.to);
  return true;
}

export function activeFilterCount(state: FilterState): number {
  return PHOTO_FILTERS.filter((f) => isSet(state[f.id])).length;
}

// A change that leaves nothing removes the filter.
export function setFilter(state: FilterState, id: FilterId, value: FilterValue): FilterState {
  const next = { ...state };
  if (isSet(value) || (isRange(value) && (value.from !== '' || value.to !== ''))) next[id] = value;
  else delete next[id];
  return next;
}

export function copiesOnly(state: FilterState): boolean {
  return activeFilterCount(state) === 1 && isSet(state.duplicates);
}

export type Query = { person?: string; filters: FilterState; placeName?: string; albumName?: string };

type Params = { -readonly [K in keyof PhotoFilters]: PhotoFilters[K] };

// The query parameters of the set filters alone, in the table's order.
export function filterParams(f: FilterState): PhotoFilters {
  const out: Params = {};
  if (isSet(f.phone) && typeof f.phone === 'string') out.devices = [f.phone];
  if (isSet(f.camera) && typeof f.camera === 'string') out.cameras = [f.camera];
  const dates = f.dates;
  if (isRange(dates)) {
    if (isDay(dates.from)) out.fromDate = dates.from;
    if (isDay(dates.to)) out.toDate = dates.to;
  }
  if (isSet(f.missing)) out.missing = true;
  if (isSet(f.outside)) out.outside = true;
  if (isSet(f.duplicates)) out.duplicates = true;
  return out;
}

// The chosen person, the filters' parameters, then a search's name.
export function photoQuery(q: Query): PhotoFilters {
  const out: Params = { ...(q.person ? { people: [q.person] } : {}), ...filterParams(q.filters) };
  if (q.placeName) out.placeName = q.placeName;
  else if (q.albumName) out.albumName = q.albumName;
  return out;
}

// The filters a search sets, and so takes away when it stops: the switches
// are the person's own and stay.
const SEARCH_SETS: readonly FilterId[] = ['dates', 'phone', 'camera'];

function withoutSearchFilters(filters: FilterState): FilterState {
  const next = { ...filters };
  for (const id of SEARCH_SETS) delete next[id];
  return next;
}

// A search's result in place of what an earlier search or choice set.
export function withSearch(q: Query, r: SearchResult): Query {
  const filters = withoutSearchFilters(q.filters);
  if (r.from || r.to) filters.dates = { from: r.from ?? '', to: r.to ?? '' };
  if (r.phone) filters.phone = r.phone;
  if (r.camera) filters.camera = r.camera;
  const next: Query = { filters };
  if (r.person) next.person = r.person;
  if (r.placeName) next.placeName = r.placeName;
  else if (r.albumName) next.albumName = r.albumName;
  return next;
}

// A search stopped: its dates, phone, camera, person and name go.
export function withoutSearch(q: Query): Query {
  return { filters: withoutSearchFilters(q.filters) };
}

// "Clear the filters": every filter and the search's name go; the chosen
// person stays.
export function withoutFilters(q: Query): Query {
  return q.person ? { filters: {}, person: q.person } : { filters: {} };
}

// Whether the empty card offers "Clear the filters".
export function clearable(q: Query): boolean {
  return activeFilterCount(q.filters) > 0 || !!q.placeName || !!q.albumName;
}

export function isFiltered(q: Query): boolean {
  return activeFilterCount(q.filters) > 0 || !!q.person || !!q.placeName || !!q.albumName;
}

// The empty card's words for a query that matches nothing.
export function noMatchText(q: Query, personName: string | undefined): string {
  if (copiesOnly(q.filters) && !q.person) return 'No photo has a copy in another file.';
  if (q.placeName) return `No photos were found in a place called "${q.placeName}". Only photos that have a position are found. To search an album, type album: and its name.`;
  if (q.albumName) return `No photos were found in an album called "${q.albumName}".`;
  if (activeFilterCount(q.filters) > 0) return 'No photos match these filters.';
  if (q.person) return `No photos from ${personName ?? 'this person'} yet.`;
  return 'No photos yet. When a phone backs up, its photos appear here.';
}

export const COPIES_EMPTY_HELP =
  'Every photo is stored only once in the main folder, so there is no extra copy to delete.';
