// The 3D globe's numbers that need no drawing library: where a point lies,
// the arcs' paths, the replay's timing and the camera's framing.

export const RADIUS = 100;
export const ARC_PIECES = 48;
export const ZOOM_NEAREST = 0.34;
export const ZOOM_FARTHEST = 1.6;
export const MAX_PIXEL_RATIO = 1.75;
export const VIEW_ANGLE = 38;
export const TURN_WAIT_MS = 6000;
export const MAX_STEP_S = 0.1;
export const STALL_MS = 2500;
export const MAX_RESTARTS = 5;
export const REPLAY_SPAN_MS = 9000;
export const REVEAL_SHORTEST_MS = 160;
export const REVEAL_LONGEST_MS = 340;
export const CAPTION_MS = 600;
export const CAPTION_EMPTY_MS = 900;
export const MIN_ARC_DEGREES = 2;

export type Vec = [number, number, number];
const RAD = Math.PI / 180;

export function toVec(lat: number, lng: number, r = RADIUS): Vec {
  const polar = (90 - lat) * RAD;
  const turn = (lng + 180) * RAD;
  return [-r * Math.sin(polar) * Math.cos(turn), r * Math.cos(polar), r * Math.sin(polar) * Math.sin(turn)];
}

export function toLatLng(v: Vec): { lat: number; lng: number } {
  const r = Math.hypot(v[0], v[1], v[2]) || 1;
  const lat = 90 - Math.acos(Math.max(-1, Math.min(1, v[1] / r))) / RAD;
  let lng = Math.atan2(v[2], -v[0]) / RAD - 180;
  if (lng < -180) lng += 360;
  return { lat, lng };
}

const dot = (a: Vec, b: Vec) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
const norm = (a: Vec): Vec => {
  const l = Math.hypot(a[0], a[1], a[2]) || 1;
  return [a[0] / l, a[1] / l, a[2] / l];
};

// Degrees between two places along the surface.
export function angleBetween(a: Vec, b: Vec): number {
  return Math.acos(Math.max(-1, Math.min(1, dot(norm(a), norm(b))))) / RAD;
}

// Points along the great circle, lifted most in the middle: moves between
// homes stand higher than trips, and long arcs higher than short ones.
export function arcPath(a: Vec, b: Vec, life: boolean, pieces = ARC_PIECES): Vec[] {
  const u = norm(a);
  const v = norm(b);
  const angle = Math.acos(Math.max(-1, Math.min(1, dot(u, v))));
  const lift = (life ? 0.1 : 0.05) + 0.28 * (angle / Math.PI);
  const out: Vec[] = [];
  for (let i = 0; i <= pieces; i++) {
    const f = i / pieces;
    let p: Vec;
    if (angle < 1e-6) p = u;
    else {
      const s = Math.sin(angle);
      const wa = Math.sin((1 - f) * angle) / s;
      const wb = Math.sin(f * angle) / s;
      p = norm([u[0] * wa + v[0] * wb, u[1] * wa + v[1] * wb, u[2] * wa + v[2] * wb]);
    }
    const r = RADIUS * (1 + lift * Math.sin(f * Math.PI));
    out.push([p[0] * r, p[1] * r, p[2] * r]);
  }
  return out;
}

export function revealPause(places: number): number {
  if (places <= 0) return 0;
  return Math.min(REVEAL_LONGEST_MS, Math.max(REVEAL_SHORTEST_MS, REPLAY_SPAN_MS / places));
}

export function captionHold(reveals: number): number {
  return reveals > 0 ? CAPTION_MS : CAPTION_EMPTY_MS;
}

export function easeInOut(f: number): number {
  const t = Math.min(1, Math.max(0, f));
  return t < 0.5 ? 2 * t * t : 1 - (-2 * t + 2) ** 2 / 2;
}

// The camera's distance that shows the glowing shell whole in the narrower
// of the two view angles.
export function baseDistance(width: number, height: number): number {
  const aspect = width > 0 && height > 0 ? width / height : 1;
  const vertical = (VIEW_ANGLE / 2) * RAD;
  const horizontal = Math.atan(Math.tan(vertical) * aspect);
  return (RADIUS * 1.2) / Math.sin(Math.min(vertical, horizontal));
}

// Where to look to frame places, how far away, and how long to fly there.
export function framing(points: readonly Vec[], from: Vec): { centre: Vec; distanceFactor: number; ms: number } {
  const sum: Vec = [0, 0, 0];
  for (const p of points) {
    const n = norm(p);
    sum[0] += n[0];
    sum[1] += n[1];
    sum[2] += n[2];
  }
  const centre = points.length ? norm(sum) : norm(from);
  let spread = 0;
  for (const p of points) spread = Math.max(spread, angleBetween(centre, p));
  const distanceFactor = Math.min(1.15, Math.max(0.62, 0.62 + (spread / 60) * 0.53));
  const travel = angleBetween(centre, from);
  const ms = Math.min(1800, Math.max(420, 420 + (travel / 180) * 1380));
  return { centre, distanceFactor, ms };
}

export function pinScale(distance: number, base: number, behind: boolean, focused: boolean): number {
  const s = Math.min(2.2, Math.max(0.9, (base / Math.max(1, distance)) * 1.1));
  return s * (behind ? 0.7 : 1) * (focused ? 1.35 : 1);
}

// The start view: a little south of home, so home sits above the middle.
export function startView(home: { lat: number; lng: number } | undefined): { lat: number; lng: number } {
  if (!home) return { lat: 30, lng: 10 };
  return { lat: Math.min(60, Math.max(-60, home.lat - 8)), lng: home.lng };
}

// The step a globe shows after its journey changed: a globe that showed
// everything shows everything again, one held at an earlier step stays.
export function stepAfterUpdate(step: number, lastBefore: number, lastNow: number): number {
  return step >= lastBefore ? lastNow : Math.min(step, lastNow);
}

// The place the camera turns to when a journey without places gets its
// first: the home, else the first place revealed, else the first listed.
export function firstPlaceOf(journey: { home: number; revealOrder: readonly number[]; places: readonly unknown[] }): number {
  if (journey.places[journey.home] !== undefined) return journey.home;
  const first = journey.revealOrder.find((i) => journey.places[i] !== undefined);
  if (first !== undefined) return first;
  return journey.places.length > 0 ? 0 : -1;
}
