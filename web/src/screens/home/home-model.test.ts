// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  afterLoad,
  heroView,
  readBackupProgress,
  showsEmptyState,
  storageView,
  withBackupProgress,
  withProgressEvent,
  type BackupProgress,
} from './home-model';
import type { Json } from '../../ui/json';

const NOW = 1_800_000_000_000;

describe('the status card', () => {
  const cases: [string, Json, string, string, string][] = [
    ['one photo', { state: 'all_safe', photos_safe: 1, photos_total: 1, last_backup: { at_ms: NOW - 1_000 } }, 'check', '1 photo is safe', 'Last backup just now.'],
    ['many, with separators', { state: 'all_safe', photos_safe: 12_345, photos_total: 12_345 }, 'check', 'All 12,345 photos are safe', ''],
    ['a phone that sent nothing yet', { state: 'all_safe', photos_safe: 0, photos_total: 0 }, 'clock', 'Waiting for the first backup', ''],
    ['counting wins over every count', { state: 'needs_attention', counting: true, photos_safe: 3, waiting_total: 1 }, 'sync', 'Counting the photos on this computer', 'This takes a moment. The numbers come as soon as it is done.'],
    ['counting does not hide an empty family', { state: 'empty', counting: true }, 'check', 'Ready. Add a phone to start backing up.', 'No phones yet.'],
    ['backing up, one photo in all', { state: 'backing_up', photos_safe: 0, photos_total: 1 }, 'check', 'Backing up: 0 of 1 photo is safe', ''],
    ['backing up', { state: 'backing_up', photos_safe: 50, photos_total: 200, last_backup: { at_ms: NOW - 120_000 } }, 'check', 'Backing up: 50 of 200 photos are safe', 'Last backup 2 minutes ago.'],
    ['needs attention with 1 waiting', { state: 'needs_attention', photos_safe: 1, waiting_total: 1 }, 'attn', '1 photo is safe. 1 is still waiting.', ''],
    ['needs attention', { state: 'needs_attention', photos_safe: 4, waiting_total: 2_000 }, 'attn', '4 photos are safe. 2,000 are still waiting.', ''],
    ['an unknown state, counts as text', { state: 'sideways', photos_safe: '7', photos_total: Infinity }, 'check', '0 of 0 photos are safe', ''],
  ];
  it.each(cases)('%s', (_name, status, icon, big, small) => {
    expect(heroView(status, NOW)).toMatchObject({ icon, big, small });
  });
});

const phone = (id: string, more: Json = {}): Json => ({ id, kind: 'phone', name: id, ...more });
const progress = (more: Partial<BackupProgress> = {}): BackupProgress => ({
  device_id: 'p1',
  done_items: 10,
  total_items: 100,
  done_bytes: 0,
  total_bytes: 0,
  ...more,
});

describe('reading a progress event', () => {
  it.each([
    ['no object', null],
    ['no id', { done_items: 1, total_items: 2 }],
    ['counts as text', { device_id: 'p1', done_items: '1', total_items: 2 }],
    ['infinite count', { device_id: 'p1', done_items: 1, total_items: Infinity }],
  ])('%s is no progress', (_n, data) => {
    expect(readBackupProgress(data)).toBeUndefined();
  });

  it('takes optional parts only when they are numbers', () => {
    expect(
      readBackupProgress({ device_id: 'p1', done_items: 1, total_items: 2, done_bytes: 'x', eta_s: NaN, stats: { stored: 5, to_copy: '1' } }),
    ).toEqual({ device_id: 'p1', done_items: 1, total_items: 2, done_bytes: 0, total_bytes: 0 });
  });
});

describe('a progress event moves the card and the row', () => {
  const status = { state: 'all_safe', photos_safe: 100, waiting_total: 3, photos_total: 103 };
  const devices = [phone('p1', { status: 'up_to_date', stats: { stored: 100, to_copy: 3, on_phone: 103 } }), { id: 'c1', kind: 'computer' }];

  it('moves the numbers by what the phone counts moved, and turns the card to backing up', () => {
    const moved = withBackupProgress(status, devices, progress({ stats: { stored: 102, to_copy: 1 } }));
    expect(moved?.status).toMatchObject({ state: 'backing_up', photos_safe: 102, waiting_total: 1, photos_total: 103 });
    expect(moved?.devices[0]).toMatchObject({ status: 'backing_up', online: true, progress: { done_items: 10, total_items: 100 } });
    expect(moved?.devices[0]?.stats).toEqual({ stored: 102, to_copy: 1, on_phone: 103 });
    expect(moved?.devices[1]).toBe(devices[1]);
  });

  it('never counts below 0', () => {
    const moved = withBackupProgress({ state: 'needs_attention', photos_safe: 1, waiting_total: 1 }, devices, progress({ stats: { stored: 0, to_copy: 0 } }));
    expect(moved?.status).toMatchObject({ photos_safe: 0, waiting_total: 0, photos_total: 0 });
  });

  it('gives nothing for a phone the list does not hold, or a computer', () => {
    expect(withBackupProgress(status, devices, progress({ device_id: 'p9' }))).toBeUndefined();
    expect(withBackupProgress(status, devices, progress({ device_id: 'c1' }))).toBeUndefined();
  });

  // Each step is an event on the rows and card the step before left.
  it.each([
    [
      'a first backup moves the card by its items until the phone counts, then by its counts',
      { state: 'all_safe', photos_safe: 4, waiting_total: 0, photos_total: 4 },
      {},
      [
        [progress({ done_items: 0 }), 4, 100],
        [progress({ done_items: 1, stats: { stored: 1, to_copy: 99 } }), 5, 99],
        [progress({ done_items: 7, stats: { stored: 7, to_copy: 93 } }), 11, 93],
      ],
    ],
    [
      'a phone that backed up before, without counts on the list, moves it from its first counts',
      { state: 'all_safe', photos_safe: 50, waiting_total: 0, photos_total: 50 },
      { last_backup_ms: NOW - 86_400_000 },
      [
        [progress({ done_items: 0 }), 50, 0],
        [progress({ done_items: 1, stats: { stored: 41, to_copy: 9 } }), 50, 0],
        [progress({ done_items: 3, stats: { stored: 43, to_copy: 7 } }), 52, 0],
      ],
    ],
  ] as [string, Json, Json, [BackupProgress, number, number][]][])('%s', (_name, start, more, steps) => {
    let status = start;
    let rows = [phone('p1', more)];
    for (const [event, safe, waiting] of steps) {
      const moved = withBackupProgress(status, rows, event);
      expect(moved?.status).toMatchObject({ state: 'backing_up', photos_safe: safe, waiting_total: waiting, photos_total: safe + waiting });
      // The row shows no counts the phone never reported.
      expect(moved?.devices[0]?.stats).toBeUndefined();
      status = moved!.status;
      rows = moved!.devices;
    }
  });

  it('keeps the card numbers while the card does not follow', () => {
    const moved = withProgressEvent(status, devices, progress({ stats: { stored: 102, to_copy: 1 } }), false);
    expect(moved?.status).toMatchObject({ state: 'backing_up', photos_safe: 100, waiting_total: 3, photos_total: 103 });
    expect(moved?.devices[0]?.stats.stored).toBe(102);
  });
});

describe('a load meets the events that came while it travelled', () => {
  const answers = {
    status: { state: 'all_safe', photos_safe: 5 },
    devices: [phone('p1', { progress: { done_items: 0, total_items: 100 } }), phone('p2', { progress: { done_items: 60, total_items: 100 } })],
    storage: {},
  };

  it('keeps the answers as they are without events of listed phones', () => {
    const out = afterLoad(answers, [progress({ device_id: 'gone' })]);
    expect(out.progress).toBe(false);
    expect(out.answers).toBe(answers);
  });

  it('keeps the newest event per phone, never moves a row back, and turns the card', () => {
    const out = afterLoad(answers, [
      progress({ device_id: 'p1', done_items: 20 }),
      progress({ device_id: 'p1', done_items: 40 }),
      progress({ device_id: 'p2', done_items: 50 }),
    ]);
    expect(out.progress).toBe(true);
    expect(out.answers.status).toEqual({ state: 'backing_up', photos_safe: 5 });
    expect(out.answers.devices[0]?.progress).toEqual({ done_items: 40, total_items: 100, stats: { stored: 40, to_copy: 60 } });
    expect(out.answers.devices[1]).toBe(answers.devices[1]);
  });
});

describe('the storage card and the empty state', () => {
  it('rounds the shares and never lets them pass the whole bar', () => {
    expect(storageView({ total_bytes: 1000, photos_bytes: 996, other_bytes: 300, free_bytes: 1 }, false)).toMatchObject({
      photosPercent: 100,
      otherPercent: 0,
    });
    expect(storageView({ total_bytes: 1_000_000_000, photos_bytes: 811_000_000, other_bytes: 100_000_000, free_bytes: 89_000_000 }, false)).toEqual({
      photosPercent: 81,
      otherPercent: 10,
      photos: 'Photos 811.0 MB',
      other: 'Other 100.0 MB',
      free: '89.0 MB free of 1.0 GB',
    });
    expect(storageView({ total_bytes: 1000, photos_bytes: 500 }, true)).toMatchObject({ photosPercent: 0, photos: 'Photos: counting…', other: 'Other: counting…' });
  });

  it('shows columns once a second computer is there, even without phones', () => {
    const me = { id: 'c1', kind: 'computer', this: true };
    expect(showsEmptyState([me])).toBe(true);
    expect(showsEmptyState([me, { id: 'p', kind: 'phone', status: 'removed' }])).toBe(true);
    expect(showsEmptyState([me, { id: 'c2', kind: 'computer', role: 'mirror' }])).toBe(false);
    expect(showsEmptyState([me, phone('p1')])).toBe(false);
  });
});
