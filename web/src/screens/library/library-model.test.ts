// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  DATE_VIEWS,
  appendPage,
  buildLayout,
  cleanMonths,
  computeColumns,
  dateBarYears,
  dateViewLabel,
  deleteOutcome,
  gridSpot,
  gridSpotTop,
  dayLabel,
  dayStarts,
  findSpotRow,
  groupByMonth,
  keepLoadedTail,
  matchLine,
  monthAtTop,
  monthOf,
  monthTitle,
  monthsToDrop,
  nextCursor,
  pageExtras,
  photosBefore,
  refreshCount,
  rowAt,
  selectBarActions,
  showsDateBar,
  tileFiles,
  tileKind,
  tileLabel,
  tileWidth,
  toggleSelected,
  visibleRowRange,
  windowDays,
  yearOf,
  yearTitle,
  type LayoutRow,
  type PhotoItem,
  type ReadList,
} from './library-model';
import { extraMatchLine } from './library-review-model';

const photo = (hash: string, local_date = '2026-07-10', more: Partial<PhotoItem> = {}): PhotoItem => ({
  hash,
  local_date,
  ...more,
});
const list = (hashes: string, cursor?: string, more = cursor !== undefined): ReadList => ({
  items: [...hashes].map((h) => photo(h)),
  cursor,
  more,
});
const hashes = (items: readonly PhotoItem[]) => items.map((p) => p.hash).join('');

describe('columns and tile width', () => {
  it.each([
    [-5, 1],
    [0, 1],
    [50, 1],
    [96, 1],
    [203, 1],
    [204, 2],
    [900, 8],
    [1280, 11],
    [Number.NaN, 1],
  ])('computeColumns(%d) is %i', (width, columns) => {
    expect(computeColumns(width)).toBe(columns);
  });

  it('spreads the gaps so that the columns fill the width', () => {
    expect(tileWidth(204, 2)).toBe(96);
    expect(tileWidth(1280, 11)).toBeCloseTo((1280 - 120) / 11);
    expect(tileWidth(5, 3)).toBe(1);
  });
});

describe('month counts from the engine', () => {
  it.each([
    ['not a list', { months: [] }, []],
    ['kept in order', [{ month: '2026-07', count: 3 }, { month: '', count: 1 }], ['2026-07:3', ':1']],
    [
      'unordered, no-date first',
      [{ month: '', count: 2 }, { month: '2024-07', count: 1 }, { month: '2026-02', count: 5 }],
      ['2026-02:5', '2024-07:1', ':2'],
    ],
    [
      'negative, fractional and absent counts',
      [{ month: '2026-01', count: -4 }, { month: '2025-12', count: 2.7 }, { month: '2025-11' }],
      ['2026-01:0', '2025-12:2', '2025-11:0'],
    ],
    [
      'a month twice, and keys that are no month',
      [{ month: '2026-01', count: 2 }, { month: '2026-13', count: 9 }, { month: 'x', count: 1 }, null, { month: '2026-01', count: 3 }],
      ['2026-01:5'],
    ],
  ])('%s', (_, raw, want) => {
    expect(cleanMonths(raw).map((m) => `${m.month}:${m.count}`)).toEqual(want);
  });
});

describe('layout from the month counts', () => {
  const months = [
    { month: '2026-02', count: 5 },
    { month: '2026-01', count: 2 },
    { month: '2025-12', count: 0 },
    { month: '2025-11', count: 1 },
    { month: '', count: 2 },
  ];
  const shape = (rows: readonly LayoutRow[]) =>
    rows.map((r) => (r.kind === 'header' ? `H${r.month}@${r.top}` : `${r.month}[${r.start}+${r.count}]@${r.top}`));

  it('puts a 40 px header before each month and 108 px rows of tiles under it', () => {
    const layout = buildLayout(months, 3, 'months');
    expect(shape(layout.rows)).toEqual([
      'H2026-02@0',
      '2026-02[0+3]@40',
      '2026-02[3+2]@148',
      'H2026-01@256',
      '2026-01[0+2]@296',
      'H2025-12@404',
      'H2025-11@444',
      '2025-11[0+1]@484',
      'H@592',
      '[0+2]@632',
    ]);
    expect(layout.height).toBe(740);
    expect(layout.monthTops.get('2025-11')).toBe(444);
  });

  it('in the Years view heads only a new year and the no-date photos', () => {
    const layout = buildLayout(months, 3, 'years');
    expect(shape(layout.rows).filter((r) => r.startsWith('H'))).toEqual(['H2026-02@0', 'H2025-12@364', 'H@512']);
    expect(layout.monthTops.get('2026-01')).toBe(256);
  });

  it('finds the rows near the view by halving, at the top, in the middle and past the end', () => {
    const many = buildLayout([{ month: '2026-01', count: 10_000 }], 1, 'months');
    const rows = many.rows;
    const near = (top: number, height: number) => {
      const [from, to] = visibleRowRange(rows, top, height);
      return [from, to, rows.slice(from, to).every((r) => r.top + r.height > top - 900 && r.top < top + height + 900)];
    };
    expect(near(0, 800)).toEqual([0, 17, true]);
    expect(near(108_000, 800)).toEqual([992, 1017, true]);
    expect(near(10_000_000, 800)).toEqual([10_001, 10_001, true]);
    expect(visibleRowRange([], 0, 800)).toEqual([0, 0]);
    expect(rowAt(rows, 148)?.top).toBe(148);
    expect(rowAt(rows, 147)?.top).toBe(40);
  });

  it('finds a remembered row again in another layout', () => {
    const wide = buildLayout(months, 3, 'months');
    const narrow = buildLayout(months, 2, 'days');
    expect(findSpotRow(wide, '2026-02|3')).toMatchObject({ start: 3, count: 2 });
    expect(findSpotRow(narrow, '2026-02|3')).toMatchObject({ start: 2, count: 2 });
    expect(findSpotRow(narrow, '|1')).toMatchObject({ month: '', start: 0 });
    for (const lost of ['2026-02|9', '2030-01|0', 'nothing', '2026-02|-1', '2026-02|x']) {
      expect(findSpotRow(narrow, lost)).toBeUndefined();
    }
    expect(photosBefore(months, '2025-11')).toBe(7);
  });

  it('names the place at the top of the view and finds it again at another width, or none', () => {
    const wide = buildLayout(months, 3, 'months');
    const narrow = buildLayout(months, 2, 'months');
    // 30 px into the second row of February, photos 3 and 4.
    const spot = gridSpot(wide, 148 + 30);
    expect(spot).toEqual({ anchor: '2026-02|3', offset: 30 });
    // At two columns photo 3 is in the row from 2, the second under the header.
    expect(gridSpotTop(narrow, spot)).toBe(40 + 108 + 30);
    expect(gridSpotTop(narrow, { anchor: '2019-01|0', offset: 5 })).toBeUndefined();
    expect(gridSpotTop(narrow, { anchor: null, offset: 5 })).toBeUndefined();
    // A view inside a header names the row under it.
    expect(gridSpot(wide, 260)).toEqual({ anchor: '2026-01|0', offset: -36 });
    expect(gridSpot(wide, 10_000)).toEqual({ anchor: null, offset: 0 });
    expect(monthAtTop(wide.rows, -50)).toBe('2026-02');
    expect(monthAtTop(wide.rows, 600)).toBe('');
    expect(monthAtTop([], 0)).toBeUndefined();
  });
});

describe('titles and days', () => {
  it.each([
    ['2026-09', 'September 2026', '2026'],
    ['', 'No date', 'No date'],
    ['2026-9', '2026-9', '2026-9'],
  ])('%s is %s, in years %s', (month, title, year) => {
    expect(monthTitle(month)).toBe(title);
    expect(yearTitle(month)).toBe(year);
  });

  it.each([
    ['2026-03-24', 'Tue 24', '2026-03'],
    ['2024-02-29', 'Thu 29', '2024-02'],
    ['2026-02-30', '', '2026-02'],
    ['2026-2-3', '', ''],
    ['', '', ''],
    ['2026-07-10T00:00', '', '2026-07'],
    ['2026-13-01', '', ''],
  ])('%j marks %j and is listed under %j', (day, mark, month) => {
    expect(dayLabel(day)).toBe(mark);
    expect(monthOf(day)).toBe(month);
  });

  it('marks the first photo of each day, none without a date', () => {
    const items = ['2026-07-10', '2026-07-10', '2026-07-09', 'bad', 'bad', '2026-07-09'].map((d, i) => photo(`${i}`, d));
    expect(dayStarts(items)).toEqual([true, false, true, false, false, true]);
  });

  it('groups what was read by month, with a bad date under no date', () => {
    const groups = groupByMonth([photo('a', '2026-07-01'), photo('b', 'junk'), photo('c', '2026-06-30'), photo('d', '2026-07-31')]);
    expect([...groups].map(([m, items]) => `${m}:${hashes(items)}`)).toEqual(['2026-07:ad', ':b', '2026-06:c']);
  });
});

describe('the date bar', () => {
  it('has one entry per year with its months that hold photos, and no date last', () => {
    const years = dateBarYears([
      { month: '2026-02', count: 1 },
      { month: '2026-01', count: 0 },
      { month: '2025-12', count: 4 },
      { month: '2025-03', count: 2 },
      { month: '', count: 3 },
    ]);
    expect(years).toEqual([
      { year: '2026', months: ['2026-02'] },
      { year: '2025', months: ['2025-12', '2025-03'] },
      { year: null, months: [''] },
    ]);
    expect(showsDateBar(years, 'years')).toBe(true);
  });

  it.each([
    [[{ month: '2026-02', count: 1 }], 'months', false],
    [[{ month: '2026-02', count: 1 }, { month: '2026-01', count: 1 }], 'months', true],
    [[{ month: '2026-02', count: 1 }, { month: '2026-01', count: 1 }], 'years', false],
    [[], 'days', false],
  ] as const)('%j in %s shows the bar: %s', (months, view, shows) => {
    expect(showsDateBar(dateBarYears(months), view)).toBe(shows);
  });
});

describe('reading pages', () => {
  it('leaves out photos a page repeats', () => {
    expect(hashes(appendPage([photo('a'), photo('b')], [photo('b'), photo('c'), photo('c')]))).toBe('abc');
  });

  it.each([
    ['a fresh cursor', { next_cursor: 'c2' }, 'c1', 3, 'c2'],
    ['the end', {}, 'c1', 3, undefined],
    ['an empty cursor', { next_cursor: '' }, undefined, 3, undefined],
    ['the same cursor again', { next_cursor: 'c1' }, 'c1', 3, undefined],
    ['a page with nothing new', { next_cursor: 'c3' }, 'c2', 0, undefined],
    ['a cursor that is no text', { next_cursor: 7 }, undefined, 3, undefined],
  ])('%s', (_, page, used, added, want) => {
    expect(nextCursor(page, used, added)).toBe(want);
  });

  it('stops reading an engine whose pages repeat or whose cursor sticks', () => {
    const pages: Record<string, { items: PhotoItem[]; next_cursor?: string }> = {
      start: { items: [photo('a'), photo('b')], next_cursor: 'x' },
      x: { items: [photo('b'), photo('c')], next_cursor: 'y' },
      y: { items: [photo('c')], next_cursor: 'y' },
    };
    let loaded: PhotoItem[] = [];
    let cursor: string | undefined = 'start';
    let reads = 0;
    while (cursor !== undefined && reads < 100) {
      const page = pages[cursor] as (typeof pages)[string];
      reads += 1;
      const next = appendPage(loaded, page.items);
      const added = next.length - loaded.length;
      loaded = next;
      cursor = nextCursor(page, cursor, added);
    }
    expect([hashes(loaded), reads]).toEqual(['abc', 3]);
  });

  it('reads again at most 600 photos and at least the first load', () => {
    expect([refreshCount(0), refreshCount(300), refreshCount(5000)]).toEqual([120, 300, 600]);
  });
});

describe('keepLoadedTail', () => {
  it.each([
    ['the head ends at a photo read before: the rest read before follows', list('xab', 'h1'), list('abcde', 'old'), 'xabcde', 'old', true],
    ['the old list had ended', list('xab', 'h1'), list('abc', undefined, false), 'xabc', undefined, false],
    ['the head ends at a photo not read before', list('xyz', 'h1'), list('abcde', 'old'), 'xyz', 'h1', true],
    ['the head ends at the last photo read', list('xae', 'h1'), list('abcde', 'old'), 'xae', 'h1', true],
    ['the head is the whole list', list('xab', undefined, false), list('abcde', 'old'), 'xab', undefined, false],
    ['nothing was read before', list('xab', 'h1'), list(''), 'xab', 'h1', true],
    ['an empty head', list('', 'h1'), list('abc', 'old'), '', 'h1', true],
    ['a photo moved up is not shown twice', list('dab', 'h1'), list('abcde', 'old'), 'dabce', 'old', true],
  ])('%s', (_, head, before, items, cursor, more) => {
    const kept = keepLoadedTail(head, before);
    expect([hashes(kept.items), kept.cursor, kept.more]).toEqual([items, cursor, more]);
  });
});

describe('month windows', () => {
  it.each([
    ['2026-02', undefined, undefined, '2026-02-01', '2026-02-31'],
    ['2026-02', '2026-02-10', '2026-03-05', '2026-02-10', '2026-02-31'],
    ['2026-02', '2025-01-01', '2026-02-14', '2026-02-01', '2026-02-14'],
  ])('%s within %s to %s reads %s to %s', (month, from, to, wantFrom, wantTo) => {
    expect(windowDays(month, from, to)).toEqual({ from: wantFrom, to: wantTo });
  });

  it('keeps at most six, dropping the oldest kept that is neither wanted nor just read', () => {
    const kept = ['m1', 'm2', 'm3', 'm4', 'm5', 'm6', 'm7', 'm8'];
    expect(monthsToDrop(kept, new Set(['m1']), 'm8')).toEqual(['m2', 'm3']);
    expect(monthsToDrop(kept.slice(0, 6), new Set(), 'm6')).toEqual([]);
    expect(monthsToDrop(['a', 'b', 'c'], new Set(['a', 'b']), 'c', 1)).toEqual([]);
  });
});

describe('the selection', () => {
  it('toggles a photo into a new set, leaving the one handed out as it was', () => {
    const before = new Set(['a']);
    const added = toggleSelected(before, 'b');
    expect([...added]).toEqual(['a', 'b']);
    expect([...toggleSelected(added, 'a')]).toEqual(['b']);
    expect([...before]).toEqual(['a']);
  });

  it('takes deleted photos out of what was read and of the selection', () => {
    const items = [photo('a'), photo('b'), photo('c')];
    const out = deleteOutcome(items, new Set(['a', 'b', 'x']), ['b', 'c']);
    expect(out.items.map((p) => p.hash)).toEqual(['a']);
    expect([...out.selection]).toEqual(['a', 'x']);
    expect(items).toHaveLength(3);
  });

  it('words the date views', () => {
    expect(DATE_VIEWS.map(dateViewLabel)).toEqual(['Days', 'Months', 'Years']);
    expect([yearOf('2026-07'), yearOf('')]).toEqual(['2026', '']);
  });
});

describe('tiles and the bars', () => {
  it.each([
    [photo('a', '2026-09-25', { local: ['preview_320'] }), 'picture', 'Open photo from Fri 25 Sep 2026'],
    [photo('a', '2026-09-25', { local: ['original'], media: 'video' }), 'grey', 'Open video from Fri 25 Sep 2026'],
    [photo('a', '', {}), 'grey', 'Open photo with no date'],
  ])('%j is a %s tile named %s', (item, kind, label) => {
    expect(tileKind(item)).toBe(kind);
    expect(tileLabel(item)).toBe(label);
  });

  it.each([
    [{ file_count: 3 }, true, 3],
    [{ file_count: 3 }, false, 0],
    [{ file_count: 1 }, true, 0],
    [{ file_count: 2.5 }, true, 2],
    [{ file_count: Number.POSITIVE_INFINITY }, true, 0],
    [{}, true, 0],
  ])('a tile of %j, copies %s, tags %i files', (more, copies, files) => {
    expect(tileFiles(photo('a', '2026-07-01', more), copies)).toBe(files);
  });

  it.each([
    [0, false, []],
    [1, false, ['clear', 'show', 'add', 'delete']],
    [2, false, ['clear', 'add', 'delete']],
    [1, true, ['clear', 'show', 'add', 'extra']],
    [40, true, ['clear', 'add', 'extra']],
  ])('%i selected, copies %s: %j', (count, copies, actions) => {
    expect(selectBarActions(count, copies)).toEqual(actions);
  });

  it.each([
    [0, false, undefined, ''],
    [0, true, undefined, '0 photos match'],
    [1, true, undefined, '1 photo matches'],
    [1234, true, 53_700_000, '1,234 photos match, 53.7 MB'],
    [40, false, 1000, ''],
  ])('%i photos, filtered %s, %s bytes: %j', (total, filtered, bytes, line) => {
    expect(matchLine(total, filtered, bytes)).toBe(line);
  });

  it.each([
    [53_700_000, '3 photos match, 53.7 MB. 17 extra copies, 53.7 MB.'],
    [undefined, '3 photos match. 17 extra copies, 53.7 MB.'],
  ])('adds the extra copies of the match after a full stop, size %s', (bytes, line) => {
    expect(matchLine(3, true, bytes, extraMatchLine(17, 53_700_000))).toBe(line);
    expect(matchLine(0, true, bytes, extraMatchLine(17, 53_700_000))).toBe('0 photos match');
  });

  it.each([
    [{ extra_files: 17, extra_bytes: 53_700_000 }, { files: 17, bytes: 53_700_000 }],
    [{ extra_files: 0 }, { files: 0, bytes: 0 }],
    [{ extra_files: 2.7, extra_bytes: -5 }, { files: 2, bytes: 0 }],
    [{ extra_bytes: 10 }, undefined],
    [{ extra_files: '3' }, undefined],
    [{ extra_files: -1 }, undefined],
    [{ extra_files: Number.NaN }, undefined],
    [undefined, undefined],
  ])('takes the extra copies of a page %j as %j', (page, extras) => {
    expect(pageExtras(page)).toEqual(extras);
  });
});
