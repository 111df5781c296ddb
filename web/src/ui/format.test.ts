import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';

import { NO_DATE, formatBytes, formatCount, formatDate, formatEta, formatRelative } from './format';

describe('formats', () => {
  it.each([
    [0, '0 bytes'],
    [999, '999 bytes'],
    [1_000, '1.0 KB'],
    [1_049, '1.0 KB'],
    [999_999, '1000.0 KB'],
    [1_000_000, '1.0 MB'],
    [1_500_000_000, '1.5 GB'],
    [12_345_678_901_234, '12345.7 GB'],
  ])('formatBytes(%d) is %s', (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [0, '0'],
    [999, '999'],
    [12_408, '12,408'],
    [1_234_567, '1,234,567'],
    [-4_500, '-4,500'],
  ])('formatCount(%d) is %s', (n, want) => expect(formatCount(n)).toBe(want));

  it.each([
    [null, undefined],
    [-1, undefined],
    [0, 'less than a minute left'],
    [59, 'less than a minute left'],
    [60, 'about 1 minute left'],
    [89, 'about 1 minute left'],
    [90, 'about 2 minutes left'],
    [359, 'about 6 minutes left'],
  ])('formatEta(%s) is %s', (s, want) => expect(formatEta(s)).toBe(want));

  it.each([
    [-5_000, 'just now'],
    [59_999, 'just now'],
    [60_000, '1 minute ago'],
    [120_000, '2 minutes ago'],
    [3_600_000, '1 hour ago'],
    [7_199_999, '1 hour ago'],
    [86_400_000, '1 day ago'],
    [4 * 86_400_000 + 5, '4 days ago'],
  ])('formatRelative of %d ms ago is %s', (ago, want) => {
    const now = 1_800_000_000_000;
    expect(formatRelative(now - ago, now)).toBe(want);
  });

  it('has no date for none, 0 or less, or nonsense', () => {
    for (const v of [undefined, null, 0, -1, Number.NaN, 1e20]) expect(formatDate(v)).toBe(NO_DATE);
  });
});

// The local calendar day, as the system's own `date` tells it in the C
// locale, in zones either side of the date line and one with half hours.
describe('formatDate against date(1)', () => {
  const instants = [
    Date.UTC(2026, 8, 25, 12, 0, 0),
    Date.UTC(2024, 1, 29, 23, 30, 0),
    Date.UTC(2023, 11, 31, 10, 45, 0),
    Date.UTC(2000, 0, 1, 0, 0, 0),
    Date.UTC(2026, 2, 29, 0, 59, 0),
  ];
  it.each(['Pacific/Kiritimati', 'America/Los_Angeles', 'Asia/Kolkata'])('in %s', (zone) => {
    const original = process.env.TZ;
    process.env.TZ = zone;
    try {
      for (const ms of instants) {
        const want = execFileSync('date', ['-d', `@${Math.floor(ms / 1000)}`, '+%a %-d %b %Y'], {
          env: { ...process.env, LC_ALL: 'C', TZ: zone },
          encoding: 'utf8',
        }).trim();
        expect(formatDate(ms), `${zone} ${new Date(ms).toISOString()}`).toBe(want);
      }
    } finally {
      if (original === undefined) delete process.env.TZ;
      else process.env.TZ = original;
    }
  });
});
