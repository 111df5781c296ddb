// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { readMissingAlert, restoreOutcome, restoreRefusal } from './missing-text';

describe('the missing files alert', () => {
  it.each([
    ['0', 0],
    ['a text', '12'],
    ['infinity', Infinity],
    ['a fraction below 1', 0.5],
  ])('a count of %s gives no alert', (_n, count) => {
    expect(readMissingAlert([{ kind: 'missing_files', count, folder: '/f' }])).toBeUndefined();
  });

  it('takes the count down to a whole number and reads its marks', () => {
    expect(readMissingAlert([{ kind: 'clock_wrong' }, { kind: 'missing_files', count: 12.7, folder: '', guard_paused: true }])).toEqual({
      count: 12,
      folder: undefined,
      restoring: false,
      guardPaused: true,
    });
    expect(readMissingAlert('nothing')).toBeUndefined();
  });
});

describe('what a restore says', () => {
  const notReached = 'Some computers or drives did not answer. Turn them on and press the button again.';
  it.each([
    ['all back', { requested: 12, restored: 12 }, undefined],
    ['two computers off', { requested: 12, restored: 10, not_reached: ['a', 'b'] }, `10 of 12 came back. 2 photos are still missing. ${notReached}`],
    ['one left, no other copy', { requested: 3, restored: 2, not_held: ['a'] }, '2 of 3 came back. 1 photo is still missing. No other copy is known.'],
    ['none back, the guard', { requested: 4, restored: 0, stopped: 'guard_paused' }, 'No photo came back. It stopped, because many files changed at once. Open Backup drive, answer the question there, then press the button again.'],
    ['the folder left', { requested: 4, restored: 1, stopped: 'folder_missing', not_reached: ['x'] }, '1 of 4 came back. 3 photos are still missing. It stopped, because the photo folder is not there. Connect its drive, then press the button again.'],
    ['no result', undefined, 'No photo came back. No other copy is known.'],
  ])('%s', (_n, result, words) => {
    expect(restoreOutcome(result)).toBe(words);
  });

  it('words a refusal by its reason, then its code, never silently but for nothing missing', () => {
    expect(restoreRefusal('precondition_failed', 'nothing_missing', 'Trash')).toBeUndefined();
    expect(restoreRefusal('precondition_failed', 'no_other_copy', 'Trash')).toBe(
      'No other computer or backup drive holds a copy. The Trash may still have them.',
    );
    expect(restoreRefusal('role_not_allowed', undefined, 'Trash')).toBe('Only a Photo home can put photos back.');
    expect(restoreRefusal('internal', 'strange', 'Trash')).toBe('The photos could not be put back. Try again.');
  });
});
