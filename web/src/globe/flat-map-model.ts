// The flat map's geometry: where the map lies on the canvas, where a place
// falls, how a line crosses the date line, which names fit and which dot a
// click hits.

export const MARGINS = { left: 24, right: 318, top: 90, bottom: 110 };
export const NORTH = 90;
export const SOUTH = -60;
const ASPECT = 360 / (NORTH - SOUTH);

export type Rect = { x: number; y: number; width: number; height: number };
export type Point = { x: number; y: number };

// The largest map of the right shape in what the panels leave free, centred
// there.
export function mapRect(width: number, height: number): Rect {
  const freeW = Math.max(1, width - MARGINS.left - MARGINS.right);
  const freeH = Math.max(1, height - MARGINS.top - MARGINS.bottom);
  const w = Math.min(freeW, freeH * ASPECT);
  const h = w / ASPECT;
  return { x: MARGINS.left + (freeW - w) / 2, y: MARGINS.top + (freeH - h) / 2, width: w, height: h };
}

// Places further south than the map are drawn on its bottom edge.
export function toPoint(rect: Rect, lat: number, lng: number): Point {
  const la = Math.min(NORTH, Math.max(SOUTH, lat));
  const ln = Math.min(180, Math.max(-180, lng));
  return { x: rect.x + ((ln + 180) / 360) * rect.width, y: rect.y + ((NORTH - la) / (NORTH - SOUTH)) * rect.height };
}

type Spot = { lat: number; lng: number };

// A line the shorter way round: one piece, or two that meet the map's two
// edges where the line crosses the date line.
export function linePieces(rect: Rect, a: Spot, b: Spot): [Point, Point][] {
  const d = b.lng - a.lng;
  if (Math.abs(d) <= 180) return [[toPoint(rect, a.lat, a.lng), toPoint(rect, b.lat, b.lng)]];
  const edge = d < 0 ? 180 : -180;
  const bLng = d < 0 ? b.lng + 360 : b.lng - 360;
  const f = (edge - a.lng) / (bLng - a.lng);
  const lat = a.lat + f * (b.lat - a.lat);
  return [
    [toPoint(rect, a.lat, a.lng), toPoint(rect, lat, edge)],
    [toPoint(rect, lat, -edge), toPoint(rect, b.lat, b.lng)],
  ];
}

export function dotRadius(isHome: boolean, lived: boolean, focused: boolean): number {
  return (isHome ? 7 : lived ? 5.5 : 4) + (focused ? 2 : 0);
}

export function nameImportance(isHome: boolean, lived: boolean, photos: number): number {
  return (isHome ? 2_000_000 : lived ? 1_000_000 : 0) + photos;
}

export type NameCandidate = { index: number; x: number; y: number; width: number; importance: number };
type Box = { left: number; top: number; right: number; bottom: number };

const NAME_GAP = 10;
const NAME_HEIGHT = 14;
const NAME_ABOVE = 9;
const NAME_CLEARANCE = 2;

// The names that fit without touching, the most important first.
export function placeNames(candidates: readonly NameCandidate[]): number[] {
  const order = candidates.map((c, i) => ({ c, i })).sort((p, q) => q.c.importance - p.c.importance || p.i - q.i);
  const placed: Box[] = [];
  const out: number[] = [];
  for (const { c } of order) {
    const box = { left: c.x + NAME_GAP, top: c.y - NAME_ABOVE, right: c.x + NAME_GAP + c.width, bottom: c.y - NAME_ABOVE + NAME_HEIGHT };
    const near = placed.some(
      (p) =>
        box.left < p.right + NAME_CLEARANCE &&
        p.left < box.right + NAME_CLEARANCE &&
        box.top < p.bottom + NAME_CLEARANCE &&
        p.top < box.bottom + NAME_CLEARANCE,
    );
    if (near) continue;
    placed.push(box);
    out.push(c.index);
  }
  return out;
}

export type Dot = { x: number; y: number; r: number };

const HIT_SLACK = 4;

// The nearest dot under the pointer, or -1.
export function pickDot(dots: readonly Dot[], x: number, y: number): number {
  let best = -1;
  let bestD = Infinity;
  dots.forEach((d, i) => {
    const dist = Math.hypot(d.x - x, d.y - y);
    if (dist <= d.r + HIT_SLACK && dist < bestD) {
      best = i;
      bestD = dist;
    }
  });
  return best;
}
