import { beforeEach, describe, expect, it } from 'vitest';

import type { EventMessage } from './api/client';
import { EventHub, RELOAD, SILENCE_MS } from './events';
import { RELOAD_AFTER_MS, reloadOn } from './reload-on';
import { ManualClock } from './testing/manual-clock';

// The engine's side of the event connection, under the test's control.
class Engine {
  attempts: number[] = [];
  open: { send: (m: EventMessage) => void; cut: () => void; closed: boolean }[] = [];
  refuse = false;
  pending: ((ok: boolean) => void)[] = [];
  hold = false;

  constructor(readonly clock: ManualClock) {}

  connectEvents = (onMessage: (m: EventMessage) => void, closed: () => void): Promise<() => void> => {
    this.attempts.push(this.clock.now());
    const conn = {
      closed: false,
      send: (m: EventMessage) => {
        if (!conn.closed) onMessage(m);
      },
      cut: () => {
        if (conn.closed) return;
        conn.closed = true;
        closed();
      },
    };
    const settle = (ok: boolean): Promise<() => void> => {
      if (!ok) return Promise.reject(new Error('refused'));
      this.open.push(conn);
      return Promise.resolve(() => {
        conn.closed = true;
      });
    };
    if (this.hold) return new Promise((resolve, reject) => this.pending.push((ok) => settle(ok).then(resolve, reject)));
    return settle(!this.refuse);
  };

  get last() {
    const c = this.open[this.open.length - 1];
    if (!c) throw new Error('no connection');
    return c;
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

let clock: ManualClock;
let engine: Engine;
let hub: EventHub;
let got: [string, unknown][];

beforeEach(() => {
  clock = new ManualClock();
  engine = new Engine(clock);
  hub = new EventHub(engine, clock);
  got = [];
  for (const t of [RELOAD, 'photos.changed', 'ping']) hub.on(t, (d) => got.push([t, d]));
});

describe('EventHub', () => {
  it('reloads once at each hello, the first too: an event sent before it reached no screen', async () => {
    hub.start();
    await flush();
    engine.last.send({ type: 'hello', data: { api_version: '1.0' } });
    expect(got).toEqual([[RELOAD, {}]]);
    engine.last.cut();
    clock.advance(5_000);
    await flush();
    engine.last.send({ type: 'hello', data: {} });
    expect(got).toEqual([
      [RELOAD, {}],
      [RELOAD, {}],
    ]);
  });

  it('reloads on a gap, then delivers the event; the first after hello is no gap', async () => {
    hub.start();
    await flush();
    const c = engine.last;
    c.send({ type: 'hello', data: {} });
    c.send({ seq: 7, type: 'photos.changed', at_ms: 1, data: { n: 7 } });
    c.send({ seq: 8, type: 'photos.changed', at_ms: 1, data: { n: 8 } });
    c.send({ seq: 10, type: 'photos.changed', at_ms: 1, data: { n: 10 } });
    expect(got).toEqual([
      [RELOAD, {}],
      ['photos.changed', { n: 7 }],
      ['photos.changed', { n: 8 }],
      [RELOAD, {}],
      ['photos.changed', { n: 10 }],
    ]);
  });

  it('delivers a ping without touching the gap check, and odd messages safely', async () => {
    hub.start();
    await flush();
    const c = engine.last;
    c.send({ type: 'hello', data: {} });
    c.send({ seq: 3, type: 'photos.changed', data: 1 });
    c.send({ type: 'ping', data: null } as EventMessage);
    c.send({ seq: '9', type: 'photos.changed', data: 'text seq' } as unknown as EventMessage);
    c.send({ seq: Number.NaN, type: 'photos.changed', data: 'nan seq' } as EventMessage);
    c.send({ seq: 5, type: 42, data: 'odd type' } as unknown as EventMessage);
    expect(got).toEqual([
      [RELOAD, {}],
      ['photos.changed', 1],
      ['ping', null],
      ['photos.changed', 'text seq'],
      ['photos.changed', 'nan seq'],
      [RELOAD, {}],
    ]);
  });

  it('waits 5, 10, 20, 30, 30 s between attempts, and 5 s again after any message', async () => {
    engine.refuse = true;
    hub.start();
    await flush();
    for (const wait of [5_000, 10_000, 20_000, 30_000, 30_000]) {
      expect(clock.pending()).toEqual([wait]);
      clock.advance(wait);
      await flush();
    }
    const start = engine.attempts[0] as number;
    expect(engine.attempts.map((t) => (t - start) / 1000)).toEqual([0, 5, 15, 35, 65, 95]);
    engine.refuse = false;
    clock.advance(30_000);
    await flush();
    engine.last.send({ type: 'hello', data: {} });
    engine.last.cut();
    expect(clock.pending()).toEqual([5_000]);
  });

  it('a silent connection is closed after 75 s and tried again', async () => {
    hub.start();
    await flush();
    const c = engine.last;
    c.send({ type: 'hello', data: {} });
    clock.advance(SILENCE_MS - 1);
    c.send({ type: 'ping', data: null } as EventMessage);
    clock.advance(SILENCE_MS - 1);
    expect(c.closed).toBe(false);
    clock.advance(1);
    expect(c.closed).toBe(true);
    expect(clock.pending()).toEqual([5_000]);
  });

  it('a stop during an attempt closes the connection that opens after it, for good', async () => {
    engine.hold = true;
    hub.start();
    await flush();
    hub.stop();
    engine.pending.shift()?.(true);
    await flush();
    expect(engine.last.closed).toBe(true);
    expect(clock.pending()).toEqual([]);
  });

  it('a throwing listener does not keep the event from the others; a listener may swap itself', async () => {
    const order: string[] = [];
    hub.on('photos.changed', () => {
      order.push('thrower');
      throw new Error('screen fault');
    });
    let off: () => void = () => {};
    off = hub.on('photos.changed', () => {
      order.push('swapper');
      off();
      hub.on('photos.changed', () => order.push('new'));
    });
    hub.start();
    await flush();
    engine.last.send({ type: 'hello', data: {} });
    engine.last.send({ seq: 1, type: 'photos.changed', data: 1 });
    expect(order).toEqual(['thrower', 'swapper']);
    engine.last.send({ seq: 2, type: 'photos.changed', data: 2 });
    expect(order).toEqual(['thrower', 'swapper', 'thrower', 'new']);
    expect(got.filter(([t]) => t === 'photos.changed')).toHaveLength(2);
  });
});

describe('reloadOn', () => {
  it('twenty events within 800 ms give one reload; an event during it gives one more after', async () => {
    let runs = 0;
    let finish: () => void = () => {};
    const stop = reloadOn({ onEvent: (t, l) => hub.on(t, l), clock }, ['photos.changed'], () => {
      runs += 1;
      return new Promise<void>((resolve) => (finish = resolve));
    });
    hub.start();
    await flush();
    engine.last.send({ type: 'hello', data: {} });
    for (let i = 1; i <= 20; ++i) {
      engine.last.send({ seq: i, type: 'photos.changed', data: i });
      clock.advance(39);
    }
    expect(runs).toBe(0);
    clock.advance(RELOAD_AFTER_MS - 20 * 39);
    expect(runs).toBe(1);
    engine.last.send({ seq: 21, type: 'photos.changed', data: 21 });
    engine.last.send({ seq: 22, type: 'photos.changed', data: 22 });
    clock.advance(RELOAD_AFTER_MS);
    expect(runs).toBe(1);
    finish();
    await flush();
    clock.advance(RELOAD_AFTER_MS);
    expect(runs).toBe(2);
    finish();
    await flush();
    clock.advance(10 * RELOAD_AFTER_MS);
    expect(runs).toBe(2);
    // A reload from a gap counts too; after stop nothing runs.
    engine.last.send({ seq: 40, type: 'other', data: null });
    stop();
    clock.advance(RELOAD_AFTER_MS);
    expect(runs).toBe(2);
  });

  it('a failing reload is swallowed and the next event tries again', async () => {
    let runs = 0;
    reloadOn({ onEvent: (t, l) => hub.on(t, l), clock }, ['photos.changed'], async () => {
      runs += 1;
      throw new Error('engine away');
    });
    hub.start();
    await flush();
    engine.last.send({ type: 'hello', data: {} });
    engine.last.send({ seq: 1, type: 'photos.changed', data: 1 });
    clock.advance(RELOAD_AFTER_MS);
    await flush();
    engine.last.send({ seq: 2, type: 'photos.changed', data: 2 });
    clock.advance(RELOAD_AFTER_MS);
    await flush();
    expect(runs).toBe(2);
  });
});
