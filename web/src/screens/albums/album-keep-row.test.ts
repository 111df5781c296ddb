import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { setThisRole } from '../../ui/computer-role';
import type { AppContext, Route } from '../../context';
import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderAlbum } from './album';
import { KEEP_FAILED_TEXT, NOT_KNOWN_YET_TEXT } from './album-keep-row';

const KEPT = 'GET /viewer/kept';
const KEEP = 'POST /viewer/kept';
const UNKEEP = 'POST /viewer/kept/remove';
const ALBUM = { id: 'a1', name: 'Cyprus', kind: 'hand', version: 'v1', start_date: '2026-07-10', end_date: '2026-07-10', photo_count: 2 };
const NOT_KEPT = { albums: [{ id: 'other', found: true, photos: 10, copies_here: 10 }], kept_bytes: 40_000_000 };
const KEPT_HERE = { albums: [...NOT_KEPT.albums, { id: 'a1', found: true, photos: 2, copies_here: 1 }], kept_bytes: 44_000_000 };

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let listeners: Map<string, Set<(d: unknown) => void>>;
const stops: (() => void)[] = [];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers['GET /albums/a1'] = ALBUM;
  engine.answers['GET /people'] = { items: [] };
  engine.answers['GET /engine'] = { this_device: { role: 'viewer' } };
  engine.answers['GET /albums/a1/photos'] = { items: [{ hash: 'h1', local_date: '2026-07-10' }], next_cursor: null };
  engine.answers[KEPT] = NOT_KEPT;
  engine.answers['GET /viewer'] = { from_name: 'Den' };
  engine.answers['GET /storage'] = { free_bytes: 5_000_000 };
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  listeners = new Map();
});
afterEach(() => {
  for (const stop of stops.splice(0)) stop();
  setThisRole(undefined);
});

async function open() {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent, navigate: (_: Route) => {} } as unknown as AppContext;
  stops.push(renderAlbum(host, ctx, 'a1'));
  await settle();
}
const row = () => host.querySelector('.keep-row');
const toggle = () => host.querySelector<HTMLInputElement>('.keep-row input[role="switch"]')!;
const flip = async () => {
  toggle().click();
  await settle();
};

describe('keeping an album on a Viewer', () => {
  it('shows the cost from the kept copies and the free space, and keeps the album with one request', async () => {
    engine.answers[KEEP] = KEPT_HERE;
    await open();
    expect(row()?.textContent).toBe(
      'Keep on this computerCopies 2 photos (about 8.0 MB) to the folder Albums on this computer. They stay here when Den is off. Free space on this computer: 5.0 MB.This is more than the free space on this computer. Make room first.',
    );
    const title = host.querySelector('h1');
    await flip();
    expect(engine.bodies(KEEP)).toEqual([{ albums: ['a1'], photos: [] }]);
    expect(toggle().checked).toBe(true);
    expect(row()?.querySelector('p')?.textContent).toBe('Copying: 1 of 2 photos to the folder Albums on this computer.');
    expect(host.querySelector('h1')).toBe(title);
  });

  it('stops keeping a kept album and turns the switch off while it runs', async () => {
    engine.answers[KEPT] = KEPT_HERE;
    engine.answers[UNKEEP] = 'hold';
    await open();
    expect(toggle().checked).toBe(true);
    await flip();
    expect(toggle().disabled).toBe(true);
    await advance(clock, 5_000);
    expect(engine.calls(KEPT)).toHaveLength(1);
    engine.release(UNKEEP, NOT_KEPT);
    await settle();
    expect([toggle().checked, toggle().disabled]).toEqual([false, false]);
    expect(engine.bodies(UNKEEP)).toEqual([{ albums: ['a1'], photos: [] }]);
  });

  it.each([
    [refusal(404, 'not_found'), NOT_KNOWN_YET_TEXT],
    [refusal(500, 'internal'), KEEP_FAILED_TEXT],
  ])('words a refused switch (%#)', async (answer, text) => {
    engine.answers[KEEP] = answer;
    await open();
    await flip();
    expect(row()?.querySelector('[role="alert"]')?.textContent).toBe(text);
    expect(toggle().checked).toBe(false);
  });

  it('reads the kept list again after a switch that timed out, since it may have been made', async () => {
    engine.answers[KEEP] = 'hold';
    engine.answers[KEPT] = [NOT_KEPT, KEPT_HERE];
    await open();
    await flip();
    await advance(clock, 120_000);
    expect(row()?.querySelector('[role="alert"]')?.textContent).toBe(KEEP_FAILED_TEXT);
    expect(toggle().checked).toBe(true);
  });

  it('reads the kept list every 5 s while visible and on viewer.changed, and keeps the row when a read fails', async () => {
    engine.answers[KEPT] = [NOT_KEPT, 'fail', KEPT_HERE];
    await open();
    await advance(clock, 5_000);
    expect(toggle().checked).toBe(false);
    listeners.get('viewer.changed')?.forEach((l) => l({}));
    await settle();
    expect(toggle().checked).toBe(true);
    expect(engine.calls(KEPT)).toHaveLength(3);
  });

  it('keeps the switch where a change put it when a read begun before the change answers after it', async () => {
    engine.answers[KEPT] = [NOT_KEPT, 'hold'];
    engine.answers[KEEP] = KEPT_HERE;
    await open();
    listeners.get('viewer.changed')?.forEach((l) => l({}));
    await settle();
    await flip();
    expect(toggle().checked).toBe(true);
    engine.release(KEPT, NOT_KEPT);
    await settle();
    expect(toggle().checked).toBe(true);
    // The next read counts again.
    engine.answers[KEPT] = NOT_KEPT;
    await advance(clock, 5_000);
    expect(toggle().checked).toBe(false);
  });

  it('draws no row on another role, or when the kept list cannot be read', async () => {
    engine.answers[KEPT] = 'fail';
    await open();
    expect(host.querySelector('h1')?.textContent).toBe('Cyprus');
    expect(row()).toBeNull();
    stops.splice(0).forEach((s) => s());
    engine.answers[KEPT] = NOT_KEPT;
    engine.answers['GET /engine'] = { this_device: { role: 'photo_home' } };
    await open();
    expect(row()).toBeNull();
    expect(engine.calls(KEPT)).toHaveLength(1);
  });
});
