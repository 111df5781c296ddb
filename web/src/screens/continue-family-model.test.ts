import { describe, expect, it } from 'vitest';

import { splitWords, wordCountForPaste, wordsHint } from './continue-family-model';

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
});
