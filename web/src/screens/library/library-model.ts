// The Library grid without the page: month counts made safe to lay out,
// the rows worked out from those counts alone, which rows are near the view,
// the photos read so far grouped by month, and how a refresh keeps what was
// read further down.

import { MONTH_NAMES, NO_DATE, formatBytes, formatCount } from '../../ui/format';

export const TILE = 96;
export const GAP = 12;
export const HEADER_H = 40;
export const FIRST_PAGE = 150;
export const PAGE_LIMIT = 500;
export const INITIAL_LOAD = 120;
export const BUFFER_PX = 900;
export const REFRESH_AFTER_MS = 3_000;
export const REFRESH_MAX_ITEMS = 600;
export const NEAR_PHOTOS = 1_000;
export const WINDOW_REST_MS = 150;
export const WINDOW_KEEP = 6;
export const WINDOW_RETRY_MS = 5_000;
export const HAND_PICKED_MAX = 6;
export const BIG_LIBRARY_PHOTOS = 1_000;
export const NOT_FROM_PHONE_FIRST_READ_MS = 2_500;
export const NOT_FROM_PHONE_REFRESH_MS = 30_000;
export const FOCUS_READ_MIN_MS = 5_000;
export const GRID_SPOT = 'photos';

export type DateView = 'days' | 'months' | 'years';
export const DATE_VIEWS: readonly DateView[] = ['days', 'months', 'years'];
export const DATE_VIEW_WORDS: Readonly<Record<DateView, string>> = { days: 'Days', months: 'Months', years: 'Years' };

export function dateViewLabel(view: DateView): string {
  return DATE_VIEW_WORDS[view];
}

export type PhotoItem = {
  hash: string;
  local_date: string;
  person_id?: string;
  local?: readonly string[];
  format?: string;
  media?: string;
  duration_ms?: number;
  file_missing?: boolean;
  file_count?: number;
  by_date?: boolean;
  width?: number;
};

export type MonthCount = { month: string; count: number };

export type LayoutRow =
  | { kind: 'header'; month: string; top: number; height: number }
  | { kind: 'tiles'; month: string; start: number; count: number; top: number; height: number };

export type Layout = { rows: LayoutRow[]; height: number; monthTops: Map<string, number> };

const MONTH_KEY = /^(\d{4})-(0[1-9]|1[0-2])$/;
const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

// The engine answers the months newest first with no-date last; what reaches
// the layout is made so whatever came: unknown keys dropped, a month named
// twice counted once with both counts, a count that is no whole number at
// least 0 taken as 0.
export function cleanMonths(raw: unknown): MonthCount[] {
  if (!Array.isArray(raw)) return [];
  const counts = new Map<string, number>();
  for (const m of raw) {
    if (!m || typeof m !== 'object') continue;
    const { month, count } = m as { month?: unknown; count?: unknown };
    if (typeof month !== 'string' || (month !== '' && !MONTH_KEY.test(month))) continue;
    const n = typeof count === 'number' && Number.isFinite(count) && count > 0 ? Math.floor(count) : 0;
    counts.set(month, (counts.get(month) ?? 0) + n);
  }
  return [...counts]
    .map(([month, count]) => ({ month, count }))
    .sort((a, b) => (a.month === '' ? 1 : b.month === '' ? -1 : a.month < b.month ? 1 : a.month > b.month ? -1 : 0));
}

export function monthsTotal(months: readonly MonthCount[]): number {
  return months.reduce((sum, m) => sum + m.count, 0);
}

export function sameMonths(a: readonly MonthCount[], b: readonly MonthCount[]): boolean {
  return a.length === b.length && a.every((m, i) => m.month === b[i]?.month && m.count === b[i]?.count);
}

// The month a photo is listed under: the engine counts a month by the first
// seven characters of the day, so the page groups the same way; what does
// not start with a month goes with the photos of no date.
export function monthOf(localDate: unknown): string {
  if (typeof localDate !== 'string') return '';
  const key = localDate.slice(0, 7);
  return MONTH_KEY.test(key) ? key : '';
}

export function computeColumns(width: number, tile = TILE, gap = GAP): number {
  if (!(width > 0)) return 1;
  return Math.max(1, Math.floor((width + gap) / (tile + gap)));
}

export function tileWidth(width: number, columns: number, gap = GAP): number {
  return Math.max(1, (width - gap * (columns - 1)) / columns);
}

export function yearOf(month: string): string {
  return month === '' ? '' : month.slice(0, 4);
}

export function buildLayout(months: readonly MonthCount[], columns: number, view: DateView): Layout {
  const cols = Math.max(1, Math.floor(columns) || 1);
  const rows: LayoutRow[] = [];
  const monthTops = new Map<string, number>();
  const rowH = TILE + GAP;
  let top = 0;
  let before: string | undefined;
  for (const { month, count } of months) {
    monthTops.set(month, top);
    const header = view !== 'years' || month === '' || before === undefined || yearOf(before) !== yearOf(month);
    if (header) {
      rows.push({ kind: 'header', month, top, height: HEADER_H });
      top += HEADER_H;
    }
    for (let start = 0; start < count; start += cols) {
      rows.push({ kind: 'tiles', month, start, count: Math.min(cols, count - start), top, height: rowH });
      top += rowH;
    }
    before = month;
  }
  return { rows, height: top, monthTops };
}

// The rows [from, to) whose span meets the view widened by the buffer on
// each side; the rows' tops never decrease, so both ends are halving searches.
export function visibleRowRange(
  rows: readonly LayoutRow[],
  viewTop: number,
  viewHeight: number,
  buffer = BUFFER_PX,
): [number, number] {
  const low = viewTop - buffer;
  const high = viewTop + Math.max(0, viewHeight) + buffer;
  const firstEndingAfter = lowerBound(rows, (r) => r.top + r.height > low);
  const firstStartingAfter = lowerBound(rows, (r) => r.top >= high);
  return [firstEndingAfter, Math.max(firstEndingAfter, firstStartingAfter)];
}

function lowerBound(rows: readonly LayoutRow[], past: (r: LayoutRow) => boolean): number {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (past(rows[mid] as LayoutRow)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The row at a scroll position, for the month at the top of the view.
export function rowAt(rows: readonly LayoutRow[], y: number): LayoutRow | undefined {
  const i = lowerBound(rows, (r) => r.top + r.height > y);
  return rows[i] ?? rows[rows.length - 1];
}

// The month of the row at a scroll position of the grid.
export function monthAtTop(rows: readonly LayoutRow[], y: number): string | undefined {
  return rowAt(rows, Math.max(0, y))?.month;
}

// The place at the top of the view, named so that another layout finds it.
export function spotName(row: { month: string; start: number }): string {
  return `${row.month}|${row.start}`;
}

export type GridSpot = { anchor: string | null; offset: number };

// The tile row at the top of the view (`viewTop` inside the grid), by its
// name, and how far into it the view starts.
export function gridSpot(layout: Layout, viewTop: number): GridSpot {
  const row = layout.rows.find((r) => r.kind === 'tiles' && r.top + r.height > viewTop);
  if (!row) return { anchor: null, offset: 0 };
  return { anchor: spotName(row as { month: string; start: number }), offset: Math.round(viewTop - row.top) };
}

// Where inside the grid a remembered place starts in this layout, or none
// when its row is not found.
export function gridSpotTop(layout: Layout, spot: GridSpot): number | undefined {
  const row = spot.anchor ? findSpotRow(layout, spot.anchor) : undefined;
  return row ? row.top + spot.offset : undefined;
}

export function findSpotRow(layout: Layout, name: string): LayoutRow | undefined {
  const bar = name.lastIndexOf('|');
  if (bar < 0) return undefined;
  const month = name.slice(0, bar);
  const n = Number(name.slice(bar + 1));
  if (!Number.isInteger(n) || n < 0) return undefined;
  return layout.rows.find((r) => r.kind === 'tiles' && r.month === month && n >= r.start && n < r.start + r.count);
}

// How many photos come before a month in the whole list.
export function photosBefore(months: readonly MonthCount[], month: string): number {
  let sum = 0;
  for (const m of months) {
    if (m.month === month) return sum;
    sum += m.count;
  }
  return sum;
}

export function monthTitle(month: string): string {
  if (month === '') return NO_DATE;
  const m = MONTH_KEY.exec(month);
  return m ? `${MONTH_NAMES[Number(m[2]) - 1]} ${m[1]}` : month;
}

export function yearTitle(month: string): string {
  if (month === '') return NO_DATE;
  return MONTH_KEY.test(month) ? month.slice(0, 4) : month;
}

function utcDay(localDate: string): Date | undefined {
  const m = DAY.exec(localDate);
  if (!m) return undefined;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === mo - 1 && date.getUTCDate() === d ? date : undefined;
}

// "Tue 24": the weekday of the date itself, whatever the computer's zone.
export function dayLabel(localDate: string): string {
  const d = utcDay(localDate);
  return d ? `${WEEKDAYS[d.getUTCDay()]} ${d.getUTCDate()}` : '';
}

export function longDay(localDate: string): string {
  const d = utcDay(localDate);
  return d ? `${WEEKDAYS[d.getUTCDay()]} ${d.getUTCDate()} ${MONTH_NAMES[d.getUTCMonth()]?.slice(0, 3)} ${d.getUTCFullYear()}` : '';
}

// Whether the photo at `i` of its month's list starts a day, for the day
// marks: a photo of no date starts none.
export function startsDay(items: readonly PhotoItem[], i: number): boolean {
  const p = items[i];
  return !!p && dayLabel(p.local_date) !== '' && (i === 0 || items[i - 1]?.local_date !== p.local_date);
}

export function dayStarts(items: readonly PhotoItem[]): boolean[] {
  return items.map((_, i) => startsDay(items, i));
}

export type DateBarYear = { year: string | null; months: string[] };

export function dateBarYears(months: readonly MonthCount[]): DateBarYear[] {
  const years: DateBarYear[] = [];
  let noDate = false;
  for (const { month, count } of months) {
    if (count <= 0) continue;
    if (month === '') {
      noDate = true;
      continue;
    }
    const year = month.slice(0, 4);
    const last = years[years.length - 1];
    if (last && last.year === year) last.months.push(month);
    else years.push({ year, months: [month] });
  }
  if (noDate) years.push({ year: null, months: [''] });
  return years;
}

// The bar shows when there are two places to jump to.
export function showsDateBar(years: readonly DateBarYear[], view: DateView): boolean {
  if (view === 'years') return years.length >= 2;
  return years.reduce((n, y) => n + y.months.length, 0) >= 2;
}

export function groupByMonth(items: readonly PhotoItem[]): Map<string, PhotoItem[]> {
  const groups = new Map<string, PhotoItem[]>();
  for (const p of items) {
    const key = monthOf(p.local_date);
    const list = groups.get(key);
    if (list) list.push(p);
    else groups.set(key, [p]);
  }
  return groups;
}

// A page's photos after those read, leaving out any already read (the list
// changed between pages).
export function appendPage(loaded: readonly PhotoItem[], page: readonly PhotoItem[]): PhotoItem[] {
  const seen = new Set(loaded.map((p) => p.hash));
  const out = [...loaded];
  for (const p of page) {
    if (!p || typeof p.hash !== 'string' || seen.has(p.hash)) continue;
    seen.add(p.hash);
    out.push(p);
  }
  return out;
}

// The cursor to read on from, or none: an engine handing back the cursor it
// was given, or a page that brought nothing new, would read forever.
export function nextCursor(page: { next_cursor?: unknown }, used: string | undefined, added: number): string | undefined {
  const c = page.next_cursor;
  if (typeof c !== 'string' || c === '' || c === used || added <= 0) return undefined;
  return c;
}

export type ReadList = { items: PhotoItem[]; cursor: string | undefined; more: boolean };

// After a refresh read the head of the list again: when the head goes on and
// its last photo was read before with photos after it, those photos follow
// the head and the old cursor leads on; otherwise the head stands alone.
export function keepLoadedTail(head: ReadList, before: ReadList): ReadList {
  const last = head.items[head.items.length - 1];
  if (head.more && last) {
    const at = before.items.findIndex((p) => p.hash === last.hash);
    if (at >= 0 && at < before.items.length - 1) {
      return { items: appendPage(head.items, before.items.slice(at + 1)), cursor: before.cursor, more: before.more };
    }
  }
  return head;
}

export function refreshCount(readCount: number): number {
  return Math.min(Math.max(readCount, INITIAL_LOAD), REFRESH_MAX_ITEMS);
}

// A month's read by itself: the query's days narrowed to the month.
export function windowDays(month: string, fromDate: string | undefined, toDate: string | undefined): { from: string; to: string } {
  const first = `${month}-01`;
  const last = `${month}-31`;
  return { from: fromDate && fromDate > first ? fromDate : first, to: toDate && toDate < last ? toDate : last };
}

// Months held by themselves beyond the keep are dropped oldest kept first,
// never one wanted now nor the one just read.
export function monthsToDrop(kept: readonly string[], wanted: ReadonlySet<string>, justRead: string, keep = WINDOW_KEEP): string[] {
  const drop: string[] = [];
  let held = kept.length;
  for (const m of kept) {
    if (held <= keep) break;
    if (wanted.has(m) || m === justRead) continue;
    drop.push(m);
    held -= 1;
  }
  return drop;
}

export function tileKind(item: PhotoItem): 'picture' | 'grey' {
  return Array.isArray(item.local) && item.local.includes('preview_320') ? 'picture' : 'grey';
}

export function formatLabel(item: PhotoItem): string {
  return (typeof item.format === 'string' ? item.format : '').toUpperCase();
}

// How many files hold a photo, shown on its tile while the copies filter is
// on and the photo has more than one; else 0.
export function tileFiles(item: PhotoItem, copiesOn: boolean): number {
  const n = item.file_count;
  return copiesOn && typeof n === 'number' && Number.isFinite(n) && n > 1 ? Math.floor(n) : 0;
}

export function tileLabel(item: PhotoItem): string {
  const what = item.media === 'video' ? 'video' : 'photo';
  const day = longDay(item.local_date);
  return day ? `Open ${what} from ${day}` : `Open ${what} with no date`;
}

// The selection after a press on a photo's check: a new set, so that a
// selection handed out before stays as it was.
export function toggleSelected(selection: ReadonlySet<string>, hash: string): Set<string> {
  const next = new Set(selection);
  if (next.has(hash)) next.delete(hash);
  else next.add(hash);
  return next;
}

// After a delete: the photos read from the top and the selection without the
// photos that went.
export function deleteOutcome(
  items: readonly PhotoItem[],
  selection: ReadonlySet<string>,
  deleted: readonly string[],
): { items: PhotoItem[]; selection: Set<string> } {
  const gone = new Set(deleted);
  return { items: items.filter((p) => !gone.has(p.hash)), selection: new Set([...selection].filter((h) => !gone.has(h))) };
}

export const COPIES_DELETE_NOTE = "Each photo keeps one file. To delete whole photos, take the 'Copies' filter off.";

export type BarAction = 'clear' | 'show' | 'add' | 'delete' | 'extra';

export function selectBarActions(count: number, copiesOn: boolean): BarAction[] {
  if (count <= 0) return [];
  const last: BarAction = copiesOn ? 'extra' : 'delete';
  return count === 1 ? ['clear', 'show', 'add', last] : ['clear', 'add', last];
}

export function selectedLine(count: number, bytes: number | undefined): string {
  const n = `${formatCount(count)} selected`;
  return bytes === undefined ? n : `${n}, ${formatBytes(bytes)}`;
}

export type Extras = { files: number; bytes: number };

// The count of photos matching a narrowed query, with their size once known,
// and the line of their extra copies while the copies filter asks for them.
export function matchLine(total: number, filtered: boolean, bytes: number | undefined, extrasLine = ''): string {
  if (!filtered) return '';
  if (total <= 0) return '0 photos match';
  const n = total === 1 ? '1 photo matches' : `${formatCount(total)} photos match`;
  const sized = bytes === undefined ? n : `${n}, ${formatBytes(bytes)}`;
  return extrasLine === '' ? sized : `${sized}. ${extrasLine}`;
}

// The extra copies of the whole match, which the engine gives with the first
// page of a query under the copies filter, or none.
export function pageExtras(page: { extra_files?: unknown; extra_bytes?: unknown } | undefined): Extras | undefined {
  const files = page?.extra_files;
  if (typeof files !== 'number' || !Number.isFinite(files) || files < 0) return undefined;
  const bytes = page?.extra_bytes;
  return { files: Math.floor(files), bytes: typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0 };
}

export function selectAllLabel(total: number): string {
  return `Select all ${formatCount(total)}`;
}

export function truncatedText(n: number): string {
  return `The first ${formatCount(n)} photos are selected. Delete them, then select the rest.`;
}

export const EMPTY_LIBRARY = 'No photos yet. When a phone backs up, its photos appear here.';
export const LOAD_FAILED = 'The photos could not be loaded: the background part of Quorrel does not answer.';
export const OPENING_PHOTO = 'Opening the photo… this can take a few seconds.';
export const OPEN_FAILED = 'The photo could not be opened. Please try again.';
