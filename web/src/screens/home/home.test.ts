import { describe, expect, it } from 'vitest';

import type { AppContext } from '../../context';
import { FakeEngine, advance, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderHome } from './home';

function home(answers: Record<string, unknown>) {
  const clock = new ManualClock();
  const engine = new FakeEngine(clock);
  engine.answers = {
    'GET /status': { state: 'all_safe', photos_safe: 10, waiting_total: 90, photos_total: 100, attention: [] },
    'GET /devices': { items: [{ id: 'p1', kind: 'phone', name: 'Ada phone', stats: { stored: 10, to_copy: 90 } }, { id: 'c1', kind: 'computer', this: true }] },
    'GET /storage': { level: 'ok', total_bytes: 1e12, free_bytes: 5e11 },
    'GET /mirrors': { items: [] },
    'GET /guard': {},
    'GET /albums': { items: [] },
    'GET /network/diagnostics': {},
    'GET /engine': { platform: 'linux', setup_done: true, terms: { version: '2099-01-01', accepted_ms: 1 } },
    ...answers,
  };
  const listeners = new Map<string, ((data: unknown) => void)[]>();
  const ctx = {
    client: engine.client(),
    clock,
    navigate: () => {},
    refresh: () => {},
    restart: () => {},
    setNoPlaceTotal: () => {},
    onEvent: (type: string, l: (data: unknown) => void) => {
      listeners.set(type, [...(listeners.get(type) ?? []), l]);
      return () => listeners.set(type, (listeners.get(type) ?? []).filter((x) => x !== l));
    },
  } as AppContext;
  const emit = (type: string, data: unknown = {}) => {
    for (const l of listeners.get(type) ?? []) l(data);
  };
  const host = document.createElement('div');
  document.body.replaceChildren(host);
  const stop = renderHome(host, ctx);
  const statusAsks = () => engine.calls('GET /status');
  return { clock, engine, host, stop, emit, statusAsks, listeners };
}

const progress = (done: number) => ({ device_id: 'p1', done_items: done, total_items: 90, stats: { stored: 10 + done, to_copy: 90 - done } });

describe('Home follows a backup', () => {
  it('moves only the card and the row on progress, keeping the other elements', async () => {
    const h = home({});
    await advance(h.clock, 0);
    const head = h.host.querySelector('.home-head');
    h.emit('backup.progress', progress(40));
    expect(h.host.querySelector('.hero .big')?.textContent).toBe('Backing up: 50 of 100 photos are safe');
    expect(h.host.querySelector('[data-device="p1"] .backing-up .line')?.textContent).toBe('Backing up 40 of 90');
    expect(h.host.querySelector('.home-head')).toBe(head);
    expect(h.statusAsks()).toHaveLength(1);
    h.stop();
  });

  it('after a load that saw progress: 3 loads 800 ms apart, then one every 10 s until a load sees none', async () => {
    const h = home({ 'GET /status': 'hold' });
    await settle();
    h.emit('backup.progress', progress(5));
    h.engine.release('GET /status', { state: 'all_safe', photos_safe: 10, waiting_total: 90, photos_total: 100 });
    h.engine.answers['GET /status'] = { state: 'backing_up', photos_safe: 10, waiting_total: 90, photos_total: 100 };
    await settle();
    // Each follow-up load sees a new event while it travels.
    const start = h.clock.now();
    for (let i = 0; i < 5; ++i) {
      const before = h.statusAsks().length;
      const next = h.clock.pending()[0] ?? 0;
      h.clock.advance(next);
      h.emit('backup.progress', progress(10 + i));
      await settle();
      expect(h.statusAsks()).toHaveLength(before + 1);
    }
    expect(h.statusAsks().slice(1).map((t) => t - start)).toEqual([800, 1_600, 2_400, 12_400, 22_400]);
    // A load that sees no progress ends the follow-ups.
    await advance(h.clock, 10_000);
    const settled = h.statusAsks().length;
    await advance(h.clock, 60_000);
    expect(h.statusAsks()).toHaveLength(settled);
    h.stop();
  });

  it('drops a load a finished backup overtook; the load the finish asks for draws the end', async () => {
    const h = home({});
    await advance(h.clock, 0);
    h.engine.answers['GET /status'] = 'hold';
    h.emit('device.changed');
    await advance(h.clock, 800);
    h.emit('backup.finished', { device_id: 'p1' });
    h.engine.release('GET /status', { state: 'backing_up', photos_safe: 50, photos_total: 100 });
    await settle();
    expect(h.host.querySelector('.hero .big')?.textContent).toBe('All 10 photos are safe');
    h.engine.answers['GET /status'] = { state: 'all_safe', photos_safe: 100, photos_total: 100, last_backup: { at_ms: h.clock.now() } };
    await advance(h.clock, 800);
    expect(h.host.querySelector('.hero .big')?.textContent).toBe('All 100 photos are safe');
    expect(h.host.querySelector('.hero .small')?.textContent).toBe('Last backup just now.');
    h.stop();
  });

  it('loads instead of moving numbers for a phone it does not list, and stops every watch when left', async () => {
    const h = home({});
    await advance(h.clock, 0);
    h.emit('backup.progress', { ...progress(3), device_id: 'p9' });
    await advance(h.clock, 800);
    expect(h.statusAsks()).toHaveLength(2);
    h.stop();
    h.emit('device.changed');
    await advance(h.clock, 10_000);
    expect(h.statusAsks()).toHaveLength(2);
    expect([...h.listeners.values()].every((l) => l.length === 0)).toBe(true);
  });
});
