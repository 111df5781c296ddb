import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { AppContext } from '../../context';
import { forgetSpots } from '../../scroll-spot';
import { FakeEngine, advance, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { library, paged, photo } from '../../testing/photo-lists';
import { renderPhotos, type PhotosOptions } from './library';
import { EMPTY_LIBRARY, LOAD_FAILED, OPEN_FAILED, OPENING_PHOTO } from './library-model';
import { extraBarLine } from './library-review-model';

const PHOTOS = 'GET /photos';
const CALENDAR = 'GET /photos/calendar';

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let listeners: Map<string, Set<(d: unknown) => void>>;

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  listeners = new Map();
  forgetSpots();
});

async function open(options: PhotosOptions = {}) {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent } as unknown as AppContext;
  const stop = renderPhotos(host, ctx, options);
  await settle();
  return stop;
}

const emit = (type: string) => {
  for (const l of listeners.get(type) ?? []) l({});
};
const headers = () => [...host.querySelectorAll('.lib-header')].map((h) => h.textContent);
const tiles = () => host.querySelectorAll('.lib-tile:not(.waiting)').length;
const limits = () => engine.seen.filter((s) => s.key === PHOTOS).length;
const buttonNamed = (label: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label || b.getAttribute('aria-label') === label);

describe('the Library, drawn', () => {
  it('says there are no photos yet, with no switch, no date bar and no selection', async () => {
    engine.answers[CALENDAR] = { months: [] };
    engine.answers[PHOTOS] = { items: [], next_cursor: null };
    await open();
    expect(host.querySelector('.lib-empty')?.textContent).toBe(EMPTY_LIBRARY);
    expect(host.querySelector('.lib-views')).toBeNull();
    expect(host.querySelector('.date-bar')).toBeNull();
    expect(host.textContent).not.toContain('Loading…');
  });

  it('lays out three years by month, reads 150 first, and groups by year or marks the days on a switch', async () => {
    const lib = library(['2026-07', '2025-03', '2024-07'], 2);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    await open();
    expect(host.querySelector('.lib-count')?.textContent).toBe('6 photos');
    expect(headers()).toEqual(['July 2026', 'March 2025', 'July 2024']);
    expect(tiles()).toBe(6);
    const asked = engine.seen.filter((s) => s.key === PHOTOS);
    expect(asked.length).toBe(1);
    expect([...host.querySelectorAll('.date-bar button')].map((b) => b.getAttribute('aria-label') ?? b.textContent)).toEqual([
      'Jump to 2026',
      'Jump to July 2026',
      'Jump to 2025',
      'Jump to 2024',
    ]);
    const first = host.querySelector<HTMLElement>('.lib-tile .photo-tile-open')!;
    expect(first.getAttribute('aria-label')).toBe('Open photo from Tue 28 Jul 2026');
    expect(host.querySelector('.lib-tile img')?.getAttribute('loading')).toBe('lazy');

    buttonNamed('Years')!.focus();
    buttonNamed('Years')!.click();
    expect(headers()).toEqual(['2026', '2025', '2024']);
    expect(document.activeElement?.textContent).toBe('Years');
    buttonNamed('Days')!.click();
    expect([...host.querySelectorAll('.day-mark')].map((m) => m.textContent).slice(0, 2)).toEqual(['Tue 28', 'Mon 27']);
  });

  it('shows grey tiles for what this computer holds no preview of and asks for none', async () => {
    engine.answers[CALENDAR] = { months: [{ month: '2026-07', count: 1 }] };
    engine.answers[PHOTOS] = { items: [photo('h', '2026-07-01', { local: [], format: 'heic' })], next_cursor: null };
    await open();
    expect(host.querySelector('.lib-tile img')).toBeNull();
    expect(host.querySelector('.lib-tile .no-preview')?.textContent).toBe('HEICno preview');
  });

  it('selects by the check, keeps the focus there, and a click on a tile then selects too', async () => {
    const lib = library(['2026-07'], 3);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    await open();
    host.querySelector<HTMLElement>('.lib-tile[data-hash="2026-07-1"] .tile-check')!.click();
    expect([...host.querySelectorAll('.select-bar button')].map((b) => b.textContent)).toEqual([
      'Clear',
      'Show in folder',
      'Add to album',
      'Delete for good on this computer',
    ]);
    expect(document.activeElement?.closest('.lib-tile')?.getAttribute('data-hash')).toBe('2026-07-1');
    expect(document.activeElement?.getAttribute('aria-pressed')).toBe('true');
    host.querySelector<HTMLElement>('.lib-tile[data-hash="2026-07-2"] .photo-tile-open')!.click();
    expect(host.querySelector('.select-bar strong')?.textContent).toBe('2 selected');
    buttonNamed('Clear')!.click();
    expect((host.querySelector('.select-bar') as HTMLElement).hidden).toBe(true);
  });

  it('gives the focus back to a tile after a redraw by scrolling without pulling the view back to it', async () => {
    const lib = library(['2026-07'], 3);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    await open();
    const check = () => host.querySelector<HTMLElement>('.lib-tile[data-hash="2026-07-1"] .tile-check')!;
    check().click();
    const focus = vi.spyOn(HTMLElement.prototype, 'focus');
    host.scrollTop = 50;
    host.dispatchEvent(new Event('scroll'));
    expect(document.activeElement).toBe(check());
    expect(focus.mock.calls.length).toBeGreaterThan(0);
    expect(focus.mock.calls.every(([how]) => how?.preventScroll === true)).toBe(true);
    focus.mockRestore();
  });

  it('says when the calendar cannot be read, and Try again loads', async () => {
    engine.answers[CALENDAR] = ['fail', { months: [{ month: '2026-07', count: 1 }] }];
    engine.answers[PHOTOS] = { items: [photo('a', '2026-07-01')], next_cursor: null };
    await open();
    expect(host.querySelector('.banner')?.textContent).toBe(`${LOAD_FAILED} Try again`);
    buttonNamed('Try again')!.click();
    await settle();
    expect(tiles()).toBe(1);
  });
});

describe('bad answers', () => {
  it.each([
    ['pages that repeat the same photos', (_b: unknown, q: URLSearchParams) => ({ items: [photo('a', '2026-07-01')], next_cursor: `${Number(q.get('cursor') ?? 0) + 1}` })],
    ['a cursor that never moves', () => ({ items: [photo('a', '2026-07-01'), photo('b', '2026-07-01')], next_cursor: 'same' })],
  ])('%s end the reading', async (_, answer) => {
    engine.answers[CALENDAR] = { months: [{ month: '2026-07', count: 300 }] };
    engine.answers[PHOTOS] = answer;
    await open();
    await advance(clock, 1000);
    expect(limits()).toBe(2);
    // What was never read stays grey.
    expect(host.querySelectorAll('.lib-tile.waiting').length).toBeGreaterThan(0);
  });

  it('lays out a calendar out of order with negative counts', async () => {
    engine.answers[CALENDAR] = {
      months: [
        { month: '', count: 1 },
        { month: '2024-07', count: -3 },
        { month: '2026-07', count: 1 },
      ],
    };
    engine.answers[PHOTOS] = { items: [photo('a', '2026-07-01'), photo('n', 'not a day')], next_cursor: null };
    await open();
    expect(headers()).toEqual(['July 2026', 'July 2024', 'No date']);
    expect(tiles()).toBe(2);
  });
});

describe('refresh in place', () => {
  it('grows the grid 3 s after new photos without Loading…, keeping the selection', async () => {
    const before = library(['2026-07', '2025-03'], 2);
    engine.answers[CALENDAR] = before.calendar;
    engine.answers[PHOTOS] = paged(before.items);
    await open();
    host.querySelector<HTMLElement>('.lib-tile[data-hash="2025-03-0"] .tile-check')!.click();
    const after = library(['2026-08', '2026-07', '2025-03'], 2);
    engine.answers[CALENDAR] = after.calendar;
    engine.answers[PHOTOS] = paged(after.items);
    emit('photos.added');
    await advance(clock, 2_900);
    expect(tiles()).toBe(4);
    engine.answers[CALENDAR] = 'hold';
    await advance(clock, 100);
    expect(host.textContent).not.toContain('Loading…');
    engine.release(CALENDAR, after.calendar);
    await settle();
    expect(headers()).toEqual(['August 2026', 'July 2026', 'March 2025']);
    expect(tiles()).toBe(6);
    expect(host.querySelector('.select-bar strong')?.textContent).toBe('1 selected');
  });

  it('keeps the view buttons through a refresh, so a click pressed before it still switches the view', async () => {
    const before = library(['2026-07', '2025-03'], 2);
    engine.answers[CALENDAR] = before.calendar;
    engine.answers[PHOTOS] = paged(before.items);
    await open();
    const days = buttonNamed('Days')!;
    const after = library(['2026-08', '2026-07', '2025-03'], 2);
    engine.answers[CALENDAR] = after.calendar;
    engine.answers[PHOTOS] = paged(after.items);
    emit('photos.added');
    await advance(clock, 3_000);
    await settle();
    expect(headers()).toEqual(['August 2026', 'July 2026', 'March 2025']);
    expect(days.isConnected).toBe(true);
    days.click();
    expect(days.getAttribute('aria-pressed')).toBe('true');
    expect(buttonNamed('Months')!.getAttribute('aria-pressed')).toBe('false');
    expect(host.querySelectorAll('.day-mark').length).toBeGreaterThan(0);
  });

  it('reads nothing more when the months did not change, but does after previews are ready', async () => {
    const lib = library(['2026-07'], 2);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    await open();
    emit('photos.changed');
    await advance(clock, 3_000);
    expect(limits()).toBe(1);
    emit('previews.ready');
    await advance(clock, 800);
    expect(limits()).toBe(2);
  });

  it('keeps the elements of tiles a refresh leaves as they were, and shows a preview that arrived in the same tile', async () => {
    const lib = library(['2026-07'], 2);
    const grey = { ...lib.items[1]!, local: [] };
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = [paged([lib.items[0]!, grey]), paged(lib.items)];
    await open();
    const before = [...host.querySelectorAll('.lib-tile .photo-tile-open')];
    expect(host.querySelector('.lib-tile[data-hash="2026-07-1"] .no-preview')).not.toBeNull();
    emit('previews.ready');
    await advance(clock, 800);
    expect(limits()).toBe(2);
    const after = [...host.querySelectorAll('.lib-tile .photo-tile-open')];
    expect(after.length === 2 && after.every((b, i) => b === before[i])).toBe(true);
    expect(host.querySelector('.lib-tile[data-hash="2026-07-1"] img')).not.toBeNull();
    expect(host.querySelector('.lib-tile[data-hash="2026-07-1"] .no-preview')).toBeNull();
  });
});

describe('the line about files not from a phone', () => {
  const LIST = 'GET /files/not-from-a-phone';
  const T0 = 1_700_000_000_000;
  const reads = () => engine.calls(LIST).map((at) => at - T0);

  it('is read at once below 1,000 photos, then on focus at most every 5 s', async () => {
    const lib = library(['2026-07'], 2);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    engine.answers[LIST] = { total: 42, items: [] };
    await open();
    expect(reads()).toEqual([0]);
    expect(host.querySelector('.nfp-line')?.textContent).toBe('42 files in the photo folder did not come from a family phone.Show');
    await advance(clock, 2_000);
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('focus'));
    await advance(clock, 2_999);
    expect(reads()).toEqual([0]);
    await advance(clock, 1);
    expect(reads()).toEqual([0, 5_000]);
    await advance(clock, 6_000);
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(reads()).toEqual([0, 5_000, 11_000]);
  });

  it('waits 2.5 s in a library of 1,000 photos, and reads again 30 s after new photos', async () => {
    engine.answers[CALENDAR] = { months: [{ month: '2026-07', count: 1_000 }] };
    engine.answers[PHOTOS] = { items: [photo('a', '2026-07-01')], next_cursor: null };
    engine.answers[LIST] = { total: 0, items: [] };
    await open();
    await advance(clock, 2_499);
    expect(reads()).toEqual([]);
    await advance(clock, 1);
    expect(reads()).toEqual([2_500]);
    emit('photos.added');
    await advance(clock, 30_000);
    expect(reads()).toEqual([2_500, 32_500]);
  });
});

describe('months far below the read part', () => {
  const MONTHS = ['2026-03', '2026-02', '2026-01'];
  const lib = library(MONTHS, 2_000);
  let asked: string[];
  let failWindows: number;

  // The engine's list from the top, or one month's when the page narrows it.
  const answer = (_b: unknown, q: URLSearchParams) => {
    const from = q.get('from_date');
    if (from) {
      asked.push(`${from}..${q.get('to_date')}@${q.get('cursor') ?? ''}`);
      if (from.startsWith('2026-01') && failWindows-- > 0) return 'fail';
      const month = lib.items.filter((p) => p.local_date.startsWith(from.slice(0, 7)));
      return paged(month)(_b, q);
    }
    return paged(lib.items)(_b, q);
  };

  beforeEach(() => {
    asked = [];
    failWindows = 0;
    // happy-dom lays nothing out: the grid's top moves up as the panel scrolls.
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const top = this.classList.contains('lib-grid') ? -host.scrollTop : 0;
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  const scrollTo = (y: number) => {
    host.scrollTop = y;
    host.dispatchEvent(new Event('scroll'));
  };
  const monthTop = (i: number) => i * (40 + 250 * 108);

  it('reads a far month by itself once the scroll rests 150 ms, in pages of 500', async () => {
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = answer;
    await open();
    expect(limits()).toBe(1);
    scrollTo(monthTop(2));
    await advance(clock, 149);
    expect(asked).toEqual([]);
    expect(host.querySelectorAll('.lib-tile.waiting').length).toBeGreaterThan(0);
    await advance(clock, 1);
    // The month in view, and the end of the one above within the 900 px.
    expect(asked.filter((a) => a.startsWith('2026-01'))).toEqual([
      '2026-01-01..2026-01-31@',
      '2026-01-01..2026-01-31@500',
      '2026-01-01..2026-01-31@1000',
      '2026-01-01..2026-01-31@1500',
    ]);
    expect(asked.filter((a) => a.startsWith('2026-02')).length).toBe(4);
    expect(host.querySelectorAll('.lib-tile.waiting').length).toBe(0);
    expect(host.querySelector('.lib-tile[data-hash="2026-01-0"]')).not.toBeNull();
    // Reading from the top went no further.
    expect(limits() - asked.length).toBe(1);
  });

  it('moves only the rows that come into or leave the drawn part as the grid scrolls', async () => {
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = answer;
    await open();
    scrollTo(40 + 30 * 108);
    await settle();
    const grid = host.querySelector('.lib-grid')!;
    const before = [...grid.children];
    const moved: Node[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) moved.push(...r.addedNodes, ...r.removedNodes);
    });
    watch.observe(grid, { childList: true });
    // Three rows down: three rows leave at the top and three come at the bottom.
    scrollTo(40 + 33 * 108);
    await settle();
    watch.disconnect();
    const after = [...grid.children];
    const stayed = before.filter((r) => after.includes(r));
    expect(stayed.length).toBe(before.length - 3);
    expect(moved.length).toBe(6);
    expect(moved.every((n) => !stayed.includes(n as Element))).toBe(true);
  });

  it('asks a failed month again no sooner than 5 s later', async () => {
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = answer;
    failWindows = 1;
    await open();
    scrollTo(monthTop(2));
    const january = () => asked.filter((a) => a.startsWith('2026-01')).length;
    await advance(clock, 150);
    expect(january()).toBe(1);
    scrollTo(monthTop(2) + 10);
    await advance(clock, 4_000);
    expect(january()).toBe(1);
    // Drawn again 5,050 ms after the failure, then read after the rest.
    await advance(clock, 1_000 + 50 + 150);
    expect(january()).toBe(5);
    expect(host.querySelectorAll('.lib-tile.waiting').length).toBe(0);
  });

  it("opens a far month's tile by reading on from the top, and a second try goes on from the page that failed", async () => {
    engine.answers[CALENDAR] = lib.calendar;
    const fromTop: string[] = [];
    let failing: string | undefined = '2150';
    engine.answers[PHOTOS] = (b: unknown, q: URLSearchParams) => {
      if (q.get('from_date')) return answer(b, q);
      const cursor = q.get('cursor') ?? '';
      fromTop.push(cursor);
      if (cursor === failing) {
        failing = undefined;
        return 'fail';
      }
      return answer(b, q);
    };
    const viewer = () => document.querySelector<HTMLElement>('.viewer[role="dialog"]');
    const stop = await open();
    scrollTo(monthTop(2));
    await advance(clock, 150);
    const toast = () => document.querySelector('.toast .toast-text')?.textContent;
    const openTile = () => host.querySelector<HTMLButtonElement>('.lib-tile[data-hash="2026-01-7"] .photo-tile-open')?.click();

    openTile();
    expect(toast()).toBe(OPENING_PHOTO);
    await settle();
    expect(fromTop).toEqual(['', '150', '650', '1150', '1650', '2150']);
    expect(toast()).toBe(OPEN_FAILED);
    expect(viewer()).toBeNull();

    fromTop.length = 0;
    openTile();
    await settle();
    expect(fromTop).toEqual(['2150', '2650', '3150', '3650', '4150', '4650', '5150', '5650']);
    // The viewer goes through the photos read from the top, on the tile's photo.
    expect(viewer()?.querySelector('.viewer-caption')?.textContent).toMatch(/ Jan 2026$/);
    viewer()!.querySelector<HTMLButtonElement>('.viewer-arrow.next')!.click();
    await settle();
    expect(viewer()?.querySelector('.viewer-caption')?.textContent).toMatch(/ Jan 2026$/);
    expect(toast()).toBeUndefined();
    stop();
    expect(viewer()).toBeNull();
  });
});

describe('Select all', () => {
  const HASHES = 'GET /photos/hashes';

  it.each([
    [{ hashes: ['a', 'b'], total: 2, total_bytes: 53_700_000, truncated: false }, '2 selected, 53.7 MB', undefined],
    [
      { hashes: ['a', 'b'], total: 100_001, total_bytes: 9_000_000_000, truncated: true },
      '2 selected',
      'The first 2 photos are selected. Delete them, then select the rest.',
    ],
    ['fail', undefined, 'The photos could not be selected. Try again.'],
  ])('%j', async (answer, bar, toast) => {
    engine.answers[CALENDAR] = { months: [{ month: '2026-07', count: 2 }] };
    engine.answers[PHOTOS] = { items: [photo('a', '2026-07-02'), photo('b', '2026-07-01')], next_cursor: null };
    engine.answers[HASHES] = answer;
    await open();
    buttonNamed('Select all 2')!.click();
    await settle();
    expect(host.querySelector('.select-bar strong')?.textContent).toBe(bar);
    expect(document.querySelector('.toast-text')?.textContent).toBe(toast);
    document.querySelector('.toast')?.remove();
  });

  it('is not offered in an empty library', async () => {
    engine.answers[CALENDAR] = { months: [] };
    engine.answers[PHOTOS] = { items: [], next_cursor: null };
    await open();
    expect(host.textContent).not.toContain('Select all');
  });
});

describe('keeping the place', () => {
  let width: number;
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const top = this.classList.contains('lib-grid') ? -host.scrollTop : 0;
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('lib-grid') ? width : 0;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  it('comes back to the row of the same photo after the window narrowed', async () => {
    const lib = library(['2026-03', '2026-02'], 100);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    width = 1_176; // 11 columns
    const stop = await open();
    // Photo 22 of February, 30 px into its row: header, 10 rows of March, header, 2 rows.
    const rowTop = 40 + 10 * 108 + 40 + 2 * 108;
    host.scrollTop = rowTop + 30;
    host.dispatchEvent(new Event('scroll'));
    stop();
    width = 744; // 7 columns: photo 22 is in the row starting at 21
    host.scrollTop = 0;
    await open();
    expect(host.scrollTop).toBe(40 + 15 * 108 + 40 + 3 * 108 + 30);
  });
});

describe('the selection bar', () => {
  const pick = (n: number) => {
    for (let i = 0; i < n; ++i) host.querySelector<HTMLElement>(`.lib-tile[data-hash="2026-07-${i}"] .tile-check`)!.click();
  };
  const dialogTitle = () => document.querySelector('[role="dialog"] h2')?.textContent;

  it.each([
    [6, 'Delete 6 photos for good on Den?'],
    [7, 'Check the photos before you delete them'],
  ])('deletes %i hand-picked photos by: %s', async (n, title) => {
    const lib = library(['2026-07'], 8);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    engine.answers['GET /status'] = { copies: [{ name: 'Den', this: true }] };
    await open();
    pick(n);
    buttonNamed('Delete for good on this computer')!.click();
    await settle();
    expect(dialogTitle()).toBe(title);
  });

  it('offers the extra copies while the copies filter is on, off when the selection has none', async () => {
    const lib = library(['2026-07'], 3);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    engine.answers['POST /photos/lookup'] = { total_extra_files: 0, total_extra_bytes: 0 };
    await open();
    const copies = host.querySelector<HTMLInputElement>('[data-key="filter:duplicates"]')!;
    copies.checked = true;
    copies.dispatchEvent(new Event('change'));
    await settle();
    pick(2);
    const extra = buttonNamed('Delete extra copies')!;
    expect(buttonNamed('Delete for good on this computer')).toBeUndefined();
    expect(extra.disabled).toBe(false);
    await advance(clock, 150);
    // Marked, not drawn again, so that a click under way still lands.
    expect(buttonNamed('Delete extra copies')).toBe(extra);
    expect(extra.disabled).toBe(true);
    expect(engine.bodies('POST /photos/lookup')).toEqual([
      { hashes: ['2026-07-0', '2026-07-1'], mode: 'extra_copies', offset: 0, limit: 0, summary: true },
    ]);
    expect(host.querySelector('.select-bar .select-note')?.textContent).toBe(
      'These photos have their copies in person folders only. Files there are never deleted here.',
    );
  });

  it('opens Details on a right click with the day, person, device and size, and the show button only for a file held here', async () => {
    engine.answers[CALENDAR] = { months: [{ month: '2026-09', count: 1 }] };
    engine.answers[PHOTOS] = { items: [photo('a', '2026-09-25', { person_id: 'p1' })], next_cursor: null };
    engine.answers['GET /people'] = { items: [{ id: 'p1', name: 'Ada' }] };
    engine.answers['GET /devices'] = { items: [{ id: 'd1', kind: 'phone', name: "Ada's phone" }] };
    engine.answers['GET /photos/a'] = [
      { file_name: 'IMG_1.jpg', person_id: 'p1', source_device: 'd1', size_bytes: 2_500_000, path: '/f/IMG_1.jpg' },
      'fail',
      { file_name: 'IMG_1.jpg', person_id: 'p1', source_device: 'gone', size_bytes: 2_500_000 },
    ];
    await open();
    const rightClick = async () => {
      host.querySelector('.lib-tile[data-hash="a"]')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
      await settle();
    };
    const dialog = () => document.querySelector('[role="dialog"]');
    await rightClick();
    expect(dialog()?.querySelector('h2')?.textContent).toBe('IMG_1.jpg');
    expect([...dialog()!.querySelectorAll('li')].map((l) => l.textContent)).toEqual(['Fri 25 Sep 2026', 'Ada', "Ada's phone", '2.5 MB']);
    expect(dialog()?.querySelector('.show-button')?.textContent).toBe('Show in folder');
    [...dialog()!.querySelectorAll('button')].find((b) => b.textContent === 'Close')!.click();
    await rightClick();
    expect(dialog()).toBeNull();
    expect(document.querySelector('.toast-text')?.textContent).toBe("The photo's details could not be loaded.");
    await rightClick();
    expect([...dialog()!.querySelectorAll('li')].map((l) => l.textContent)).toEqual(['Fri 25 Sep 2026', 'Ada', 'Unknown device', '2.5 MB']);
    expect(dialog()?.querySelector('.show-button')).toBeNull();
    // The phones for the filters, and the devices once for Details.
    expect(engine.calls('GET /devices')).toHaveLength(2);
    document.querySelector('.toast')?.remove();
  });

  it('takes the extra copies that came with Select all, without asking them again', async () => {
    const lib = library(['2026-07'], 3);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    engine.answers['GET /photos/hashes'] = { hashes: ['2026-07-0', '2026-07-1'], total_bytes: 9_000, truncated: false, extra_files: 3, extra_bytes: 3_000 };
    await open();
    const copies = host.querySelector<HTMLInputElement>('[data-key="filter:duplicates"]')!;
    copies.checked = true;
    copies.dispatchEvent(new Event('change'));
    await settle();
    buttonNamed('Select all 3')!.click();
    await advance(clock, 300);
    expect(host.querySelector('.select-bar strong')?.textContent).toBe('2 selected');
    expect(host.querySelector('.select-bar .select-extras')?.textContent).toBe(extraBarLine(3, 3_000));
    expect(buttonNamed('Delete extra copies')!.disabled).toBe(false);
    expect(engine.calls('POST /photos/lookup')).toEqual([]);
  });

  it('adds to a chosen album with Undo under a new key, and Try again keeps the key of a failed add', async () => {
    const lib = library(['2026-07'], 3);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = paged(lib.items);
    engine.answers['GET /albums'] = { items: [{ id: 'trip', name: 'Paphos', start_date: '2026-07-20', end_date: '2026-07-27', photo_count: 4 }] };
    engine.answers['POST /albums/trip/ops'] = ['fail', { entries: ['e1', 'e2'] }, {}];
    await open();
    pick(2);
    buttonNamed('Add to album')!.click();
    await settle();
    document.querySelector<HTMLInputElement>('.dialog input[value="trip"]')!.click();
    [...document.querySelectorAll<HTMLButtonElement>('.dialog button')].find((b) => b.textContent === 'Add')!.click();
    await settle();
    const toast = () => document.querySelector('.toast .toast-text')?.textContent;
    const toastButton = (label: string) => [...document.querySelectorAll<HTMLButtonElement>('.toast button')].find((b) => b.textContent === label);
    expect(toast()).toBe('The photos could not be added. Try again.');
    expect(host.querySelector('.select-bar strong')?.textContent).toBe('2 selected');
    toastButton('Try again')!.click();
    await settle();
    expect(toast()).toBe('2 photos added to Paphos.');
    expect((host.querySelector('.select-bar') as HTMLElement).hidden).toBe(true);
    toastButton('Undo')!.click();
    await settle();
    expect(toast()).toBe('Undone.');
    const sent = engine.seen.filter((x) => x.key === 'POST /albums/trip/ops');
    expect(sent.map((x) => x.body)).toEqual([
      { op: 'add', hashes: ['2026-07-0', '2026-07-1'] },
      { op: 'add', hashes: ['2026-07-0', '2026-07-1'] },
      { op: 'undo', entries: ['e1', 'e2'] },
    ]);
    expect(sent[1]!.idempotencyKey).toBe(sent[0]!.idempotencyKey);
    expect(sent[2]!.idempotencyKey).not.toBe(sent[0]!.idempotencyKey);
    document.querySelector('.toast')?.remove();
  });
});

describe('the copies filter', () => {
  // The engine's pages under the copies filter: each photo with its files,
  // and the extras of the whole match on the first page only.
  let copiesPages: number;
  const withCopies = (items: readonly ReturnType<typeof photo>[], extras: { extra_files: number; extra_bytes: number }) => {
    const pages = paged(items.map((p, i) => ({ ...p, file_count: i % 3 })));
    return (b: unknown, q: URLSearchParams) => {
      if (q.get('duplicates') !== 'true') return paged(items)(b, q);
      copiesPages++;
      const page = pages(b, q);
      return q.get('cursor') ? page : { ...page, ...extras };
    };
  };
  beforeEach(() => {
    copiesPages = 0;
    // happy-dom lays nothing out: the grid's top moves up as the panel scrolls.
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const top = this.classList.contains('lib-grid') ? -host.scrollTop : 0;
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
  });
  afterEach(() => vi.restoreAllMocks());
  const turnCopies = async (on: boolean) => {
    const copies = host.querySelector<HTMLInputElement>('[data-key="filter:duplicates"]')!;
    copies.checked = on;
    copies.dispatchEvent(new Event('change'));
    await settle();
  };
  const match = () => host.querySelector('.lib-match-text')?.textContent;

  it('adds the extra copies of the match from the first page to the match line, and again after a refresh', async () => {
    const lib = library(['2026-07', '2026-06'], 200);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = withCopies(lib.items, { extra_files: 17, extra_bytes: 53_700_000 });
    await open();
    expect(match()).toBeUndefined();
    await turnCopies(true);
    expect(match()).toBe('400 photos match, 1.0 KB. 17 extra copies, 53.7 MB.');
    // A later page carries no extras and takes none away.
    host.scrollTop = 2_000;
    host.dispatchEvent(new Event('scroll'));
    await settle();
    expect(copiesPages).toBe(2);
    expect(match()).toBe('400 photos match, 1.0 KB. 17 extra copies, 53.7 MB.');

    engine.answers[CALENDAR] = library(['2026-08', '2026-07', '2026-06'], 200).calendar;
    engine.answers[PHOTOS] = withCopies(library(['2026-08', '2026-07', '2026-06'], 200).items, { extra_files: 18, extra_bytes: 60_000_000 });
    emit('photos.added');
    await advance(clock, 3_000);
    expect(match()).toBe('600 photos match, 1.0 KB. 18 extra copies, 60.0 MB.');

    await turnCopies(false);
    expect(match()).toBeUndefined();
  });

  it('tags a tile held in more than one file with its count of files', async () => {
    const lib = library(['2026-07'], 6);
    engine.answers[CALENDAR] = lib.calendar;
    engine.answers[PHOTOS] = withCopies(lib.items, { extra_files: 2, extra_bytes: 2_000 });
    await open();
    expect(host.querySelectorAll('.files-tag').length).toBe(0);
    await turnCopies(true);
    const tags = () => [...host.querySelectorAll('.lib-tile')].map((t) => t.querySelector('.files-tag')?.textContent ?? '');
    expect(tags()).toEqual(['', '', '2 files', '', '', '2 files']);
    await turnCopies(false);
    expect(tags()).toEqual(['', '', '', '', '', '']);
  });
});
