import { describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import { FOLDER_REFUSED_TEXT } from './folder-refused';
import {
  KEY_HAS_24_WORDS_HINT,
  pastedCountProblem,
  readRestoreWait,
  readyText,
  restoreProblem,
  splitWords,
  waitProblem,
  wordCountForPaste,
  wordsHint,
  type RestoreProblem,
} from './continue-family-model';

const FOLDER = '/media/usb/Family Photos';
const twelve = ['apple', 'brick', 'cloud', 'dream', 'eagle', 'fancy', 'giant', 'hover', 'image', 'judge', 'kite', 'lemon'];
const twentyFour = [...twelve, ...twelve];

function refused(status: number, details?: Record<string, unknown>, retryAfterMs?: number): ApiError {
  const error: Record<string, unknown> = { code: 'x', message: 'not shown', details };
  if (retryAfterMs !== undefined) error.retry_after_ms = retryAfterMs;
  return new ApiError(status, { error });
}

describe('typed and pasted words', () => {
  it.each([
    ['Apple  brick\tCLOUD\n', ['apple', 'brick', 'cloud']],
    ['1. apple 2) brick 3 cloud 10.', ['apple', 'brick', 'cloud']],
    ['   ', []],
    ['a1 2b', ['a1', '2b']],
  ])('splitWords(%j)', (text, words) => {
    expect(splitWords(text)).toEqual(words);
  });

  it('switches to 24 fields only for more than 12 pasted words', () => {
    expect([5, 12, 13, 24].map((n) => wordCountForPaste(n, 12))).toEqual([12, 12, 24, 24]);
    expect(wordCountForPaste(3, 24)).toBe(24);
    expect(wordsHint(3, 12)).toBe('3 of 12 words. The first 4 letters of a word are enough.');
  });

  it('notes a pasted count that is no key, but not the start of one', () => {
    expect([1, 5, 12, 24].map(pastedCountProblem)).toEqual([undefined, undefined, undefined, undefined]);
    expect(pastedCountProblem(13)).toBe(
      'You pasted 13 words. A recovery key has 12 words, or 24 words for an older family. Check your paper.',
    );
    expect(pastedCountProblem(25)).toMatch(/^You pasted 25 words\./);
  });
});

describe('restoreProblem', () => {
  const cases: [string, unknown, readonly string[], RestoreProblem][] = [
    ['a FAT32 folder', refused(422, { reason: 'fat32_4gb_limit' }), twelve, { step: 'folder', text: FOLDER_REFUSED_TEXT }],
    [
      'a Family code with a mistake',
      refused(422, { reason: 'checksum_failed', field: 'family_code' }),
      twelve,
      { step: 'words', field: 'family_code', text: 'The Family code has a mistake in it. Check each letter and number.' },
    ],
    [
      'no Family code at all',
      refused(422, { reason: 'malformed', field: 'family_code' }),
      twelve,
      {
        step: 'words',
        field: 'family_code',
        text: 'This is not a Family code. It has 30 letters and numbers, for example ABCDE-FGHJK-MNPQR-STUVW-XYZ23-45678.',
      },
    ],
    [
      'a Family code of another family',
      refused(403, { reason: 'family_code_does_not_match_folder' }),
      twelve,
      { step: 'words', field: 'family_code', text: `This Family code belongs to a different family than the photos in ${FOLDER}.` },
    ],
    // The engine counts from 0.
    [
      'word 7 not in the list',
      refused(422, { reason: 'word_not_in_list', index: 6 }),
      twelve,
      { step: 'words', index: 7, text: 'Word 7, "giant", is not in the list. Check it.' },
    ],
    [
      'a word beyond those sent',
      refused(422, { reason: 'word_not_in_list', index: 12 }),
      twelve,
      { step: 'reason', text: 'This computer could not continue the family. Try again.' },
    ],
    [
      '12 words that do not fit',
      refused(422, { reason: 'checksum_failed' }),
      twelve,
      { step: 'words', text: 'The words do not fit together. Check their order.', hint: KEY_HAS_24_WORDS_HINT },
    ],
    [
      '24 words that do not fit',
      refused(422, { reason: 'checksum_failed' }),
      twentyFour,
      { step: 'words', text: 'The words do not fit together. Check their order.' },
    ],
    [
      'a wrong count',
      refused(422, { reason: 'wrong_count' }),
      twelve,
      { step: 'words', text: 'A recovery key has 12 words, or 24 words for an older family. Check how many words you typed.' },
    ],
    [
      'words of another family',
      refused(403, { reason: 'words_do_not_match_family' }),
      twelve,
      { step: 'words', text: `These words belong to a different family than the photos in ${FOLDER}.`, hint: KEY_HAS_24_WORDS_HINT },
    ],
    ['too many tries, 10 minutes named', refused(429, undefined, 600_000), twelve, { step: 'words', text: 'Too many wrong tries. Try again in 10 minutes.' }],
    ['too many tries, none named', refused(429), twelve, { step: 'words', text: 'Too many wrong tries. Try again in 10 minutes.' }],
    ['too many tries, a moment', refused(429, undefined, 1), twelve, { step: 'words', text: 'Too many wrong tries. Try again in 1 minute.' }],
    ['too many tries, just over a minute', refused(429, undefined, 60_001), twelve, { step: 'words', text: 'Too many wrong tries. Try again in 2 minutes.' }],
    [
      'no family to continue',
      refused(501),
      twelve,
      { step: 'folder', text: `${FOLDER} has no family's photos. Choose the folder or drive that holds them.` },
    ],
    ['no address', refused(409, { reason: 'no_address' }), twelve, { step: 'reason', text: 'Connect this computer to your Wi-Fi first, then try again.' }],
    [
      'a folder that cannot be written',
      refused(422, { fields: [{ field: 'folder', problem: 'not_writable' }] }),
      twelve,
      { step: 'folder', text: `${FOLDER} cannot be written to. Choose another folder.` },
    ],
    ['another conflict', refused(409, { reason: 'clock_skew' }), twelve, { step: 'reason', text: 'This computer could not continue the family. Try again.' }],
    ['no answer', new TypeError('fetch failed'), twelve, { step: 'reason', text: 'This computer could not continue the family. Try again.' }],
  ];
  it.each(cases)('%s', (_, error, sent, problem) => {
    expect(restoreProblem(error, FOLDER, sent)).toEqual(problem);
  });
});

describe('the wait and the last step', () => {
  it('words the end of a wait', () => {
    expect(waitProblem('cancelled')).toBe('Stopped. Nothing changed on this computer.');
    expect(waitProblem('timeout')).toBe(
      'No family phone scanned the code within 30 minutes. Nothing changed. Try again when a phone is at hand.',
    );
    expect(waitProblem('no_record')).toBe('This computer could not continue the family. Try again.');
  });

  it.each([
    ['no wait, none removed', undefined, 0, `The photos stay in ${FOLDER}.`],
    ['no wait, one removed', undefined, 1, `The old computer was removed from the family. The photos stay in ${FOLDER}.`],
    ['a wait with nothing named', {}, 0, `New photos go to ${FOLDER}.`],
    [
      'a wait with one removed and a phone',
      { removed_devices: ['Study'], phone_name: "Ada's phone" },
      0,
      `Study was removed from the family. Ada's phone is connected and sends its photos again. New photos go to ${FOLDER}.`,
    ],
    [
      'a wait with two removed',
      { removed_devices: ['Study', 'Attic'], phone_name: null },
      0,
      `Study and Attic were removed from the family. New photos go to ${FOLDER}.`,
    ],
  ])('readyText: %s', (_, wait, removed, text) => {
    expect(readyText(FOLDER, wait === undefined ? undefined : readRestoreWait(wait), removed)).toBe(text);
  });
});
