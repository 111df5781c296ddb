import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { setThisRole } from '../../ui/computer-role';
import type { AppContext, Route } from '../../context';
import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { ONE_DAY_TEXT, SELECT_HINT, SPLIT_BANNER_TEXT, renderAlbum } from './album';
import { CLOCK_WRONG_CHANGE_TEXT } from './album-change-model';
import { hideToast } from '../../ui/toast';
import { STILL_BUSY_TEXT } from './album-send';

const DETAIL = 'GET /albums/a1';
const PHOTOS = 'GET /albums/a1/photos';
const OPS = 'POST /albums/a1/ops';
const ALBUM = {
  id: 'a1',
  name: 'Cyprus',
  kind: 'trip',
  version: 'v7',
  start_date: '2026-07-10',
  end_date: '2026-07-11',
  photo_count: 3,
  person_ids: [],
  is_new: false,
  folder: 'Albums/Cyprus',
};
const photo = (hash: string, date: string, capture_ms: number) => ({ hash, local_date: date, capture_ms, format: 'jpg', local: ['preview_320'] });
const FIRST = { items: [photo('h1', '2026-07-10', 100), photo('h2', '2026-07-10', 200)], next_cursor: 'c2' };
const SECOND = { items: [photo('h3', '2026-07-11', 300)], next_cursor: null };

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let went: Route[];
let listeners: Map<string, Set<(d: unknown) => void>>;
const stops: (() => void)[] = [];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers[DETAIL] = ALBUM;
  engine.answers['GET /people'] = { items: [] };
  engine.answers['GET /engine'] = { this_device: { role: 'photo_home' } };
  engine.answers[PHOTOS] = (_b: unknown, q: URLSearchParams) => (q.get('cursor') === 'c2' ? SECOND : FIRST);
  engine.answers[OPS] = { album: ALBUM, entry: 'e1' };
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  went = [];
  listeners = new Map();
});
afterEach(() => {
  for (const stop of stops.splice(0)) stop();
  hideToast();
  setThisRole(undefined);
});

async function open() {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent, navigate: (r: Route) => went.push(r) } as unknown as AppContext;
  const stop = renderAlbum(host, ctx, 'a1');
  stops.push(stop);
  await settle();
  return stop;
}
const buttons = () => [...document.querySelectorAll<HTMLButtonElement>('button')];
const buttonNamed = (label: string) => buttons().find((b) => b.textContent === label);
const press = async (label: string) => {
  const b = buttonNamed(label);
  if (!b) throw new Error(`no button ${label}: ${buttons().map((x) => x.textContent).join('|')}`);
  b.click();
  await settle();
};
const choose = async (item: string) => {
  await press('Change album');
  await press(item);
};
const toast = () => document.querySelector('.toast .toast-text')?.textContent;
const sent = () => engine.seen.filter((s) => s.key === OPS).map((s) => ({ body: s.body, key: s.idempotencyKey }));
const key = (e: KeyboardEventInit, target: EventTarget = document.body) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, ...e }));
const fire = (type: string) => listeners.get(type)?.forEach((l) => l({}));
const nameField = () => host.querySelector<HTMLInputElement>('input.album-name')!;
const type = (text: string) => {
  nameField().value = text;
  nameField().dispatchEvent(new Event('input'));
};

describe('renaming an album', () => {
  it('sends the trimmed name with the version seen and a fresh key, then Undo takes its entry back with another key', async () => {
    await open();
    await choose('Rename');
    expect(document.activeElement).toBe(nameField());
    expect(host.querySelector('.rename-row')?.textContent).toContain("The album's folder in Albums gets the new name too.");
    expect(host.querySelector('.pc-sub')).toBeNull();
    type('  Crete ');
    key({ key: 'Enter' }, nameField());
    await settle();
    expect(toast()).toBe('Renamed to Crete.');
    await press('Undo');
    expect(toast()).toBe('Undone.');
    const [rename, undo] = sent();
    expect(rename?.body).toEqual({ op: 'rename', name: 'Crete', version: 'v7' });
    expect(undo?.body).toEqual({ op: 'undo', entry: 'e1' });
    expect(new Set([rename?.key, undo?.key]).size).toBe(2);
    expect(host.querySelector('.rename-row')).toBeNull();
  });

  it.each([
    ['', true, 'Write a name, up to 80 characters.'],
    ['x'.repeat(81), true, 'Write a name, up to 80 characters.'],
    ['Crete', false, "The album's folder in Albums gets the new name too."],
  ])('checks the name %# at each keystroke', async (text, off, line) => {
    await open();
    await choose('Rename');
    type(text);
    expect(buttonNamed('Save')?.disabled).toBe(off);
    expect(nameField().nextSibling).toBeNull();
    expect(host.querySelector('.rename-row > p')?.textContent).toBe(line);
  });

  it('leaves rename mode without a request for the same name, and on Escape without going back to the list', async () => {
    await open();
    await choose('Rename');
    type(' Cyprus ');
    await press('Save');
    expect(host.querySelector('.rename-row')).toBeNull();
    await choose('Rename');
    key({ key: 'Escape' }, nameField());
    await settle();
    expect(host.querySelector('h1')?.textContent).toBe('Cyprus');
    expect([sent(), went]).toEqual([[], []]);
  });
});

describe('a refused change', () => {
  it('says the album changed meanwhile on a 409, drops the typed name and loads the album again', async () => {
    engine.answers[OPS] = refusal(409, 'album_changed');
    await open();
    const reads = engine.calls(DETAIL).length;
    await choose('Rename');
    type('Crete');
    await press('Save');
    expect(toast()).toBe('The album was changed on another device meanwhile. Look at it again, then try again.');
    expect(buttonNamed('Try again')).toBeUndefined();
    expect(host.querySelector('.rename-row')).toBeNull();
    expect(engine.calls(DETAIL).length).toBe(reads + 1);
  });

  it('offers Try again after no answer, which sends the same change with the same key and version', async () => {
    engine.answers[OPS] = ['fail', { album: ALBUM, entry: 'e1' }];
    await open();
    await choose('Rename');
    type('Crete');
    await press('Save');
    expect(toast()).toBe('The album could not be renamed. Try again.');
    await press('Try again');
    expect(toast()).toBe('Renamed to Crete.');
    const [first, again] = sent();
    expect(again).toEqual(first);
  });

  it('words a clock refusal and keeps the chosen photos in the album', async () => {
    engine.answers[OPS] = refusal(409, 'conflict', { reason: 'clock_skew' });
    await open();
    await press('Select photos');
    (host.querySelector('[data-hash="h1"]') as HTMLElement).click();
    await press('Take out of this album');
    expect(toast()).toBe(CLOCK_WRONG_CHANGE_TEXT);
    expect(host.querySelector('.select-bar p')?.textContent).toContain('1 photo chosen');
  });

  it('goes back to the list when the album is gone', async () => {
    engine.answers[OPS] = refusal(404, 'not_found');
    await open();
    await choose('Delete album');
    await press('Delete album');
    expect(toast()).toBe('This album is no longer listed.');
    expect(went).toEqual([{ name: 'albums' }]);
  });
});

describe('one change at a time', () => {
  it('refuses a second change and a mode change while one is on its way, and an Undo then waits for a press again', async () => {
    engine.answers[OPS] = [{ album: ALBUM, entry: 'e1' }, 'hold', {}];
    await open();
    await choose('Rename');
    type('Crete');
    await press('Save');
    const undo = buttonNamed('Undo')!;
    await press('Select photos');
    (host.querySelector('[data-hash="h1"]') as HTMLElement).click();
    await press('Take out of this album');
    await press('Take out of this album');
    await press('Cancel');
    expect(sent()).toHaveLength(2);
    expect(host.querySelector('.select-bar')).not.toBeNull();
    undo.click();
    await settle();
    expect(toast()).toBe(STILL_BUSY_TEXT);
    const again = buttonNamed('Undo')!;
    engine.release(OPS, { album: ALBUM, entry: 'e2' });
    await settle();
    expect(toast()).toBe('1 photo taken out of this album.');
    expect(host.querySelector('.select-bar')).toBeNull();
    again.click();
    await settle();
    expect(toast()).toBe('Undone.');
    const [rename, remove, takeBack] = sent();
    expect(remove?.body).toEqual({ op: 'remove', hashes: ['h1'], version: 'v7' });
    expect(takeBack?.body).toEqual({ op: 'undo', entry: 'e1' });
    expect(new Set([rename?.key, remove?.key, takeBack?.key]).size).toBe(3);
  });
});

describe('splitting an album', () => {
  it('reads every page first, then offers each later day and sends the capture time of its first photo', async () => {
    engine.answers[PHOTOS] = [FIRST, 'hold', SECOND];
    await open();
    expect(engine.calls(PHOTOS)).toHaveLength(2);
    await choose('Split into two albums');
    expect(host.querySelector('.banner.info')).toBeNull();
    engine.release(PHOTOS, SECOND);
    await settle();
    expect(host.querySelector('.banner.info')?.textContent).toBe(`${SPLIT_BANNER_TEXT}Cancel`);
    expect(buttons().filter((b) => b.textContent?.startsWith('Start the new album here')).map((b) => b.textContent)).toEqual([
      'Start the new album here: Sat 11 Jul',
    ]);
    await press('Start the new album here: Sat 11 Jul');
    expect(sent()[0]?.body).toEqual({ op: 'split', at_ms: 300, version: 'v7' });
    expect(toast()).toBe('Split into two albums. The second one starts on Sat 11 Jul.');
    expect(host.querySelector('.banner.info')).toBeNull();
  });

  it('turns the item off for an album of one day once every page is read', async () => {
    engine.answers[PHOTOS] = { items: FIRST.items, next_cursor: null };
    await open();
    await press('Change album');
    const item = buttonNamed('Split into two albums')!;
    expect([item.disabled, item.title]).toEqual([true, ONE_DAY_TEXT]);
  });
});

describe('choosing photos to take out', () => {
  it('counts the chosen photos, sends them, and forgets them on every change of mode', async () => {
    await open();
    await press('Select photos');
    expect(host.querySelector('.select-bar p')?.textContent).toBe(SELECT_HINT);
    expect(buttonNamed('Take out of this album')?.disabled).toBe(true);
    expect(buttonNamed('Change album')).toBeUndefined();
    for (const h of ['h1', 'h3', 'h1', 'h2']) (host.querySelector(`[data-hash="${h}"]`) as HTMLElement).click();
    expect(host.querySelector('.select-bar p')?.textContent).toBe('2 photos chosen · They stay in Library; only this album leaves them out.');
    expect([...host.querySelectorAll('[aria-checked="true"]')].map((t) => t.getAttribute('data-hash'))).toEqual(['h2', 'h3']);
    await press('Done');
    await press('Select photos');
    expect(host.querySelectorAll('[aria-checked="true"]')).toHaveLength(0);
    (host.querySelector('[data-hash="h2"]') as HTMLElement).click();
    await press('Take out of this album');
    expect(sent()[0]?.body).toEqual({ op: 'remove', hashes: ['h2'], version: 'v7' });
    expect(toast()).toBe('1 photo taken out of this album.');
  });
});

describe('merging and deleting', () => {
  it('offers the closest other albums of every page and merges the chosen one', async () => {
    const span = (id: string, start: string) => ({ id, name: `Album ${id}`, start_date: start, end_date: start, photo_count: 2 });
    engine.answers['GET /albums'] = (_b: unknown, q: URLSearchParams) =>
      q.get('cursor') === 'p2'
        ? { items: [span('near', '2026-07-12')], next_cursor: 'p2' }
        : { items: [span('a1', '2026-07-10'), span('far', '2020-01-01')], next_cursor: 'p2' };
    await open();
    await choose('Merge another album into this one');
    expect([...document.querySelectorAll('.choice')].map((c) => c.textContent)).toEqual([
      'Album near12 Jul 2026 · 2 photos',
      'Album far1 Jan 2020 · 2 photos',
    ]);
    expect(buttonNamed('Merge')?.disabled).toBe(true);
    const radio = document.querySelector<HTMLInputElement>('input[value="near"]')!;
    radio.checked = true;
    radio.dispatchEvent(new Event('change'));
    await press('Merge');
    expect(document.querySelector('.overlay')).toBeNull();
    expect(sent()[0]?.body).toEqual({ op: 'merge', other_album_id: 'near', version: 'v7' });
    expect(toast()).toBe('Album near is now part of Cyprus.');
  });

  it('goes to the list after a delete, and its Undo still works there', async () => {
    engine.answers[OPS] = [{ album: null, entries: ['e5', 'e6'] }, {}];
    const stop = await open();
    await choose('Delete album');
    expect(document.querySelector('.dialog p')?.textContent).toBe(
      'Cyprus leaves the album list on every computer. Its 3 photos stay in Library and in other albums; nothing is deleted from a phone or a disk. You can undo this.',
    );
    await press('Delete album');
    expect(went).toEqual([{ name: 'albums' }]);
    stop();
    expect(toast()).toBe('Cyprus was deleted. Its photos stay in Library.');
    await press('Undo');
    expect(sent()[1]?.body).toEqual({ op: 'undo', entries: ['e5', 'e6'] });
    expect(toast()).toBe('Undone.');
  });
});

describe('clashes between two devices', () => {
  const clash = (n: number) => ({
    what: 'name',
    text: `The name was changed on two devices (${n}).`,
    now: { value: 'Cyprus', person: 'Ana', device: 'Den', at_ms: 0, entry: `n${n}` },
    other: { value: 'Crete', device: 'Laptop', at_ms: 0, entry: `o${n}` },
  });

  it('shows the first five, and sends the other side of the one chosen', async () => {
    engine.answers[DETAIL] = { ...ALBUM, clashes: [1, 2, 3, 4, 5, 6].map(clash) };
    await open();
    const banners = [...host.querySelectorAll('.clashes .banner')];
    expect(banners).toHaveLength(5);
    expect(banners[0]?.querySelector('strong')?.textContent).toBe('The name was changed on two devices (1).');
    expect(host.querySelector('.clashes > p')?.textContent).toBe('And 1 more change made on two devices.');
    (banners[1]?.querySelector('button') as HTMLButtonElement).click();
    await settle();
    expect(sent()[0]?.body).toEqual({ op: 'use_other', entry: 'o2', version: 'v7' });
    expect(toast()).toBe('The other name is used now.');
  });

  it('shows none on a Mirror or outside view mode', async () => {
    engine.answers[DETAIL] = { ...ALBUM, clashes: [clash(1)] };
    await open();
    await press('Select photos');
    expect(host.querySelector('.clashes')).toBeNull();
    stops.splice(0).forEach((s) => s());
    engine.answers['GET /engine'] = { this_device: { role: 'mirror' } };
    await open();
    expect(host.querySelector('h1')?.textContent).toBe('Cyprus');
    expect(host.querySelector('.clashes')).toBeNull();
  });
});

describe('the mark of a photo added by its date', () => {
  const withMark = () => {
    engine.answers[PHOTOS] = { items: [...FIRST.items, { ...SECOND.items[0], by_date: true }], next_cursor: null };
  };
  const mark = () => host.querySelector<HTMLElement>('[data-hash="h3"] .by-date-mark')!;

  it('takes that one photo out from its menu, and the menu closes on Escape and on scrolling', async () => {
    withMark();
    await open();
    expect([mark().tagName, mark().getAttribute('aria-label')]).toEqual(['BUTTON', 'Added by its date. Open the menu']);
    mark().click();
    expect(document.querySelector('.by-date-menu')?.textContent).toBe('Take out of this album');
    key({ key: 'Escape' });
    expect([document.querySelector('.by-date-menu'), went]).toEqual([null, []]);
    expect(document.activeElement).toBe(mark());
    mark().click();
    document.dispatchEvent(new Event('scroll'));
    expect(document.querySelector('.by-date-menu')).toBeNull();
    mark().click();
    await press('Take out of this album');
    expect(sent()[0]?.body).toEqual({ op: 'remove', hashes: ['h3'], version: 'v7' });
    expect(toast()).toBe('1 photo taken out of this album.');
  });

  it('is only words in select mode and on a Mirror', async () => {
    withMark();
    await open();
    await press('Select photos');
    expect(mark().tagName).toBe('SPAN');
    stops.splice(0).forEach((s) => s());
    engine.answers['GET /engine'] = { this_device: { role: 'mirror' } };
    await open();
    expect([mark().tagName, mark().textContent]).toEqual(['SPAN', 'Added by its date']);
  });
});

describe('how the album was made', () => {
  const WHY = {
    trip: { from: '2026-07-10', to: '2026-07-11', days: 2 },
    home: { name: 'Leeds', away_km: 70 },
    ended: 'home_again',
    cut: 'regions',
    parts: 1,
    place_runs: [
      { group: 1, place: 'Paphos' },
      { group: 2, place: 'Limassol' },
    ],
  };

  it('opens on its head, stays open across a reload, and splits by place with the count for the toast', async () => {
    engine.answers[DETAIL] = { ...ALBUM, why: WHY };
    engine.answers[OPS] = { album: ALBUM, entries: ['e1', 'e2'] };
    await open();
    expect(host.querySelector('.why-body')).toBeNull();
    await press('How this album was made ▾');
    expect(host.querySelector('.why-body strong')?.textContent).toBe('Trip of someone, 10 to 11 Jul 2026, 3 photos');
    fire('albums.updated');
    await advance(clock, 1_000);
    expect(host.querySelector('.why-body p:last-child')?.textContent).toBe(
      'Makes 2 albums: Paphos, Limassol. Only this trip. You can undo it.',
    );
    await press('Change the trip rules');
    expect(went).toEqual([{ name: 'trip-settings', album: 'a1' }]);
    await press('Split by place');
    expect(sent()[0]?.body).toEqual({ op: 'split_by_place', version: 'v7' });
    expect(toast()).toBe('Split into 2 albums by place.');
  });

  it.each([
    [{ kind: 'hand' }, 'You made this album by hand.'],
    [{ hand_edited: true }, 'You changed this album by hand.'],
    [{}, 'This version of the app does not say how this album was made.'],
  ])('says plainly when there are no facts (%#)', async (extra, text) => {
    engine.answers[DETAIL] = { ...ALBUM, ...extra };
    await open();
    await press('How this album was made ▾');
    expect(host.querySelector('.why-body')?.textContent).toBe(text);
  });
});

describe('the page around a change', () => {
  it('shows no way to change an album on a Mirror', async () => {
    engine.answers['GET /engine'] = { this_device: { role: 'mirror' } };
    await open();
    expect([buttonNamed('Select photos'), buttonNamed('Change album')]).toEqual([undefined, undefined]);
  });

  it('closes only the menu on Escape, and hides the toast after 10 s with a button, 6 s without', async () => {
    await open();
    await press('Change album');
    key({ key: 'Escape' });
    expect(document.querySelector('.menu')).toBeNull();
    expect(went).toEqual([]);
    await choose('Rename');
    type('Crete');
    await press('Save');
    await advance(clock, 9_999);
    expect(toast()).toBe('Renamed to Crete.');
    await advance(clock, 1);
    expect(toast()).toBeUndefined();
    await press('Select photos');
    (host.querySelector('[data-hash="h1"]') as HTMLElement).click();
    engine.answers[OPS] = refusal(422, 'invalid', { fields: [{ field: 'hashes', problem: 'empty' }] });
    await press('Take out of this album');
    await advance(clock, 5_999);
    expect(toast()).toBe('The photos could not be taken out. Nothing was changed.');
    await advance(clock, 1);
    expect(toast()).toBeUndefined();
  });

  it('closes a menu opened over the page that the load after a change replaces', async () => {
    engine.answers[DETAIL] = [ALBUM, 'hold', ALBUM];
    await open();
    await choose('Rename');
    type('Crete');
    await press('Save');
    await press('Change album');
    expect(document.querySelector('.menu')).not.toBeNull();
    engine.release(DETAIL, { ...ALBUM, name: 'Crete' });
    await settle();
    expect([document.querySelector('.menu'), host.querySelector('h1')?.textContent]).toEqual([null, 'Crete']);
    const reads = engine.calls(DETAIL).length;
    fire('albums.updated');
    await advance(clock, 1_000);
    expect(engine.calls(DETAIL).length).toBe(reads + 1);
  });

  it('keeps a menu opened while an event\'s reload reads, and reads again once it closes', async () => {
    engine.answers[DETAIL] = [ALBUM, 'hold', { ...ALBUM, name: 'Crete' }];
    await open();
    fire('albums.updated');
    await advance(clock, 1_000);
    await press('Change album');
    engine.release(DETAIL, { ...ALBUM, name: 'Rhodes' });
    await settle();
    expect([document.querySelector('.menu') !== null, host.querySelector('h1')?.textContent]).toEqual([true, 'Cyprus']);
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await settle();
    expect([document.querySelector('.menu'), host.querySelector('h1')?.textContent]).toEqual([null, 'Crete']);
  });

  it('reloads only in view mode, and after the last open menu closes', async () => {
    await open();
    const reads = () => engine.calls(DETAIL).length;
    const before = reads();
    await press('Select photos');
    fire('albums.updated');
    await advance(clock, 1_000);
    expect(reads()).toBe(before);
    await press('Done');
    await press('Change album');
    fire('albums.updated');
    await advance(clock, 1_000);
    expect(reads()).toBe(before);
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await settle();
    expect(reads()).toBe(before + 1);
  });
});
