import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setThisRole } from '../../ui/computer-role';
import type { AppContext, Route } from '../../context';
import { forgetSpots, rememberSpot } from '../../scroll-spot';
import { FakeEngine, advance, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { FOLDERS_TEXT, LOAD_FAILED_TEXT, STEP_FAILED_TEXT, renderAlbums } from './albums';
import { ARRIVING_ALBUMS_LINE } from './arriving-albums';

const ALBUMS = 'GET /albums';
const album = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  name: `Album ${id}`,
  kind: 'trip',
  start_date: '2026-07-10',
  end_date: '2026-07-17',
  photo_count: 3,
  person_ids: [],
  cover: `c-${id}`,
  is_new: false,
  ...extra,
});
const trips = (from: number, n: number) => Array.from({ length: n }, (_, i) => album(`t${from + i}`));

// The engine's pages by kind and cursor.
type Pages = Record<string, unknown>;
function byQuery(pages: Pages) {
  return (_body: unknown, q: URLSearchParams) => pages[`${q.get('kind')}:${q.get('cursor') ?? ''}`] ?? 'fail';
}

// The end of the list as the browser would report it coming near.
class Watch {
  static all: Watch[] = [];
  watched: Element[] = [];
  options: IntersectionObserverInit | undefined;
  constructor(
    readonly call: (entries: { isIntersecting: boolean }[]) => void,
    options?: IntersectionObserverInit,
  ) {
    this.options = options;
    Watch.all.push(this);
  }
  observe(e: Element) {
    this.watched.push(e);
  }
  disconnect() {
    this.watched = [];
  }
  static near() {
    for (const w of Watch.all.filter((x) => x.watched.length > 0)) w.call([{ isIntersecting: true }]);
  }
  static watching() {
    return Watch.all.some((w) => w.watched.length > 0);
  }
}

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let went: Route[];
let listeners: Map<string, Set<(d: unknown) => void>>;

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers['GET /people'] = { items: [{ id: 'p1', name: 'Ana' }] };
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  went = [];
  listeners = new Map();
  Watch.all = [];
  vi.stubGlobal('IntersectionObserver', Watch);
  forgetSpots();
  setThisRole('photo_home');
});
afterEach(() => {
  vi.unstubAllGlobals();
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
  const stop = renderAlbums(host, ctx, { name: 'albums' });
  await settle();
  return stop ?? (() => {});
}
const tripCards = () => host.querySelectorAll('.album-grid')[0]!.querySelectorAll('.album-card').length;
const buttonNamed = (label: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);
const headings = () => [...host.querySelectorAll('h1, h2')].map((h) => h.textContent);

describe('the album list, drawn', () => {
  it('shows trips and the albums made by hand with their count, and opens an album', async () => {
    engine.answers[ALBUMS] = byQuery({
      'trip:': { items: [album('t1', { is_new: true, person_ids: ['p1'] }), album('t2', { photo_count: 1 })], next_cursor: null },
      'hand:': { items: [album('h1', { kind: 'hand', person_ids: ['p1', 'p9'] })], next_cursor: null },
    });
    await open();
    expect(headings()).toEqual(['Albums', 'Trips', 'Made by you']);
    expect(host.querySelector('.pc-sub')?.textContent).toBe(
      "Trip albums made by Quorrel from every phone's photos, and albums you made.",
    );
    expect(host.textContent).toContain('1 album');
    expect([...host.querySelectorAll('.album-card')].map((c) => c.textContent)).toEqual([
      'Album t13 photos · AnaNew',
      'Album t21 photo',
      'Album h13 photos · 2 people',
    ]);
    (host.querySelector('[data-album="t2"]') as HTMLElement).click();
    buttonNamed('Trip settings')!.click();
    expect(went).toEqual([{ name: 'album', id: 't2' }, { name: 'trip-settings' }]);
    expect(buttonNamed('Show more trips')).toBeUndefined();
  });

  it('shows no trip title with only albums made by hand, and says when there is no album yet', async () => {
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: [] }, 'hand:': { items: [album('h1', { kind: 'hand' })] } });
    await open();
    expect(headings()).toEqual(['Albums', 'Made by you']);
    expect(host.querySelector('.pc-sub')?.textContent).toBe(
      "Trip albums made by Quorrel from every phone's photos, and albums you made.",
    );
    host.replaceChildren();
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: [], next_cursor: null }, 'hand:': { items: [] } });
    await open();
    expect(host.textContent).toBe(
      'AlbumsNo trips yetWhen the family takes photos more than 70 km from home, Quorrel makes a trip album by itself.',
    );
    host.replaceChildren();
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: [], arriving: true }, 'hand:': { items: [] } });
    await open();
    expect(host.textContent).toBe(`Albums${ARRIVING_ALBUMS_LINE}`);
    expect(host.querySelector('[data-arriving="true"]')?.getAttribute('role')).toBe('status');
  });

  it('marks the albums this Viewer keeps and says above them what it keeps from where', async () => {
    setThisRole('viewer');
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: [album('t1'), album('t2')] }, 'hand:': { items: [] } });
    engine.answers['GET /viewer/kept'] = {
      albums: [
        { id: 't2', found: true, photos: 3, copies_here: 3 },
        { id: 'gone', found: false, photos: 2, copies_here: 2 },
      ],
      kept_bytes: 3_000_000,
    };
    engine.answers['GET /viewer'] = { from_name: "Ana's Mac" };
    await open();
    expect(host.querySelector('[data-album="t1"] .tag')).toBeNull();
    expect(host.querySelector('[data-album="t2"] .tag')?.textContent).toBe('Kept here');
    const lines = [...host.querySelectorAll('.viewer-kept-line p')].map((p) => p.textContent);
    expect(lines).toEqual([
      "1 album · 3.0 MB kept on this computer. The other albums show small previews, and a photo that is not kept opens from Ana's Mac when you click it.",
      '1 album you keep changed and cannot be found now. Its copies stay on this computer. Open the new album and keep it.',
    ]);
  });

  it('leaves out on a Viewer what it could not read of its own facts', async () => {
    setThisRole('viewer');
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: [album('t1')] }, 'hand:': { items: [] } });
    engine.answers['GET /viewer/kept'] = { albums: [], kept_bytes: 0 };
    engine.answers['GET /viewer'] = 'fail';
    await open();
    expect(host.querySelector('.viewer-kept-line')?.textContent).toContain('opens from the Photo home when you click it.');
    host.replaceChildren();
    engine.answers['GET /viewer/kept'] = 'fail';
    await open();
    expect(host.querySelector('[data-album="t1"]')).not.toBeNull();
    expect(host.querySelector('.viewer-kept-line')).toBeNull();
  });

  it('draws no Viewer line on a Photo home', async () => {
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: [album('t1')] }, 'hand:': { items: [] } });
    await open();
    expect(engine.seen.some((s) => s.key.startsWith('GET /viewer'))).toBe(false);
    expect(host.querySelector('.viewer-kept-line')).toBeNull();
  });

  it('says what album files could not be made, with the list kept open across a reload', async () => {
    const items = ['Albums/Paphos/IMG_1.jpg: disk full', 'Albums/Paphos/IMG_2.jpg'];
    engine.answers[ALBUMS] = byQuery({
      'trip:': { items: [album('t1')], folders_failed: { count: 5, items } },
      'hand:': { items: [] },
    });
    await open();
    const notice = () => host.querySelector('.banner.att')!;
    expect(notice().querySelector('strong')?.textContent).toBe('5 photos could not be put into album folders');
    expect(notice().textContent).toContain(FOLDERS_TEXT);
    expect(notice().querySelector<HTMLElement>('.folders-list')!.hidden).toBe(true);
    buttonNamed('Show the list')!.click();
    expect([...notice().querySelectorAll('li')].map((li) => li.textContent)).toEqual([
      'Albums/Paphos/IMG_1.jpgdisk full',
      'Albums/Paphos/IMG_2.jpg',
      'and 3 more',
    ]);
    listeners.get('albums.folders')?.forEach((l) => l({}));
    await advance(clock, 800);
    expect(engine.calls(ALBUMS)).toHaveLength(4);
    expect(notice().querySelector<HTMLElement>('.folders-list')!.hidden).toBe(false);
    expect(buttonNamed('Hide the list')).toBeDefined();
  });

  it('offers Try again after a failed first load, and tries once by itself after a time-out', async () => {
    engine.answers[ALBUMS] = 'hold';
    await open();
    await advance(clock, 120_000);
    expect(host.textContent).toBe(`Albums${LOAD_FAILED_TEXT}Try again`);
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: [album('t1')] }, 'hand:': { items: [] } });
    await advance(clock, 5_000);
    expect(host.querySelectorAll('.album-card')).toHaveLength(1);
  });
});

describe('the album list, drawn in steps', () => {
  it('reads trips as far as wanted, draws 120 at first and more as the end comes near', async () => {
    engine.answers[ALBUMS] = byQuery({
      'trip:': { items: trips(0, 100), next_cursor: 'c2' },
      'trip:c2': { items: trips(100, 50), next_cursor: 'c3' },
      'trip:c3': { items: trips(150, 10), next_cursor: null },
      'hand:': { items: [] },
    });
    await open();
    expect(tripCards()).toBe(120);
    expect(engine.seen.filter((s) => s.key === ALBUMS)).toHaveLength(3);
    expect(Watch.all[0]?.options?.rootMargin).toBe('0px 0px 800px 0px');
    Watch.near();
    await settle();
    expect(tripCards()).toBe(150);
    expect(engine.seen.filter((s) => s.key === ALBUMS)).toHaveLength(3);
    Watch.near();
    await settle();
    expect(tripCards()).toBe(160);
    expect(Watch.watching()).toBe(false);
  });

  it('with albums made by hand waits for "Show more trips", then goes on by itself', async () => {
    engine.answers[ALBUMS] = byQuery({
      'trip:': { items: trips(0, 300), next_cursor: null },
      'hand:': { items: [album('h1', { kind: 'hand' })] },
    });
    await open();
    expect(tripCards()).toBe(120);
    expect(Watch.watching()).toBe(false);
    buttonNamed('Show more trips')!.click();
    await settle();
    expect(tripCards()).toBe(240);
    Watch.near();
    await settle();
    expect(tripCards()).toBe(300);
    expect(Watch.watching()).toBe(false);
  });

  it('keeps the cards after a failed step and offers Try again at the end', async () => {
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: trips(0, 120), next_cursor: 'c2' }, 'hand:': { items: [] } });
    await open();
    Watch.near();
    await settle();
    expect(tripCards()).toBe(120);
    expect(host.querySelector('.list-end')?.textContent).toBe(`${STEP_FAILED_TEXT}Try again`);
    expect(Watch.watching()).toBe(false);
    engine.answers[ALBUMS] = byQuery({ 'trip:c2': { items: trips(120, 5), next_cursor: null } });
    buttonNamed('Try again')!.click();
    Watch.near();
    await settle();
    expect(tripCards()).toBe(125);
  });

  it('ends the reading at a repeating cursor', async () => {
    engine.answers[ALBUMS] = byQuery({
      'trip:': { items: trips(0, 10), next_cursor: 'c2' },
      'trip:c2': { items: trips(10, 10), next_cursor: 'c2' },
      'hand:': { items: [] },
    });
    await open();
    expect(tripCards()).toBe(20);
    expect(engine.seen.filter((s) => s.key === ALBUMS)).toHaveLength(3);
    expect(Watch.watching()).toBe(false);
  });

  it('writes down its place when left, and draws as many cards again on the next visit', async () => {
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: trips(0, 400), next_cursor: null }, 'hand:': { items: [] } });
    const stop = await open();
    Watch.near();
    await settle();
    expect(tripCards()).toBe(240);
    stop();
    host.replaceChildren();
    await open();
    expect(tripCards()).toBe(240);
  });

  it('draws at least as far as the card it was left at', async () => {
    engine.answers[ALBUMS] = byQuery({ 'trip:': { items: trips(0, 400), next_cursor: null }, 'hand:': { items: [] } });
    rememberSpot('albums', { anchor: 't250', offset: 10, top: 9_000, shown: 0, extra: null });
    await open();
    expect(tripCards()).toBe(251);
  });
});
