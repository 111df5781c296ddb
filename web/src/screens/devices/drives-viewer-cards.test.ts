import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { AppContext } from '../../context';
import { RELOAD_AFTER_MS } from '../../reload-on';
import { advance, FakeEngine, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderViewerCards } from './drives-viewer-cards';

const VIEWERS = 'GET /viewers';
const NOW = new Date(2026, 8, 25, 10, 30).getTime();

let clock: ManualClock;
let engine: FakeEngine;
let host: HTMLElement;
let listeners: Map<string, Set<(d: unknown) => void>>;
let stop: () => void = () => {};

beforeEach(() => {
  clock = new ManualClock(NOW);
  engine = new FakeEngine(clock);
  listeners = new Map();
  host = document.createElement('div');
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
  stop = renderViewerCards(host, { client: engine.client(), clock, onEvent } as unknown as AppContext);
  await settle();
}
const send = (type: string) => {
  for (const l of listeners.get(type) ?? []) l({});
};
const cards = () => [...host.querySelectorAll('.viewer-card')].map((c) => c.textContent);

describe('the Viewer computers group', () => {
  it('draws a card per known Viewer, none for one not known yet, and no heading without cards', async () => {
    engine.answers[VIEWERS] = [
      { items: [{ id: 'u', name: 'Attic', state: 'unknown' }] },
      {
        items: [
          { id: 'a', name: 'Kitchen', state: 'online', last_seen_ms: NOW - 120_000 },
          { id: 'u', name: 'Attic', state: 'unknown' },
          { id: 'b', name: 'Den', state: 'stopped' },
        ],
      },
      'fail',
    ];
    await open();
    expect(host.innerHTML).toBe('');

    send('viewer.contact');
    await advance(clock, RELOAD_AFTER_MS);
    expect(host.querySelector('h2')?.textContent).toBe('Viewer computers');
    expect(cards()).toEqual([
      'KitchenOnly looks at your photos. Not a backup.OnKitchen is on.Heard from 2 minutes ago.',
      'DenOnly looks at your photos. Not a backup.StoppedDen has stopped.Not heard from for a while.Open Quorrel on that computer. It starts looking again by itself. Your photos are safe on this computer.',
    ]);

    send('record.changed');
    await advance(clock, RELOAD_AFTER_MS);
    expect(engine.calls(VIEWERS)).toHaveLength(3);
    expect(cards()).toHaveLength(2);
  });

  it('stops asking once stopped', async () => {
    engine.answers[VIEWERS] = { items: [] };
    await open();
    stop();
    send('device.changed');
    await advance(clock, 2 * RELOAD_AFTER_MS);
    expect(engine.calls(VIEWERS)).toHaveLength(1);
  });
});
