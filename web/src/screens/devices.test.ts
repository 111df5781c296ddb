import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { AppContext, Route } from '../context';
import { RELOAD_AFTER_MS } from '../reload-on';
import { advance, FakeEngine, refusal } from '../testing/fake-engine';
import { ManualClock } from '../testing/manual-clock';
import { renderDevices } from './devices';
import { LIST_POLL_MS, NO_DRIVE_TITLE } from './drives';

const MIRRORS = 'GET /mirrors';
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
  host = document.createElement('main');
  document.body.replaceChildren(host);
  engine.answers[MIRRORS] = { items: [] };
  engine.answers['GET /drives/removable'] = { items: [] };
  engine.answers['GET /guard'] = { triggered: false };
  engine.answers[VIEWERS] = { items: [{ id: 'v', name: 'Kitchen', state: 'online', last_seen_ms: NOW - 60_000 }] };
});

afterEach(() => stop());

async function open(focus?: 'backup-drive') {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent, navigate: (_: Route) => {} } as unknown as AppContext;
  stop = renderDevices(host, ctx, focus ? { focus } : {});
  await advance(clock, 0);
}
const send = (type: string) => {
  for (const l of listeners.get(type) ?? []) l({});
};
const headings = () => [...host.querySelectorAll('h1, h2')].map((h) => h.textContent);

describe('the Devices screen', () => {
  it('shows the Viewer computers before the backup drive group, both following the engine', async () => {
    await open();
    expect(headings()).toEqual(['Devices', 'Viewer computers', 'Backup drive']);
    expect(host.querySelector('.viewer-card')?.textContent).toContain('Kitchen');
    expect(host.textContent).toContain(NO_DRIVE_TITLE);
    expect(document.getElementById('backup-drive')?.textContent).toBe('Backup drive');

    engine.answers[VIEWERS] = { items: [] };
    send('device.changed');
    await advance(clock, RELOAD_AFTER_MS);
    expect(headings()).toEqual(['Devices', 'Backup drive']);
  });

  it('leaves out the Viewer computers group when they cannot be read, and keeps the drive group', async () => {
    engine.answers[VIEWERS] = refusal(403, 'role_not_allowed');
    engine.answers[MIRRORS] = refusal(403, 'role_not_allowed');
    await open();
    expect(headings()).toEqual(['Devices', 'Backup drive']);
    expect(host.querySelector('.banner.info')?.textContent).toContain('Open Quorrel there.');
  });

  it('scrolls the drive group into view when opened at it', async () => {
    const scrolled = vi.spyOn(HTMLElement.prototype, 'scrollIntoView');
    await open();
    expect(scrolled).not.toHaveBeenCalled();
    stop();
    await open('backup-drive');
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(scrolled.mock.contexts[0]).toBe(host.querySelector('.devices-backup-drive'));
    scrolled.mockRestore();
  });

  it('stops both groups when it is left', async () => {
    await open();
    const mirrors = engine.calls(MIRRORS).length;
    const viewers = engine.calls(VIEWERS).length;
    stop();
    send('device.changed');
    send('mirror.changed');
    await advance(clock, 3 * LIST_POLL_MS);
    expect(engine.calls(MIRRORS)).toHaveLength(mirrors);
    expect(engine.calls(VIEWERS)).toHaveLength(viewers);
  });
});
