import { beforeEach, describe, expect, it } from 'vitest';

import { advance, FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import {
  DRIVE_TRASH_EMPTY,
  DRIVE_TRASH_HELP,
  DRIVE_TRASH_NOT_PLUGGED,
  restoreResultText,
  trashTitle,
} from './drives-model';
import { followRestoreJob, openTrashDialog, RESTORE_MAX_CHECKS, RESTORE_POLL_MS } from './drives-trash-dialog';

const LIST = 'GET /mirrors/d1/trash';
const RESTORE = 'POST /mirrors/d1/trash/restore';
const JOB = 'GET /jobs/j1';
const DAY = 86_400_000;
const moved = new Date(2026, 8, 1, 9).getTime();
const ITEMS = [
  { hash: 'h1', path: '2026/09 Paphos/IMG_1.jpg', why: 'removed_in_app', moved_ms: moved, delete_after_ms: moved + 30 * DAY, size_bytes: 2_500_000 },
  { hash: 'h2', path: 'IMG_2.jpg', why: 'replaced_by_new_version', moved_ms: moved, delete_after_ms: moved + 30 * DAY },
];
const done = (result: unknown) => ({ job: { id: 'j1', kind: 'mirror_restore', state: 'done', result } });
const running = { job: { id: 'j1', kind: 'mirror_restore', state: 'running' } };
const BACK = { restored: [{ hash: 'h1', photo_home: 'copied' }], not_found: [] };

let engine: FakeEngine;
let clock: ManualClock;
let left: boolean;
let changes: number;
let closes: number;

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  document.body.replaceChildren();
  left = false;
  changes = 0;
  closes = 0;
  engine.answers[LIST] = { items: ITEMS, next_cursor: null };
});

async function open(focusBack?: () => HTMLElement | undefined) {
  const client = engine.client();
  const isLeft = () => left;
  const dialog = openTrashDialog({
    title: trashTitle('TESTDRIVE'),
    help: DRIVE_TRASH_HELP,
    emptyText: DRIVE_TRASH_EMPTY,
    notPluggedText: DRIVE_TRASH_NOT_PLUGGED,
    client,
    read: () => client.mirrorTrash('d1'),
    restore: async (hashes) => followRestoreJob(client, clock, await client.restoreFromMirrorTrash('d1', hashes), isLeft),
    resultText: (r) => restoreResultText(r, 'the drive'),
    afterChange: () => (changes += 1),
    onClose: () => (closes += 1),
    focusBack,
    isLeft,
  });
  await settle();
  return dialog;
}

const dialog = () => document.querySelector<HTMLElement>('.dialog');
const rows = () => [...document.querySelectorAll('.trash-row')].map((r) => r.querySelector('.trash-text')?.textContent);
const buttons = () => [...(dialog()?.querySelectorAll('button') ?? [])].map((b) => `${b.textContent}${b.disabled ? ' (off)' : ''}`);
const press = (label: string, nth = 0) => {
  const found = [...(dialog()?.querySelectorAll('button') ?? [])].filter((b) => b.textContent === label)[nth];
  if (!found) throw new Error(`no button ${label}`);
  found.click();
};
const resultLine = () => document.querySelector('.trash-result');

describe('the deleted photos of a drive', () => {
  it('lists each photo with its folder, why and when it went, and its size when known', async () => {
    await open();
    expect(dialog()?.getAttribute('role')).toBe('dialog');
    expect(dialog()?.querySelector('h2')?.textContent).toBe('Deleted photos on TESTDRIVE');
    expect(rows()).toEqual([
      'IMG_1.jpg 2026/09 PaphosRemoved in the app · Deleted 1 Sep 2026, kept until 1 Oct 20262.5 MB',
      'IMG_2.jpgReplaced by a newer version · Deleted 1 Sep 2026, kept until 1 Oct 2026',
    ]);
    expect(buttons()).toEqual(['Restore', 'Restore', 'Restore all (2)', 'Close']);
    const thumb = document.querySelector('.trash-thumb');
    expect(thumb?.querySelector('svg')).not.toBeNull();
    expect(thumb?.querySelector('img')).toBeNull();
  });

  it('puts one photo back through the job and says where it went, then reads both lists again', async () => {
    engine.answers[RESTORE] = done(BACK);
    await open();
    press('Restore');
    await settle();
    expect(engine.bodies(RESTORE)).toEqual([{ hashes: ['h1'] }]);
    expect(resultLine()?.textContent).toBe('1 photo was put back on the drive and in the photo folder.');
    expect(resultLine()?.className).toContain('safe-text');
    expect(changes).toBe(1);
    expect(engine.calls(LIST)).toHaveLength(2);
  });

  it('keeps every button off while a restore runs, and ignores a second press', async () => {
    engine.answers[RESTORE] = 'hold';
    await open();
    press('Restore all (2)');
    await settle();
    expect(buttons()).toEqual(['Restore (off)', 'Restore (off)', 'Restore all (2) (off)', 'Close']);
    press('Restore', 1);
    await settle();
    expect(engine.bodies(RESTORE)).toEqual([{ hashes: ['h1', 'h2'] }]);
    engine.release(RESTORE, done({ restored: [], not_found: ['h1', 'h2'] }));
    await settle();
    expect(resultLine()?.textContent).toBe('Nothing was put back. 2 could not be found.');
    expect(buttons()).toEqual(['Restore', 'Restore', 'Restore all (2)', 'Close']);
  });

  it('asks about a running job every 300 ms and takes its result once it is done', async () => {
    engine.answers[RESTORE] = running;
    engine.answers[JOB] = [running.job, running.job, done(BACK).job];
    await open();
    press('Restore');
    await advance(clock, 10 * RESTORE_POLL_MS);
    const start = engine.calls(RESTORE)[0] ?? 0;
    expect(engine.calls(JOB).map((t) => t - start)).toEqual([300, 600, 900]);
    expect(resultLine()?.textContent).toBe('1 photo was put back on the drive and in the photo folder.');
  });

  it('gives up on a job still running after twenty checks', async () => {
    engine.answers[RESTORE] = running;
    engine.answers[JOB] = running.job;
    await open();
    press('Restore');
    await advance(clock, 40 * RESTORE_POLL_MS);
    expect(engine.calls(JOB)).toHaveLength(RESTORE_MAX_CHECKS);
    expect(resultLine()?.textContent).toBe('The photos could not be put back. Try again.');
    expect(resultLine()?.className).toContain('prob-text');
    expect(changes).toBe(1);
  });

  it.each([
    [refusal(409, 'conflict', { reason: 'already_copying' })],
    [{ job: { id: 'j1', state: 'failed' } }],
    ['fail'],
  ])('words a failed restore alike: %j', async (answer) => {
    engine.answers[RESTORE] = answer;
    await open();
    press('Restore');
    await settle();
    expect(resultLine()?.textContent).toBe('The photos could not be put back. Try again.');
  });

  it('says when the drive is away, when the list is empty, and when it could not be read', async () => {
    engine.answers[LIST] = [refusal(409, 'conflict', { reason: 'not_plugged_in' }), 'fail', { items: [] }, { items: [ITEMS[0]] }];
    await open();
    expect(dialog()?.textContent).toContain(DRIVE_TRASH_NOT_PLUGGED);
    expect(buttons()).toEqual(['Close']);
    dialog()?.remove();
    await open();
    expect(dialog()?.textContent).toContain('The list could not be loaded. ');
    press('Try again');
    await settle();
    expect(dialog()?.textContent).toContain(DRIVE_TRASH_EMPTY);
    dialog()?.closest('.overlay')?.remove();
    await open();
    expect(buttons()).toEqual(['Restore', 'Close']);
  });

  it('closes on Escape and on Close, and draws nothing after the screen was left', async () => {
    const first = await open();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(dialog()).toBeNull();
    first.close();
    expect(closes).toBe(1);
    await open();
    press('Close');
    expect(dialog()).toBeNull();
    expect(closes).toBe(2);

    engine.answers[LIST] = 'hold';
    await open();
    left = true;
    engine.release(LIST, { items: ITEMS });
    await settle();
    expect(rows()).toEqual([]);
    expect(dialog()?.textContent).toContain('Loading…');
  });

  it('keeps the focus inside while it draws anew, and gives it back to the opener on closing', async () => {
    const focused = () => document.activeElement?.textContent;
    const opener = document.createElement('button');
    opener.textContent = 'See deleted photos';
    document.body.append(opener);
    opener.focus();
    engine.answers[LIST] = ['fail', { items: ITEMS }, { items: [ITEMS[1]] }];
    engine.answers[RESTORE] = done(BACK);
    // The screen behind draws its button anew while the dialog is open.
    const newer = document.createElement('button');
    newer.textContent = 'See deleted photos, drawn anew';
    await open(() => newer);
    expect(focused()).toBe('Close');
    dialog()?.querySelector<HTMLElement>('.prob-text button')?.focus();
    press('Try again');
    await settle();
    expect(focused()).toBe('Close');
    dialog()?.querySelector<HTMLElement>('.trash-row button')?.focus();
    press('Restore');
    await settle();
    expect(rows()).toHaveLength(1);
    expect(focused()).toBe('Close');
    opener.remove();
    document.body.append(newer);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(document.activeElement).toBe(newer);
  });
});
