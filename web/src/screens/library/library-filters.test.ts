// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { filterSearchParams } from '../../api/client';
import {
  PHOTO_FILTERS,
  activeFilterCount,
  anyChoice,
  clearable,
  filterParams,
  noMatchText,
  isSet,
  photoQuery,
  setFilter,
  withSearch,
  withoutFilters,
  withoutSearch,
  type FilterState,
  type Query,
  type FilterValue,
} from './library-filters';

describe('the filter table', () => {
  it('is drawn in its order with its choice words', () => {
    expect(PHOTO_FILTERS.map((f) => `${f.id}:${f.kind}`)).toEqual([
      'phone:choice',
      'camera:choice',
      'dates:days',
      'missing:switch',
      'outside:switch',
      'duplicates:switch',
    ]);
    expect([anyChoice('Phone'), anyChoice('Camera')]).toEqual(['Any phone', 'Any camera']);
  });

  it.each<[string, FilterValue, boolean]>([
    ['absent', undefined, false],
    ['nothing', null, false],
    ['false', false, false],
    ['an empty text', '', false],
    ['a choice', 'dev-1', true],
    ['a switch', true, true],
    ['a range with a day', { from: '2026-07-01', to: '' }, true],
    ['a range with only the end', { from: '', to: '2026-07-31' }, true],
    ['a range of no day', { from: '2026-02-30', to: 'soon' }, false],
    ['an empty range', { from: '', to: '' }, false],
  ])('%s is set: %s', (_, value, set) => {
    expect(isSet(value)).toBe(set);
  });

  it('removes a filter changed to nothing and counts the set ones', () => {
    let state: FilterState = {};
    state = setFilter(state, 'missing', true);
    state = setFilter(state, 'phone', 'dev-1');
    state = setFilter(state, 'dates', { from: '2026-02-30', to: '' });
    expect(activeFilterCount(state)).toBe(2);
    state = setFilter(state, 'phone', '');
    state = setFilter(state, 'dates', { from: '', to: '' });
    state = setFilter(state, 'missing', false);
    expect(state).toEqual({});
  });
});

describe('the query', () => {
  it('goes out in the client order whatever the order set', () => {
    const q = photoQuery({
      person: 'p1',
      filters: {
        duplicates: true,
        outside: true,
        missing: true,
        dates: { from: '2026-07-01', to: '2026-07-31' },
        camera: 'cam',
        phone: 'dev',
      },
      placeName: 'paphos',
    });
    expect([...filterSearchParams(q).keys()]).toEqual([
      'person',
      'device',
      'camera',
      'place_name',
      'from_date',
      'to_date',
      'missing',
      'outside',
      'duplicates',
    ]);
  });

  it.each([
    ['no day at either end', { from: 'x', to: '2026-02-30' }, ''],
    ['only the start', { from: '2026-07-01', to: '' }, 'from_date=2026-07-01'],
    ['both', { from: '2026-07-01', to: '2026-07-31' }, 'from_date=2026-07-01&to_date=2026-07-31'],
  ])('dates, %s: %s', (_, dates, query) => {
    expect(filterSearchParams(photoQuery({ filters: { dates } })).toString()).toBe(query);
  });

  it('gives the filters alone their parameters, leaving the person and names to the query', () => {
    const filters = { phone: 'dev', dates: { from: '2026-07-01', to: '' }, outside: false, duplicates: true };
    expect(filterParams(filters)).toEqual({ devices: ['dev'], fromDate: '2026-07-01', duplicates: true });
    expect(photoQuery({ person: 'p1', filters, placeName: 'x' })).toEqual({
      people: ['p1'],
      devices: ['dev'],
      fromDate: '2026-07-01',
      duplicates: true,
      placeName: 'x',
    });
  });

  it('sends an album name when no place is named', () => {
    expect(filterSearchParams(photoQuery({ filters: {}, albumName: 'kid' })).toString()).toBe('album_name=kid');
  });
});

describe('the empty card', () => {
  it.each([
    [{ filters: { duplicates: true } }, 'No photo has a copy in another file.'],
    [{ filters: { duplicates: true }, person: 'p' }, 'No photos match these filters.'],
    [{ filters: {}, placeName: 'x' }, 'No photos were found in a place called "x". Only photos that have a position are found. To search an album, type album: and its name.'],
    [{ filters: {}, albumName: 'y' }, 'No photos were found in an album called "y".'],
    [{ filters: { missing: true, outside: true } }, 'No photos match these filters.'],
    [{ filters: {}, person: 'p' }, 'No photos from Ana yet.'],
    [{ filters: {} }, 'No photos yet. When a phone backs up, its photos appear here.'],
  ] as [Query, string][])('%j: %s', (q, text) => {
    expect(noMatchText(q, q.person ? 'Ana' : undefined)).toBe(text);
  });

  it('names a person not read as this person', () => {
    expect(noMatchText({ filters: {}, person: 'gone' }, undefined)).toBe('No photos from this person yet.');
  });
});

describe('a search applied to the query', () => {
  const before: Query = {
    person: 'p1',
    filters: { phone: 'ph1', camera: 'cam', dates: { from: '2020-01-01', to: '' }, missing: true },
    placeName: 'paphos',
  };

  it.each<[string, Parameters<typeof withSearch>[1], Query]>([
    ['a month', { from: '2026-07-01', to: '2026-07-31', summary: 'July 2026' }, { filters: { missing: true, dates: { from: '2026-07-01', to: '2026-07-31' } } }],
    ['a phone', { phone: 'ph2', summary: 'x' }, { filters: { missing: true, phone: 'ph2' } }],
    ['a camera', { camera: 'cam2', summary: 'x' }, { filters: { missing: true, camera: 'cam2' } }],
    ['a person', { person: 'p2', summary: 'x' }, { person: 'p2', filters: { missing: true } }],
    ['an album', { albumName: 'kid', summary: 'x' }, { filters: { missing: true }, albumName: 'kid' }],
    ['a place and a year', { placeName: 'rome', from: '2024-01-01', to: '2024-12-31', summary: 'x' }, { filters: { missing: true, dates: { from: '2024-01-01', to: '2024-12-31' } }, placeName: 'rome' }],
  ])('%s replaces the dates, phone, camera, person and name; the switches stay', (_, result, after) => {
    expect(withSearch(before, result)).toEqual(after);
  });

  it('stopped, takes its dates, phone, camera, person and name away', () => {
    expect(withoutSearch(before)).toEqual({ filters: { missing: true } });
  });

  it('"Clear the filters" keeps only the chosen person, and is offered for a filter or a name', () => {
    expect(withoutFilters(before)).toEqual({ person: 'p1', filters: {} });
    expect(withoutFilters({ filters: { outside: true } })).toEqual({ filters: {} });
    expect([clearable(before), clearable({ filters: {}, albumName: 'kid' }), clearable({ person: 'p1', filters: {} })]).toEqual([true, true, false]);
  });
});
