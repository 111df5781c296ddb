// The trip settings' words, the album name check and when two settings
// count as the same.

import { formatCount } from '../../ui/format';

export type TripSettings = {
  away_km: number;
  min_days: number;
  join_gap_days: number;
  split_by_place: boolean;
  long_trip_days: number;
  place_km: number;
  people: 'all' | string[];
  name: string;
};

export type NumberSetting = 'away_km' | 'min_days' | 'join_gap_days' | 'long_trip_days' | 'place_km';
export type Unit = 'km' | 'days';

export type SliderRow = {
  label: string;
  setting: NumberSetting;
  from: number;
  to: number;
  step: number;
  unit: Unit;
  text: (n: number) => string;
};

export const NAME_MAX = 80;

export function awayText(n: number): string {
  return `${formatCount(n)} km from home`;
}

export function placeKmText(n: number): string {
  return `${formatCount(n)} km`;
}

export function daysText(n: number): string {
  return n === 1 ? '1 day' : `${formatCount(n)} days`;
}

function row(
  label: string,
  setting: NumberSetting,
  from: number,
  to: number,
  step: number,
  unit: Unit,
  text: (n: number) => string,
): SliderRow {
  return { label, setting, from, to, step, unit, text };
}

export const SLIDERS: readonly SliderRow[] = [
  row('A trip starts when you are more than', 'away_km', 10, 500, 5, 'km', awayText),
  row('Shortest trip', 'min_days', 1, 14, 1, 'days', daysText),
  row('Join two trips if the gap is at most', 'join_gap_days', 0, 30, 1, 'days', daysText),
  row('A trip is long from', 'long_trip_days', 2, 30, 1, 'days', daysText),
  row('Places closer than this stay together', 'place_km', 5, 200, 5, 'km', placeKmText),
];

// A saved value above the table's range stays reachable.
export function sliderTop(row: SliderRow, saved: number): number {
  return Math.max(row.to, Number.isFinite(saved) ? saved : row.to);
}

// Distances in plain digits: "Was 1000 km.".
export function wasText(now: number, saved: number, unit: Unit): string | undefined {
  if (now === saved) return undefined;
  return unit === 'km' ? `Was ${saved} km.` : `Was ${daysText(saved)}.`;
}

export function previewSummary(trips: number, tripsNow: number): { trips: string; change: string } {
  const text = trips === 1 ? '1 trip' : `${formatCount(trips)} trips`;
  const d = trips - tripsNow;
  const change =
    d === 0 ? '(as now)' : d > 0 ? `(${formatCount(d)} more than now)` : `(${formatCount(-d)} fewer than now)`;
  return { trips: text, change };
}

export function previewLine(count: number, names: readonly string[], handEdited: boolean): string {
  const photos = `${formatCount(count)} ${count === 1 ? 'photo' : 'photos'}`;
  if (handEdited) return `${photos} · changed by you`;
  if (names.length >= 4) return `${photos} · ${formatCount(names.length)} people`;
  if (names.length >= 1) return `${photos} · ${names.join(', ')}`;
  return photos;
}

export function exampleName(pattern: string): string {
  return pattern.replaceAll('{year}', '2026').replaceAll('{month}', '07').replaceAll('{place}', 'Paphos');
}

const KNOWN_TOKENS = new Set(['year', 'month', 'place']);

export function nameProblem(pattern: string): string | undefined {
  const name = pattern.trim();
  if (name === '') return 'Write a name, for example {year}-{month} {place}.';
  if ([...name].length > NAME_MAX) return `The name can have at most ${NAME_MAX} characters.`;
  for (const m of name.matchAll(/\{([^{}]*)\}/g)) {
    if (!KNOWN_TOKENS.has(m[1] ?? '')) return `${m[0]} is not known. Use {year}, {month} and {place}.`;
  }
  if (name.replace(/\{[^{}]*\}/g, '').includes('{')) return 'A { has no closing }.';
  return undefined;
}

// What is sent: the name trimmed, the people as a fresh list.
export function sentSettings(s: TripSettings): TripSettings {
  return { ...s, name: s.name.trim(), people: s.people === 'all' ? 'all' : [...s.people] };
}

export function sameSettings(a: TripSettings, b: TripSettings): boolean {
  const numbers: NumberSetting[] = ['away_km', 'min_days', 'join_gap_days', 'long_trip_days', 'place_km'];
  if (numbers.some((k) => a[k] !== b[k])) return false;
  if (a.split_by_place !== b.split_by_place || a.name.trim() !== b.name.trim()) return false;
  if (a.people === 'all' || b.people === 'all') return a.people === b.people;
  const saved = b.people;
  return a.people.length === saved.length && a.people.every((id) => saved.includes(id));
}

// The settings as the engine gave them, with missing or odd fields made
// safe to show.
export function readSettings(value: unknown): TripSettings {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const num = (k: string, fallback: number) => {
    const n = v[k];
    return typeof n === 'number' && Number.isFinite(n) ? n : fallback;
  };
  const people = Array.isArray(v.people) ? v.people.filter((p): p is string => typeof p === 'string') : 'all';
  return {
    away_km: num('away_km', 100),
    min_days: num('min_days', 1),
    join_gap_days: num('join_gap_days', 0),
    split_by_place: v.split_by_place === true,
    long_trip_days: num('long_trip_days', 7),
    place_km: num('place_km', 50),
    people,
    name: typeof v.name === 'string' ? v.name : '',
  };
}

// A person's chip: the last chosen person cannot be unchosen.
export function togglePerson(
  people: 'all' | readonly string[],
  id: string,
  everyone: readonly string[],
): 'all' | string[] {
  const chosen = people === 'all' ? [...everyone] : [...people];
  const at = chosen.indexOf(id);
  if (at < 0) return [...chosen, id];
  if (chosen.length === 1) return chosen;
  chosen.splice(at, 1);
  return chosen;
}
