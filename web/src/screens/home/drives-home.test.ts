import { beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { advance, FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { BADGE_AFTER_MS, loadUsbHome, usbHomeBanners, watchGuardBadge } from './drives-home';

const GUARD = 'GET /guard';
const MIRRORS = 'GET /mirrors';
const NOW = new Date(2026, 8, 25, 10, 30).getTime();

let clock: ManualClock;
let engine: FakeEngine;
let listeners: Map<string, Set<(d: unknown) => void>>;
let went: Route[];

beforeEach(() => {
  clock = new ManualClock(NOW);
  engine = new FakeEngine(clock);
  listeners = new Map();
  went = [];
  document.body.replaceChildren();
});

function context(): AppContext {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  return { client: engine.client(), clock, onEvent, navigate: (r: Route) => went.push(r) } as unknown as AppContext;
}
const send = (type: string) => {
  for (const l of listeners.get(type) ?? []) l({});
};

describe("Home's backup drive lines", () => {
  it('shows a stopped drive and an old one, each opening the Backup drive group', async () => {
    engine.answers[MIRRORS] = {
      items: [
        { id: 'd1', kind: 'usb', name: 'TESTDRIVE', plugged_in: false, state: 'old', last_complete_ms: NOW - 41 * 86_400_000, age_days: 41 },
        { id: 'd2', kind: 'usb', name: 'Blue', plugged_in: true, state: 'up_to_date' },
      ],
    };
    engine.answers[GUARD] = { triggered: true, mirror_id: 'd2', changed_files: 25, files_total: 400 };
    const ctx = context();
    const lines = usbHomeBanners(await loadUsbHome(ctx.client), ctx);
    document.body.append(...lines);
    expect(lines.map((l) => [l.className, l.textContent])).toEqual([
      ['banner prob', 'Many photos changed at once. Copying to Blue is stopped. Nothing is lost. Look'],
      ['banner att', 'Last mirror copy: 41 days ago. Photos taken since then are not on TESTDRIVE. Plug it in to copy them. Backup drive'],
    ]);
    expect(lines[0]?.querySelector('strong')?.textContent).toBe('Many photos changed at once. ');
    for (const l of lines) l.querySelector('button')?.click();
    expect(went).toEqual([
      { name: 'devices', focus: 'backup-drive' },
      { name: 'devices', focus: 'backup-drive' },
    ]);
  });

  it('shows nothing, and no error, when the engine does not answer', async () => {
    engine.answers[MIRRORS] = refusal(403, 'role_not_allowed');
    engine.answers[GUARD] = 'fail';
    const ctx = context();
    const data = await loadUsbHome(ctx.client);
    expect(data).toEqual({ mirrors: [], guard: undefined });
    expect(usbHomeBanners(data, ctx)).toEqual([]);
  });
});

describe('the menu badge', () => {
  it('shows "!" while the guard holds a copy and asks again 400 ms after the last event of a burst', async () => {
    engine.answers[GUARD] = [{ triggered: true }, { triggered: false }];
    const badge = document.createElement('span');
    const stop = watchGuardBadge(context(), badge);
    await settle();
    expect(badge.textContent).toBe('!');
    expect(badge.getAttribute('role')).toBe('alert');

    send('mirror.changed');
    await advance(clock, 300);
    send('guard.triggered');
    await advance(clock, 300);
    send('reload');
    await advance(clock, 1_000);
    expect(engine.calls(GUARD).map((t) => t - NOW)).toEqual([0, 600 + BADGE_AFTER_MS]);
    expect(badge.textContent).toBe('');
    expect(badge.hasAttribute('role')).toBe(false);

    stop();
    send('viewer.changed');
    await advance(clock, 1_000);
    expect(engine.calls(GUARD)).toHaveLength(2);
  });

  it('keeps what it shows when a read fails', async () => {
    engine.answers[GUARD] = [{ triggered: true }, 'fail', refusal(500, 'internal')];
    const badge = document.createElement('span');
    watchGuardBadge(context(), badge);
    await settle();
    send('viewer.changed');
    await advance(clock, BADGE_AFTER_MS);
    send('viewer.changed');
    await advance(clock, BADGE_AFTER_MS);
    expect(engine.calls(GUARD)).toHaveLength(3);
    expect(badge.textContent).toBe('!');
  });
});
