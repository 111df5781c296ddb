// The engine's globe answer, read into a journey whose every index points
// at something: a place with no usable position is left out, and whatever
// pointed at it (arcs, trips, stops, the home) loses that reference.

export type Place = {
  index: number;
  name: string;
  lat: number;
  lng: number;
  kind: string;
  country: number;
  state: number;
  step: number;
  photos: number[];
  days: number;
};
export type Arc = { from: number; to: number; step: number; life: boolean };
export type Trip = { start: number; end: number; title: string; photos: number; farthest: number; places: number[] };
export type Stop = { kind: string; t: number; title: string; places: number[]; reveal: number[] };
export type JourneyPhoto = { id: string; t: number };

export type Journey = {
  places: Place[];
  home: number;
  arcs: Arc[];
  trips: Trip[];
  stops: Stop[];
  revealOrder: number[];
  countryStep: (number | null)[];
  stateStep: (number | null)[];
  photos: (JourneyPhoto | undefined)[];
};

export type GlobeAnswer = {
  version: string;
  stats: { countries: number; places: number; trips: number };
  range?: { from_date: string; to_date: string };
  journey: Journey;
};

// Steps past every real step: never reached.
export const NEVER = Number.MAX_SAFE_INTEGER;

const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const finite = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const count = (v: unknown): number => {
  const n = finite(v, 0);
  return n > 0 ? Math.floor(n) : 0;
};
const isIndex = (v: unknown, length: number): v is number =>
  typeof v === 'number' && Number.isInteger(v) && v >= 0 && v < length;

export function emptyJourney(): Journey {
  return { places: [], home: -1, arcs: [], trips: [], stops: [], revealOrder: [], countryStep: [], stateStep: [], photos: [] };
}

function steps(v: unknown): (number | null)[] {
  return list(v).map((s) => (typeof s === 'number' && Number.isFinite(s) && s >= 0 ? s : null));
}

// `countries` is how many countries the world data has; a country index
// past it draws no flag and lights no land.
export function readJourney(value: unknown, countries: number): Journey {
  const j = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  const photos = list(j.photos).map((p: any) =>
    typeof p?.id === 'string' && p.id !== '' ? { id: p.id as string, t: finite(p.t, 0) } : undefined,
  );
  const rawPlaces = list(j.places);
  const newIndex = new Map<number, number>();
  const places: Place[] = [];
  rawPlaces.forEach((p: any, i) => {
    const lat = p?.lat;
    const lng = p?.lng;
    if (typeof lat !== 'number' || typeof lng !== 'number' || !Number.isFinite(lat) || !Number.isFinite(lng)) return;
    if (Math.abs(lat) > 90 || Math.abs(lng) > 180) return;
    newIndex.set(i, places.length);
    const country = p?.country;
    places.push({
      index: finite(p?.index, i),
      name: text(p?.name),
      lat,
      lng,
      kind: text(p?.kind),
      country: isIndex(country, countries) ? country : -1,
      state: isIndex(p?.state, 1 << 15) ? p.state : -1,
      step: typeof p?.step === 'number' && Number.isFinite(p.step) && p.step >= 0 ? p.step : NEVER,
      photos: list(p?.photos).filter((k): k is number => isIndex(k, photos.length) && photos[k] !== undefined),
      days: count(p?.days),
    });
  });
  const at = (v: unknown): number | undefined => (isIndex(v, rawPlaces.length) ? newIndex.get(v) : undefined);
  const ats = (v: unknown): number[] => list(v).map(at).filter((k): k is number => k !== undefined);
  const arcs: Arc[] = [];
  for (const a of list(j.arcs) as any[]) {
    const from = at(a?.from);
    const to = at(a?.to);
    if (from === undefined || to === undefined) continue;
    arcs.push({ from, to, step: finite(a?.step, NEVER), life: a?.life === true });
  }
  const trips: Trip[] = (list(j.trips) as any[]).map((t) => ({
    start: finite(t?.start, 0),
    end: finite(t?.end, 0),
    title: text(t?.title),
    photos: count(t?.photos),
    farthest: at(t?.farthest) ?? -1,
    places: ats(t?.places),
  }));
  const stops: Stop[] = (list(j.stops) as any[]).map((s) => ({
    kind: text(s?.kind),
    t: finite(s?.t, 0),
    title: text(s?.title),
    places: ats(s?.places),
    reveal: ats(s?.reveal),
  }));
  return {
    places,
    home: at(j.home) ?? -1,
    arcs,
    trips,
    stops,
    revealOrder: ats(j.revealOrder),
    countryStep: steps(j.countryStep),
    stateStep: steps(j.stateStep),
    photos,
  };
}

export function readGlobeAnswer(value: unknown, countries: number): GlobeAnswer {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, any>;
  const range =
    typeof v.range?.from_date === 'string' && typeof v.range?.to_date === 'string'
      ? { from_date: v.range.from_date as string, to_date: v.range.to_date as string }
      : undefined;
  return {
    version: typeof v.version === 'string' ? v.version : String(v.version ?? ''),
    stats: { countries: count(v.stats?.countries), places: count(v.stats?.places), trips: count(v.stats?.trips) },
    ...(range ? { range } : {}),
    journey: readJourney(v.journey, countries),
  };
}

// The step a country (or, for the US, a state) is first reached at.
export function cellStep(journey: Journey, country: number, state: number, usIndex: number): number {
  if (country < 0) return NEVER;
  if (country === usIndex && state >= 0) {
    const s = journey.stateStep[state];
    if (s !== undefined) return s ?? NEVER;
  }
  return journey.countryStep[country] ?? NEVER;
}
