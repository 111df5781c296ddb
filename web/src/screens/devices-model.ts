// The Devices screen's row words that Home shows too.

import { formatCount } from '../format';
import { countOf } from './home-model';

export function photosLine(stats: unknown): string {
  const s = typeof stats === 'object' && stats !== null ? (stats as Record<string, unknown>) : {};
  const n = countOf(s.on_phone);
  const copies = countOf(s.copies);
  const base = n === 1 ? '1 photo' : `${formatCount(n)} photos`;
  if (copies <= 0) return base;
  return copies === 1
    ? `${base} · 1 is a copy of a photo already here`
    : `${base} · ${formatCount(copies)} are copies of photos already here`;
}
