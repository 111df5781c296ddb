// The album screens' words and paging step: dates, subtitles, day titles
// and the notice about album files that could not be made.

import { formatCount, MONTH_SHORT_NAMES } from '../../ui/format';

export const ALBUM_CARDS_STEP = 120;

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

export type Day = { year: number; month: number; day: number };

// A calendar date written YYYY-MM-DD that names a real day; the month is
// 1 to 12.
export function parseDay(text: unknown): Day | undefined {
  if (typeof text !== 'string') return undefined;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return undefined;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  const at = new Date(Date.UTC(2000, month - 1, day));
  at.setUTCFullYear(year);
  if (at.getUTCMonth() !== month - 1 || at.getUTCDate() !== day) return undefined;
  return { year, month, day };
}

// A span of days with the month names given: the shared parts are written
// once, and a malformed date gives the start text.
export function spanText(start: string, end: string, months: readonly string[], withYear = true): string {
  const a = parseDay(start);
  const b = parseDay(end);
  if (!a || !b) return start;
  const ma = months[a.month - 1];
  const mb = months[b.month - 1];
  const ya = withYear ? ` ${a.year}` : '';
  const yb = withYear ? ` ${b.year}` : '';
  if (a.year !== b.year) return `${a.day} ${ma} ${a.year} to ${b.day} ${mb} ${b.year}`;
  if (a.month !== b.month) return `${a.day} ${ma} to ${b.day} ${mb}${yb}`;
  if (a.day !== b.day) return `${a.day} to ${b.day} ${mb}${yb}`;
  return `${a.day} ${ma}${ya}`;
}

export function albumDates(start: string, end: string): string {
  return spanText(start, end, MONTH_SHORT_NAMES);
}

export function nextShown(shown: number, known: number, step = ALBUM_CARDS_STEP): number {
  return Math.min(known, Math.max(0, shown) + step);
}

function photosText(count: number): string {
  return `${formatCount(count)} ${count === 1 ? 'photo' : 'photos'}`;
}

export function albumSubtitle(count: number, names: readonly string[]): string {
  const base = photosText(count);
  if (names.length === 1) return `${base} · ${names[0]}`;
  if (names.length >= 2) return `${base} · ${formatCount(names.length)} people`;
  return base;
}

export function handCount(n: number): string {
  return n === 1 ? '1 album' : `${formatCount(n)} albums`;
}

// The weekday of the calendar date itself, whatever the time zone.
export function dayTitle(date: string): string {
  const d = parseDay(date);
  if (!d) return date;
  const at = new Date(Date.UTC(2000, d.month - 1, d.day));
  at.setUTCFullYear(d.year);
  return `${WEEKDAYS[at.getUTCDay()]} ${d.day} ${MONTH_SHORT_NAMES[d.month - 1]}`;
}

export type DayPlace = { date?: unknown; place?: unknown };

export function dayTitleWithPlace(date: string, days: readonly DayPlace[] | null | undefined): string {
  const place = (days ?? []).find((d) => d.date === date)?.place;
  return typeof place === 'string' && place !== '' ? `${dayTitle(date)}, ${place}` : dayTitle(date);
}

export function byDay<T extends { local_date?: unknown }>(photos: readonly T[]): { date: string; photos: T[] }[] {
  const out: { date: string; photos: T[] }[] = [];
  for (const p of photos) {
    const date = typeof p.local_date === 'string' ? p.local_date : '';
    const last = out.at(-1);
    if (last && last.date === date) last.photos.push(p);
    else out.push({ date, photos: [p] });
  }
  return out;
}

export function foldersFailedTitle(count: number): string {
  return count === 1
    ? '1 photo could not be put into its album folder'
    : `${formatCount(count)} photos could not be put into album folders`;
}

export function foldersFailedEntry(text: string): { path: string; reason: string } {
  const at = text.indexOf(': ');
  return at < 0 ? { path: text, reason: '' } : { path: text.slice(0, at), reason: text.slice(at + 2) };
}

export function foldersFailedRest(count: number, listed: number): string {
  return count > listed ? `and ${formatCount(count - listed)} more` : '';
}
