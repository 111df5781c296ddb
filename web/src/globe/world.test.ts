import { existsSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import raw from 'qor-world';
import { decodeWorld, worldProblem, type WorldData } from './world';
import { world } from './world-data';

const data = raw as WorldData;
const ISO = '/usr/share/iso-codes/json/iso_3166-1.json';

describe('world data', () => {
  it('holds the grid the album engine uses', () => {
    const w = world();
    expect(data.rows).toHaveLength(200);
    expect(data.rows.reduce((a, b) => a + b, 0)).toBe(50_930);
    // The committed grid: 13,720 country cells and 924 US state cells.
    expect(w.count).toBe(14_644);
    expect(w.countries).toHaveLength(236);
    expect(w.countries[w.usIndex]!.code).toBe('us');
    expect(Math.min(...w.lat)).toBeGreaterThan(-90);
    expect(Math.max(...w.lng)).toBeLessThan(180);
    expect([...w.state].some((s) => s >= 0)).toBe(true);
    expect([...w.state.keys()].every((i) => w.state[i]! < 0 || w.country[i] === w.usIndex)).toBe(true);
  });

  it.skipIf(!existsSync(ISO))('names countries by the ISO codes, plus Kosovo', () => {
    const iso = new Set<string>(JSON.parse(readFileSync(ISO, 'utf8'))['3166-1'].map((c: any) => String(c.alpha_2).toLowerCase()));
    iso.add('xk');
    expect(data.countries.filter((c) => !iso.has(c.code)).map((c) => c.code)).toEqual([]);
    expect(new Set(data.countries.map((c) => c.code)).size).toBe(data.countries.length);
  });

  it.each([
    ['runs short of the cells', { runs: [1, 3] }, 'the runs cover 3 cells, the rows hold 4'],
    ['runs past the cells', { runs: [1, 5] }, 'the runs cover 5 cells, the rows hold 4'],
    ['an odd run list', { runs: [1, 4, 0] }, 'runs must be pairs of counts'],
    ['a country past the list', { runs: [3, 4] }, 'run 0 has the value 3, which names nothing'],
    ['a state past the list', { runs: [1001, 4] }, 'run 0 has the value 1001, which names nothing'],
    ['a negative row', { rows: [-1, 5] }, 'rows must be cell counts'],
    ['no step', { step: 0 }, 'step must be a positive number'],
  ])('refuses %s', (_name, change, problem) => {
    const small = { step: 90, rows: [2, 2], runs: [0, 1, 2, 1, 1000, 2], countries: [{ code: 'aa', name: 'A', continent: 'EU' }], usIndex: 0, stateBase: 1000, states: ['S'] };
    expect(worldProblem(small)).toBeUndefined();
    expect(decodeWorld(small).count).toBe(3);
    expect(worldProblem({ ...small, ...change })).toBe(problem);
    expect(() => decodeWorld({ ...small, ...change } as WorldData)).toThrow(problem);
  });
});
