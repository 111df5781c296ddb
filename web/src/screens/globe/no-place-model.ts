// The No place screen's words and its selection. Every selection function
// returns a new selection; none changes the one it is given.

import { ApiError, clockWrongText, isClockSkew } from '../../api/errors';
import { formatCount, MONTH_NAMES, MONTH_SHORT_NAMES } from '../../ui/format';
import { spanText } from '../albums/albums-model';

export const NOTHING_SELECTED_TEXT = 'Select a photo first, then choose a trip.';

export type Selection = { readonly selected: ReadonlySet<string>; readonly anchor: string | undefined };
export type Keys = { ctrl?: boolean; shift?: boolean };

export const NO_SELECTION: Selection = { selected: new Set(), anchor: undefined };

// Across two years both years stay, even when asked without them.
export function longDates(start: string, end: string, withYear = true): string {
  return spanText(start, end, MONTH_NAMES, withYear);
}

export function shortDates(start: string, end: string): string {
  return spanText(start, end, MONTH_SHORT_NAMES, false);
}

function photos(n: number): string {
  return `${formatCount(n)} ${n === 1 ? 'photo' : 'photos'}`;
}

export function groupLine(count: number, reason: unknown): string {
  const why =
    reason === 'camera_has_no_location'
      ? 'This camera does not save places.'
      : reason === 'location_off'
        ? 'Location was off.'
        : 'The place is not known.';
  return `${photos(count)}. ${why}`;
}

export function yesLabel(count: number): string {
  return count === 1 ? 'Yes, add it' : `Yes, add all ${formatCount(count)}`;
}

export function selectedLine(count: number): string {
  return `${formatCount(count)} selected`;
}

export function dragLabel(count: number): string {
  return photos(count);
}

export function chooseTripLine(count: number): string {
  return count === 1 ? 'Choose a trip to add it to.' : 'Choose a trip to add them to.';
}

export function movedLine(count: number, trip: string): string {
  return `${photos(count)} added to ${trip}.`;
}

export function undoneLine(count: number): string {
  return count === 1 ? '1 photo is back in the list.' : `${formatCount(count)} photos are back in the list.`;
}

export function refusedText(error: unknown, clockSentence: string, other: string): string {
  return isClockSkew(error) ? clockWrongText(clockSentence) : other;
}

// The engine refuses to give photos a trip's place when some were taken
// further from the trip than its rules join: the album would stretch to them.
export function farFromTripText(error: unknown, trip: string): string | undefined {
  if (!(error instanceof ApiError) || error.status !== 409) return undefined;
  const details = error.details;
  if (details?.reason !== 'far_from_trip') return undefined;
  const count = typeof details.photos === 'number' ? details.photos : 0;
  const days = typeof details.days === 'number' ? details.days : 0;
  if (count < 1 || days < 1) return undefined;
  const which = count === 1 ? '1 photo was' : `${formatCount(count)} photos were`;
  return `Nothing was added. ${which} taken more than ${formatCount(days)} days before or after ${trip}. Choose a trip from their own days.`;
}

export function introText(total: number): string {
  const lead = total === 1 ? 'This photo has' : `These ${formatCount(total)} photos have`;
  return `${lead} no location, and Quorrel could not guess one. They are safe and stay in each person's folder. Drag them onto a trip to add them to its album.`;
}

export function clickPhoto(sel: Selection, order: readonly string[], hash: string, keys: Keys): Selection {
  if (keys.shift && sel.anchor !== undefined) {
    const from = order.indexOf(sel.anchor);
    const to = order.indexOf(hash);
    if (from >= 0 && to >= 0) {
      const run = order.slice(Math.min(from, to), Math.max(from, to) + 1);
      const selected = new Set(keys.ctrl ? sel.selected : []);
      for (const h of run) selected.add(h);
      return { selected, anchor: sel.anchor };
    }
  }
  if (keys.ctrl || keys.shift) return togglePhoto(sel, hash);
  if (sel.selected.size === 1 && sel.selected.has(hash)) return { selected: new Set(), anchor: sel.anchor };
  return { selected: new Set([hash]), anchor: hash };
}

export function togglePhoto(sel: Selection, hash: string): Selection {
  const selected = new Set(sel.selected);
  if (selected.has(hash)) selected.delete(hash);
  else selected.add(hash);
  return { selected, anchor: hash };
}

export function selectGroup(sel: Selection, group: readonly string[]): Selection {
  const selected = new Set(sel.selected);
  for (const h of group) selected.add(h);
  return { selected, anchor: group[0] ?? sel.anchor };
}

export function unselectGroup(sel: Selection, group: readonly string[]): Selection {
  const selected = new Set(sel.selected);
  for (const h of group) selected.delete(h);
  return { selected, anchor: sel.anchor };
}

export function groupSelected(sel: Selection, group: readonly string[]): boolean {
  return group.length > 0 && group.every((h) => sel.selected.has(h));
}

export function keepListed(sel: Selection, order: readonly string[]): Selection {
  const listed = new Set(order);
  const selected = new Set([...sel.selected].filter((h) => listed.has(h)));
  if (selected.size === sel.selected.size) return sel;
  const anchor = sel.anchor !== undefined && listed.has(sel.anchor) ? sel.anchor : undefined;
  return { selected, anchor };
}

export function selectedInOrder(sel: Selection, order: readonly string[]): string[] {
  return order.filter((h) => sel.selected.has(h));
}

export function dragCarry(sel: Selection, order: readonly string[], hash: string): string[] {
  return sel.selected.has(hash) ? selectedInOrder(sel, order) : [hash];
}

// The dropped text's hashes that the screen lists now, in screen order.
export function droppedListed(text: string, order: readonly string[]): string[] {
  const dropped = new Set(text.split(/\r?\n/).map((s) => s.trim()));
  return order.filter((h) => dropped.has(h));
}
