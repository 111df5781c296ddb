import { describe, expect, it } from 'vitest';

import { ApiError, EngineTimeoutError } from '../../api/errors';
import {
  CLOCK_WRONG_CHANGE_TEXT,
  addedText,
  albumNameProblem,
  albumsNearDays,
  clashSideText,
  clashValue,
  moreClashesText,
  whenText,
  daysApart,
  doneText,
  failedChange,
  madeText,
  mergeChoiceLine,
  nearbyAlbums,
  splitPoints,
  undoOf,
  type ChangeOp,
} from './album-change-model';

const refused = (status: number, code = 'x', details?: Record<string, unknown>) =>
  new ApiError(status, { error: { code, message: 'm', details } });
const field = (f: string, problem: string) => ({ fields: [{ field: f, problem }] });

describe('album names', () => {
  it.each([
    ['Cyprus', undefined],
    ['   ', 'Write a name, up to 80 characters.'],
    ['a'.repeat(80), undefined],
    [` ${'a'.repeat(81)} `, 'Write a name, up to 80 characters.'],
    ['😀'.repeat(80), undefined],
    ['x'.repeat(10_000), 'Write a name, up to 80 characters.'],
  ])('%j has problem %j', (name, problem) => {
    expect(albumNameProblem(name)).toBe(problem);
  });
});

describe('split points and closeness', () => {
  it('names each new day after the first with the capture time of its first photo', () => {
    const photos = [
      { local_date: '2026-07-10', capture_ms: 1 },
      { local_date: '2026-07-10', capture_ms: 2 },
      { local_date: '2026-07-11', capture_ms: 3 },
      { local_date: '2026-07-12' },
    ];
    expect(splitPoints(photos)).toEqual([
      { date: '2026-07-11', at_ms: 3 },
      { date: '2026-07-12', at_ms: 0 },
    ]);
    expect(splitPoints(photos.slice(0, 2))).toEqual([]);
  });

  it('counts days between albums, 0 when they touch, and the largest number for a bad date', () => {
    const a = { id: 'a', start_date: '2026-07-10', end_date: '2026-07-12' };
    expect(daysApart(a, { id: 'b', start_date: '2026-07-20', end_date: '2026-07-21' })).toBe(8);
    expect(daysApart({ id: 'b', start_date: '2025-12-30', end_date: '2026-01-02' }, a)).toBe(189);
    expect(daysApart(a, { id: 'b', start_date: '2026-07-12', end_date: '2026-07-13' })).toBe(0);
    expect(daysApart(a, { id: 'b', start_date: 'July', end_date: '2026-07-13' })).toBe(Number.MAX_SAFE_INTEGER);
  });

  it('offers the closest other albums first, then by start date and id, at most six', () => {
    const span = (id: string, start: string, end = start) => ({ id, start_date: start, end_date: end });
    const self = span('me', '2026-07-10', '2026-07-12');
    const all = [
      span('far', '2020-01-01'),
      span('me', '2026-07-10'),
      span('z', '2026-07-14'),
      span('y', '2026-07-14'),
      span('x', '2026-07-08'),
      span('bad', 'soon'),
      ...['1', '2', '3'].map((n) => span(`in${n}`, '2026-07-11')),
    ];
    expect(nearbyAlbums(all, self).map((a) => a.id)).toEqual(['in1', 'in2', 'in3', 'x', 'y', 'z']);
    expect(albumsNearDays(all, '2026-07-10', '2026-07-12', 3).map((a) => a.id)).toEqual(['me', 'in1', 'in2']);
    expect(albumsNearDays(all, '2026-07-10', '2026-07-10').map((a) => a.id)).toEqual(['me', 'in1', 'in2', 'in3', 'x', 'y', 'z', 'far']);
    expect(mergeChoiceLine({ id: 'a', start_date: '2026-07-10', end_date: '2026-07-10', photo_count: 1 })).toBe('10 Jul 2026 · 1 photo');
  });
});

describe('after a change', () => {
  it.each([
    [{ op: 'rename', newName: 'Crete' }, 'Renamed to Crete.'],
    [{ op: 'split', day: '2026-07-11' }, 'Split into two albums. The second one starts on Sat 11 Jul.'],
    [{ op: 'split' }, 'Split into two albums.'],
    [{ op: 'merge', name: 'Cyprus', otherName: 'Paphos' }, 'Paphos is now part of Cyprus.'],
    [{ op: 'merge', name: 'Cyprus' }, 'The other album is now part of Cyprus.'],
    [{ op: 'remove', count: 1 }, '1 photo taken out of this album.'],
    [{ op: 'remove', count: 1200 }, '1200 photos taken out of this album.'],
    [{ op: 'add', count: 1 }, '1 photo added to this album.'],
    [{ op: 'add', count: 3 }, '3 photos added to this album.'],
    [{ op: 'delete', name: 'Cyprus' }, 'Cyprus was deleted. Its photos stay in Library.'],
    [{ op: 'use_other', what: 'name' }, 'The other name is used now.'],
    [{ op: 'use_other', what: 'photo' }, 'The other change is used now.'],
    [{ op: 'undo' }, 'Undone.'],
  ] as const)('%j says %j', (facts, text) => {
    expect(doneText(facts)).toBe(text);
  });

  it.each([
    [addedText(1, 'Cyprus'), '1 photo added to Cyprus.'],
    [addedText(1200, 'Cyprus'), '1200 photos added to Cyprus.'],
    [madeText("Kid's play", 1), "Made the album Kid's play with 1 photo."],
    [madeText("Kid's play", 3), "Made the album Kid's play with 3 photos."],
  ])('the Library says %j', (text, expected) => {
    expect(text).toBe(expected);
  });

  it('takes back every entry a change wrote, else its one entry, else nothing', () => {
    expect(undoOf({ entry: 'e1', entries: ['e1', 'e2'] })).toEqual({ op: 'undo', entries: ['e1', 'e2'] });
    expect(undoOf({ entry: 'e1', entries: [] })).toEqual({ op: 'undo', entry: 'e1' });
    expect([undoOf({}), undoOf(null), undoOf({ entry: 7 })]).toEqual([null, null, null]);
  });
});

describe('a failed change', () => {
  const CHANGED = 'The album was changed on another device meanwhile. Look at it again, then try again.';
  it.each<[ChangeOp, unknown, string, boolean, boolean, boolean]>([
    ['rename', new EngineTimeoutError(120_000), 'The album could not be renamed. Try again.', true, false, false],
    ['split', refused(409, 'conflict', { reason: 'clock_skew' }), CLOCK_WRONG_CHANGE_TEXT, false, false, false],
    ['rename', refused(409, 'album_changed'), CHANGED, false, true, false],
    ['remove', refused(403, 'role_not_allowed'), 'Albums are changed on a Photo home or a Viewer. This computer is a Mirror.', false, false, false],
    ['delete', refused(404, 'not_found'), 'This album is no longer listed.', false, false, true],
    ['merge', refused(404, 'not_found'), 'This album is no longer listed.', false, false, false],
    ['rename', refused(422, 'invalid', field('name', 'too_long')), 'Write a name, up to 80 characters.', false, false, false],
    ['merge', refused(422, 'invalid', field('other_album_id', 'would_loop')), 'These albums cannot be merged: this album is already part of that one.', false, false, false],
    ['split', refused(422, 'invalid', field('at_ms', 'out_of_range')), 'The album cannot be split there.', false, false, false],
    ['undo', refused(422, 'invalid', field('entry', 'cannot_undo')), 'This change cannot be undone.', false, false, false],
    ['split', refused(422, 'invalid', { fields: 'none' }), 'The album could not be split. Nothing was changed.', false, false, false],
    ['add', new EngineTimeoutError(120_000), 'The photos could not be added. Try again.', true, false, false],
    ['add', refused(422, 'invalid', field('hashes', 'empty')), 'The photos could not be added. Nothing was changed.', false, false, false],
    ['delete', refused(500, 'internal'), 'The album could not be deleted. Nothing was changed.', true, false, false],
  ])('%s refused %#', (op, error, text, retry, reload, gone) => {
    expect(failedChange(op, error)).toEqual({ text, retry, reload, gone });
  });
});

describe('clashes between two devices', () => {
  it.each([
    ['name', 'Crete', 'Crete'],
    ['name', null, 'No name'],
    ['photo', 'added', 'In this album'],
    ['photo', 'taken_out', 'Taken out of this album'],
    ['photo', 'rule', 'As the trip rule has it'],
    ['merge', null, 'Not merged'],
    ['merge', 'Cyprus', 'Merged into Cyprus'],
    ['delete', 'deleted', 'Deleted'],
    ['delete', null, 'Kept'],
  ])('%s %j reads %j', (what, value, words) => {
    expect(clashValue(what, value)).toBe(words);
  });

  it('names who changed it and when, in this computer time', () => {
    const at = new Date(2026, 6, 10, 9, 5).getTime();
    expect(whenText(at)).toBe('10 Jul, 09:05');
    expect(clashSideText('name', { value: 'Crete', person: 'Ana', device: 'Den', at_ms: at })).toBe('Crete · Ana on Den, 10 Jul, 09:05');
    expect(clashSideText('name', { value: 'Crete', device: 'Den', at_ms: at })).toBe('Crete · Den, 10 Jul, 09:05');
    expect(clashSideText('delete', { value: 'deleted', person: ' ' })).toBe('Deleted · Another device');
    expect([moreClashesText(1), moreClashesText(3)]).toEqual([
      'And 1 more change made on two devices.',
      'And 3 more changes made on two devices.',
    ]);
  });
});
