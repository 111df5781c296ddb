import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { setPlatform } from '../../ui/platform-words';
import { advance, FakeEngine, refusal } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { NOTE_STAYS_MS, POLL_MS } from './cameras-model';
import { mountCameras } from './cameras';

const CAMERAS = 'GET /cameras';
const MB = 1_000_000;
const ask = { id: 'c1', name: 'X-T5', state: 'ask', new_photos: 430, new_videos: 12, new_items: 442, new_bytes: 90 * MB, person_id: null };
const running = (done: number, idle = 0) => ({
  id: 'c1',
  name: 'X-T5',
  state: 'running',
  progress: { done, planned: 442, bytes_done: done * MB, bytes_total: 442 * MB, idle_secs: idle, item_done: 1, item_total: 2 * MB, speed: [31.2 * MB], speed_now: 31.2 * MB },
});

let clock: ManualClock;
let engine: FakeEngine;
let listeners: Map<string, Set<(d: unknown) => void>>;
let routes: Route[];
let stop: () => void = () => {};

beforeEach(() => {
  clock = new ManualClock(Date.now());
  engine = new FakeEngine(clock);
  listeners = new Map();
  routes = [];
  document.body.replaceChildren();
  setPlatform('linux');
  engine.answers['GET /engine'] = { platform: 'linux' };
  engine.answers['GET /people'] = { items: [{ id: 'p-ada', name: 'Ada', folder_name: 'Ada' }, { id: 'p-fam', name: 'Family', shared: true }] };
  engine.answers['POST /cameras/c1/dismiss'] = {};
});

afterEach(() => {
  stop();
  setPlatform(undefined);
});

async function mountIt() {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent, navigate: (r: Route) => routes.push(r) } as unknown as AppContext;
  stop = mountCameras(ctx);
  await advance(clock, 0);
}
const send = (type: string) => {
  for (const l of listeners.get(type) ?? []) l({});
};
const buttonNamed = (label: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);

describe('the first dialog', () => {
  it('asks one camera at a time, sends the choice, and asks the second once the first is answered', async () => {
    engine.answers[CAMERAS] = [{ items: [ask, { ...ask, id: 'c2', name: 'GoPro' }] }, { items: [{ ...running(0) }, { ...ask, id: 'c2', name: 'GoPro' }] }];
    engine.answers['POST /cameras/c1/import'] = {};
    await mountIt();
    expect(document.querySelectorAll('.camera-dialog')).toHaveLength(1);
    expect(document.querySelector('.camera-dialog h2')?.textContent).toContain('X-T5 is connected');
    expect(document.querySelector('.camera-dialog [aria-pressed="true"]')?.textContent).toBe('Ada');
    expect(document.activeElement?.textContent).toBe('Import 442 items');
    buttonNamed('Family (shared camera)')?.click();
    expect(document.activeElement?.textContent).toBe('Family (shared camera)');
    buttonNamed('Import 442 items')?.click();
    await advance(clock, 0);
    expect(engine.bodies('POST /cameras/c1/import')).toEqual([{ family: true, remember: true, leave_out_junk: false }]);
    expect(document.querySelector('.camera-dialog h2')?.textContent).toContain('GoPro is connected');
    expect(document.querySelector('.camera-card.running h2')?.textContent).toContain('Importing from X-T5');
  });

  it('keeps the refusal words across redraws and reads of the same camera', async () => {
    engine.answers[CAMERAS] = { items: [ask] };
    engine.answers['POST /cameras/c1/import'] = refusal(409, 'conflict', { reason: 'clock_skew' });
    await mountIt();
    buttonNamed('Import 442 items')?.click();
    await advance(clock, 0);
    const said = () => document.querySelector('.camera-dialog [role="alert"]')?.textContent;
    expect(said()).toMatch(/^Nothing was imported\. The clock on a phone/);
    send('camera.changed');
    await advance(clock, 0);
    expect(said()).toMatch(/^Nothing was imported\./);
  });
});

describe('the running card', () => {
  it('redraws only its live part while the signature holds, and reads once a second while it runs', async () => {
    engine.answers[CAMERAS] = [{ items: [running(10)] }, { items: [running(20)] }, { items: [running(30, 60)] }, { items: [{ id: 'c1', name: 'X-T5', state: 'done', result: { items: 442, photos: 430, videos: 12, person_name: 'Jess' } }] }];
    await mountIt();
    const stopButton = buttonNamed('Stop');
    stopButton?.focus();
    expect(document.querySelector('.speed-graph')?.getAttribute('aria-label')).toBe('Read speed over the last 60 seconds, now 31.2 MB per second');
    expect(document.querySelector('.speed-graph .scale')?.textContent).toBe('40200');
    await advance(clock, POLL_MS);
    expect(document.querySelector('.running-line')?.textContent).toMatch(/^20 of 442 · /);
    expect(buttonNamed('Stop')).toBe(stopButton);
    expect(document.activeElement).toBe(stopButton);
    await advance(clock, POLL_MS);
    expect(document.querySelector('.camera-card h2')?.textContent).toContain('The camera stopped answering');
    expect(document.querySelector('.camera-card.warn .live > .bar')).toBeNull();
    expect(document.querySelector('.camera-card.warn .file-row')?.textContent).toContain('Stopped in this file');
    expect(document.querySelector('.camera-card.warn')?.textContent).not.toContain('Keep the camera connected');
    await advance(clock, POLL_MS);
    expect(document.querySelector('.camera-card h2')?.textContent).toContain('442 items from X-T5 are safe');
    expect(document.querySelector('.camera-card')?.textContent).toContain("430 photos and 12 videos on this computer, in Jess' folder.");
    expect(buttonNamed('Show in folder')).toBeDefined();
    const reads = engine.calls(CAMERAS).length;
    await advance(clock, 5 * POLL_MS);
    expect(engine.calls(CAMERAS)).toHaveLength(reads);
  });

  it('reads one at a time, and once more after a read that was asked meanwhile', async () => {
    engine.answers[CAMERAS] = 'hold';
    await mountIt();
    send('camera.changed');
    send('camera.changed');
    expect(engine.calls(CAMERAS)).toHaveLength(1);
    engine.answers[CAMERAS] = { items: [] };
    engine.release(CAMERAS, { items: [] });
    await advance(clock, 0);
    expect(engine.calls(CAMERAS)).toHaveLength(2);
  });
});

it('names the folder button by the platform the engine answers, drawing a card drawn before it again', async () => {
  setPlatform(undefined);
  engine.answers['GET /engine'] = 'hold';
  engine.answers[CAMERAS] = { items: [{ id: 'c1', name: 'X-T5', state: 'done', result: { items: 1, photos: 1 } }] };
  await mountIt();
  expect(buttonNamed('Show in Explorer')).toBeDefined();
  engine.release('GET /engine', { platform: 'macos' });
  await advance(clock, 0);
  expect(buttonNamed('Show in Finder')).toBeDefined();
  expect(document.querySelector('.camera-card h2')?.textContent).toContain('1 item from X-T5 is safe');
});

describe('notes', () => {
  it('lets a pulled-out note go after 12 s, but keeps the note of a camera that stopped answering', async () => {
    const gone = { id: 'c1', name: 'X-T5', state: 'disconnected', safe: 40, planned: 442 };
    const stalled = { id: 'c2', name: 'GoPro', state: 'disconnected', stalled: true, safe: 3, planned: 9 };
    engine.answers[CAMERAS] = { items: [gone, stalled] };
    engine.answers['POST /cameras/c2/dismiss'] = {};
    await mountIt();
    expect(document.querySelectorAll('.camera-card.note')).toHaveLength(2);
    await advance(clock, NOTE_STAYS_MS - 1);
    expect(engine.calls('POST /cameras/c1/dismiss')).toHaveLength(0);
    engine.answers[CAMERAS] = { items: [{ ...gone, dismissed: true }, stalled] };
    await advance(clock, 1);
    expect(engine.calls('POST /cameras/c1/dismiss')).toHaveLength(1);
    expect(document.querySelectorAll('.camera-card.note')).toHaveLength(1);
    await advance(clock, 10 * NOTE_STAYS_MS);
    expect(engine.calls('POST /cameras/c2/dismiss')).toHaveLength(0);
    (document.querySelector('.camera-card button[aria-label="Close"]') as HTMLButtonElement).click();
    await advance(clock, 0);
    expect(engine.calls('POST /cameras/c2/dismiss')).toHaveLength(1);
  });

  it('gives the note of a card plugged in again its own 12 s, and the first timer never cuts it short', async () => {
    const nothing = { id: 'c1', name: 'SD card', state: 'nothing_new', total_items: 12 };
    engine.answers[CAMERAS] = { items: [nothing] };
    await mountIt();
    await advance(clock, NOTE_STAYS_MS);
    expect(engine.calls('POST /cameras/c1/dismiss')).toHaveLength(1);
    // Pulled out, then plugged in again: the engine lists the same id anew.
    engine.answers[CAMERAS] = { items: [] };
    send('camera.changed');
    await advance(clock, 0);
    engine.answers[CAMERAS] = { items: [nothing] };
    send('camera.changed');
    await advance(clock, 0);
    expect(document.querySelectorAll('.camera-card.note')).toHaveLength(1);
    await advance(clock, NOTE_STAYS_MS);
    expect(engine.calls('POST /cameras/c1/dismiss')).toHaveLength(2);

    // Closed by hand and back at once: its timer is the new note's own.
    engine.answers[CAMERAS] = { items: [nothing] };
    send('camera.changed');
    await advance(clock, NOTE_STAYS_MS / 2);
    engine.answers[CAMERAS] = { items: [{ ...nothing, dismissed: true }] };
    (document.querySelector('.camera-card button[aria-label="Close"]') as HTMLButtonElement).click();
    await advance(clock, 0);
    engine.answers[CAMERAS] = { items: [nothing] };
    send('camera.changed');
    await advance(clock, 0);
    const closes = engine.calls('POST /cameras/c1/dismiss').length;
    await advance(clock, NOTE_STAYS_MS - 1);
    expect(engine.calls('POST /cameras/c1/dismiss')).toHaveLength(closes);
    await advance(clock, 1);
    expect(engine.calls('POST /cameras/c1/dismiss')).toHaveLength(closes + 1);
  });

  it('shows nothing when the cameras cannot be read, and removes its host when stopped', async () => {
    engine.answers[CAMERAS] = 'fail';
    await mountIt();
    expect(document.querySelector('.camera-cards')?.children).toHaveLength(0);
    stop();
    expect(document.querySelector('.cameras-host')).toBeNull();
    send('camera.changed');
    await advance(clock, POLL_MS);
    expect(engine.calls(CAMERAS)).toHaveLength(1);
  });
});
