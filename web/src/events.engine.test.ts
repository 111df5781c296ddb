// @vitest-environment node
// The event hub against the real engine, behind a loopback proxy that cuts
// the connection or refuses new ones. Waits are on the test's own clock;
// only the engine's real answers are waited for.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';

import { startEngine } from '../test/kit/engine.mjs';
import { proxyEngine } from '../test/kit/proxy.mjs';
import { QorClient, type EventMessage } from './api/client';
import { EventHub, RELOAD } from './events';
import { ManualClock } from './testing/manual-clock';

type Engine = Awaited<ReturnType<typeof startEngine>>;
type Proxy = Awaited<ReturnType<typeof proxyEngine>>;

const origin = 'http://127.0.0.1:9';
let engine: Engine;
let proxy: Proxy;

// Until the engine's answers have done what the test waits for.
async function until(what: () => boolean, label: string, detail?: () => string): Promise<void> {
  const give = Date.now() + 20_000;
  while (!what()) {
    if (Date.now() > give) throw new Error(`never happened: ${label} (${detail?.() ?? ""})`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

describe.skipIf(!process.env.QOR_ENGINE_BIN)('the event hub with the real engine', { timeout: 60_000 }, () => {
  let clock: ManualClock;
  let hub: EventHub;
  let seen: EventMessage[];
  let got: string[];
  // Attempts whose ticket and socket are still being asked for.
  let opening: number;
  // Sockets the hub closed itself.
  let closedByHub: number;

  // The sanitized engine of the test build can take minutes to start on a
  // busy machine; the kit waits for its own sign that it serves.
  beforeAll(async () => {
    engine = await startEngine({ origin });
    proxy = await proxyEngine(engine.descriptor, origin);
  }, 300_000);
  afterAll(async () => {
    await proxy?.close();
    await engine?.stop();
  }, 180_000);
  beforeEach(() => {
    clock = new ManualClock();
    const client = new QorClient({ ...engine.descriptor, base: proxy.base }, { clock });
    seen = [];
    got = [];
    opening = 0;
    closedByHub = 0;
    hub = new EventHub(
      {
        connectEvents: async (onMessage, closed) => {
          opening += 1;
          try {
            const close = await client.connectEvents((m) => {
              seen.push(m);
              onMessage(m);
            }, closed);
            return () => {
              closedByHub += 1;
              close();
            };
          } finally {
            opening -= 1;
          }
        },
      },
      clock,
    );
    hub.on(RELOAD, () => got.push(RELOAD));
  });
  afterEach(() => {
    hub.stop();
    proxy.refuse(false);
  });

  const hellos = () => seen.filter((m) => m.type === 'hello').length;
  // The hub waits to try again, and nothing else is under way.
  const waiting = (ms: number) => opening === 0 && clock.pending().length === 1 && clock.pending()[0] === ms;

  it('reloads once at each hello, the first and the one after a cut', async () => {
    hub.start();
    await until(() => hellos() === 1, 'first hello');
    expect(got).toEqual([RELOAD]);
    proxy.cut();
    await until(() => waiting(5_000), 'the wait after the cut');
    clock.advance(5_000);
    await until(() => hellos() === 2, 'second hello');
    expect(got).toEqual([RELOAD, RELOAD]);
  });

  it('waits 5, 10, 20, 30, 30 s while the engine cannot be reached, and 5 s again once it answered', async () => {
    hub.start();
    await until(() => hellos() === 1, 'first hello');
    proxy.refuse(true);
    proxy.cut();
    for (const wait of [5_000, 10_000, 20_000, 30_000, 30_000]) {
      await until(() => waiting(wait), `a wait of ${wait} ms`, () => JSON.stringify(clock.pending()));
      clock.advance(wait);
    }
    await until(() => waiting(30_000), 'the longest wait again');
    proxy.refuse(false);
    clock.advance(30_000);
    await until(() => hellos() === 2, 'hello after the engine is back');
    proxy.cut();
    await until(() => waiting(5_000), 'the first wait again');
    expect(got).toEqual([RELOAD, RELOAD]);
  });

  it('a stop while the connection is being opened closes it as it opens, and tries no more', async () => {
    hub.start();
    await until(() => opening === 1, 'the attempt under way');
    hub.stop();
    await until(() => opening === 0, 'the attempt done');
    expect(closedByHub).toBe(1);
    expect(clock.pending()).toEqual([]);
    expect(got).toEqual([]);
  });
});
