// The world grid both globes draw: rows of cells from south to north, each
// cell sea, land, a country or a US state. It is the album engine's own
// grid, so the journey's country indexes name the same countries here.

export type Country = { code: string; name: string; continent: string };

export type WorldData = {
  step: number;
  rows: readonly number[];
  runs: readonly number[];
  countries: readonly Country[];
  usIndex: number;
  stateBase: number;
  states: readonly string[];
};

// The land cells, one entry per index in each array.
export type World = {
  step: number;
  countries: readonly Country[];
  usIndex: number;
  rowCells: readonly number[];
  count: number;
  lat: Float32Array;
  lng: Float32Array;
  // Degrees of longitude one cell spans.
  width: Float32Array;
  row: Uint16Array;
  cell: Uint16Array;
  // The country index, or -1 for land of no country.
  country: Int16Array;
  // The US state index, or -1.
  state: Int16Array;
};

const isCount = (n: unknown): n is number => typeof n === 'number' && Number.isInteger(n) && n >= 0;

// What is wrong with a world file, or undefined when it is sound: the build
// refuses a file whose runs do not cover its cells exactly.
export function worldProblem(data: unknown): string | undefined {
  const d = data as Partial<WorldData> | null;
  if (typeof d !== 'object' || d === null) return 'not an object';
  if (typeof d.step !== 'number' || !(d.step > 0)) return 'step must be a positive number';
  if (!Array.isArray(d.rows) || !d.rows.every(isCount)) return 'rows must be cell counts';
  if (d.rows.length * d.step > 180 + 1e-9) return 'more rows than fit from pole to pole';
  if (!Array.isArray(d.runs) || d.runs.length % 2 !== 0 || !d.runs.every(isCount)) return 'runs must be pairs of counts';
  if (!Array.isArray(d.countries) || !Array.isArray(d.states)) return 'countries and states must be lists';
  if (!isCount(d.stateBase) || d.stateBase < 2 + d.countries.length) return 'stateBase overlaps the countries';
  if (!isCount(d.usIndex) || d.usIndex >= d.countries.length) return 'usIndex names no country';
  const cells = d.rows.reduce((a, b) => a + b, 0);
  let covered = 0;
  for (let i = 0; i < d.runs.length; i += 2) {
    const code = d.runs[i]!;
    const names = code < 2 || (code < d.stateBase ? code - 2 < d.countries.length : code - d.stateBase < d.states.length);
    if (!names) return `run ${i / 2} has the value ${code}, which names nothing`;
    covered += d.runs[i + 1]!;
  }
  if (covered !== cells) return `the runs cover ${covered} cells, the rows hold ${cells}`;
  return undefined;
}

export function decodeWorld(data: WorldData): World {
  const problem = worldProblem(data);
  if (problem) throw new Error(`world data: ${problem}`);
  let land = 0;
  for (let i = 0; i < data.runs.length; i += 2) if (data.runs[i]! !== 0) land += data.runs[i + 1]!;
  const w: World = {
    step: data.step,
    countries: data.countries,
    usIndex: data.usIndex,
    rowCells: data.rows,
    count: land,
    lat: new Float32Array(land),
    lng: new Float32Array(land),
    width: new Float32Array(land),
    row: new Uint16Array(land),
    cell: new Uint16Array(land),
    country: new Int16Array(land),
    state: new Int16Array(land),
  };
  let run = 0;
  let left = data.runs[1] ?? 0;
  let n = 0;
  data.rows.forEach((cells, r) => {
    const lat = -90 + data.step / 2 + r * data.step;
    for (let k = 0; k < cells; k++) {
      while (left === 0) {
        run += 2;
        left = data.runs[run + 1]!;
      }
      left -= 1;
      const code = data.runs[run]!;
      if (code === 0) continue;
      w.lat[n] = lat;
      w.lng[n] = -180 + ((k + 0.5) * 360) / cells;
      w.width[n] = 360 / cells;
      w.row[n] = r;
      w.cell[n] = k;
      const isState = code >= data.stateBase;
      w.country[n] = isState ? data.usIndex : code >= 2 ? code - 2 : -1;
      w.state[n] = isState ? code - data.stateBase : -1;
      n += 1;
    }
  });
  return w;
}
