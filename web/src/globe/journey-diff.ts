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

export type KeyDiff = { added: number[]; kept: number[]; gone: string[] };

export function diffKeys(before: readonly (string | undefined)[], now: readonly (string | undefined)[]): KeyDiff {
  const old = new Set(before.filter((k): k is string => k !== undefined));
  const current = new Set<string>();
  const added: number[] = [];
  const kept: number[] = [];
  now.forEach((key, i) => {
    if (key === undefined) return;
    current.add(key);
    (old.has(key) ? kept : added).push(i);
  });
  const gone = [...old].filter((k) => !current.has(k));
  return { added, kept, gone };
}
