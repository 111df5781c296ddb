// Photo lists as the engine answers them, for the Library's tests.

import type { PhotoItem } from '../screens/library/library-model';

export const photo = (hash: string, local_date: string, extra: Partial<PhotoItem> = {}): PhotoItem => ({
  hash,
  local_date,
  local: ['preview_320', 'original'],
  format: 'jpeg',
  media: 'photo',
  ...extra,
});

// A library of n photos a month over the given months, newest first.
export function library(months: readonly string[], perMonth: number) {
  const items = months.flatMap((m) =>
    Array.from({ length: perMonth }, (_, i) => photo(`${m}-${i}`, `${m}-${String(28 - i).padStart(2, '0')}`)),
  );
  return { items, calendar: { months: months.map((month) => ({ month, count: perMonth })) } };
}

// The engine's pages of a list, cut where the page asks, the cursor being
// the number of photos already given.
export function paged(items: readonly PhotoItem[]) {
  return (_body: unknown, q: URLSearchParams) => {
    const from = Number(q.get('cursor') ?? '0');
    const limit = Number(q.get('limit'));
    const to = Math.min(items.length, from + limit);
    return { items: items.slice(from, to), next_cursor: to < items.length ? String(to) : null, total_bytes: 1000 };
  };
}
