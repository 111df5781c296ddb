// The sentences of "How this album was made" and the changes it offers,
// from the facts the engine gives about a trip album. A code this page does
// not know gets a neutral sentence, never an error.

import { formatCount } from '../../ui/format';
import { isRecord, type Json } from '../../ui/json';
import { albumDates } from './albums-model';

const num = (v: unknown, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const obj = (v: unknown): Json => (isRecord(v) ? v : {});

export function peopleText(names: readonly string[]): string {
  if (names.length === 0) return 'someone';
  if (names.length === 1) return names[0]!;
  if (names.length <= 3) return `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;
  return `${names.slice(0, 3).join(', ')} and ${formatCount(names.length - 3)} more`;
}

const photos = (n: number) => `${formatCount(n)} ${n === 1 ? 'photo' : 'photos'}`;

function code(v: unknown): string {
  if (typeof v === 'string') return v;
  // A set of yes/no flags: the first one set names the case.
  const flags = obj(v);
  return Object.keys(flags).find((k) => flags[k] === true) ?? '';
}

export function summaryLine(why: Json, names: readonly string[], photoCount: number): string {
  const trip = obj(why.trip);
  const start = `Trip of ${peopleText(names)}, ${albumDates(String(trip.from ?? ''), String(trip.to ?? ''))}`;
  if (code(why.cut) === 'places' && num(why.parts) > 1) return `${start}. This album has ${photos(photoCount)}.`;
  return `${start}, ${photos(photoCount)}`;
}

export function startedText(why: Json): string {
  const home = obj(why.home);
  const name = typeof home.name === 'string' && home.name !== '' ? ` (${home.name})` : '';
  return `It started when photos were taken more than ${formatCount(num(home.away_km))} km from home${name}.`;
}

export function endedText(why: Json): string {
  switch (code(why.ended)) {
    case 'home_again':
      return 'It ended when photos were taken at home again.';
    case 'gap':
      return `It ended because no photo was taken away from home for more than ${formatCount(num(why.join_gap_days))} days.`;
    case 'home_changed':
      return 'It ended because home changed.';
    case 'still_going':
      return 'It has not ended: the newest photos are still from this trip.';
    default:
      return 'Why it ended is not shown by this version.';
  }
}

export function singleText(why: Json): string {
  const days = num(why.count_days, 2);
  const enough = `${days === 1 ? '1 day' : `${formatCount(days)} days`} or ${formatCount(num(why.count_photos, 10))} photos`;
  switch (code(why.single)) {
    case 'one_place':
      return 'All the photos of this trip were taken in one place, so it is one album.';
    case 'all_near':
      return `All the places of this trip lie within ${formatCount(num(why.place_km))} km of each other, so it is one album.`;
    case 'none_counts':
      return `No place of this trip has photos on ${enough}, so none stands as an album of its own. It is one album.`;
    case 'small_stops_joined':
      return `Only one group of places of this trip has photos on ${enough}. The other stops were too small to be albums, so they joined it. It is one album.`;
    default:
      return 'This trip is one album.';
  }
}

export function cutText(why: Json): string {
  const parts = num(why.parts, 1);
  const part = num(why.part, 1);
  switch (code(why.cut)) {
    case 'regions':
      return parts > 1
        ? `A trip shorter than ${formatCount(num(why.long_trip_days))} days gets one album for each region. This is album ${part} of ${parts}.`
        : 'All the photos of this trip are in one region, so it is one album.';
    case 'places':
      return parts > 1
        ? `This is part ${part} of ${parts} of a trip of ${formatCount(num(obj(why.trip).days))} days. A trip of ${formatCount(num(why.long_trip_days))} days or more is split by place. Places closer than ${formatCount(num(why.place_km))} km stay together.`
        : singleText(why);
    case 'split_off':
      return 'Splitting long trips by place is switched off, so this trip has one album for each region.';
    case 'kept_by_hand':
      return 'You changed the albums of this trip before long trips were split by place. They stay as they were.';
    default:
      return 'How this trip was cut into albums is not shown by this version.';
  }
}

export function estimatedText(why: Json): string {
  const n = num(obj(why.photos).estimated);
  if (n <= 0) return '';
  return n === 1
    ? '1 photo had no place of its own. Its place was taken from photos taken close in time.'
    : `${formatCount(n)} photos had no place of their own. Their place was taken from photos taken close in time.`;
}

export function byDateText(why: Json): string {
  const n = num(obj(why.photos).by_date);
  if (n <= 0) return '';
  return n === 1
    ? '1 photo or video has no place. It was taken on a day of this trip, so it was added by its date.'
    : `${formatCount(n)} photos or videos have no place. They were taken on days of this trip, so they were added by their date.`;
}

export function panelLines(why: Json): string[] {
  return [
    startedText(why),
    endedText(why),
    cutText(why),
    estimatedText(why),
    byDateText(why),
    why.hand_edited === true ? 'You changed this album by hand.' : '',
  ].filter((line) => line !== '');
}

// One album per distinct group of stretches, named by its first stretch.
export function placeAlbums(why: Json): string[] {
  const names: string[] = [];
  const seen = new Set<unknown>();
  for (const run of Array.isArray(why.place_runs) ? why.place_runs : []) {
    const group = obj(run).group;
    if (seen.has(group)) continue;
    seen.add(group);
    names.push(String(obj(run).place ?? ''));
  }
  return names;
}

export type PanelAction = 'rules' | 'split_by_place' | 'merge_parts';

export function panelActions(album: { kind?: unknown; why?: unknown }, mayChange: boolean): PanelAction[] {
  const why = album.why;
  if (album.kind !== 'trip' || typeof why !== 'object' || why === null || !mayChange) return [];
  const facts = why as Json;
  const out: PanelAction[] = ['rules'];
  if (placeAlbums(facts).length >= 2) out.push('split_by_place');
  if (code(facts.cut) === 'places' && Array.isArray(facts.other_parts) && facts.other_parts.length > 0) out.push('merge_parts');
  return out;
}

export function splitByPlaceHelp(places: readonly string[]): string {
  return `Makes ${places.length} albums: ${places.join(', ')}. Only this trip. You can undo it.`;
}
