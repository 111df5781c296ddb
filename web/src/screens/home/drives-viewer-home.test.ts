import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { advance, FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { HOME_EVENT_WAIT_MS } from './drives-second-home';
import { renderViewerHome } from './drives-viewer-home';

const VIEWER = 'GET /viewer';
const SYNC = 'POST /viewer/sync-now';
const CLEAR = 'POST /viewer/cache/clear';
const NOW = new Date(2026, 8, 25, 10, 30).getTime();

const state = (fields: Record<string, unknown> = {}) => ({
  from_name: 'Study PC',
  state: 'up_to_date',
  last_complete_ms: NOW - 3_600_000,
  photos_known: 12_408,
  previews_missing: 0,
  kept_albums: 2,
  kept_bytes: 400_000_000,
  main_folder: '/home/ben/Photos',
  copies_waiting: 0,
  cache_bytes: 3,
  cache_limit_bytes: 21_474_836_480,
  ...fields,
});

let clock: ManualClock;
let engine: FakeEngine;
let host: HTMLElement;
let listeners: Map<string, Set<(d: unknown) => void>>;
let went: Route[];
let stop: () => void = () => {};

beforeEach(() => {
  clock = new ManualClock(NOW);
  engine = new FakeEngine(clock);
  listeners = new Map();
  went = [];
  host = document.createElement('main');
  document.body.replaceChildren(host);
});

afterEach(() => stop());

async function open() {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent, navigate: (r: Route) => went.push(r) } as unknown as AppContext;
  stop = renderViewerHome(host, ctx);
  await settle();
}
const press = (label: string) => {
  const found = [...host.querySelectorAll('button')].find((b) => b.textContent === label);
  if (!found) throw new Error(`no button ${label}`);
  found.click();
  return found;
};
const send = (type: string) => {
  for (const l of listeners.get(type) ?? []) l({});
};

describe("a Viewer computer's Home", () => {
  it('shows the list it follows, the kept albums and a cache of a few bytes as 1 %', async () => {
    engine.answers[VIEWER] = state({ copies_waiting: 3 });
    await open();
    expect(host.querySelector('.hero h2')?.textContent).toBe('The list of photos is up to date');
    const card = host.querySelector('.viewer-card');
    expect(card?.querySelector('h2')?.textContent).toBe('This computer is a Viewer of Study PC');
    expect(card?.textContent).toContain('Photos in the list12,408Albums kept here2 albums · 400.0 MB');
    expect(card?.textContent).toContain(
      '3 copies of albums you stopped keeping stay here until Study PC confirms that it holds the photos.',
    );
    const cache = host.querySelector('.cache-card');
    expect(cache?.textContent).toContain('In the cache3 bytes of 20 GB');
    expect(cache?.querySelector('.bar')?.getAttribute('aria-valuenow')).toBe('1');
    press('Albums');
    expect(went).toEqual([{ name: 'albums' }]);
  });

  it('clears the cache once, says what went, and reads the state again', async () => {
    engine.answers[VIEWER] = [state(), state({ cache_bytes: 0 })];
    engine.answers[CLEAR] = ['hold', refusal(500, 'internal')];
    await open();
    press('Clear the cache');
    await settle();
    expect(press('Clear the cache').disabled).toBe(true);
    engine.release(CLEAR, { removed: 12, bytes: 1_572_864 });
    await settle();
    expect(engine.calls(CLEAR)).toHaveLength(1);
    expect(host.querySelector('.cache-card .safe-text')?.textContent).toBe('Cache cleared. 12 files (1.5 MB) were removed.');
    expect(engine.calls(VIEWER)).toHaveLength(2);
    expect(press('Clear the cache').disabled).toBe(true);
  });

  it('says a cache that could not be cleared', async () => {
    engine.answers[VIEWER] = state();
    engine.answers[CLEAR] = refusal(500, 'internal');
    await open();
    press('Clear the cache');
    await settle();
    expect(host.querySelector('.cache-card [role="alert"]')?.textContent).toBe('The cache could not be cleared. Try again.');
  });

  it('asks for a sync, which ends its note once the sync runs', async () => {
    engine.answers[VIEWER] = [state(), state({ state: 'syncing', photos_known: 400, previews_missing: 100 })];
    engine.answers[SYNC] = {};
    await open();
    press('Sync now');
    await settle();
    expect(host.textContent).toContain('Sync requested. If the Photo home is on, it starts in a moment.');
    await advance(clock, HOME_EVENT_WAIT_MS);
    expect(host.textContent).not.toContain('Sync requested.');
    expect(host.querySelector('.hero')?.textContent).toContain('Small previews: 300 of 400.');
    expect(press('Sync now').disabled).toBe(true);
  });

  it('shows the guard with its own title and reads again after "viewer.changed"', async () => {
    engine.answers[VIEWER] = [
      state({ state: 'paused_by_guard', guard: { changed_files: 1, files_total: 1 } }),
      state({ from_name: '' }),
    ];
    await open();
    const guard = host.querySelector('.guard-card');
    expect(guard?.querySelector('h3')?.textContent).toBe('Many copies would be removed');
    expect(guard?.textContent).toContain('1 of 1 copy in your kept albums would be removed.');
    send('viewer.changed');
    await advance(clock, HOME_EVENT_WAIT_MS);
    expect(host.querySelector('.guard-card')).toBeNull();
    expect(host.querySelector('.viewer-card h2')?.textContent).toBe('This computer is a Viewer');
  });

  it('offers "Try again" when the first read fails', async () => {
    engine.answers[VIEWER] = [refusal(403, 'role_not_allowed'), state()];
    await open();
    expect(host.querySelector('.banner.prob')?.textContent).toBe('The state of this Viewer could not be loaded. Try again');
    press('Try again');
    await settle();
    expect(host.querySelector('.hero')).not.toBeNull();
  });
});
