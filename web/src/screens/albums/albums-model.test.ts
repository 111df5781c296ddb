// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  albumDates,
  albumSubtitle,
  byDay,
  dayTitle,
  dayTitleWithPlace,
  foldersFailedEntry,
  foldersFailedRest,
  foldersFailedTitle,
  handCount,
  nextShown,
} from './albums-model';
import { buildAlbumLayout } from './albums-layout';

describe('album dates', () => {
  it.each([
    ['2026-07-10', '2026-07-10', '10 Jul 2026'],
    ['2026-07-10', '2026-07-17', '10 to 17 Jul 2026'],
    ['2026-07-28', '2026-08-03', '28 Jul to 3 Aug 2026'],
    ['2025-12-30', '2026-01-02', '30 Dec 2025 to 2 Jan 2026'],
    ['2026-7-10', '2026-07-17', '2026-7-10'],
    ['2026-07-10', 'later', '2026-07-10'],
    ['2026-02-30', '2026-03-01', '2026-02-30'],
    ['', '', ''],
  ])('%s to %s: %s', (start, end, text) => {
    expect(albumDates(start, end)).toBe(text);
  });
});

describe('paging and counts', () => {
  it.each([
    [0, 50, 120, 50],
    [-5, 500, 120, 120],
    [120, 1000, 120, 240],
    [240, 250, 120, 250],
    [0, 500, 10, 10],
  ])('nextShown(%i of %i, step %i) is %i', (shown, known, step, n) => {
    expect(nextShown(shown, known, step)).toBe(n);
  });

  it('writes subtitles and the hand-made count', () => {
    expect(albumSubtitle(1, [])).toBe('1 photo');
    expect(albumSubtitle(1234, ['Ana'])).toBe('1,234 photos · Ana');
    expect(albumSubtitle(2, ['Ana', 'Ben'])).toBe('2 photos · 2 people');
    expect(albumSubtitle(30, ['Ana', 'Ben', 'Cy'])).toBe('30 photos · 3 people');
    expect([handCount(1), handCount(2), handCount(1500)]).toEqual(['1 album', '2 albums', '1,500 albums']);
  });
});

describe('days', () => {
  it('titles a day by its own weekday, with the place where the album names one', () => {
    expect(dayTitle('2026-07-10')).toBe('Fri 10 Jul');
    expect(dayTitle('2024-02-29')).toBe('Thu 29 Feb');
    expect(dayTitle('not a day')).toBe('not a day');
    const days = [{ date: '2026-07-10', place: 'Paphos' }, { date: '2026-07-11' }];
    expect(dayTitleWithPlace('2026-07-10', days)).toBe('Fri 10 Jul, Paphos');
    expect(dayTitleWithPlace('2026-07-11', days)).toBe('Sat 11 Jul');
    expect(dayTitleWithPlace('2026-07-12', null)).toBe('Sun 12 Jul');
  });

  it('groups consecutive photos of one day', () => {
    const p = (h: string, d: string) => ({ hash: h, local_date: d });
    const groups = byDay([p('a', '2026-07-10'), p('b', '2026-07-10'), p('c', '2026-07-11'), p('d', '2026-07-10')]);
    expect(groups.map((g) => [g.date, g.photos.map((x) => x.hash).join('')])).toEqual([
      ['2026-07-10', 'ab'],
      ['2026-07-11', 'c'],
      ['2026-07-10', 'd'],
    ]);
  });
});

describe('album files that could not be made', () => {
  it.each([
    ['Albums/Paphos/IMG_1.jpg: disk full', { path: 'Albums/Paphos/IMG_1.jpg', reason: 'disk full' }],
    ['Albums/a: b: c', { path: 'Albums/a', reason: 'b: c' }],
    ['Albums/no reason', { path: 'Albums/no reason', reason: '' }],
    ['Albums/x:y', { path: 'Albums/x:y', reason: '' }],
  ])('%j', (text, entry) => {
    expect(foldersFailedEntry(text)).toEqual(entry);
  });

  it('titles the notice and counts what is not listed', () => {
    expect(foldersFailedTitle(1)).toBe('1 photo could not be put into its album folder');
    expect(foldersFailedTitle(2500)).toBe('2,500 photos could not be put into album folders');
    expect(foldersFailedRest(2500, 100)).toBe('and 2,400 more');
    expect(foldersFailedRest(3, 3)).toBe('');
    expect(foldersFailedRest(2, 5)).toBe('');
  });
});

describe('the row layout of one album', () => {
  const options = { columns: 3, tileSize: 100, gap: 6, dayHeight: 48, splitHeight: 44 };

  it('puts 7 photos of one day in three rows of 3, 3 and 1 under its title', () => {
    const layout = buildAlbumLayout([{ date: '2026-07-10', count: 7 }], options, 0);
    expect(layout.rows).toEqual([
      { kind: 'day', day: 0, top: 0, height: 48 },
      { kind: 'tiles', day: 0, start: 0, count: 3, top: 48, height: 106 },
      { kind: 'tiles', day: 0, start: 3, count: 3, top: 154, height: 106 },
      { kind: 'tiles', day: 0, start: 6, count: 1, top: 260, height: 106 },
    ]);
    expect(layout.loadedHeight).toBe(366);
    expect(layout.totalHeight).toBe(366);
  });

  it('counts 10 photos not read as 4 more rows of the total height only', () => {
    const layout = buildAlbumLayout([{ date: '2026-07-10', count: 7 }], options, 10);
    expect(layout.rows).toHaveLength(4);
    expect(layout.loadedHeight).toBe(366);
    expect(layout.totalHeight).toBe(366 + 4 * 106);
  });

  it('adds the split line above a day that has it, and takes at least one column', () => {
    const layout = buildAlbumLayout(
      [
        { date: '2026-07-10', count: 1 },
        { date: '2026-07-11', count: 2, splitLine: true },
      ],
      { ...options, columns: 0 },
      -3,
    );
    expect(layout.rows.map((r) => [r.kind, r.top, r.height])).toEqual([
      ['day', 0, 48],
      ['tiles', 48, 106],
      ['day', 154, 92],
      ['tiles', 246, 106],
      ['tiles', 352, 106],
    ]);
    expect(layout.totalHeight).toBe(458);
  });
});
