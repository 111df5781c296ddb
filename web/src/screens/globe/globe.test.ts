import { beforeEach, describe, expect, it } from 'vitest';
import type { AppContext, Route } from '../../context';
import { forgetSpots } from '../../scroll-spot';
import { FakeEngine, advance, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { LOAD_FAILED_TEXT, NO_VIEW_TEXT, renderGlobe } from './globe';

// happy-dom starts neither WebGL nor a 2D canvas: these cases see the
// screen's words and lists, the browser tests its drawing.
const answer = (version: string, titles: string[]) => ({
  version,
  stats: { countries: 2, places: 1234, trips: titles.length },
  journey: {
    home: 0,
    photos: [
      { id: 'h1', t: Date.UTC(2025, 4, 2) },
      { id: 'h2', t: Date.UTC(2025, 4, 3) },
    ],
    places: [
      { lat: 48.85, lng: 2.35, name: 'Paris', kind: 'home', step: 0, photos: [], days: 1 },
      { lat: 41.9, lng: 12.5, name: 'Rome', kind: 'visit', step: 1, photos: [0, 1], days: 2 },
    ],
    trips: titles.map((title, i) => ({ start: Date.UTC(2025, 4 + i, 1), end: Date.UTC(2025, 4 + i, 9), title, photos: 2, farthest: 1, places: [1] })),
    stops: [],
  },
});

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let listeners: Map<string, Set<(d: unknown) => void>>;

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers['GET /people'] = { items: [{ id: 'p1', name: 'Ana' }] };
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  listeners = new Map();
  forgetSpots();
});

async function open() {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent, navigate: (_: Route) => {} } as unknown as AppContext;
  const stop = renderGlobe(host, ctx);
  await settle();
  return stop;
}
const texts = (selector: string) => [...host.querySelectorAll(selector)].map((e) => e.textContent);
const buttonNamed = (label: string) => [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);
const fire = (type: string) => listeners.get(type)?.forEach((l) => l({}));

describe('the Globe screen', () => {
  it('shows the counters, the chips and the trips newest first', async () => {
    engine.answers['GET /globe'] = answer('v1', ['Rome', 'Milan']);
    const stop = await open();
    expect(texts('.globe-count-value')).toEqual(['2', '1,234', '2']);
    expect(texts('.chip')).toEqual(['Everyone', 'Ana']);
    expect(texts('.globe-trip-title')).toEqual(['2025-06 Milan', '2025-05 Rome']);
    expect(host.querySelector('.globe-message')!.textContent).toContain(NO_VIEW_TEXT);
    expect(host.querySelector<HTMLElement>('.globe-bar')!.hidden).toBe(true);
    stop();
    expect(host.classList.contains('full-bleed')).toBe(false);
    expect(host.children).toHaveLength(0);
  });

  it('offers Try again after a failed load, and lets only the newest load draw', async () => {
    engine.answers['GET /globe'] = 'fail';
    await open();
    expect(texts('.globe-count-value')).toEqual(['–', '–', '–']);
    expect(host.querySelector('.globe-message')!.textContent).toContain(LOAD_FAILED_TEXT);
    engine.answers['GET /globe'] = ['hold', 'hold'];
    buttonNamed('Try again')!.click();
    buttonNamed('Ana')!.click();
    await settle();
    engine.release('GET /globe', answer('old', ['Everyone']));
    await settle();
    expect(texts('.globe-trip-title')).toEqual([]);
    engine.release('GET /globe', answer('new', ['Ana only']));
    await settle();
    expect(texts('.globe-trip-title')).toEqual(['2025-05 Ana only']);
    expect(texts('.chip[aria-pressed="true"]')).toEqual(['Ana']);
  });

  it('asks again 800 ms after album changes and draws only another version', async () => {
    engine.answers['GET /globe'] = [answer('v1', ['Rome']), answer('v1', ['Same']), answer('v2', ['Rome', 'Oslo'])];
    await open();
    fire('albums.updated');
    fire('albums.updated');
    await advance(clock, 800);
    expect(engine.calls('GET /globe')).toHaveLength(2);
    expect(texts('.globe-trip-title')).toEqual(['2025-05 Rome']);
    fire('albums.updated');
    await advance(clock, 800);
    expect(texts('.globe-trip-title')).toEqual(['2025-06 Oslo', '2025-05 Rome']);
  });
});
