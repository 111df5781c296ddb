import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { advance, FakeEngine, refusal, Reply, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { COPY_JOB_POLL_MS, EVENT_WAIT_MS, LIST_POLL_MS, renderBackupDrive } from './drives';

const MIRRORS = 'GET /mirrors';
const REMOVABLE = 'GET /drives/removable';
const GUARD = 'GET /guard';
const MAKE = 'POST /mirrors';
const COPY = 'POST /mirrors/d1/copy-now';
const JOB = 'GET /jobs/j1';
const RESOLVE = 'POST /guard/resolve';
const NOW = new Date(2026, 8, 25, 10, 30).getTime();

const TESTDRIVE = {
  id: '/media/TESTDRIVE',
  label: 'TESTDRIVE',
  kind: 'removable',
  internal: false,
  already_mirror: false,
  fits: true,
  needs_bytes: 300_000_000,
  free_bytes: 7_500_000_000,
  total_bytes: 8_000_000_000,
  file_system: 'ext4',
};
const drive = (fields: Record<string, unknown> = {}) => ({
  id: 'd1',
  kind: 'usb',
  name: 'TESTDRIVE',
  plugged_in: true,
  state: 'up_to_date',
  last_complete_ms: NOW - 3_600_000,
  age_days: 0,
  photo_count: 60,
  photos_bytes: 300_000_000,
  trash_count: 0,
  free_bytes: 7_200_000_000,
  total_bytes: 8_000_000_000,
  file_system: 'ext4',
  internal: false,
  warnings: [],
  ...fields,
});
const running = { id: 'j1', kind: 'mirror_copy', state: 'running' };

let clock: ManualClock;
let engine: FakeEngine;
let host: HTMLElement;
let listeners: Map<string, Set<(d: unknown) => void>>;
let stops: (() => void)[];

beforeEach(() => {
  clock = new ManualClock(NOW);
  engine = new FakeEngine(clock);
  listeners = new Map();
  stops = [];
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  engine.answers[MIRRORS] = { items: [] };
  engine.answers[REMOVABLE] = { items: [] };
  engine.answers[GUARD] = { triggered: false };
});

afterEach(() => {
  for (const stop of stops) stop();
});

async function open() {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent, navigate: (_: Route) => {} } as unknown as AppContext;
  stops.push(renderBackupDrive(host, ctx, { embedded: true }));
  await settle();
}
const send = (type: string, data: unknown = {}) => {
  for (const l of listeners.get(type) ?? []) l(data);
};
const press = (label: string, within: ParentNode = document) => {
  const found = [...within.querySelectorAll('button')].find((b) => b.textContent === label);
  if (!found) throw new Error(`no button ${label}`);
  found.click();
};
const cardText = () => host.querySelector('.mirror-card')?.textContent ?? '';
const tagText = () => host.querySelector('.mirror-card .tag')?.textContent;

describe('the Backup drive group', () => {
  it('offers a plugged-in drive, makes it a mirror and follows its first copy to the end', async () => {
    engine.answers[REMOVABLE] = { items: [TESTDRIVE] };
    engine.answers[MAKE] = { job: running, mirror_id: 'd1' };
    engine.answers[JOB] = [running, { ...running, state: 'done', result: { outcome: 'complete', failed: 0 } }];
    await open();
    expect(host.querySelector('h2')?.textContent).toBe('Backup drive');
    const add = host.querySelector('.add-drive');
    expect(add?.querySelector('h3')?.textContent).toBe('Add a backup drive');
    expect(add?.querySelector('.add-row')?.textContent).toBe('TESTDRIVEext4 · 7.5 GB free of 8.0 GBMake it a mirror');

    press('Make it a mirror', host);
    const dialog = document.querySelector('.dialog');
    expect(dialog?.querySelector('h2')?.textContent).toBe('Make TESTDRIVE a mirror?');
    expect(dialog?.textContent).toContain('Quorrel copies all your photos (about 300.0 MB) into a new folder "Family Photos"');
    engine.answers[MIRRORS] = {
      items: [drive({ state: 'copying', last_complete_ms: null, age_days: null, photo_count: 0 })],
    };
    engine.answers[REMOVABLE] = { items: [{ ...TESTDRIVE, already_mirror: true }] };
    press('Make it a mirror', dialog ?? document);
    await settle();
    expect(engine.bodies(MAKE)).toEqual([{ drive_id: '/media/TESTDRIVE' }]);
    expect(document.querySelector('.dialog')).toBeNull();
    expect(tagText()).toBe('Copying');
    expect(cardText()).toContain('First copy is running');

    send('mirror.changed', { mirror_id: 'd1', state: 'copying', done: 20, total: 60 });
    expect(cardText()).toContain('Copying: 20 of 60 files');
    engine.answers[MIRRORS] = { items: [drive()] };
    await advance(clock, 2 * COPY_JOB_POLL_MS);
    expect(engine.calls(JOB).map((t) => t - NOW)).toEqual([1_500, 3_000]);
    expect(tagText()).toBe('Up to date');
    expect(host.querySelector('.add-drive h3')?.textContent).toBe('Add another backup drive');
  });

  it('says where a drive is set up when this computer is not the Photo home', async () => {
    engine.answers[MIRRORS] = refusal(403, 'role_not_allowed');
    await open();
    expect(host.querySelector('.banner.info')?.textContent).toBe(
      'A backup drive is set up on the computer that holds the photos. Open Quorrel there.',
    );
  });

  it('offers "Try again" after a failed first load, and keeps a shown list after a failed later one', async () => {
    engine.answers[MIRRORS] = ['fail', { items: [drive()] }, 'fail'];
    await open();
    expect(host.querySelector('.banner.prob')?.textContent).toBe('The backup drives could not be loaded. Try again');
    press('Try again', host);
    await settle();
    expect(tagText()).toBe('Up to date');
    await advance(clock, LIST_POLL_MS);
    expect(engine.calls(MIRRORS)).toHaveLength(3);
    expect(tagText()).toBe('Up to date');
  });

  it('shows the guard card after a copy refused with 423, with no report on the card', async () => {
    engine.answers[MIRRORS] = { items: [drive({ state: 'old', age_days: 20, last_complete_ms: NOW - 20 * 86_400_000 })] };
    engine.answers[COPY] = refusal(423, 'paused_by_guard', { reason: 'paused_by_guard' });
    await open();
    engine.answers[GUARD] = {
      triggered: true,
      mirror_id: 'd1',
      changed_files: 25,
      files_total: 400,
      examples: ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg'],
    };
    engine.answers[MIRRORS] = { items: [drive({ state: 'paused_by_guard' })] };
    press('Copy now', host);
    await settle();
    const guard = host.querySelector('.guard-card');
    expect(guard?.textContent).toContain('25 of 400 photos on TESTDRIVE would be changed. ');
    expect(guard?.querySelectorAll('li')).toHaveLength(3);
    expect(host.querySelectorAll('.mirror-card .banner')).toHaveLength(1);
    expect(tagText()).toBe('Stopped');

    engine.answers[RESOLVE] = [{ triggered: true, mirror_id: 'd1', changed_files: 25, files_total: 400 }, { triggered: false }];
    press('Keep stopped', host);
    await settle();
    expect(host.querySelector('.guard-card')?.textContent).toContain('Kept stopped. Nothing is sent to the drive.');
    const before = engine.calls(MIRRORS).length;
    engine.answers[GUARD] = { triggered: false };
    engine.answers[MIRRORS] = { items: [drive({ state: 'copying' })] };
    press('Continue', host);
    await settle();
    expect(engine.bodies(RESOLVE)).toEqual([{ action: 'keep_paused' }, { action: 'continue' }]);
    expect(engine.calls(MIRRORS)).toHaveLength(before);
    await advance(clock, 600);
    expect(engine.calls(MIRRORS)).toHaveLength(before + 1);
    expect(host.querySelector('.guard-card')).toBeNull();
  });

  it('reports a copy that ended incomplete with nothing failed, and a drive that is not plugged in', async () => {
    engine.answers[MIRRORS] = { items: [drive()] };
    engine.answers[COPY] = [{ job: running }, refusal(409, 'conflict', { reason: 'not_plugged_in' })];
    engine.answers[JOB] = { ...running, state: 'done', result: { outcome: 'incomplete', failed: 0 } };
    await open();
    press('Copy now', host);
    await settle();
    expect(tagText()).toBe('Copying');
    await advance(clock, COPY_JOB_POLL_MS);
    const notices = () => [...host.querySelectorAll('.mirror-card .banner')].map((b) => b.textContent);
    expect(notices()).toEqual(['Not everything was copied. Press "Copy now" to try again.']);
    press('Copy now', host);
    await settle();
    expect(notices()).toEqual(['The drive is not plugged in. Plug it in and try again.']);
  });

  it('keeps fixed disks behind "Show other disks"', async () => {
    engine.answers[REMOVABLE] = {
      items: [{ ...TESTDRIVE, id: 'int', label: '', kind: 'fixed_disk', internal: true, file_system: 'ext4' }],
    };
    await open();
    expect(host.querySelectorAll('.add-row')).toHaveLength(0);
    press('Show other disks', host);
    const rows = [...host.querySelectorAll('.add-row')].map((r) => r.textContent);
    expect(rows).toEqual(['Internal diskInternal disk, not a USB drive · ext4 · 7.5 GB free of 8.0 GBMake it a mirror']);
    press('Make it a mirror', host);
    expect(document.querySelector('.dialog')?.textContent).toContain('This is a disk inside this computer, not a USB drive.');
    press('Cancel', document.querySelector('.dialog') ?? document);
    press('Hide other disks', host);
    expect(host.querySelectorAll('.add-row')).toHaveLength(0);
  });

  it('keeps the focus on the same control when the group is drawn anew', async () => {
    const fixed = { ...TESTDRIVE, id: 'int', label: '', kind: 'fixed_disk', internal: true };
    engine.answers[REMOVABLE] = { items: [TESTDRIVE, fixed] };
    await open();
    const focusOn = (label: string) => {
      [...host.querySelectorAll('button')].find((b) => b.textContent === label)?.focus();
    };
    const focused = () => {
      const active = document.activeElement;
      return host.contains(active) ? active?.textContent : undefined;
    };
    focusOn('Show other disks');
    press('Show other disks', host);
    expect(focused()).toBe('Hide other disks');
    // A poll brings a changed list (the USB drive became a mirror): the
    // toggle drawn anew has the focus, so a key pressed now still reaches it.
    engine.answers[MIRRORS] = { items: [drive({ state: 'copying' })] };
    engine.answers[REMOVABLE] = { items: [{ ...TESTDRIVE, already_mirror: true }, fixed] };
    const before = host.firstElementChild;
    await advance(clock, LIST_POLL_MS);
    expect(host.firstElementChild).not.toBe(before);
    expect(focused()).toBe('Hide other disks');
    focusOn('Stop using this drive');
    send('mirror.changed', { mirror_id: 'd1', state: 'copying', done: 5, total: 60 });
    expect(cardText()).toContain('Copying: 5 of 60 files');
    expect(focused()).toBe('Stop using this drive');
  });

  it('says there is no drive yet, asks again after events and on a poll, and stops asking when stopped', async () => {
    await open();
    expect(host.querySelector('.add-drive')?.textContent).toBe(
      'No backup drive yetPlug in a USB drive. It shows here, and you can click "Make it a mirror".The photos are copied into a folder on the drive, and you can open the drive on any computer, without Quorrel.',
    );
    send('mirror.changed', { mirror_id: 'd1', state: 'up_to_date' });
    await advance(clock, 500);
    send('reload');
    await advance(clock, EVENT_WAIT_MS);
    expect(engine.calls(MIRRORS).map((t) => t - NOW)).toEqual([0, 500 + EVENT_WAIT_MS]);
    send('guard.triggered');
    await settle();
    expect(engine.calls(MIRRORS)).toHaveLength(3);
    for (const stop of stops) stop();
    stops = [];
    await advance(clock, 3 * LIST_POLL_MS);
    expect(engine.calls(MIRRORS)).toHaveLength(3);
  });

  it('draws again only when what it shows changed', async () => {
    engine.answers[MIRRORS] = { items: [drive()] };
    await open();
    const first = host.firstElementChild;
    await advance(clock, LIST_POLL_MS);
    expect(engine.calls(MIRRORS)).toHaveLength(2);
    expect(host.firstElementChild).toBe(first);
    await advance(clock, 60_000);
    expect(host.firstElementChild).not.toBe(first);
  });

  it('words a refused make and a refused removal in the dialog, and removes a drive once', async () => {
    engine.answers[REMOVABLE] = { items: [TESTDRIVE] };
    engine.answers[MIRRORS] = { items: [drive()] };
    engine.answers[MAKE] = refusal(507, 'disk_full', { needs_bytes: 9_000_000_000, room_bytes: 1 });
    engine.answers['DELETE /mirrors/d1'] = [refusal(409, 'conflict', { reason: 'clock_skew' }), new Reply(204, null)];
    await open();
    press('Make it a mirror', host);
    const make = () => [...(document.querySelector('.dialog')?.querySelectorAll('button') ?? [])][0];
    make()?.click();
    expect(make()?.disabled).toBe(true);
    await settle();
    expect(make()?.disabled).toBe(false);
    expect(document.querySelector('.dialog [role="alert"]')?.textContent).toBe(
      'There is not enough room on the drive. The photos need 9.0 GB.',
    );
    press('Cancel', document.querySelector('.dialog') ?? document);

    press('Stop using this drive', host);
    expect(document.querySelector('.dialog h2')?.textContent).toBe('Stop using TESTDRIVE as a backup drive?');
    press('Stop using it', document.querySelector('.dialog') ?? document);
    await settle();
    expect(document.querySelector('.dialog [role="alert"]')?.textContent).toMatch(/^Nothing was changed\. The clock/);
    engine.answers[MIRRORS] = { items: [] };
    press('Stop using it', document.querySelector('.dialog') ?? document);
    await settle();
    expect(engine.calls('DELETE /mirrors/d1')).toHaveLength(2);
    expect(document.querySelector('.dialog')).toBeNull();
    expect(host.querySelector('.mirror-card')).toBeNull();
  });
});
