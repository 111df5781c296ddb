// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import {
  NO_SELECTION,
  chooseTripLine,
  clickPhoto,
  dragCarry,
  dragLabel,
  droppedListed,
  groupLine,
  groupSelected,
  introText,
  keepListed,
  longDates,
  farFromTripText,
  movedLine,
  refusedText,
  selectGroup,
  selectedInOrder,
  selectedLine,
  shortDates,
  togglePhoto,
  undoneLine,
  unselectGroup,
  yesLabel,
  type Selection,
} from './no-place-model';

const ORDER = ['a', 'b', 'c', 'd', 'e'];
const sel = (hashes: string, anchor?: string): Selection => ({ selected: new Set(hashes), anchor });
const shown = (s: Selection) => [[...s.selected].sort().join(''), s.anchor];

describe('dates written out', () => {
  it.each([
    ['2026-08-02', '2026-08-02', true, '2 August 2026'],
    ['2026-07-12', '2026-07-14', true, '12 to 14 July 2026'],
    ['2026-07-28', '2026-08-03', true, '28 July to 3 August 2026'],
    ['2025-12-30', '2026-01-02', true, '30 December 2025 to 2 January 2026'],
    ['2026-07-10', '2026-07-17', false, '10 to 17 July'],
    ['2026-07-28', '2026-08-03', false, '28 July to 3 August'],
    ['2025-12-30', '2026-01-02', false, '30 December 2025 to 2 January 2026'],
    ['2026-13-01', '2026-07-02', true, '2026-13-01'],
  ])('longDates(%s, %s, %s)', (start, end, withYear, text) => {
    expect(longDates(start, end, withYear)).toBe(text);
  });

  it.each([
    ['2026-07-10', '2026-07-10', '10 Jul'],
    ['2026-07-10', '2026-07-17', '10 to 17 Jul'],
    ['2026-07-28', '2026-08-03', '28 Jul to 3 Aug'],
    ['2025-12-30', '2026-01-02', '30 Dec 2025 to 2 Jan 2026'],
  ])('shortDates(%s, %s)', (start, end, text) => {
    expect(shortDates(start, end)).toBe(text);
  });
});

describe('the words', () => {
  it.each([
    [1, 'camera_has_no_location', '1 photo. This camera does not save places.'],
    [2, 'location_off', '2 photos. Location was off.'],
    [1500, 'something_new', '1,500 photos. The place is not known.'],
    [3, undefined, '3 photos. The place is not known.'],
  ])('groupLine(%i, %s)', (count, reason, line) => {
    expect(groupLine(count, reason)).toBe(line);
  });

  it('words counts, moves and the introduction', () => {
    expect([yesLabel(1), yesLabel(1200)]).toEqual(['Yes, add it', 'Yes, add all 1,200']);
    expect(selectedLine(1234)).toBe('1,234 selected');
    expect([dragLabel(1), dragLabel(3)]).toEqual(['1 photo', '3 photos']);
    expect([chooseTripLine(1), chooseTripLine(2)]).toEqual(['Choose a trip to add it to.', 'Choose a trip to add them to.']);
    expect([movedLine(1, 'Paphos'), movedLine(3, 'Paphos')]).toEqual([
      '1 photo added to Paphos.',
      '3 photos added to Paphos.',
    ]);
    expect([undoneLine(1), undoneLine(3)]).toEqual(['1 photo is back in the list.', '3 photos are back in the list.']);
    expect(introText(1)).toMatch(/^This photo has no location, and Quorrel could not guess one\. /);
    expect(introText(1200)).toBe(
      "These 1,200 photos have no location, and Quorrel could not guess one. They are safe and stay in each person's folder. Drag them onto a trip to add them to its album.",
    );
  });

  it('words a clock refusal with the clock sentence first, and any other with its own text', () => {
    const clock = new ApiError(409, { error: { code: 'conflict', details: { reason: 'clock_skew' } } });
    const other = new ApiError(409, { error: { code: 'conflict' } });
    expect(refusedText(clock, 'Nothing was added.', 'Other.')).toBe(
      'Nothing was added. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.',
    );
    expect(refusedText(other, 'Nothing was added.', 'Other.')).toBe('Other.');
    expect(refusedText(new TypeError('x'), 'Nothing was added.', 'Other.')).toBe('Other.');
  });

  it.each([
    [{ reason: 'far_from_trip', days: 7, photos: 1 }, 'Nothing was added. 1 photo was taken more than 7 days before or after Paris. Choose a trip from their own days.'],
    [{ reason: 'far_from_trip', days: 10, photos: 1200 }, 'Nothing was added. 1,200 photos were taken more than 10 days before or after Paris. Choose a trip from their own days.'],
    [{ reason: 'far_from_trip', days: 'seven', photos: 1 }, undefined],
    [{ reason: 'clock_skew' }, undefined],
  ])('words a move refused for photos far from the trip: %j', (details, text) => {
    const error = new ApiError(409, { error: { code: 'conflict', details } });
    expect(farFromTripText(error, 'Paris')).toBe(text);
  });
});

describe('clicks on photos', () => {
  it.each([
    ['a plain click selects only it and anchors there', sel('ab', 'a'), 'c', {}, ['c', 'c']],
    ['a plain click on the only selected photo clears', sel('c', 'c'), 'c', {}, ['', 'c']],
    ['a plain click on one of several keeps only it', sel('bc', 'b'), 'c', {}, ['c', 'c']],
    ['Ctrl adds one', sel('a', 'a'), 'c', { ctrl: true }, ['ac', 'c']],
    ['Ctrl removes one', sel('ac', 'a'), 'c', { ctrl: true }, ['a', 'c']],
    ['Shift without an anchor selects just that photo', NO_SELECTION, 'c', { shift: true }, ['c', 'c']],
    ['Shift replaces the selection by the run', sel('ae', 'b'), 'd', { shift: true }, ['bcd', 'b']],
    ['Shift runs backwards too', sel('d', 'd'), 'b', { shift: true }, ['bcd', 'd']],
    ['Ctrl+Shift adds the run', sel('ae', 'b'), 'c', { ctrl: true, shift: true }, ['abce', 'b']],
    ['Shift with an anchor no longer listed toggles', sel('x', 'x'), 'c', { shift: true }, ['cx', 'c']],
  ] as const)('%s', (_name, before, hash, keys, after) => {
    const next = clickPhoto(before, ORDER, hash, keys);
    expect(shown(next)).toEqual(after);
    expect(next).not.toBe(before);
  });

  it('toggles, takes and leaves groups', () => {
    expect(shown(togglePhoto(sel('a', 'a'), 'b'))).toEqual(['ab', 'b']);
    expect(shown(selectGroup(sel('a', 'a'), ['c', 'd']))).toEqual(['acd', 'c']);
    expect(shown(selectGroup(sel('a', 'a'), []))).toEqual(['a', 'a']);
    expect(shown(unselectGroup(sel('acd', 'c'), ['c', 'd']))).toEqual(['a', 'c']);
    expect(groupSelected(sel('cd'), ['c', 'd'])).toBe(true);
    expect(groupSelected(sel('c'), ['c', 'd'])).toBe(false);
    expect(groupSelected(sel('c'), [])).toBe(false);
  });

  it('keeps only listed photos after a new list', () => {
    const same = sel('ab', 'a');
    expect(keepListed(same, ORDER)).toBe(same);
    expect(shown(keepListed(sel('ax', 'x'), ORDER))).toEqual(['a', undefined]);
    expect(shown(keepListed(sel('ax', 'a'), ORDER))).toEqual(['a', 'a']);
  });

  it('carries the selection in screen order, or only an unselected photo', () => {
    const s = sel('dba', 'd');
    expect(selectedInOrder(s, ORDER)).toEqual(['a', 'b', 'd']);
    expect(dragCarry(s, ORDER, 'd')).toEqual(['a', 'b', 'd']);
    expect(dragCarry(s, ORDER, 'e')).toEqual(['e']);
  });

  it('counts only dropped hashes that are listed, in screen order', () => {
    expect(droppedListed('d\na\nzz', ORDER)).toEqual(['a', 'd']);
    expect(droppedListed('https://example.com/a', ORDER)).toEqual([]);
    expect(droppedListed('', ORDER)).toEqual([]);
  });
});
