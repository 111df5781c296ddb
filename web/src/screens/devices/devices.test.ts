import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { AppContext, Route } from '../../context';
import { RELOAD_AFTER_MS } from '../../reload-on';
import { advance, FakeEngine, refusal, Reply } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderDevices } from './devices';
import { LIST_POLL_MS, NO_DRIVE_TITLE } from './drives';

const MIRRORS = 'GET /mirrors';
const VIEWERS = 'GET /viewers';
const DEVICES = 'GET /devices';
const KNOWN = 'GET /cameras/known';
const NOW = new Date(2026, 8, 25, 10, 30).getTime();
const DAY = 24 * 60 * 60 * 1000;

const home = { id: 'me', kind: 'computer', name: 'Den', this: true, role: 'photo_home', online: true };
const pixel = { id: 'p1', kind: 'phone', name: 'Pixel', model: 'Pixel 8', online: true, status: 'up_to_date', stats: { on_phone: 100, stored: 60, to_copy: 40 } };
const ipad = { id: 'p2', kind: 'phone', name: 'iPad', online: false, status: 'up_to_date', last_backup_ms: NOW - DAY };

let clock: ManualClock;
let engine: FakeEngine;
let host: HTMLElement;
let listeners: Map<string, Set<(d: unknown) => void>>;
let routes: Route[];
let stop: () => void = () => {};

beforeEach(() => {
  clock = new ManualClock(NOW);
  engine = new FakeEngine(clock);
  listeners = new Map();
  routes = [];
  host = document.createElement('main');
  document.body.replaceChildren(host);
  engine.answers[MIRRORS] = { items: [] };
  engine.answers['GET /drives/removable'] = { items: [] };
  engine.answers['GET /guard'] = { triggered: false };
  engine.answers[VIEWERS] = { items: [{ id: 'v', name: 'Kitchen', state: 'online', last_seen_ms: NOW - 60_000 }] };
  engine.answers[DEVICES] = { items: [home, pixel, ipad] };
  engine.answers[KNOWN] = { items: [{ id: 'c1', name: 'X-T5', person_name: 'Ada', items: 442, last_import_ms: NOW - 2 * DAY }] };
});

afterEach(() => {
  stop();
  document.body.replaceChildren();
});

async function open(focus?: 'backup-drive') {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent, navigate: (r: Route) => routes.push(r) } as unknown as AppContext;
  stop = renderDevices(host, ctx, focus ? { focus } : {});
  await advance(clock, 0);
}
const send = (type: string, data: unknown = {}) => {
  for (const l of listeners.get(type) ?? []) l(data);
};
const headings = () => [...host.querySelectorAll('h1, h2')].map((h) => h.textContent);
const row = (id: string) => host.querySelector<HTMLElement>(`.device-row[data-device="${id}"]`);
const press = (root: ParentNode, label: string) => {
  const b = [...root.querySelectorAll('button')].find((x) => x.textContent?.trim() === label);
  if (!b) throw new Error(`no button "${label}"`);
  b.click();
  return b;
};
const progress = (done: number, total = 100) => ({ device_id: 'p1', done_items: done, total_items: total, stats: { stored: 60 + done, to_copy: 40 - done } });

describe('the Devices screen', () => {
  it('shows its groups in order, the Viewers and the drive group following the engine', async () => {
    await open();
    expect(headings()).toEqual(['Devices', 'Phones', 'Computers', 'Viewer computers', 'Cameras', 'Backup drive']);
    expect(host.querySelector('.viewer-card')?.textContent).toContain('Kitchen');
    expect(host.textContent).toContain(NO_DRIVE_TITLE);
    expect(row('p2')?.textContent).toContain('last backup 1 day ago');
    expect(row('p1')?.textContent).toContain('Pixel 8 · 100 photos · not backed up yet');
    expect(host.querySelector('[data-camera="c1"]')?.textContent).toContain("Ada's camera");
    expect(host.querySelector('.screen-head')?.textContent).toContain('Reconnect phones');

    engine.answers[VIEWERS] = { items: [] };
    send('device.changed');
    await advance(clock, RELOAD_AFTER_MS);
    expect(headings()).toEqual(['Devices', 'Phones', 'Computers', 'Cameras', 'Backup drive']);
  });

  it('leaves out the Viewer computers group when they cannot be read, and keeps the drive group', async () => {
    engine.answers[VIEWERS] = refusal(403, 'role_not_allowed');
    engine.answers[MIRRORS] = refusal(403, 'role_not_allowed');
    await open();
    expect(headings()).toEqual(['Devices', 'Phones', 'Computers', 'Cameras', 'Backup drive']);
    expect(host.querySelector('.banner.info')?.textContent).toContain('Open Quorrel there.');
  });

  it('draws odd devices without failing, and left ones dimmed under their group, newest first', async () => {
    engine.answers[DEVICES] = {
      items: [
        { ...home, role: undefined },
        { id: 'x', kind: 'phone' },
        { id: 'week', kind: 'phone', name: 'Old', model: 'G5', status: 'left', left_ms: NOW - 7 * DAY },
        { id: 'day', kind: 'phone', name: 'Newer', status: 'left', left_ms: NOW - DAY },
        { id: 'pc', kind: 'computer', name: 7, role: 'carrier' },
        { id: 'gone', kind: 'computer', status: 'removed' },
        null,
      ],
    };
    await open();
    const phones = [...host.querySelectorAll('.device-row.phone, .device-row.left')].map((r) => r.getAttribute('data-device'));
    expect(phones).toEqual(['x', 'day', 'week']);
    expect(row('x')?.querySelector('.avatar')?.textContent).toBe('?');
    expect(row('x')?.textContent).toContain('Waiting for the first backup');
    expect(row('week')?.textContent).toContain('G5 · Its photos stay on this computer.');
    expect(row('day')?.textContent).toContain('Left the family on');
    for (const id of ['day', 'week']) expect(row(id)?.textContent).toContain('Remove');
    expect(row('pc')?.textContent).toContain('carrier');
    expect(row('gone')).toBeNull();
    expect(row('me')?.textContent).toContain('Move to a new computer');
  });

  it('shows the problem banner only for a first load that fails, and keeps the list after that', async () => {
    engine.answers[DEVICES] = ['fail', { items: [home] }, 'fail'];
    await open();
    expect(host.querySelector('.devices-list .banner.prob')?.textContent).toBe('The device list could not be loaded. Try again.');
    send('device.changed');
    await advance(clock, RELOAD_AFTER_MS);
    expect(row('me')).not.toBeNull();
    send('device.changed');
    await advance(clock, RELOAD_AFTER_MS);
    expect(row('me')).not.toBeNull();
    expect(host.querySelector('.devices-list .banner')).toBeNull();
  });
});

describe('a running backup', () => {
  it('moves only its phone row with each event', async () => {
    await open();
    const other = row('p2');
    const list = host.querySelector('.devices-list h2');
    for (const done of [10, 20, 30, 40]) send('backup.progress', progress(done));
    expect(row('p1')?.textContent).toContain('Backing up 40 of 100');
    expect(row('p1')?.textContent).toContain('100 photos');
    expect(row('p2')).toBe(other);
    expect(host.querySelector('.devices-list h2')).toBe(list);
    send('backup.progress', { device_id: 'p1', done_items: 'many' });
    expect(row('p1')?.textContent).toContain('Backing up 40 of 100');
    expect(engine.calls(DEVICES)).toHaveLength(1);
  });

  it('keeps an event that came while a load travelled, unless the answer is further on', async () => {
    await open();
    engine.answers[DEVICES] = 'hold';
    send('backup.started');
    await advance(clock, RELOAD_AFTER_MS);
    send('backup.progress', progress(40));
    engine.release(DEVICES, { items: [home, { ...pixel, status: 'backing_up', progress: { done_items: 0, total_items: 100 } }, ipad] });
    await advance(clock, 0);
    expect(row('p1')?.textContent).toContain('Backing up 40 of 100');

    send('backup.started');
    await advance(clock, RELOAD_AFTER_MS);
    send('backup.progress', progress(50));
    engine.release(DEVICES, { items: [home, { ...pixel, status: 'backing_up', progress: { done_items: 60, total_items: 100 } }, ipad] });
    await advance(clock, 0);
    expect(row('p1')?.textContent).toContain('Backing up 60 of 100');
  });

  it('drops a load that a finished backup overtook, and draws the load the finish brings', async () => {
    await open();
    engine.answers[DEVICES] = 'hold';
    send('backup.started');
    await advance(clock, RELOAD_AFTER_MS);
    send('backup.progress', progress(90));
    send('backup.finished', { device_id: 'p1' });
    engine.release(DEVICES, { items: [home, { ...pixel, status: 'backing_up', progress: { done_items: 80, total_items: 100 } }, ipad] });
    await advance(clock, 0);
    expect(row('p1')?.textContent).toContain('Backing up 90 of 100');
    await advance(clock, RELOAD_AFTER_MS);
    engine.release(DEVICES, { items: [home, { ...pixel, status: 'up_to_date' }, ipad] });
    await advance(clock, 0);
    expect(row('p1')?.textContent).toContain('Up to date');
  });
});

describe('cameras and the drive focus', () => {
  it('scrolls the drive group into view once, after the list and the cameras are drawn', async () => {
    const scrolled = vi.spyOn(HTMLElement.prototype, 'scrollIntoView');
    engine.answers[KNOWN] = 'hold';
    await open('backup-drive');
    expect(scrolled).not.toHaveBeenCalled();
    engine.release(KNOWN, { items: [] });
    await advance(clock, 0);
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(scrolled.mock.contexts[0]).toBe(host.querySelector('.devices-backup-drive'));
    expect(host.querySelector('.devices-cameras')?.textContent).toContain('Cameras you import from appear here.');
    send('device.changed');
    send('camera.changed');
    await advance(clock, RELOAD_AFTER_MS);
    expect(scrolled).toHaveBeenCalledTimes(1);
    scrolled.mockRestore();
  });

  it('has no Cameras group and no phone folders on a Viewer, and does not wait for cameras there', async () => {
    const scrolled = vi.spyOn(HTMLElement.prototype, 'scrollIntoView');
    engine.answers[DEVICES] = { items: [{ ...home, role: 'viewer' }, pixel] };
    engine.answers[KNOWN] = 'hold';
    await open('backup-drive');
    expect(headings()).not.toContain('Cameras');
    expect(scrolled).toHaveBeenCalledTimes(1);
    const folder = [...(row('p1')?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Open folder');
    expect(folder?.disabled).toBe(true);
    expect(host.querySelector('.screen-head')?.textContent).not.toContain('Add a computer');
    scrolled.mockRestore();
  });

  it('says the cameras could not be loaded only before a list was shown', async () => {
    engine.answers[KNOWN] = ['fail', { items: [] }, 'fail'];
    await open();
    expect(host.querySelector('.devices-cameras')?.textContent).toBe('CamerasThe cameras could not be loaded.');
    send('camera.changed');
    await advance(clock, RELOAD_AFTER_MS);
    send('camera.changed');
    await advance(clock, RELOAD_AFTER_MS);
    expect(host.querySelector('.devices-cameras')?.textContent).toBe('CamerasCameras you import from appear here.');
  });

  it('opens a camera or phone folder, and words a folder that could not be opened', async () => {
    engine.answers['POST /folders/open'] = [refusal(404, 'not_found'), refusal(500, 'start_failed', { reason: 'start_failed', folder: '/photos/Ada/X-T5' })];
    await open();
    press(host.querySelector('[data-camera="c1"]') as HTMLElement, 'Open folder');
    await advance(clock, 0);
    expect(engine.bodies('POST /folders/open')[0]).toEqual({ which: 'camera', camera_id: 'c1' });
    expect(document.querySelector('.toast.failed')?.textContent).toContain('nothing has been copied from this device');
    press(row('p1') as HTMLElement, 'Open folder');
    await advance(clock, 0);
    expect(engine.bodies('POST /folders/open')[1]).toEqual({ which: 'device', device_id: 'p1' });
    expect((document.querySelector('.overlay input') as HTMLInputElement).value).toBe('/photos/Ada/X-T5');
    press(row('p1') as HTMLElement, 'See its photos');
    expect(routes).toContainEqual({ name: 'photos', device: 'p1' });
  });
});

describe('removing a device', () => {
  it('needs a reason, keeps a refusal in the dialog, and loads the list again once removed', async () => {
    engine.answers['DELETE /devices/p1'] = [refusal(403, 'role_not_allowed'), new Reply(204, null)];
    await open();
    press(row('p1') as HTMLElement, 'Remove');
    const dialog = document.querySelector('.dialog') as HTMLElement;
    expect(dialog.querySelector('h2')?.textContent).toBe('Remove Pixel?');
    expect(dialog.textContent).toContain("Its 60 photos stay in its folder. From now on it cannot back up or see the family's photos.");
    const remove = [...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Remove the phone') as HTMLButtonElement;
    expect(remove.disabled).toBe(true);
    const sold = dialog.querySelector('input[value="sold_or_replaced"]') as HTMLInputElement;
    sold.checked = true;
    sold.dispatchEvent(new Event('change'));
    expect(remove.disabled).toBe(false);
    remove.click();
    await advance(clock, 0);
    expect(dialog.querySelector('[role="alert"]')?.textContent).toBe('Only a Photo home can remove a device.');
    expect(dialog.isConnected).toBe(true);
    expect(engine.bodies('DELETE /devices/p1')[0]).toEqual({ reason: 'sold_or_replaced' });

    engine.answers[DEVICES] = { items: [home, ipad] };
    remove.click();
    await advance(clock, 0);
    expect(dialog.isConnected).toBe(false);
    expect(row('p1')).toBeNull();
  });
});

it('stops every group when it is left', async () => {
  await open();
  const counts = [MIRRORS, VIEWERS, DEVICES, KNOWN].map((k) => engine.calls(k).length);
  stop();
  for (const type of ['device.changed', 'mirror.changed', 'camera.changed', 'reload']) send(type);
  send('backup.progress', progress(10));
  await advance(clock, 3 * LIST_POLL_MS);
  expect([MIRRORS, VIEWERS, DEVICES, KNOWN].map((k) => engine.calls(k).length)).toEqual(counts);
});
