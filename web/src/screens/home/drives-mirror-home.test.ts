import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { advance, FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderMirrorHome } from './drives-mirror-home';
import { HOME_EVENT_WAIT_MS, HOME_POLL_MS, REQUESTED_FOR_MS } from './drives-second-home';

const MIRROR = 'GET /mirror';
const COPY = 'POST /mirror/copy-now';
const RESOLVE = 'POST /guard/resolve';
const NOW = new Date(2026, 8, 25, 10, 30).getTime();
const DAY = 86_400_000;

const state = (fields: Record<string, unknown> = {}) => ({
  from_name: 'Study PC',
  state: 'up_to_date',
  last_complete_ms: NOW - 3_600_000,
  photo_count: 400,
  photos_bytes: 2_000_000_000,
  trash_count: 1,
  main_folder: '/home/ana/Photos',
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
  stop = renderMirrorHome(host, ctx);
  await settle();
}
const press = (label: string, within: ParentNode = host) => {
  const found = [...within.querySelectorAll('button')].find((b) => b.textContent === label);
  if (!found) throw new Error(`no button ${label}`);
  found.click();
  return found;
};
const hero = () => host.querySelector('.hero');

describe("a Mirror computer's Home", () => {
  it('shows what it copies from whom, with its facts and the read-only albums', async () => {
    engine.answers[MIRROR] = state();
    await open();
    expect(host.querySelector('h1')?.textContent).toBe('Home');
    expect(hero()?.className).toBe('card hero safe');
    expect(hero()?.textContent).toBe('Last mirror copy: todayToday, 09:30. 400 photos (2.0 GB) are here.');
    const card = host.querySelector('.mirror-card');
    expect(card?.querySelector('h2')?.textContent).toBe('This computer is a Mirror of Study PC');
    expect(card?.textContent).toContain('Photos here400 · 2.0 GBDeleted photos kept for30 days (1 now)');
    expect(card?.textContent).toContain('Photo folder: /home/ana/Photos');
    press('Albums');
    expect(went).toEqual([{ name: 'albums' }]);
  });

  it.each([
    [15, 'card hero att'],
    [14, 'card hero away'],
  ])('waits for a blank-named Photo home, %i days after the last copy, with look %j', async (days, look) => {
    engine.answers[MIRROR] = state({ from_name: ' ', state: 'waiting', last_complete_ms: NOW - days * DAY - 1_000 });
    await open();
    expect(host.querySelector('.mirror-card h2')?.textContent).toBe('This computer is a Mirror');
    expect(hero()?.querySelector('h2')?.textContent).toBe('Waiting for the Photo home');
    expect(hero()?.className).toBe(look);
  });

  it('asks for a copy once, says so for at most 20 s, and reads the state again 800 ms later', async () => {
    engine.answers[MIRROR] = state();
    engine.answers[COPY] = ['hold', refusal(409, 'conflict')];
    await open();
    press('Copy now');
    await settle();
    expect(press('Copy now').disabled).toBe(true);
    await settle();
    expect(engine.calls(COPY)).toHaveLength(1);
    engine.release(COPY, {});
    await settle();
    expect(host.textContent).toContain('Copy requested. If the Photo home is on, it starts in a moment.');
    await advance(clock, HOME_EVENT_WAIT_MS);
    expect(engine.calls(MIRROR).map((t) => t - NOW)).toEqual([0, HOME_EVENT_WAIT_MS]);
    await advance(clock, REQUESTED_FOR_MS);
    expect(host.textContent).not.toContain('Copy requested.');
    press('Copy now');
    await settle();
    expect(host.querySelector('[role="alert"]')?.textContent).toBe('The copy could not be started. Try again.');
  });

  it('ends the requested note once the copy runs', async () => {
    engine.answers[MIRROR] = [state(), state({ state: 'copying', photos: 10, copied: 2 })];
    engine.answers[COPY] = {};
    await open();
    press('Copy now');
    await advance(clock, HOME_EVENT_WAIT_MS);
    expect(host.textContent).not.toContain('Copy requested.');
    expect(hero()?.textContent).toContain('Copying: 2 of 10 photos.');
    expect(press('Copy now').disabled).toBe(true);
  });

  it('gives the hero to the guard and answers it', async () => {
    const stopped = state({ state: 'paused_by_guard', guard: { changed_files: 25, files_total: 400, examples: ['a.jpg'] } });
    engine.answers[MIRROR] = [stopped, stopped, state()];
    engine.answers[RESOLVE] = [{ triggered: true }, { triggered: false }];
    await open();
    expect(hero()).toBeNull();
    expect(host.querySelector('.guard-card')?.textContent).toContain(
      '25 of 400 photos on this computer would be changed. This can happen when a virus locks files on Study PC.',
    );
    press('Keep stopped');
    await settle();
    expect(host.textContent).toContain('Kept stopped. Nothing is sent to this computer. Press Continue when you are sure.');
    press('Continue');
    await settle();
    expect(engine.calls(MIRROR)).toHaveLength(2);
    await advance(clock, 600);
    expect(engine.calls(MIRROR)).toHaveLength(3);
    expect(host.querySelector('.guard-card')).toBeNull();
  });

  it('offers "Try again" when the first read fails, and keeps the page when a later one does', async () => {
    engine.answers[MIRROR] = ['fail', state(), refusal(500, 'internal')];
    await open();
    expect(host.querySelector('.banner.prob')?.textContent).toBe('The state of this Mirror could not be loaded. Try again');
    press('Try again');
    await settle();
    await advance(clock, HOME_POLL_MS);
    expect(engine.calls(MIRROR)).toHaveLength(3);
    expect(hero()?.textContent).toContain('Last mirror copy: today');
  });

  it('restores a deleted photo into this computer', async () => {
    engine.answers[MIRROR] = state();
    engine.answers['GET /mirror/trash'] = { items: [{ hash: 'h1', path: 'a/IMG_1.jpg', why: 'removed_in_app', moved_ms: NOW, delete_after_ms: NOW + 30 * DAY }] };
    engine.answers['POST /mirror/trash/restore'] = { restored: [{ hash: 'h1', path: 'a/IMG_1.jpg' }], not_found: [] };
    await open();
    press('See deleted photos');
    await settle();
    const dialog = document.querySelector('.dialog');
    expect(dialog?.querySelector('h2')?.textContent).toBe('Deleted photos on this computer');
    press('Restore', dialog ?? document);
    await settle();
    expect(dialog?.querySelector('.trash-result')?.textContent).toBe('1 photo was put back on this computer.');
  });
});
