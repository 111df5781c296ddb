// The Globe screen's words and lookups over a journey; nothing here draws.

import { formatCount, MONTH_SHORT_NAMES } from '../../ui/format';
import type { Journey, Place, Stop, Trip } from '../../globe/journey';

export const PLACE_PANEL_PHOTOS = 12;
export const TRIPS_SPOT = 'globe-trips';
const DAY_MS = 86_400_000;

const pad2 = (n: number) => String(n).padStart(2, '0');

export function yearMonth(ms: number): string {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}`;
}

export function monthYear(ms: number): string {
  const d = new Date(ms);
  return `${MONTH_SHORT_NAMES[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

function dayStart(date: string): number | undefined {
  const m = DATE.exec(date);
  if (!m) return undefined;
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return undefined;
  return Date.UTC(Number(m[1]), month - 1, day);
}

export function monthYearOfDate(date: string): string {
  const at = dayStart(date);
  return at === undefined ? date : monthYear(at);
}

export type TripRow = { trip: Trip; index: number };

export function tripRows(journey: Journey): TripRow[] {
  return journey.trips.map((trip, index) => ({ trip, index })).reverse();
}

// The photo that stands for a trip: taken at its farthest place during it.
export function tripCover(journey: Journey, trip: Trip): string | undefined {
  const place = journey.places[trip.farthest];
  if (!place) return undefined;
  for (const k of place.photos) {
    const photo = journey.photos[k];
    if (photo && photo.t >= trip.start && photo.t <= trip.end) return photo.id;
  }
  return undefined;
}

export function tripPlaces(journey: Journey, trip: Trip): Place[] {
  return trip.places.map((i) => journey.places[i]).filter((p): p is Place => p !== undefined);
}

export function stopLabel(stop: Stop): string {
  return `${monthYear(stop.t)} · ${stop.title}`;
}

export function placePhotos(journey: Journey, place: Place, most = PLACE_PANEL_PHOTOS): string[] {
  const out: string[] = [];
  for (let i = place.photos.length - 1; i >= 0 && out.length < most; i--) {
    const photo = journey.photos[place.photos[i]!];
    if (photo) out.push(photo.id);
  }
  return out;
}

export function photoCount(n: number): string {
  return n === 1 ? '1 photo' : `${formatCount(n)} photos`;
}

export function dayCount(n: number): string {
  return n === 1 ? '1 day' : `${n} days`;
}

// The trip stops an album of these days was made from: from the day before
// its first day up to the end of the day after its last, so that a time
// zone's shift still finds them.
export function stopsOfDays(journey: Journey, from: string, to: string): { first: number; last: number } | undefined {
  const start = dayStart(from);
  const end = dayStart(to);
  if (start === undefined || end === undefined) return undefined;
  let first = -1;
  let last = -1;
  journey.stops.forEach((s, i) => {
    if (s.kind !== 'trip' || s.t < start - DAY_MS || s.t >= end + 2 * DAY_MS) return;
    if (first < 0) first = i;
    last = i;
  });
  return first < 0 ? undefined : { first, last };
}

// The last step shown once the stops up to this one have revealed theirs.
export function stepAtStop(journey: Journey, stop: number): number {
  let shown = 0;
  for (let i = 0; i <= stop && i < journey.stops.length; i++) shown += journey.stops[i]!.reveal.length;
  return shown - 1;
}

export function notOnGlobeText(title: string): string {
  return `${title} is not on the globe.`;
}
