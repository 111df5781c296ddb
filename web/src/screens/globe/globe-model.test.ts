import { describe, expect, it } from 'vitest';
import { readJourney } from '../../globe/journey';
import {
  dayCount,
  monthYear,
  monthYearOfDate,
  photoCount,
  placePhotos,
  stepAtStop,
  stopLabel,
  stopsOfDays,
  tripCover,
  tripRows,
  yearMonth,
} from './globe-model';

const day = (date: string, hours = 12) => Date.parse(`${date}T00:00:00Z`) + hours * 3_600_000;

const journey = readJourney(
  {
    photos: [
      { id: 'before', t: day('2026-07-01') },
      { id: 'during', t: day('2026-07-11') },
      { id: 'later', t: day('2026-07-20') },
    ],
    places: [
      { lat: 1, lng: 1, name: 'Home', kind: 'home', step: 0, photos: [] },
      { lat: 35, lng: 33, name: 'Limassol', kind: 'visit', step: 1, photos: [0, 1, 2] },
      { lat: 36, lng: 33, name: 'Kyrenia', kind: 'visit', step: 2, photos: [] },
    ],
    trips: [
      { start: day('2026-07-10', 0), end: day('2026-07-12', 0), title: 'Cyprus', photos: 1, farthest: 1, places: [1, 2] },
      { start: day('2026-08-10', 0), end: day('2026-08-12', 0), title: 'Empty', photos: 0, farthest: 2, places: [2] },
    ],
    stops: [
      { kind: 'trip', t: day('2026-07-10'), title: 'Cyprus', places: [1], reveal: [0, 1, 2] },
      { kind: 'move', t: day('2026-07-11'), title: 'Moved', places: [], reveal: [] },
      { kind: 'trip', t: day('2026-07-13', 23), title: 'Late', places: [2], reveal: [] },
      { kind: 'trip', t: day('2026-07-14', 0), title: 'Too late', places: [2], reveal: [] },
    ],
  },
  10,
);

describe('globe screen words and lookups', () => {
  it('words dates, counts and stops', () => {
    const t = Date.UTC(2026, 6, 31, 23, 30);
    expect([yearMonth(t), monthYear(t), monthYearOfDate('2015-10-03'), monthYearOfDate('2015-13-03'), monthYearOfDate('soon')]).toEqual([
      '2026-07',
      'Jul 2026',
      'Oct 2015',
      '2015-13-03',
      'soon',
    ]);
    expect([photoCount(1), photoCount(1200), dayCount(1), dayCount(1200)]).toEqual(['1 photo', '1,200 photos', '1 day', '1200 days']);
    expect(stopLabel(journey.stops[0]!)).toBe('Jul 2026 · Cyprus');
  });

  it('lists trips newest first and covers each with a photo taken during it at its farthest place', () => {
    expect(tripRows(journey).map((r) => [r.index, r.trip.title])).toEqual([
      [1, 'Empty'],
      [0, 'Cyprus'],
    ]);
    expect(tripCover(journey, journey.trips[0]!)).toBe('during');
    expect(tripCover(journey, journey.trips[1]!)).toBeUndefined();
  });

  it('shows the newest photos of a place first, at most the given number', () => {
    expect(placePhotos(journey, journey.places[1]!)).toEqual(['later', 'during', 'before']);
    expect(placePhotos(journey, journey.places[1]!, 2)).toEqual(['later', 'during']);
  });

  it.each([
    ['the album days themselves', '2026-07-10', '2026-07-11', { first: 0, last: 0 }],
    ['the day after the album: in; two days after: out', '2026-07-10', '2026-07-12', { first: 0, last: 2 }],
    ['a trip the day before the album', '2026-07-11', '2026-07-11', { first: 0, last: 0 }],
    ['only later trips', '2026-07-12', '2026-07-12', { first: 2, last: 2 }],
    ['a day more takes the next', '2026-07-12', '2026-07-13', { first: 2, last: 3 }],
    ['days with no trip stop', '2026-09-01', '2026-09-02', undefined],
    ['a malformed date', '2026-7-1', '2026-07-02', undefined],
  ])('stopsOfDays: %s', (_name, from, to, want) => {
    expect(stopsOfDays(journey, from, to)).toEqual(want);
  });

  it('counts the step a stop reaches from the places revealed so far', () => {
    expect([stepAtStop(journey, 0), stepAtStop(journey, 1), stepAtStop(journey, 9)]).toEqual([2, 2, 2]);
    expect(stepAtStop(readJourney({ stops: [{ kind: 'trip', reveal: [] }] }, 0), 0)).toBe(-1);
  });
});
