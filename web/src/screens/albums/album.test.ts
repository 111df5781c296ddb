import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { setThisRole, thisRole } from '../../ui/computer-role';
import type { AppContext, Route } from '../../context';
import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { ALL_FAILED_TEXT, LOAD_FAILED_TEXT, SOME_FAILED_TEXT, renderAlbum } from './album';
import { columnsFor, rowsNear, tileSizeFor } from './albums-layout';

const DETAIL = 'GET /albums/a1';
const PHOTOS = 'GET /albums/a1/photos';
const ALBUM = {
  id: 'a1',
  name: 'Cyprus',
  kind: 'trip',
  start_date: '2026-07-10',
  end_date: '2026-07-11',
  photo_count: 4,
  person_ids: ['p1', 'p2'],
  is_new: false,
  days: [{ date: '2026-07-10', place: 'Paphos' }],
};
const photo = (hash: string, date: string, extra: Record<string, unknown> = {}) => ({
  hash,
  local_date: date,
  format: 'jpg',
  media: 'photo',
  local: ['preview_320'],
  ...extra,
});
const FIRST = { items: [photo('h1', '2026-07-10'), photo('h2', '2026-07-10')], next_cursor: 'c2' };
const SECOND = {
  items: [photo('h3', '2026-07-11', { local: [], format: 'heic' }), photo('h4', '2026-07-11', { media: 'video', duration_ms: 61_000 })],
  next_cursor: null,
};

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let went: Route[];
let listeners: Map<string, Set<(d: unknown) => void>>;
const stops: (() => void)[] = [];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers[DETAIL] = ALBUM;
  engine.answers['GET /people'] = { items: [{ id: 'p1', name: 'Ana' }, { id: 'p2', name: 'Ben' }] };
  engine.answers['GET /engine'] = { this_device: { role: 'photo_home' } };
  engine.answers['POST /albums/a1/seen'] = {};
  engine.answers[PHOTOS] = (_b: unknown, q: URLSearchParams) => (q.get('cursor') === 'c2' ? SECOND : FIRST);
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  went = [];
  listeners = new Map();
});
afterEach(() => {
  for (const stop of stops.splice(0)) stop();
  setThisRole(undefined);
});

async function open() {
  const client = engine.client();
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client, clock, onEvent, navigate: (r: Route) => went.push(r) } as unknown as AppContext;
  const stop = renderAlbum(host, ctx, 'a1');
  stops.push(stop);
  await settle();
  return stop;
}
const buttonNamed = (label: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);
const escape = (target: EventTarget = document.body, extra: KeyboardEventInit = {}) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, ...extra }));

describe('one album, drawn', () => {
  it('shows its name, dates and people, and its photos day by day as pages come', async () => {
    await open();
    expect(host.querySelector('h1')?.textContent).toBe('Cyprus');
    expect(host.querySelector('.pc-sub')?.textContent).toBe('10 to 11 Jul 2026 · 4 photos · Ana, Ben');
    expect([...host.querySelectorAll('.day-title')].map((d) => d.textContent)).toEqual(['Fri 10 Jul, Paphos', 'Sat 11 Jul']);
    expect([...host.querySelectorAll('.album-tile')].map((t) => t.getAttribute('data-hash'))).toEqual(['h1', 'h2', 'h3', 'h4']);
    expect(host.querySelector('[data-hash="h3"]')?.textContent).toBe('HEICno preview');
    expect(host.querySelector('[data-hash="h4"] .video-mark')?.textContent).toBe('1:01');
    expect(engine.calls(PHOTOS)).toHaveLength(2);
    expect(thisRole()).toBe('photo_home');
    expect(engine.calls('POST /albums/a1/seen')).toEqual([]);
  });

  it('tells the engine an album is seen without waiting, and opens the globe for a trip', async () => {
    engine.answers[DETAIL] = { ...ALBUM, is_new: true };
    engine.answers['POST /albums/a1/seen'] = 'fail';
    await open();
    expect(engine.calls('POST /albums/a1/seen')).toHaveLength(1);
    buttonNamed('Replay on the globe')!.click();
    expect(went).toEqual([{ name: 'globe', replay: { from: '2026-07-10', to: '2026-07-11', title: 'Cyprus' } }]);
    host.replaceChildren();
    engine.answers[DETAIL] = { ...ALBUM, kind: 'hand' };
    await open();
    expect(buttonNamed('Replay on the globe')).toBeUndefined();
  });

  it('says when the album cannot be loaded, and goes back to the list when it is gone later', async () => {
    engine.answers[DETAIL] = refusal(500, 'internal');
    await open();
    expect(host.textContent).toBe(`Back${LOAD_FAILED_TEXT}Try again`);
    engine.answers[DETAIL] = ALBUM;
    buttonNamed('Try again')!.click();
    await settle();
    expect(host.querySelector('h1')?.textContent).toBe('Cyprus');
    engine.answers[DETAIL] = refusal(404, 'not_found');
    listeners.get('albums.updated')?.forEach((l) => l({}));
    await advance(clock, 800);
    expect(went).toEqual([{ name: 'albums' }]);
  });

  it.each([
    [['fail'], ALL_FAILED_TEXT, 0],
    [[FIRST, 'fail'], SOME_FAILED_TEXT, 2],
  ])('says when photo pages fail (%#)', async (pages, text, tiles) => {
    engine.answers[PHOTOS] = pages;
    await open();
    expect(host.querySelector('.album-photos .banner')?.textContent).toBe(`${text}Try again`);
    expect(host.querySelectorAll('.album-tile')).toHaveLength(tiles);
  });

  it('reads again after an event as many photos as were read', async () => {
    await open();
    listeners.get('albums.updated')?.forEach((l) => l({}));
    await advance(clock, 800);
    expect(engine.calls(PHOTOS)).toHaveLength(4);
    expect(host.querySelectorAll('.album-tile')).toHaveLength(4);
  });
});

describe('one album, keyboard', () => {
  it('goes back to the list on Escape, but not from a text field, with a modifier, or under a dialog', async () => {
    await open();
    const field = document.createElement('input');
    host.append(field);
    escape(field);
    escape(document.body, { shiftKey: true });
    const shade = document.createElement('div');
    shade.className = 'overlay';
    document.body.append(shade);
    escape();
    expect(went).toEqual([]);
    shade.remove();
    escape();
    expect(went).toEqual([{ name: 'albums' }]);
  });

  it('opens the viewer from a tile over the photos read, which waits for the page being read; Escape closes only the viewer', async () => {
    engine.answers[PHOTOS] = (_b: unknown, q: URLSearchParams) => (q.get('cursor') === 'c2' ? 'hold' : FIRST);
    await open();
    host.querySelector<HTMLElement>('[data-hash="h2"] .photo-tile-open')!.click();
    await settle();
    const caption = () => document.querySelector('.viewer .viewer-caption')?.textContent;
    expect(caption()).toBe('Fri 10 Jul 2026');
    // The page under way is the viewer's next page too: not asked twice.
    expect(engine.calls(PHOTOS)).toHaveLength(2);
    engine.release(PHOTOS, SECOND);
    await settle();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    await settle();
    expect(caption()).toBe('Sat 11 Jul 2026');
    escape();
    await settle();
    expect(document.querySelector('.viewer')).toBeNull();
    expect(went).toEqual([]);
    expect(document.activeElement?.closest('.album-tile')?.getAttribute('data-hash')).toBe('h3');
  });

  it('listens no more once left', async () => {
    const stop = await open();
    stop();
    escape();
    expect(went).toEqual([]);
  });
});

describe('the grid', () => {
  it('counts columns of at least 120 px with 6 px gaps, and makes only rows within 900 px', () => {
    expect([columnsFor(960), columnsFor(100), columnsFor(246), columnsFor(245)]).toEqual([7, 1, 2, 1]);
    expect(tileSizeFor(246, 2)).toBe(120);
    const rows = Array.from({ length: 100 }, (_, i) => ({ kind: 'tiles' as const, day: 0, start: i, count: 1, top: i * 100, height: 100 }));
    const near = rowsNear(rows, 5_000, 800);
    expect([near[0]?.top, near.at(-1)?.top]).toEqual([4_000, 6_700]);
  });
});
