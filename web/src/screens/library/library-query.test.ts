import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { setThisRole } from '../../ui/computer-role';
import type { AppContext } from '../../context';
import { forgetSpots } from '../../scroll-spot';
import { FakeEngine, Reply, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { library, paged } from '../../testing/photo-lists';
import { renderPhotos } from './library';
import type { PhotoItem } from './library-model';

const PHOTOS = 'GET /photos';
const CALENDAR = 'GET /photos/calendar';
const OPEN = 'POST /folders/open';

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
// The query of each calendar read, as the page wrote it.
let calendars: string[];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  forgetSpots();
  setThisRole('photo_home');
  calendars = [];
  engine.answers['GET /people'] = {
    items: [
      { id: 'p1', name: 'Ada' },
      { id: 'p2', name: 'Ben' },
      { id: 'fam', name: 'Family', shared: true },
    ],
  };
  engine.answers['GET /devices'] = {
    items: [
      { id: 'ph1', kind: 'phone', name: "Ada's phone", model: 'Pixel 8' },
      { id: 'ph2', kind: 'phone', name: 'Old phone', status: 'removed' },
      { id: 'pc1', kind: 'computer', name: 'Desk' },
    ],
  };
  engine.answers['GET /cameras/known'] = { items: [] };
  engine.answers['GET /albums'] = { items: [{ id: 'a1', name: "Kid's play" }], next_cursor: null };
});
afterEach(() => setThisRole(undefined));

// A library whose calendar and pages answer for the dates asked, as the
// engine narrows them; none of its files is missing.
function serve(items: readonly PhotoItem[]) {
  const within = (q: URLSearchParams) =>
    items.filter((p) => {
      if (q.has('missing')) return false;
      const from = q.get('from_date') ?? '';
      const to = q.get('to_date') ?? '9999';
      return p.local_date >= from && p.local_date <= to;
    });
  engine.answers[CALENDAR] = (_b: unknown, q: URLSearchParams) => {
    calendars.push(q.toString());
    const counts = new Map<string, number>();
    for (const p of within(q)) counts.set(p.local_date.slice(0, 7), (counts.get(p.local_date.slice(0, 7)) ?? 0) + 1);
    return { months: [...counts].map(([month, count]) => ({ month, count })) };
  };
  engine.answers[PHOTOS] = (b: unknown, q: URLSearchParams) => paged(within(q))(b, q);
}

async function open() {
  const ctx = { client: engine.client(), clock, onEvent: () => () => {} } as unknown as AppContext;
  const stop = renderPhotos(host, ctx);
  await settle();
  return stop;
}

const buttonNamed = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find(
    (b) => b.textContent === label || b.getAttribute('aria-label') === label,
  );
const headers = () => [...host.querySelectorAll('.lib-header')].map((h) => h.textContent);
const searchLine = () => host.querySelector('.lib-search-line');
const lastCalendar = () => calendars[calendars.length - 1];

async function searchFor(text: string) {
  host.querySelector<HTMLInputElement>('input[aria-label="Search the library"]')!.value = text;
  host.querySelector('form.lib-search')!.dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
}

const THREE_JULYS = library(['2026-07', '2025-03', '2024-07'], 2).items;

describe('the person chips', () => {
  it('offer everyone and each person, and a chosen person narrows the grid and the folder button', async () => {
    serve(THREE_JULYS);
    await open();
    const chips = [...host.querySelectorAll('.lib-people .chip')];
    expect(chips.map((c) => `${c.textContent}:${c.getAttribute('aria-pressed')}`)).toEqual([
      'Everyone:true',
      'Ada:false',
      'Ben:false',
      'Family:false',
    ]);
    expect(host.querySelector('.lib-folder')?.getAttribute('title')).toBe("Opens the folder that holds the family's photos");
    host.querySelector<HTMLElement>('.lib-tile .tile-check')!.click();
    (chips[1] as HTMLElement).focus();
    (chips[1] as HTMLElement).click();
    await settle();
    expect(lastCalendar()).toBe('person=p1');
    expect(document.activeElement?.textContent).toBe('Ada');
    expect(document.activeElement?.getAttribute('aria-pressed')).toBe('true');
    expect(host.querySelector('.lib-folder')?.getAttribute('title')).toBe('Opens the folder of Ada');
    expect((host.querySelector('.select-bar') as HTMLElement).hidden).toBe(true);
    expect(host.querySelector('.lib-match-text')?.textContent).toBe('6 photos match, 1.0 KB');
  });

  it('offer everyone alone, and no phone filter, when the people and devices cannot be read', async () => {
    serve(THREE_JULYS);
    engine.answers['GET /people'] = 'fail';
    engine.answers['GET /devices'] = new Reply(500, {});
    await open();
    expect([...host.querySelectorAll('.lib-people .chip')].map((c) => c.textContent)).toEqual(['Everyone']);
    expect(host.querySelector('#lib-filter-phone')).toBeNull();
    expect(headers()).toEqual(['July 2026', 'March 2025', 'July 2024']);
  });

  it('come back with the person chosen when the Library was left', async () => {
    serve(THREE_JULYS);
    const stop = await open();
    buttonNamed('Ben')!.click();
    await settle();
    stop();
    calendars = [];
    await open();
    expect(calendars).toEqual(['person=p2']);
    expect(host.querySelector('.chip[aria-pressed="true"]')?.textContent).toBe('Ben');
  });
});

describe('the search box', () => {
  it('finds the latest July for "jul", says what it shows, and Clear search goes back', async () => {
    serve(THREE_JULYS);
    await open();
    await searchFor('jul');
    expect(lastCalendar()).toBe('from_date=2026-07-01&to_date=2026-07-31');
    expect(searchLine()?.textContent).toBe('Showing: July 2026');
    expect(headers()).toEqual(['July 2026']);
    expect(host.querySelector('.lib-match-text')?.textContent).toBe('2 photos match, 1.0 KB');
    // The search's dates are the date filter's.
    expect(host.querySelector<HTMLInputElement>('input[aria-label="Taken from"]')?.value).toBe('2026-07-01');
    buttonNamed('Clear search')!.click();
    await settle();
    expect(lastCalendar()).toBe('');
    expect(host.querySelector<HTMLInputElement>('.lib-search-text')?.value).toBe('');
    expect(searchLine()?.textContent).toBe('');
    expect(buttonNamed('Clear search')?.hidden).toBe(true);
    expect(headers()).toEqual(['July 2026', 'March 2025', 'July 2024']);
  });

  it.each([
    ['a day that does not exist', '2026-02-30', '"2026-02-30" is not a day.'],
    ['a place with no name', 'place:', 'Type a place name after "place:".'],
    ['an album with no name', 'album :', 'Type an album name after "album:".'],
    ['a month without photos', 'december', 'No photos from December.'],
    ['10,000 characters', 'x'.repeat(10_000), 'Type at most 100 characters for a place name.'],
  ])('%s gives its problem, and stops the search that was on', async (_, text, problem) => {
    serve(THREE_JULYS);
    await open();
    await searchFor('2025');
    expect(lastCalendar()).toBe('from_date=2025-01-01&to_date=2025-12-31');
    const asked = calendars.length;
    await searchFor(text);
    expect(searchLine()?.textContent).toBe(problem);
    expect(searchLine()?.className).toContain('att-text');
    expect(host.querySelector<HTMLInputElement>('.lib-search-text')?.value).toBe(text);
    expect(calendars.length).toBe(asked + 1);
    expect(lastCalendar()).toBe('');
    // With no search on, a problem loads nothing.
    await searchFor(text);
    expect(calendars.length).toBe(asked + 1);
  });

  it('takes an album name and a person from the names it knows', async () => {
    serve(THREE_JULYS);
    await open();
    await searchFor('kid');
    expect(lastCalendar()).toBe('album_name=kid');
    expect(searchLine()?.textContent).toBe('Showing: album "kid"');
    await searchFor('ben 2024');
    expect(lastCalendar()).toBe('person=p2&from_date=2024-01-01&to_date=2024-12-31');
    expect(searchLine()?.textContent).toBe('Showing: 2024, Ben');
    expect(host.querySelector('.chip[aria-pressed="true"]')?.textContent).toBe('Ben');
  });

  it('finds a month of the whole library when the Library opened narrowed', async () => {
    serve(THREE_JULYS);
    const ctx = { client: engine.client(), clock, onEvent: () => () => {} } as unknown as AppContext;
    renderPhotos(host, ctx, { device: 'ph1' });
    await settle();
    await searchFor('july');
    expect(calendars).toContain('');
    expect(lastCalendar()).toBe('from_date=2026-07-01&to_date=2026-07-31');
  });
});

describe('the filters', () => {
  it('offer the phones, set and clear each filter, and the empty card clears them', async () => {
    serve(THREE_JULYS);
    await open();
    const select = host.querySelector<HTMLSelectElement>('select#lib-filter-phone')!;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Any phone', "Ada's phone"]);
    expect(host.querySelector('label[for="lib-filter-phone"]')?.textContent).toBe('Phone');
    // No remembered camera: no camera filter.
    expect(host.querySelector('#lib-filter-camera')).toBeNull();
    select.value = 'ph1';
    select.dispatchEvent(new Event('change'));
    await settle();
    expect(lastCalendar()).toBe('device=ph1');
    const missing = [...host.querySelectorAll('label')].find((l) => l.textContent === 'File missing on disk')!;
    missing.querySelector('input')!.click();
    await settle();
    expect(lastCalendar()).toBe('device=ph1&missing=true');
    expect(host.querySelector('.lib-empty')?.textContent).toBe('No photos match these filters.Clear the filters');
    expect(host.querySelector('.lib-match-text')?.textContent).toBe('0 photos match');
    buttonNamed('Clear the filters')!.click();
    await settle();
    expect(lastCalendar()).toBe('');
    expect(host.querySelector<HTMLSelectElement>('select#lib-filter-phone')?.value).toBe('');
  });

  it.each([
    ['duplicates', 'No photo has a copy in another file.', 'strong'],
    ['outside', 'No photos match these filters.', 'p'],
  ])('%s alone with nothing found: its empty card', async (id, text, tag) => {
    serve([]);
    engine.answers[CALENDAR] = { months: [] };
    await open();
    const box = [...host.querySelectorAll<HTMLInputElement>('.lib-switch-filter input')][id === 'duplicates' ? 2 : 1]!;
    box.click();
    await settle();
    expect(host.querySelector(`.lib-empty ${tag}`)?.textContent).toBe(text);
    expect(buttonNamed('Clear the filters')).toBeDefined();
  });
});

describe('the open-folder button', () => {
  const toast = () => document.querySelector('.toast-text')?.textContent;

  it.each([
    ['an answer', {}, undefined],
    ['no folder yet', refusal(404, 'not_found'), 'This folder is not on this computer yet.'],
    ['another refusal', refusal(409, 'conflict', { reason: 'file_in_use' }), 'Could not open the folder.'],
    ['a failure', new Reply(500, {}), 'Could not open the folder.'],
  ])('%s', async (_, answer, after) => {
    serve(THREE_JULYS);
    await open();
    engine.answers[OPEN] = 'hold';
    const folder = host.querySelector<HTMLButtonElement>('.lib-folder')!;
    expect(folder.textContent).toBe('Open the photo folder');
    folder.focus();
    folder.click();
    expect(toast()).toBe('Opening the folder…');
    expect(folder.getAttribute('aria-disabled')).toBe('true');
    expect(document.activeElement).toBe(folder);
    folder.click();
    expect(engine.bodies(OPEN)).toEqual([{ which: 'main' }]);
    engine.release(OPEN, answer);
    await settle();
    expect(toast()).toBe(after);
    expect(folder.hasAttribute('aria-disabled')).toBe(false);
  });

  it("shows the path to open by hand when no file manager started, and opens the chosen person's folder", async () => {
    serve(THREE_JULYS);
    await open();
    buttonNamed('Ada')!.click();
    await settle();
    engine.answers[OPEN] = refusal(500, 'internal', { reason: 'start_failed', folder: '/home/ada/Family Photos/Ada' });
    host.querySelector<HTMLButtonElement>('.lib-folder')!.click();
    await settle();
    expect(engine.bodies(OPEN)).toEqual([{ which: 'person', person_id: 'p1' }]);
    expect(document.querySelector<HTMLInputElement>('.overlay input[aria-label="Folder path"]')?.value).toBe('/home/ada/Family Photos/Ada');
    expect(toast()).toBeUndefined();
  });

  it('is not on a Viewer computer', async () => {
    setThisRole('viewer');
    serve(THREE_JULYS);
    await open();
    expect(host.querySelector('.lib-folder')).toBeNull();
  });
});
