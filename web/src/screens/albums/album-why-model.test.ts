import { describe, expect, it } from 'vitest';

import {
  byDateText,
  cutText,
  endedText,
  estimatedText,
  panelActions,
  panelLines,
  peopleText,
  placeAlbums,
  splitByPlaceHelp,
  startedText,
  summaryLine,
} from './album-why-model';

const TRIP = { from: '2026-07-10', to: '2026-07-24', days: 15 };

describe('how an album was made', () => {
  it.each([
    [[], 'someone'],
    [['Ana'], 'Ana'],
    [['Ana', 'Ben'], 'Ana and Ben'],
    [['Ana', 'Ben', 'Cy'], 'Ana, Ben and Cy'],
    [['Ana', 'Ben', 'Cy', 'Di', 'Ed'], 'Ana, Ben, Cy and 2 more'],
  ])('names %j as %j', (names, text) => {
    expect(peopleText(names)).toBe(text);
  });

  it('sums the trip up, with this album own photos for a part of a trip cut by place', () => {
    expect(summaryLine({ trip: TRIP }, ['Ana'], 1)).toBe('Trip of Ana, 10 to 24 Jul 2026, 1 photo');
    expect(summaryLine({ trip: TRIP, cut: 'places', parts: 3 }, ['Ana', 'Ben'], 1_200)).toBe(
      'Trip of Ana and Ben, 10 to 24 Jul 2026. This album has 1,200 photos.',
    );
    expect(startedText({ home: { name: 'Leeds', away_km: 70 } })).toBe(
      'It started when photos were taken more than 70 km from home (Leeds).',
    );
    expect(startedText({ home: { name: '', away_km: 70 } })).toBe('It started when photos were taken more than 70 km from home.');
  });

  it.each([
    [{ ended: 'gap', join_gap_days: 3 }, 'It ended because no photo was taken away from home for more than 3 days.'],
    [{ ended: 'still_going' }, 'It has not ended: the newest photos are still from this trip.'],
    [{ ended: 'moon' }, 'Why it ended is not shown by this version.'],
  ])('says why it ended (%#)', (why, text) => {
    expect(endedText(why)).toBe(text);
  });

  it.each([
    [{ cut: 'regions', parts: 2, part: 1, long_trip_days: 7 }, 'A trip shorter than 7 days gets one album for each region. This is album 1 of 2.'],
    [{ cut: 'regions', parts: 1 }, 'All the photos of this trip are in one region, so it is one album.'],
    [
      { cut: 'places', parts: 3, part: 2, trip: TRIP, long_trip_days: 7, place_km: 50 },
      'This is part 2 of 3 of a trip of 15 days. A trip of 7 days or more is split by place. Places closer than 50 km stay together.',
    ],
    [{ cut: 'places', parts: 1, single: 'all_near', place_km: 50 }, 'All the places of this trip lie within 50 km of each other, so it is one album.'],
    [
      { cut: 'places', parts: 1, single: 'none_counts', count_days: 1 },
      'No place of this trip has photos on 1 day or 10 photos, so none stands as an album of its own. It is one album.',
    ],
    [{ cut: 'places', parts: 1, single: 'small_stops_joined' }, expect.stringMatching(/^Only one group of places of this trip has photos on 2 days or 10 photos\./)],
    [{ cut: 'places', parts: 1 }, 'This trip is one album.'],
    [{ cut: 'later' }, 'How this trip was cut into albums is not shown by this version.'],
  ])('says how the trip was cut (%#)', (why, text) => {
    expect(cutText(why)).toEqual(text);
  });

  it('adds the photos placed from others and by date, and leaves empty sentences out', () => {
    expect([estimatedText({ photos: { estimated: 1 } }), byDateText({ photos: { by_date: 2 } })]).toEqual([
      '1 photo had no place of its own. Its place was taken from photos taken close in time.',
      '2 photos or videos have no place. They were taken on days of this trip, so they were added by their date.',
    ]);
    expect([estimatedText({ photos: { estimated: -1 } }), byDateText({})]).toEqual(['', '']);
    const lines = panelLines({ home: { away_km: 70 }, ended: 'home_again', cut: 'split_off', hand_edited: true });
    expect(lines).toHaveLength(4);
    expect(lines.at(-1)).toBe('You changed this album by hand.');
  });

  it('offers the changes that fit a trip where albums may be changed', () => {
    const runs = [
      { group: 'a', place: 'Paphos' },
      { group: 'b', place: 'Limassol' },
      { group: 'a', place: 'Paphos again' },
    ];
    const why = { cut: 'places', place_runs: runs, other_parts: [{ id: 'x', part: 2, name: 'Limassol' }] };
    expect(placeAlbums(why)).toEqual(['Paphos', 'Limassol']);
    expect(splitByPlaceHelp(placeAlbums(why))).toBe('Makes 2 albums: Paphos, Limassol. Only this trip. You can undo it.');
    expect(panelActions({ kind: 'trip', why }, true)).toEqual(['rules', 'split_by_place', 'merge_parts']);
    expect(panelActions({ kind: 'trip', why: { cut: 'regions', place_runs: runs.slice(0, 1) } }, true)).toEqual(['rules']);
    expect([panelActions({ kind: 'trip', why }, false), panelActions({ kind: 'hand', why }, true), panelActions({ kind: 'trip', why: null }, true)]).toEqual([[], [], []]);
  });
});
