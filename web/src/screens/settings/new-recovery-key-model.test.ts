import { describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import { recoveryKeyOf } from '../first-start/key-store-text';
import { keyReplacedLine, offersNewKey, replaceProblem } from './new-recovery-key-model';

const refused = (status: number, details?: Record<string, unknown>, retry?: number) =>
  new ApiError(status, { error: { code: 'x', message: 'never shown', details, retry_after_ms: retry } });

const SENT = ['apple', 'brick', 'cloud', 'delta', 'eagle', 'fern', 'grape', 'house', 'iron', 'jazz', 'kite', 'lemon'];

describe('replaceProblem', () => {
  it('words each refusal, first match first', () => {
    const cases: [unknown, string, number?][] = [
      // The engine's index counts from 0.
      [refused(422, { reason: 'word_not_in_list', index: 4 }), 'Word 5, "eagle", is not in the list. Check it.', 5],
      [refused(422, { reason: 'word_not_in_list', index: 0 }), 'Word 1, "apple", is not in the list. Check it.', 1],
      [refused(422, { reason: 'word_not_in_list', index: 12 }), 'The new key could not be made. Nothing was changed. Try again.'],
      [refused(422, { reason: 'word_not_in_list', index: -1 }), 'The new key could not be made. Nothing was changed. Try again.'],
      [refused(422, { reason: 'checksum_failed' }), 'The words do not fit together. Check their order.'],
      [refused(422, { reason: 'wrong_count' }), 'A recovery key has 12 words, or 24 words for an older family. Check how many words you typed.'],
      [refused(403, { reason: 'words_not_current' }), "These words were the family's key before, but they are not the key now. Type the newest words you saved."],
      [refused(403, { reason: 'words_do_not_match_family' }), 'These words belong to a different family. Check your paper.'],
      [refused(403, { reason: 'role_not_allowed' }), 'Only the Photo home can make a new recovery key.'],
      [refused(429, undefined, 60_000), 'Too many wrong tries. Try again in 1 minute.'],
      [refused(429, undefined, 1), 'Too many wrong tries. Try again in 1 minute.'],
      [refused(429, undefined, 60_001), 'Too many wrong tries. Try again in 2 minutes.'],
      [refused(429), 'Too many wrong tries. Try again in 10 minutes.'],
      [refused(503), 'This computer could not keep the new key. Nothing was changed. Unlock the place where this computer keeps its keys, or sign in again, then try again.'],
      [refused(409, { reason: 'clock_skew' }), 'The clock of this computer is wrong. Set the right date and time, then try again.'],
      [refused(409, { reason: 'other' }), 'The new key could not be made. Nothing was changed. Try again.'],
      [new TypeError('Failed to fetch'), 'The new key could not be made. Nothing was changed. Try again.'],
    ];
    for (const [error, text, index] of cases) {
      const problem = replaceProblem(error, SENT);
      expect(problem.text).toBe(text);
      expect(problem.index).toBe(index);
    }
  });
});

describe('the Settings pieces', () => {
  it.each([
    [[{ kind: 'recovery_key_not_saved' }, { kind: 'recovery_key_lost' }], 'lost'],
    [[{ kind: 'disk_low' }, { kind: 'recovery_key_words_shown' }], 'not_saved'],
    [[{ kind: 'disk_low' }, { kind: 'something_new' }], 'saved'],
    [[{ kind: 7 }, null, 'recovery_key_lost', { kind: 'recovery' }], 'saved'],
    [[], 'saved'],
    [undefined, 'saved'],
  ])('the key state of attention %j is %s', (attention, state) => {
    expect(recoveryKeyOf(attention)).toBe(state);
  });

  it.each([
    ['photo_home', 'saved', true],
    ['photo_home', 'not_saved', false],
    ['photo_home', 'lost', false],
    ['mirror', 'saved', false],
    ['viewer', 'saved', false],
    [undefined, 'saved', false],
  ])('offersNewKey(%j, %j) is %s', (role, key, want) => {
    expect(offersNewKey(role, key)).toBe(want);
  });

  it.each([
    [undefined, 'The family recovery key was replaced on Tue 3 Jun 2025.'],
    [null, 'The family recovery key was replaced on Tue 3 Jun 2025.'],
    ['   ', 'The family recovery key was replaced on Tue 3 Jun 2025.'],
    ['  Study PC ', 'The family recovery key was replaced on Tue 3 Jun 2025 on Study PC.'],
  ])('keyReplacedLine with computer %j', (computer, line) => {
    expect(keyReplacedLine('Tue 3 Jun 2025', computer)).toBe(line);
  });
});
