// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { parseSearch, type SearchContext } from './library-search-model';

const ctx: SearchContext = {
  phones: [
    { id: 'ph1', name: "Ana's phone", model: 'Pixel 8' },
    { id: 'ph2', name: "Ben's phone", model: 'iPhone 15' },
  ],
  cameras: [{ id: 'cam1', name: 'Canon EOS' }],
  people: [
    { id: 'p1', name: 'Ana' },
    { id: 'p2', name: 'Anabel' },
    { id: 'p3', name: 'Shared', shared: true },
  ],
  months: [
    { month: '2026-07', count: 3 },
    { month: '2025-03', count: 0 },
    { month: '2024-07', count: 5 },
    { month: '2024-03', count: 2 },
    { month: '', count: 1 },
  ],
  albumNames: ["Kid's play", 'Paphos 2026'],
};

describe('parseSearch', () => {
  it.each([
    ['', { summary: '' }],
    ['  , ', { summary: '' }],
    ['jul', { from: '2026-07-01', to: '2026-07-31', summary: 'July 2026' }],
    ['March', { from: '2024-03-01', to: '2024-03-31', summary: 'March 2024' }],
    ['sept 2025', { from: '2025-09-01', to: '2025-09-30', summary: 'September 2025' }],
    ['2024, feb', { from: '2024-02-01', to: '2024-02-29', summary: 'February 2024' }],
    ['2026-7-5', { from: '2026-07-05', to: '2026-07-05', summary: '2026-07-05' }],
    ['2026-02', { from: '2026-02-01', to: '2026-02-28', summary: 'February 2026' }],
    ['1999', { from: '1999-01-01', to: '1999-12-31', summary: '1999' }],
    ['2026-02-30', { problem: '"2026-02-30" is not a day.', summary: '' }],
    ['2026-13', { problem: '"2026-13" is not a month.', summary: '' }],
    ['december', { problem: 'No photos from December.', summary: '' }],
    ['place:', { problem: 'Type a place name after "place:".', summary: '' }],
    ['album :', { problem: 'Type an album name after "album:".', summary: '' }],
    ['place: Paphos', { placeName: 'paphos', summary: 'place "paphos"' }],
    ['album:kid 2026', { albumName: 'kid', from: '2026-01-01', to: '2026-12-31', summary: '2026, album "kid"' }],
    ['ana', { person: 'p1', summary: 'Ana' }],
    ['pixel', { phone: 'ph1', summary: "Ana's phone" }],
    ['canon jul 2024', { camera: 'cam1', from: '2024-07-01', to: '2024-07-31', summary: 'July 2024, Canon EOS' }],
    ['shared', { placeName: 'shared', summary: 'place "shared"' }],
    ["kid's", { albumName: "kid's", summary: 'album "kid\'s"' }],
    ['limassol', { placeName: 'limassol', summary: 'place "limassol"' }],
    ['phone', { problem: 'More than one name fits "phone": Ana\'s phone, Ben\'s phone. Type more of the name.', summary: '' }],
  ])('%j', (typed, result) => {
    expect(parseSearch(typed, ctx)).toEqual(result);
  });

  it('lists four names of five that fit, and then ", ..."', () => {
    const five = { ...ctx, people: ['Kim A', 'Kim B', 'Kim C', 'Kim D', 'Kim E'].map((name, i) => ({ id: `k${i}`, name })) };
    expect(parseSearch('kim', five).problem).toBe(
      'More than one name fits "kim": Kim A, Kim B, Kim C, Kim D, .... Type more of the name.',
    );
    const four = { ...five, people: five.people.slice(0, 4) };
    expect(parseSearch('kim', four).problem).toBe('More than one name fits "kim": Kim A, Kim B, Kim C, Kim D. Type more of the name.');
  });

  it('refuses a name over 100 characters, a text of 10,000 characters too', () => {
    expect(parseSearch(`place: ${'x'.repeat(101)}`, ctx).problem).toBe('Type at most 100 characters for a place name.');
    expect(parseSearch(`album: ${'é'.repeat(100)}`, ctx).albumName).toBe('é'.repeat(100));
    const long = parseSearch('ab '.repeat(3_333) + 'x', ctx);
    expect(long.problem).toBe('Type at most 100 characters for a place name.');
    expect(parseSearch('-'.repeat(10_000), ctx).problem).toBe('Type at most 100 characters for a place name.');
    expect(parseSearch('2026-'.repeat(2_000), ctx).problem).toBe('Type at most 100 characters for a place name.');
  });
});
