import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { createDeleteFlow, type DeleteFlow } from './library-delete';

let clock: ManualClock;
let engine: FakeEngine;
let flow: DeleteFlow;
let said: { toast: string[]; result: [string, boolean][]; deleted: string[][]; extra: number; unknown: number };
let destroyed: boolean;

const HERE = 'POST /photos/delete-here';
const EXTRA = 'POST /photos/delete-extra-copies';
const LOOKUP = 'POST /photos/lookup';
const JOB = 'GET /jobs/j1';

beforeEach(() => {
  document.body.replaceChildren();
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers['GET /engine'] = { platform: 'linux' };
  engine.answers['GET /mirrors'] = { items: [] };
  engine.answers['GET /devices'] = { items: [{ id: 'me', kind: 'computer', this: true }] };
  engine.answers[HERE] = { job: { id: 'j1', state: 'running' } };
  engine.answers[EXTRA] = { job: { id: 'j1', state: 'running' } };
  said = { toast: [], result: [], deleted: [], extra: 0, unknown: 0 };
  destroyed = false;
  flow = createDeleteFlow({
    ctx: { client: engine.client(), clock },
    computerName: () => 'Den',
    people: () => [{ id: 'p1', name: 'Ana' }],
    phones: async () => [{ id: 'd1', name: 'Pixel' }],
    isDestroyed: () => destroyed,
    toast: (t) => said.toast.push(t),
    onDeleted: (h) => said.deleted.push([...h]),
    toastResult: (t, a) => said.result.push([t, a]),
    onExtraDeleted: () => (said.extra += 1),
    onUnknownResult: () => (said.unknown += 1),
  });
});
afterEach(() => flow.close());

const dialogs = () => [...document.querySelectorAll<HTMLElement>('[role="dialog"]')];
const top = () => dialogs().at(-1);
const title = () => top()?.querySelector('h2')?.textContent;
const named = (label: string) => [...document.querySelectorAll<HTMLButtonElement>('button')].filter((b) => b.textContent === label).at(-1);
const press = async (label: string) => {
  const b = named(label);
  if (!b) throw new Error(`no button ${label}`);
  b.click();
  await settle();
};
const errorLine = () => top()?.querySelector('.prob-text')?.textContent;

describe('the question "Delete for good"', () => {
  it('asks with the bin, other copies once known, and deletes, following the job to its toast', async () => {
    flow.confirm(['a', 'b', 'c'], [{ hash: 'a', picture: true }, { hash: 'b', picture: false }], 0);
    expect(title()).toBe('Delete 3 photos for good on Den?');
    expect(top()?.textContent).toContain('Nothing is deleted from the phones.');
    await settle();
    expect(top()?.textContent).toContain(
      'They go to the Trash. After that, Den does not take them again, and the phones show them as "Not kept on Den by choice".',
    );
    expect(top()?.textContent).toContain('No other family computer or backup drive has these photos.');
    expect(top()?.querySelectorAll('.question-picture').length).toBe(2);
    engine.answers[JOB] = [
      { id: 'j1', state: 'running', done: 1, total: 3 },
      { id: 'j1', state: 'done', result: { deleted: ['a', 'b', 'c'], needs_confirm: [], skipped_changed: [], gone_from_library: 0, to_recycle_bin: 3 } },
    ];
    await press('Delete for good');
    expect(engine.bodies(HERE)).toEqual([{ hashes: ['a', 'b', 'c'], no_trash_ok: false }]);
    await advance(clock, 200);
    expect(engine.calls(JOB)).toHaveLength(1);
    await advance(clock, 200);
    expect(engine.calls(JOB)).toHaveLength(2);
    expect(dialogs()).toEqual([]);
    expect(said.deleted).toEqual([['a', 'b', 'c']]);
    expect(said.toast).toEqual(['3 photos deleted for good on Den. Changed your mind? Restore them from the Trash, and Den keeps them again.']);
  });

  it.each([
    [{ items: [{ id: 'd', kind: 'usb' }] }, 'The backup drive keeps its copy. Nothing is deleted from the phones.'],
    ['fail', 'Nothing is deleted from the phones.'],
  ])('words the other copies of %j', async (mirrors, line) => {
    engine.answers['GET /mirrors'] = mirrors;
    flow.confirm(['a'], [], 1);
    await settle();
    expect(title()).toBe('Delete 1 photo for good on Den?');
    expect(top()?.textContent).toContain(line);
    expect(top()?.textContent).toContain('1 of these has no file on the disk any more.');
  });

  it('asks the second question for the count the engine gives on a disk without a Trash', async () => {
    engine.answers[HERE] = [refusal(409, 'conflict', { reason: 'no_trash', count: 2 }), { job: { id: 'j1' } }];
    engine.answers[JOB] = { state: 'done', result: { deleted: ['a', 'b', 'c'], to_recycle_bin: 0 } };
    flow.confirm(['a', 'b', 'c'], [], 0);
    await settle();
    await press('Delete for good');
    expect(title()).toBe('Delete for good now?');
    expect(dialogs()).toHaveLength(1);
    expect(top()?.textContent).toContain('This drive has no Trash, so the 2 photos are deleted from Den at once.');
    await press('Delete');
    expect(engine.bodies(HERE)).toEqual([
      { hashes: ['a', 'b', 'c'], no_trash_ok: false },
      { hashes: ['a', 'b', 'c'], no_trash_ok: true },
    ]);
    await advance(clock, 200);
    expect(said.toast).toEqual(['3 photos deleted for good on Den.']);
  });

  it.each([
    [refusal(403, 'role_not_allowed'), 'Only a Photo home can delete photos for good.'],
    [refusal(404, 'not_found'), 'These photos are already gone.'],
    [refusal(409, 'conflict', { reason: 'busy' }), 'The photos could not be deleted. Try again.'],
    ['fail', 'The photos could not be deleted. Try again.'],
  ])('keeps the question with the refusal %# on its error line', async (answer, line) => {
    engine.answers[HERE] = answer;
    flow.confirm(['a'], [], 0);
    await settle();
    await press('Delete for good');
    expect([title(), errorLine()]).toEqual(['Delete 1 photo for good on Den?', line]);
  });

  it('runs one delete at a time', async () => {
    engine.answers[JOB] = { state: 'running' };
    flow.confirm(['a'], [], 0);
    await settle();
    await press('Delete for good');
    await press('Delete for good');
    expect(engine.calls(HERE)).toHaveLength(1);
  });

  it('takes answers that stop coming as still running after 300 in a row, never as failed', async () => {
    engine.answers[JOB] = [{ state: 'running' }, 'fail'];
    flow.confirm(['a'], [], 0);
    await settle();
    await press('Delete for good');
    await advance(clock, 200 * 300);
    expect(engine.calls(JOB)).toHaveLength(300);
    expect([said.result, said.toast, dialogs().length]).toEqual([[], [], 1]);
    await advance(clock, 200);
    expect(said.result).toEqual([['The delete is still running. Open Library again in a moment to see what is left.', true]]);
    expect([said.toast, dialogs().length]).toEqual([[], 0]);
    await advance(clock, 10_000);
    expect(engine.calls(JOB)).toHaveLength(301);
  });

  it('counts misses in a row only: an answer between them starts again', async () => {
    engine.answers[JOB] = [...Array(299).fill('fail'), { state: 'running' }, ...Array(299).fill('fail'), { state: 'failed' }];
    flow.confirm(['a'], [], 0);
    await settle();
    await press('Delete for good');
    await advance(clock, 200 * 600);
    expect([said.result, said.toast]).toEqual([[], ['The photos could not be deleted. Try again.']]);
  });

  it('says so and makes the screen read again when a finished job has no result', async () => {
    engine.answers[JOB] = { state: 'done' };
    flow.confirm(['a'], [], 0);
    await settle();
    await press('Delete for good');
    await advance(clock, 200);
    expect(said.unknown).toBe(1);
    expect(said.result).toEqual([['The delete finished, but its result could not be read. Look at the library to see what is left.', true]]);
  });

  it('counts a partial move in its toast and asks the second question for the rest only', async () => {
    engine.answers[JOB] = { state: 'done', result: { deleted: ['a'], needs_confirm: ['b', 'c'], to_recycle_bin: 1 } };
    flow.confirm(['a', 'b', 'c'], [], 0);
    await settle();
    await press('Delete for good');
    await advance(clock, 200);
    expect(said.deleted).toEqual([['a']]);
    expect(said.toast).toEqual(['1 photo went to the Trash. 2 photos could not be moved there.']);
    expect(title()).toBe('Delete for good now?');
    await press('Delete');
    expect(engine.bodies(HERE).at(-1)).toEqual({ hashes: ['b', 'c'], no_trash_ok: true });
  });

  it('says only the skipped count when nothing was deleted', async () => {
    engine.answers[JOB] = { state: 'done', result: { deleted: [], needs_confirm: [], skipped_changed: ['a'] } };
    flow.confirm(['a'], [], 0);
    await settle();
    await press('Delete for good');
    await advance(clock, 200);
    expect([said.toast, said.deleted]).toEqual([['1 photo was changed after the list was made and was not deleted.'], []]);
  });

  it('stops following and shows nothing once the screen was left', async () => {
    engine.answers[JOB] = { state: 'running' };
    flow.confirm(['a'], [], 0);
    await settle();
    await press('Delete for good');
    await advance(clock, 400);
    flow.close();
    engine.answers[JOB] = { state: 'done', result: { deleted: ['a'] } };
    await advance(clock, 2_000);
    expect(engine.calls(JOB)).toHaveLength(2);
    expect([said.toast, said.deleted, dialogs()]).toEqual([[], [], []]);
  });
});

const item = (hash: string, more: Record<string, unknown> = {}) => ({
  hash,
  file_name: `${hash}.jpg`,
  format: 'jpg',
  local: ['preview_320'],
  size_bytes: 1_000_000,
  person_id: 'p1',
  source_device: 'd1',
  local_date: '2026-09-25',
  will_delete: [`Ana/${hash}.jpg`],
  stays: [],
  ...more,
});

describe('the review list', () => {
  const hashes = Array.from({ length: 250 }, (_, i) => `h${i}`);
  const pages = (body: { hashes: string[]; limit: number }) => ({
    items: body.hashes.slice(0, body.limit).map((h) => (h === 'h1' ? item(h, { changed: ['Ana/h1.jpg'] }) : item(h))),
    total_bytes: 250_000_000,
  });

  it('reads the first page naming every hash, and later pages only their own as the list scrolls', async () => {
    engine.answers[LOOKUP] = pages;
    flow.review(hashes, 300_000_000);
    expect(top()?.querySelector('.review-summary')?.textContent).toBe('250 photos, 300.0 MB will be deleted.');
    await settle();
    expect(engine.bodies(LOOKUP)).toEqual([{ hashes, offset: 0, limit: 100 }]);
    const box = top()!.querySelector<HTMLElement>('.review-list')!;
    expect(box.getAttribute('aria-label')).toBe('The photos that will be deleted');
    expect(box.querySelector<HTMLElement>('.review-rows')!.style.height).toBe(`${250 * 72}px`);
    box.scrollTop = 150 * 72;
    box.dispatchEvent(new Event('scroll'));
    await settle();
    expect(engine.bodies(LOOKUP).slice(1)).toEqual([{ hashes: hashes.slice(100, 200), offset: 0, limit: 100 }]);
    box.scrollTop = 0;
    box.dispatchEvent(new Event('scroll'));
    await settle();
    expect(engine.calls(LOOKUP)).toHaveLength(2);
  });

  it('draws rows with their lines, leaves out a changed file that cannot be ticked, and counts the rest', async () => {
    engine.answers[LOOKUP] = pages;
    flow.review(hashes.slice(0, 3));
    await settle();
    const rows = [...top()!.querySelectorAll('.review-row')];
    expect(rows[0]?.textContent).toBe('h0.jpgAna/h0.jpg1.0 MB · Ana · Pixel · Fri 25 Sep 2026');
    expect(rows[1]?.textContent).toContain('This file was changed after the list was read. It is skipped and stays where it is.');
    const changed = top()!.querySelector<HTMLInputElement>('input[aria-label="Delete h1.jpg"]')!;
    expect([changed.checked, changed.disabled]).toEqual([false, true]);
    expect(top()?.querySelector('.review-summary')?.textContent).toBe('2 photos, 249.0 MB will be deleted. 1 left out.');
    expect(named('Delete 2 photos…')).toBeDefined();
  });

  it('keeps the focus on a box ticked off and on again, and asks for the ticked photos only', async () => {
    engine.answers[LOOKUP] = pages;
    flow.review(['h0', 'h2', 'h3']);
    await settle();
    const box = () => top()!.querySelector<HTMLInputElement>('input[aria-label="Delete h2.jpg"]')!;
    box().focus();
    box().checked = false;
    box().dispatchEvent(new Event('change'));
    expect(document.activeElement).toBe(box());
    expect(top()?.querySelector('.review-summary')?.textContent).toBe('2 photos, 249.0 MB will be deleted. 1 left out.');
    await press('Delete 2 photos…');
    expect(title()).toBe('Delete 2 photos for good on Den?');
    engine.answers[JOB] = { state: 'done', result: { deleted: ['h0', 'h3'], to_recycle_bin: 2 } };
    await press('Delete for good');
    expect(engine.bodies(HERE)).toEqual([{ hashes: ['h0', 'h3'], no_trash_ok: false }]);
    await advance(clock, 200);
    expect(dialogs()).toEqual([]);
  });

  it('says a row is no photo any more, and a failed page turns the button off', async () => {
    engine.answers[LOOKUP] = [{ items: [item('h0', { not_a_photo: true })] }, 'fail'];
    flow.review(['h0', 'h1']);
    await settle();
    expect(top()?.textContent).toContain('This photo is not in the library any more. It is skipped.');
    expect(top()?.querySelector('.review-summary')?.textContent).toBe('0 photos will be deleted. 2 left out.');
    flow.review(hashes);
    await settle();
    expect(dialogs()).toHaveLength(1);
    expect(top()?.querySelector('.review-note')?.textContent).toBe('Some photos of the list could not be read. Close this list and try again.');
    expect(named('Delete 250 photos…')?.disabled).toBe(true);
  });

  it('draws nothing for a page that comes after the list was closed', async () => {
    engine.answers[LOOKUP] = 'hold';
    flow.review(['h0']);
    await settle();
    flow.close();
    engine.release(LOOKUP, { items: [item('h0')] });
    await settle();
    expect(document.querySelector('.review-row')).toBeNull();
  });
});

describe('extra copies', () => {
  const summary = {
    total_extra_files: 3,
    usable_photos: 2,
    total_extra_bytes: 6_000_000,
    skipped_photos: 0,
    nothing_to_delete: 1,
    nothing_to_delete_hashes: ['x'],
    not_a_photo_hashes: [],
  };
  const rows = {
    items: [
      item('a', { will_delete: ['Albums/a.jpg', 'Copies/a.jpg'], stays: ['Ana/a.jpg'], extra_bytes: 4_000_000 }),
      item('b', { will_delete: ['b copy.jpg'], stays: ['Ana/b.jpg'], keep_basis: 'first_seen', extra_bytes: 2_000_000 }),
    ],
  };

  it('reads the summary, then the rows, and deletes what stays ticked with the files that must stay', async () => {
    engine.answers[LOOKUP] = (body: { summary?: boolean }) => (body.summary ? summary : rows);
    flow.reviewExtra(['a', 'x', 'b']);
    expect(top()?.querySelector('.review-summary')?.textContent).toBe('Reading the files…');
    await settle();
    expect(engine.bodies(LOOKUP)).toEqual([
      { mode: 'extra_copies', hashes: ['a', 'x', 'b'], offset: 0, limit: 0, summary: true },
      { mode: 'extra_copies', hashes: ['a', 'b'], offset: 0, limit: 2 },
    ]);
    expect(top()?.querySelector('.review-summary')?.textContent).toBe('3 extra copies of 2 photos, 6.0 MB, will go to the Trash.');
    expect(top()?.querySelector('.review-note')?.textContent).toBe(
      '1 of the 3 has all its copies in person folders. Files in person folders are never deleted here, so this photo is not in this list.' +
        'An extra copy is a file with the same photo inside as another file.',
    );
    expect(top()?.textContent).toContain('Ana/b.jpg (the file the app saw first)');
    const a = top()!.querySelector<HTMLInputElement>('input[aria-label="Delete the extra copy of a.jpg"]')!;
    a.checked = false;
    a.dispatchEvent(new Event('change'));
    expect(top()?.querySelector('.review-summary')?.textContent).toBe(
      '1 extra copy of 1 photo, 2.0 MB, will go to the Trash. 1 photo left out.',
    );
    await press('Delete 1 extra copy…');
    expect(title()).toBe('Delete 1 extra copy on Den?');
    expect(top()?.textContent).toContain('They go to the Trash, 2.0 MB in all. The 1 photo stays in the library');
    engine.answers[JOB] = [
      { state: 'running', done: 0, total: 1 },
      { state: 'done', result: { deleted_files: 1, photos: 1, bytes: 2_000_000, to_recycle_bin: 1 } },
    ];
    await press('Delete 1 extra copy');
    expect(engine.bodies(EXTRA)).toEqual([{ hashes: ['b'], expect_keep: { b: ['Ana/b.jpg'] }, no_trash_ok: false }]);
    expect(top()?.textContent).toContain('Deleting…');
    await advance(clock, 200);
    expect(top()?.textContent).toContain('Deleting… 0 of 1 photo');
    await advance(clock, 200);
    expect(dialogs()).toEqual([]);
    expect(said.extra).toBe(1);
    expect(said.result).toEqual([
      ['1 extra copy of 1 photo deleted, 2.0 MB. Each photo keeps one file. Changed your mind? Restore the files from the Trash.', false],
    ]);
  });

  it('says when no extra copy can be deleted and keeps the button off', async () => {
    engine.answers[LOOKUP] = {
      total_extra_files: 0,
      usable_photos: 0,
      total_extra_bytes: 0,
      nothing_to_delete: 2,
      nothing_to_delete_hashes: ['a', 'b'],
    };
    flow.reviewExtra(['a', 'b']);
    await settle();
    expect(top()?.querySelector('.review-summary')?.textContent).toBe('No extra copy can be deleted here.');
    expect(top()?.querySelector('.review-note')?.textContent).toContain('2 of the 2 have all their copies in person folders.');
    expect(named('Delete 0 extra copies…')?.disabled).toBe(true);
    expect(engine.calls(LOOKUP)).toHaveLength(1);
  });

  it('skips a row the engine marks, counting it, and asks the second question without a Trash', async () => {
    engine.answers[LOOKUP] = (body: { summary?: boolean }) =>
      body.summary
        ? { ...summary, nothing_to_delete: 0, nothing_to_delete_hashes: [] }
        : { items: [rows.items[0], item('b', { skip: 'changed', will_delete: [], stays: ['Ana/b.jpg'] })] };
    engine.answers[EXTRA] = [refusal(409, 'conflict', { reason: 'no_trash', count: 1 }), { job: { id: 'j1' } }];
    flow.reviewExtra(['a', 'b']);
    await settle();
    expect(top()?.textContent).toContain('A file of this photo was changed after the list was read.');
    expect(top()!.querySelector<HTMLInputElement>('input[aria-label="Delete the extra copy of b.jpg"]')?.disabled).toBe(true);
    expect(top()?.querySelector('.review-summary')?.textContent).toContain('1 photo skipped.');
    expect(top()?.querySelector('.review-note')?.textContent).toContain('Skipped photos are not counted and not touched.');
    await press('Delete 3 extra copies…');
    await press('Delete 3 extra copies');
    expect(title()).toBe('Delete for good now?');
    expect(top()?.textContent).toContain('so the 3 extra copies are deleted from Den at once. Each photo keeps one file.');
    engine.answers[JOB] = { state: 'failed' };
    await press('Delete');
    expect(engine.bodies(EXTRA).map((b) => b)).toEqual([
      { hashes: ['a'], expect_keep: { a: ['Ana/a.jpg'] }, no_trash_ok: false },
      { hashes: ['a'], expect_keep: { a: ['Ana/a.jpg'] }, no_trash_ok: true },
    ]);
    await advance(clock, 200);
    expect(said.result).toEqual([['The extra copies could not be deleted. Try again.', true]]);
  });

  it('reads pages of 100 rows with only their own hashes as the list scrolls', async () => {
    const many = Array.from({ length: 150 }, (_, i) => `e${i}`);
    engine.answers[LOOKUP] = (body: { summary?: boolean; hashes: string[] }) =>
      body.summary
        ? { total_extra_files: 150, usable_photos: 150, total_extra_bytes: 150_000 }
        : { items: body.hashes.map((h) => item(h, { will_delete: [`x/${h}.jpg`], stays: [`Ana/${h}.jpg`] })) };
    flow.reviewExtra(many);
    await settle();
    const box = top()!.querySelector<HTMLElement>('.review-list')!;
    expect(box.querySelector<HTMLElement>('.review-rows')!.style.height).toBe(`${150 * 80}px`);
    box.scrollTop = 140 * 80;
    box.dispatchEvent(new Event('scroll'));
    await settle();
    expect(engine.bodies(LOOKUP).slice(1)).toEqual([
      { mode: 'extra_copies', hashes: many.slice(0, 100), offset: 0, limit: 100 },
      { mode: 'extra_copies', hashes: many.slice(100), offset: 0, limit: 50 },
    ]);
    expect(top()?.querySelector('input[aria-label="Delete the extra copy of e149.jpg"]')).not.toBeNull();
  });

  it('says the summary could not be read', async () => {
    engine.answers[LOOKUP] = 'fail';
    flow.reviewExtra(['a']);
    await settle();
    expect(top()?.querySelector('.review-summary')?.textContent).toBe('The extra copies could not be read.');
    expect(top()?.querySelector('.review-note')?.textContent).toBe('Close this list and try again.');
    expect(named('Delete 0 extra copies…')?.disabled).toBe(true);
  });
});
