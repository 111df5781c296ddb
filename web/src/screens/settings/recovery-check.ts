// Which three recovery words the check asks for, and how a typed word is
// compared with the saved one. Positions are 1-based.

export type Range = { from: number; to: number };

// Three ranges that together cover the list, the last one taking what a
// division by three leaves over.
export function thirdsOf(count: number): [Range, Range, Range] {
  const third = Math.floor(count / 3);
  return [
    { from: 1, to: third },
    { from: third + 1, to: 2 * third },
    { from: 2 * third + 1, to: count },
  ];
}

// One position drawn uniformly from each third. `random` answers in [0, 1).
export function pickCheckPositions(count: number, random: () => number = Math.random): [number, number, number] {
  const pick = (r: Range) => r.from + Math.min(r.to - r.from, Math.floor(random() * (r.to - r.from + 1)));
  const [a, b, c] = thirdsOf(count);
  return [pick(a), pick(b), pick(c)];
}

export function wordMatches(typed: string, words: readonly string[], position: number): boolean {
  if (!Number.isInteger(position) || position < 1 || position > words.length) return false;
  const saved = words[position - 1];
  return typeof saved === 'string' && typed.trim().toLowerCase() === saved.toLowerCase();
}

export function allMatch(typed: readonly string[], words: readonly string[], positions: readonly number[]): boolean {
  return positions.length === 3 && positions.every((p, i) => wordMatches(typed[i] ?? '', words, p));
}
