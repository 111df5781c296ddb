// The quiet line of a phone's row that counts the photos its filter left
// on the phone, kinds named in the order of the phone's own "Left out"
// screen.

import { formatCount } from '../../ui/format';

export const LEFT_OUT_HELP =
  "These photos stay on the phone. The phone's 'Left out' screen shows them, and you can send any of them.";

const KINDS: readonly (readonly [key: string, one: string, many: string])[] = [
  ['not_from_camera', 'not from the camera', 'not from the camera'],
  ['near_copies', 'near copy', 'near copies'],
  ['screenshots', 'screenshot', 'screenshots'],
  ['documents', 'document', 'documents'],
  ['price_tags', 'price tag', 'price tags'],
  ['parked_car', 'parked car', 'parked car'],
  ['presentation_slides', 'presentation slide', 'presentation slides'],
  ['other', 'other', 'other'],
];

export function leftOutLine(counts: unknown): string | undefined {
  const c = typeof counts === 'object' && counts !== null ? (counts as Record<string, unknown>) : {};
  const kept = KINDS.map(([key, one, many]) => ({ n: c[key], one, many })).filter(
    (k): k is { n: number; one: string; many: string } => typeof k.n === 'number' && Number.isFinite(k.n) && k.n > 0,
  );
  if (kept.length === 0) return undefined;
  // A stable sort keeps ties in the kind order.
  kept.sort((a, b) => b.n - a.n);
  const total = kept.reduce((sum, k) => sum + k.n, 0);
  const head = `Left out on this phone: ${formatCount(total)} ${total === 1 ? 'photo' : 'photos'}`;
  return head + kept.map((k) => ` · ${formatCount(k.n)} ${k.n === 1 ? k.one : k.many}`).join('');
}
