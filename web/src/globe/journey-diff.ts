// Keys that say which places and arcs of a new journey are the ones already
// drawn, so that an update builds only what is new.

type Spot = { lat: number; lng: number };
type Link = { from: number; to: number; life: boolean };

// About 100 m: a place moved less than that is the same place.
export function placeKeys(places: readonly Spot[]): string[] {
  const seen = new Map<string, number>();
  return places.map((p) => {
    const base = `${p.lat.toFixed(3)},${p.lng.toFixed(3)}`;
    const n = (seen.get(base) ?? 0) + 1;
    seen.set(base, n);
    return n === 1 ? base : `${base}#${n}`;
  });
}

export function arcKeys(arcs: readonly Link[], keys: readonly string[]): (string | undefined)[] {
  return arcs.map((a) => {
    const from = Number.isInteger(a.from) && a.from >= 0 ? keys[a.from] : undefined;
    const to = Number.isInteger(a.to) && a.to >= 0 ? keys[a.to] : undefined;
    if (from === undefined || to === undefined) return undefined;
    return `${from}>${to}|${a.life ? 'life' : 'trip'}`;
  });
}

// `was` holds, for each entry now, the index of the entry before that it
// takes over, or -1. A key may come more than once (two trips along the
// same arc): each one then takes over one entry before, in order, and a
// key that came more often before is gone once for each time it lost.
export type KeyDiff = { added: number[]; kept: number[]; gone: string[]; was: number[] };

export function diffKeys(before: readonly (string | undefined)[], now: readonly (string | undefined)[]): KeyDiff {
  const waiting = new Map<string, number[]>();
  before.forEach((key, i) => {
    if (key === undefined) return;
    const list = waiting.get(key);
    if (list) list.push(i);
    else waiting.set(key, [i]);
  });
  const added: number[] = [];
  const kept: number[] = [];
  const was = now.map(() => -1);
  now.forEach((key, i) => {
    if (key === undefined) return;
    const old = waiting.get(key)?.shift();
    if (old === undefined) added.push(i);
    else {
      kept.push(i);
      was[i] = old;
    }
  });
  const gone = [...waiting].flatMap(([key, left]) => left.map(() => key));
  return { added, kept, gone, was };
}

// The entries before that no entry now took over, keyless ones included.
export function leftBehind(before: number, diff: KeyDiff): number[] {
  const taken = new Set(diff.was);
  return Array.from({ length: before }, (_, i) => i).filter((i) => !taken.has(i));
}
