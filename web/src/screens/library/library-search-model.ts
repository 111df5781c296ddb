// The Library's search box: a typed text becomes a date, a phone, a camera,
// a person, an album name or a place name, or a problem to show.

import { MONTH_NAMES } from '../../ui/format';
import type { MonthCount } from './library-model';

export const SEARCH_HINT = 'Search by month (July 2026), day (2026-07-15), place, album, phone, camera or person';
export const MAX_NAME_CHARS = 100;
const MOST_NAMES = 4;

export type Named = { id: string; name: string; model?: string };
export type SearchContext = {
  phones: readonly Named[];
  cameras: readonly Named[];
  people: readonly (Named & { shared?: boolean })[];
  months: readonly MonthCount[];
  albumNames: readonly string[];
};

export type SearchResult = {
  problem?: string;
  from?: string;
  to?: string;
  phone?: string;
  camera?: string;
  person?: string;
  placeName?: string;
  albumName?: string;
  summary: string;
};

const pad = (n: number) => String(n).padStart(2, '0');

function dayExists(y: number, m: number, d: number): boolean {
  const date = new Date(Date.UTC(y, m - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === m - 1 && date.getUTCDate() === d;
}

function lastDay(y: number, m: number): number {
  return new Date(Date.UTC(y, m, 0)).getUTCDate();
}

// "jul", "july", "sept": the full name or its first three or four letters.
function monthWord(word: string): number {
  const i = MONTH_NAMES.findIndex((name) => {
    const n = name.toLowerCase();
    return word === n || (word.length >= 3 && word.length <= 4 && n.startsWith(word));
  });
  return i + 1;
}

const isYear = (word: string) => /^(19|20)\d\d$/.test(word);

type DatePart = { from: string; to: string; label: string; used: number[] } | { problem: string };

function findDate(words: readonly string[], months: readonly MonthCount[]): DatePart | undefined {
  for (let i = 0; i < words.length; i++) {
    const w = words[i] as string;
    const day = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(w);
    if (day) {
      const [y, m, d] = [Number(day[1]), Number(day[2]), Number(day[3])];
      if (!dayExists(y, m, d)) return { problem: `"${w}" is not a day.` };
      const text = `${y}-${pad(m)}-${pad(d)}`;
      return { from: text, to: text, label: text, used: [i] };
    }
    const month = /^(\d{4})-(\d{1,2})$/.exec(w);
    if (month) {
      const [y, m] = [Number(month[1]), Number(month[2])];
      if (m < 1 || m > 12) return { problem: `"${w}" is not a month.` };
      return monthPart(y, m, [i]);
    }
  }
  const mi = words.findIndex((w) => monthWord(w) > 0);
  const yi = words.findIndex(isYear);
  if (mi >= 0) {
    const m = monthWord(words[mi] as string);
    if (yi >= 0) return monthPart(Number(words[yi]), m, [mi, yi]);
    const key = `-${pad(m)}`;
    const latest = months.find((x) => x.count > 0 && x.month.endsWith(key) && x.month.length === 7);
    if (!latest) return { problem: `No photos from ${MONTH_NAMES[m - 1]}.` };
    return monthPart(Number(latest.month.slice(0, 4)), m, [mi]);
  }
  if (yi >= 0) {
    const y = words[yi] as string;
    return { from: `${y}-01-01`, to: `${y}-12-31`, label: y, used: [yi] };
  }
  return undefined;
}

function monthPart(y: number, m: number, used: number[]): DatePart {
  const ym = `${y}-${pad(m)}`;
  return { from: `${ym}-01`, to: `${ym}-${pad(lastDay(y, m))}`, label: `${MONTH_NAMES[m - 1]} ${y}`, used };
}

function fits<T extends { names: string[] }>(list: readonly T[], text: string): T[] {
  const exact = list.filter((x) => x.names.includes(text));
  if (exact.length === 1) return exact;
  return list.filter((x) => x.names.some((n) => n.includes(text)));
}

export function parseSearch(typed: string, ctx: SearchContext): SearchResult {
  const words = typed.trim().toLowerCase().split(/[\s,]+/).filter((w) => w !== '');
  if (words.length === 0) return { summary: '' };
  const date = findDate(words, ctx.months);
  if (date && 'problem' in date) return { problem: date.problem, summary: '' };
  const result: SearchResult = { summary: '' };
  const labels: string[] = [];
  if (date) {
    result.from = date.from;
    result.to = date.to;
    labels.push(date.label);
  }
  const rest = words.filter((_, i) => !date?.used.includes(i)).join(' ');
  if (rest !== '') {
    const named = nameFilter(rest, ctx, result);
    if (named.problem) return { problem: named.problem, summary: '' };
    labels.push(named.label);
  }
  result.summary = labels.join(', ');
  return result;
}

function nameFilter(text: string, ctx: SearchContext, result: SearchResult): { label: string; problem?: string } {
  const direct = /^(place|album)\s*:\s*(.*)$/.exec(text);
  if (direct) {
    const [, kind, name] = direct as unknown as [string, 'place' | 'album', string];
    if (name === '') return { label: '', problem: `Type ${kind === 'place' ? 'a place' : 'an album'} name after "${kind}:".` };
    return byName(kind, name, result);
  }
  type Fit = { kind: 'phone' | 'camera' | 'person'; id: string; name: string; names: string[] };
  const all: Fit[] = [
    ...ctx.phones.map((p) => ({ kind: 'phone' as const, id: p.id, name: p.name, names: [p.name, p.model ?? ''] })),
    ...ctx.cameras.map((c) => ({ kind: 'camera' as const, id: c.id, name: c.name, names: [c.name] })),
    ...ctx.people.filter((p) => !p.shared).map((p) => ({ kind: 'person' as const, id: p.id, name: p.name, names: [p.name] })),
  ].map((x) => ({ ...x, names: x.names.filter((n) => n !== '').map((n) => n.toLowerCase()) }));
  const found = fits(all, text);
  if (found.length > 1) {
    const shown = found.slice(0, MOST_NAMES).map((x) => x.name);
    const more = found.length > MOST_NAMES ? ', ...' : '';
    return { label: '', problem: `More than one name fits "${text}": ${shown.join(', ')}${more}. Type more of the name.` };
  }
  const one = found[0];
  if (one) {
    result[one.kind] = one.id;
    return { label: one.name };
  }
  const inAlbum = ctx.albumNames.some((n) => n.toLowerCase().includes(text));
  return byName(inAlbum ? 'album' : 'place', text, result);
}

function byName(kind: 'place' | 'album', name: string, result: SearchResult): { label: string; problem?: string } {
  if ([...name].length > MAX_NAME_CHARS) {
    return { label: '', problem: `Type at most ${MAX_NAME_CHARS} characters for ${kind === 'place' ? 'a place' : 'an album'} name.` };
  }
  if (kind === 'place') result.placeName = name;
  else result.albumName = name;
  return { label: `${kind} "${name}"` };
}
