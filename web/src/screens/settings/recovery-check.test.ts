// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { allMatch, pickCheckPositions, thirdsOf, wordMatches } from './recovery-check';

const WORDS = ['apple', 'Brick', 'cloud', 'delta', 'eagle', 'fern', 'grape', 'house', 'iron', 'jazz', 'kite', 'lemon'];

describe('the asked positions', () => {
  it.each([
    [12, [1, 4, 5, 8, 9, 12]],
    [24, [1, 8, 9, 16, 17, 24]],
  ])('%i words split into thirds %j', (count, bounds) => {
    expect(thirdsOf(count).flatMap((r) => [r.from, r.to])).toEqual(bounds);
  });

  it.each([12, 24])('with %i words every position of a third can be drawn, and only those', (count) => {
    const thirds = thirdsOf(count);
    const seen = thirds.map(() => new Set<number>());
    // Draws at each end of [0, 1) and between: the extremes must stay inside.
    for (const r of [0, 0.2, 0.49, 0.5, 0.75, 0.999999, 1 - Number.EPSILON]) {
      const picked = pickCheckPositions(count, () => r);
      picked.forEach((p, i) => {
        expect(p).toBeGreaterThanOrEqual(thirds[i]!.from);
        expect(p).toBeLessThanOrEqual(thirds[i]!.to);
      });
    }
    for (let i = 0; i < 400; ++i) pickCheckPositions(count).forEach((p, j) => seen[j]!.add(p));
    thirds.forEach((r, i) => expect([...seen[i]!].sort((a, b) => a - b)).toEqual(
      Array.from({ length: r.to - r.from + 1 }, (_, k) => r.from + k),
    ));
  });
});

describe('comparing a typed word', () => {
  it.each([
    ['  APPLE ', 1, true],
    ['brick', 2, true],
    ['BRICK\t', 2, true],
    ['apple', 2, false],
    ['ap ple', 1, false],
    ['', 1, false],
    ['lemon', 12, true],
    ['lemon', 13, false],
    ['apple', 0, false],
    ['apple', 1.5, false],
  ])('%j at position %i matches: %s', (typed, position, matches) => {
    expect(wordMatches(typed, WORDS, position)).toBe(matches);
  });

  it('all three must match, each in its own row', () => {
    expect(allMatch(['apple', 'Fern', ' kite'], WORDS, [1, 6, 11])).toBe(true);
    expect(allMatch(['fern', 'apple', 'kite'], WORDS, [1, 6, 11])).toBe(false);
    expect(allMatch(['apple', 'fern'], WORDS, [1, 6, 11])).toBe(false);
  });
});
