// The menu globe's pure parts: its line, its data from the globe answer,
// the thinned land dots and the projection.

import { formatCount } from './format';
import { readJourney } from '../globe/journey';
import type { World } from '../globe/world';

export const MENU_GLOBE_FPS = 15;
export const IDLE_MS = 60_000;
export const RELOAD_MENU_AFTER_MS = 15_000;
export const TILT_DEGREES = 22;
export const DOT_SPACING = 3.6;
export const TURN_S = 40;
export const HOVER_SPEED = 3;
export const START_ROTATION = -95;
export const LONGEST_TURN_S = 0.2;
export const DEPTH_BANDS = 6;
export const NEAREST_DEPTH = 0.02;
export const SPHERE_PX = 104;
export const GLOW_PX = 8;
export const CANVAS_PX = SPHERE_PX + 2 * GLOW_PX;
export const MAX_PIXEL_RATIO = 2;

export function menuGlobeLine(trips: number, places: number): string {
  if (!(trips > 0)) return 'No trips yet';
  const t = trips === 1 ? '1 trip' : `${formatCount(trips)} trips`;
  if (!(places > 0)) return t;
  return `${t} · ${places === 1 ? '1 place' : `${formatCount(places)} places`}`;
}

export type Spot = { lat: number; lng: number };
export type MenuData = { trips: number; places: number; spots: Spot[]; home?: Spot };

export function menuGlobeData(answer: unknown): MenuData {
  const a = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, any>;
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
  // Countries do not matter here: any index is fine.
  const journey = readJourney(a.journey, 0);
  const homePlace = journey.places[journey.home];
  const spots = journey.places
    .filter((p, i) => i !== journey.home && p.kind !== 'home')
    .map((p) => ({ lat: p.lat, lng: p.lng }));
  return {
    trips: n(a.stats?.trips),
    places: n(a.stats?.places),
    spots,
    ...(homePlace ? { home: { lat: homePlace.lat, lng: homePlace.lng } } : {}),
  };
}

// Every r-th row and, in a row, every s-th cell, so the dots stand about
// 3.6 degrees apart everywhere.
export function landDots(world: World): Spot[] {
  const r = Math.max(1, Math.round(DOT_SPACING / world.step));
  const out: Spot[] = [];
  for (let i = 0; i < world.count; i++) {
    const row = world.row[i]!;
    if (row % r !== Math.floor(r / 2)) continue;
    const lat = world.lat[i]!;
    const w = DOT_SPACING / Math.max(0.2, Math.cos((lat * Math.PI) / 180));
    const s = Math.max(1, Math.round(w / world.width[i]!));
    const k = world.cell[i]!;
    if (k < Math.floor(s / 2) || (k - Math.floor(s / 2)) % s !== 0) continue;
    out.push({ lat, lng: world.lng[i]! });
  }
  return out;
}

// Per dot: cos lat, sin lat, sin lng, cos lng.
export function prepareDots(dots: readonly Spot[]): Float32Array {
  const out = new Float32Array(dots.length * 4);
  dots.forEach((d, i) => {
    const a = (d.lat * Math.PI) / 180;
    const b = (d.lng * Math.PI) / 180;
    out[i * 4] = Math.cos(a);
    out[i * 4 + 1] = Math.sin(a);
    out[i * 4 + 2] = Math.sin(b);
    out[i * 4 + 3] = Math.cos(b);
  });
  return out;
}

const TILT = (TILT_DEGREES * Math.PI) / 180;
export const COS_TILT = Math.cos(TILT);
export const SIN_TILT = Math.sin(TILT);

// x and y from -1 to 1 with y up; z above 0 on the near side.
export function project(lat: number, lng: number, rotation: number): { x: number; y: number; z: number } {
  const a = (lat * Math.PI) / 180;
  const b = ((lng - rotation) * Math.PI) / 180;
  const ca = Math.cos(a);
  const sa = Math.sin(a);
  const cb = Math.cos(b);
  return { x: ca * Math.sin(b), y: COS_TILT * sa - SIN_TILT * ca * cb, z: SIN_TILT * sa + COS_TILT * ca * cb };
}
