// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { albumPreviewLine } from './album-change-model';
import {
  SLIDERS,
  awayText,
  daysText,
  exampleName,
  nameProblem,
  placeKmText,
  previewLine,
  previewSummary,
  readSettings,
  sameSettings,
  sliderTop,
  togglePerson,
  wasText,
} from './trip-settings-model';

const UNKNOWN_TAIL = ' is not known. Use {year}, {month} and {place}.';

describe('the album name check', () => {
  it.each([
    ['{year}', undefined],
    ['  {year}-{month} {place}  ', undefined],
    ['Trip } to {place}', undefined],
    ['', 'Write a name, for example {year}-{month} {place}.'],
    ['   ', 'Write a name, for example {year}-{month} {place}.'],
    ['{day}', `{day}${UNKNOWN_TAIL}`],
    ['{year} {Place} {day}', `{Place}${UNKNOWN_TAIL}`],
    ['{}', `{}${UNKNOWN_TAIL}`],
    ['{place} in {year', 'A { has no closing }.'],
    ['{ye{year}', 'A { has no closing }.'],
    ['x'.repeat(80), undefined],
    ['x'.repeat(81), 'The name can have at most 80 characters.'],
    ['\u{1F600}'.repeat(80), undefined],
    [`{year}${'{'.repeat(10_000)}`, 'The name can have at most 80 characters.'],
    [' '.repeat(5000) + '{month}' + ' '.repeat(5000), undefined],
  ])('%j', (pattern, problem) => {
    expect(nameProblem(pattern)).toBe(problem);
  });

  it('fills the example name', () => {
    expect(exampleName('{year}-{month} {place}')).toBe('2026-07 Paphos');
    expect(exampleName('{place} {place} {day}')).toBe('Paphos Paphos {day}');
  });
});

describe('the words of values and the preview', () => {
  it('writes values and what they were', () => {
    expect([awayText(1500), placeKmText(50), daysText(1), daysText(0), daysText(14)]).toEqual([
      '1,500 km from home',
      '50 km',
      '1 day',
      '0 days',
      '14 days',
    ]);
    expect(wasText(100, 100, 'km')).toBeUndefined();
    expect(wasText(105, 100, 'km')).toBe('Was 100 km.');
    expect(wasText(10, 1000, 'km')).toBe('Was 1000 km.');
    expect(wasText(2, 1, 'days')).toBe('Was 1 day.');
    expect(wasText(2, 3, 'days')).toBe('Was 3 days.');
  });

  it.each([
    [14, 14, '14 trips', '(as now)'],
    [13, 14, '13 trips', '(1 fewer than now)'],
    [1, 0, '1 trip', '(1 more than now)'],
    [1200, 3, '1,200 trips', '(1,197 more than now)'],
  ])('previewSummary(%i, %i)', (trips, now, text, change) => {
    expect(previewSummary(trips, now)).toEqual({ trips: text, change });
  });

  it.each([
    [12, [], false, '12 photos'],
    [1, ['Ana'], false, '1 photo · Ana'],
    [3, ['Ana', 'Ben', 'Cy'], false, '3 photos · Ana, Ben, Cy'],
    [1234, ['Ana', 'Ben', 'Cy', 'Dee'], false, '1,234 photos · 4 people'],
    [5, ['Ana', 'Ben', 'Cy', 'Dee'], true, '5 photos · changed by you'],
  ])('previewLine(%i, %j, %s)', (count, names, hand, line) => {
    expect(previewLine(count, names, hand)).toBe(line);
  });

  it('says what becomes of one album', () => {
    expect(albumPreviewLine('Paphos', [])).toBe('Paphos would no longer be an album.');
    expect(albumPreviewLine('Paphos', [{ name: 'Paphos' }])).toBe('Paphos would stay as it is.');
    expect(albumPreviewLine('Paphos', [{ name: 'Cyprus' }])).toBe('Paphos would stay one album, called Cyprus.');
    expect(albumPreviewLine('Cyprus', [{ name: 'Paphos' }, { name: 'Larnaca' }])).toBe(
      'Cyprus would become 2 albums: Paphos, Larnaca.',
    );
  });
});

describe('settings compared and changed', () => {
  const saved = readSettings({
    away_km: 100,
    min_days: 2,
    join_gap_days: 1,
    split_by_place: true,
    long_trip_days: 7,
    place_km: 50,
    people: ['p1', 'p2'],
    name: '{place} {year}',
  });

  it('counts settings the same by numbers, the switch, the trimmed name and the set of people', () => {
    expect(sameSettings({ ...saved, name: ' {place} {year} ' }, saved)).toBe(true);
    expect(sameSettings({ ...saved, people: ['p2', 'p1'] }, saved)).toBe(true);
    expect(sameSettings({ ...saved, people: ['p1'] }, saved)).toBe(false);
    expect(sameSettings({ ...saved, people: 'all' }, saved)).toBe(false);
    expect(sameSettings({ ...saved, people: 'all' }, { ...saved, people: 'all' })).toBe(true);
    expect(sameSettings({ ...saved, place_km: 55 }, saved)).toBe(false);
    expect(sameSettings({ ...saved, split_by_place: false }, saved)).toBe(false);
  });

  it('keeps the last chosen person, and choosing from everyone starts with everyone', () => {
    expect(togglePerson(['p1'], 'p1', ['p1', 'p2'])).toEqual(['p1']);
    expect(togglePerson(['p1', 'p2'], 'p1', ['p1', 'p2'])).toEqual(['p2']);
    expect(togglePerson(['p1'], 'p2', ['p1', 'p2'])).toEqual(['p1', 'p2']);
    expect(togglePerson('all', 'p1', ['p1', 'p2'])).toEqual(['p2']);
  });

  it("lets a saved value above a slider's range stay reachable", () => {
    const away = SLIDERS[0]!;
    expect([sliderTop(away, 100), sliderTop(away, 800)]).toEqual([500, 800]);
  });
});
