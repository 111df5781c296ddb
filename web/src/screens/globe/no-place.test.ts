import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { AppContext } from '../../context';
import { RELOAD_AFTER_MS } from '../../reload-on';
import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { ARRIVING_ALBUMS_LINE } from '../albums/arriving-albums';
import {
  ALL_PLACED_TEXT,
  LOAD_FAILED_TEXT,
  MOVE_LABEL,
  NEVER_WRITTEN_TEXT,
  TILE_LABEL,
  renderNoPlace,
} from './no-place';
import { NOTHING_SELECTED_TEXT } from './no-place-model';

const LIST = 'GET /no-place';
const ASSIGN = 'POST /no-place/assign';
const ANSWER = 'POST /on-this-trip';
const ANA = 'p-ana';
const PAPHOS = {
  album_id: 'a-paphos',
  name: 'Paphos',
  start_date: '2026-07-10',
  end_date: '2026-07-17',
  cover: 'c1',
  photo_count: 40,
};
const CRETE = { album_id: 'a-crete', name: 'Crete', start_date: '2025-12-30', end_date: '2026-01-02', photo_count: 1 };
const LISTED = {
  total: 5,
  groups: [
    {
      person_id: ANA,
      device_id: null,
      from_date: '2026-07-10',
      to_date: '2026-07-12',
      hashes: ['h1', 'h2', 'h3'],
      reason: 'camera_has_no_location',
      question: { kind: 'on_this_trip', album_id: 'a-paphos', album_name: 'Paphos', start_date: '2026-07-10', end_date: '2026-07-17' },
    },
    { person_id: 'p-gone', device_id: 'd-phone', from_date: '2026-07-20', to_date: '2026-07-20', hashes: ['h4', 'h5'], reason: 'location_off' },
  ],
  nearby_trips: [PAPHOS, CRETE],
};
const CLOCK_SENTENCE =
  'Nothing was added. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.';

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let totals: number[];
let listeners: Map<string, Set<(d: unknown) => void>>;
const stops: (() => void)[] = [];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers[LIST] = LISTED;
  engine.answers['GET /people'] = { items: [{ id: ANA, name: 'ana' }] };
  engine.answers['GET /devices'] = { items: [{ id: 'd-phone', name: "Ben's phone" }] };
  engine.answers[ASSIGN] = {};
  engine.answers[ANSWER] = {};
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  totals = [];
  listeners = new Map();
});

afterEach(() => {
  for (const stop of stops.splice(0)) stop();
});

async function open() {
  const client = engine.client();
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client, clock, onEvent } as unknown as AppContext;
  const stop = renderNoPlace(host, ctx, (t) => totals.push(t));
  stops.push(stop);
  await settle();
  return stop;
}

const event = (type: string) => listeners.get(type)?.forEach((l) => l({}));
const tile = (hash: string) => host.querySelector<HTMLElement>(`[data-hash="${hash}"]`)!;
const trip = (id: string) => host.querySelector<HTMLElement>(`[data-album="${id}"]`)!;
const selected = () => [...host.querySelectorAll('.np-tile.selected')].map((t) => t.getAttribute('data-hash'));
const click = (hash: string, keys: { ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean } = {}) =>
  tile(hash).dispatchEvent(new MouseEvent('click', { bubbles: true, ...keys }));
const buttonNamed = (label: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label)!;
const notice = () => host.querySelector('.pc-sub + .banner')?.textContent;
const hint = () => host.querySelector('.hint')!.textContent;
const key = (k: string, target: EventTarget = document) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));

// The test document's drag data has no drag picture of its own.
class DragData extends DataTransfer {
  image: [string | null, number, number] | undefined;
  override setDragImage(image: Element, x: number, y: number): void {
    this.image = [image.textContent, x, y];
  }
}

function dragEvent(type: string, target: Element, data: DataTransfer): Event {
  const e = new Event(type, { bubbles: true, cancelable: true });
  Object.defineProperty(e, 'dataTransfer', { value: data });
  target.dispatchEvent(e);
  return e;
}
function dropText(text: string, on: Element): void {
  const data = new DataTransfer();
  data.setData('text/plain', text);
  dragEvent('dragover', on, data);
  dragEvent('drop', on, data);
}

describe('No place, drawn', () => {
  it('shows the groups, their question and the trips, and reports the total', async () => {
    await open();
    expect(totals).toEqual([5]);
    expect(host.querySelector('h1')?.textContent).toBe('No place');
    expect(host.querySelector('.pc-sub')?.textContent).toMatch(/^These 5 photos have no location/);
    expect([...host.querySelectorAll('.np-group h2')].map((h) => h.textContent)).toEqual([
      "ana's photos · 10 to 12 July 2026",
      "Ben's phone · 20 July 2026",
    ]);
    expect([...host.querySelectorAll('.np-group .initial')].map((h) => h.textContent)).toEqual(['A', '?']);
    expect(host.querySelector('.np-group .muted')?.textContent).toBe('3 photos. This camera does not save places.');
    expect(host.querySelector('.np-group .banner')?.textContent).toBe('Was ana on the trip Paphos (10 to 17 July)?Yes, add all 3No');
    expect(trip('a-paphos').textContent).toBe('Paphos10 to 17 Jul · 40 photosDrop here');
    expect(trip('a-crete').textContent).toBe('no previewCrete30 Dec 2025 to 2 Jan 2026 · 1 photoDrop here');
    expect(trip('a-paphos').getAttribute('title')).toBe('Add the selected photos to this trip');
    expect(tile('h1').getAttribute('aria-label')).toBe(TILE_LABEL);
    expect(host.textContent).toContain(NEVER_WRITTEN_TEXT);
    expect(host.querySelector<HTMLElement>('.selection-bar')!.hidden).toBe(true);
  });

  it.each([
    [{ total: 0, groups: [], nearby_trips: [], arriving: true }, ARRIVING_ALBUMS_LINE],
    [{ total: 0, groups: [], nearby_trips: [] }, ALL_PLACED_TEXT],
    ['fail', LOAD_FAILED_TEXT],
  ])('says when there is nothing to place or the list fails (%#)', async (answer, text) => {
    engine.answers[LIST] = answer;
    await open();
    expect(host.textContent).toBe(`No place${text}`);
  });
});

describe('No place, selecting', () => {
  it('selects by click, Ctrl and Shift on the tiles, and Escape clears', async () => {
    await open();
    click('h2');
    expect(selected()).toEqual(['h2']);
    click('h4', { shiftKey: true });
    expect(selected()).toEqual(['h2', 'h3', 'h4']);
    expect(host.querySelector('.selection-bar .count')?.textContent).toBe('3 selected');
    expect(hint()).toBe('Choose a trip to add them to.');
    click('h1', { ctrlKey: true });
    expect(selected()).toEqual(['h1', 'h2', 'h3', 'h4']);
    expect(buttonNamed('Unselect this group')).toBeDefined();
    click('h5', { metaKey: true, shiftKey: true });
    expect(selected()).toEqual(['h1', 'h2', 'h3', 'h4', 'h5']);
    click('h5');
    expect(selected()).toEqual(['h5']);
    click('h5');
    expect(selected()).toEqual([]);
    buttonNamed('Select all in this group').click();
    expect(selected()).toEqual(['h1', 'h2', 'h3']);
    tile('h3').querySelector<HTMLElement>('.check')!.click();
    expect(selected()).toEqual(['h1', 'h2']);
    key(' ', tile('h5'));
    expect(selected()).toEqual(['h1', 'h2', 'h5']);
    key('Escape');
    expect(selected()).toEqual([]);
    expect(host.querySelector<HTMLElement>('.selection-bar')!.hidden).toBe(true);
  });

  it('asks for a photo first when a trip is chosen with none selected', async () => {
    await open();
    trip('a-paphos').click();
    await settle();
    expect(hint()).toBe(NOTHING_SELECTED_TEXT);
    expect(engine.calls(ASSIGN)).toEqual([]);
  });
});

describe('No place, moving photos', () => {
  it('drops three selected photos on a trip, and Undo takes them back, each with a new key', async () => {
    await open();
    click('h1');
    click('h3', { shiftKey: true });
    const data = new DragData();
    dragEvent('dragstart', tile('h2'), data);
    expect(data.getData('text/plain')).toBe('h1\nh2\nh3');
    expect(data.image).toEqual(['3 photos', 16, 16]);
    expect(host.querySelectorAll('.carried')).toHaveLength(3);
    expect(document.querySelector('.drag-label')?.textContent).toBe('3 photos');
    await advance(clock, 0);
    expect(document.querySelector('.drag-label')).toBeNull();
    dragEvent('dragover', trip('a-paphos'), data);
    expect(trip('a-paphos').classList.contains('drop-over')).toBe(true);
    engine.answers[LIST] = { ...LISTED, total: 2, groups: [LISTED.groups[1]] };
    dragEvent('drop', trip('a-paphos'), data);
    dragEvent('dragend', tile('h2'), data);
    await settle();
    expect(engine.bodies(ASSIGN)).toEqual([{ hashes: ['h1', 'h2', 'h3'], album_id: 'a-paphos' }]);
    expect(notice()).toBe('3 photos added to Paphos. Undo');
    expect(totals).toEqual([5, 2]);
    expect(selected()).toEqual([]);
    engine.answers[LIST] = LISTED;
    buttonNamed('Undo').click();
    await settle();
    expect(engine.bodies(ASSIGN)[1]).toEqual({ hashes: ['h1', 'h2', 'h3'], clear: true });
    const keys = engine.seen.filter((s) => s.key === ASSIGN).map((s) => s.idempotencyKey);
    expect(new Set(keys).size).toBe(2);
    expect(keys.every((k) => typeof k === 'string' && k !== '')).toBe(true);
    expect(notice()).toBe('3 photos are back in the list.');
    expect(totals).toEqual([5, 2, 5]);
  });

  it('carries only an unselected photo dragged, and ignores dropped text that names no listed photo', async () => {
    await open();
    click('h1');
    const data = new DragData();
    dragEvent('dragstart', tile('h4'), data);
    expect(data.getData('text/plain')).toBe('h4');
    expect(data.image).toBeUndefined();
    expect(document.querySelector('.drag-label')).toBeNull();
    dragEvent('dragend', tile('h4'), data);
    expect(selected()).toEqual(['h1']);
    dropText('https://example.com/photo.jpg\nh9', trip('a-paphos'));
    await settle();
    expect(engine.calls(ASSIGN)).toEqual([]);
    dropText('h5\nzz\nh4', trip('a-crete'));
    await settle();
    expect(engine.bodies(ASSIGN)).toEqual([{ hashes: ['h4', 'h5'], album_id: 'a-crete' }]);
  });

  it('moves the selection by the keyboard list; Escape closes it and gives the focus back', async () => {
    await open();
    click('h4');
    const move = buttonNamed(MOVE_LABEL);
    move.click();
    const list = host.querySelector<HTMLElement>('.trip-list')!;
    expect(list.hidden).toBe(false);
    expect(move.getAttribute('aria-expanded')).toBe('true');
    expect([...list.querySelectorAll('button')].map((b) => b.textContent)).toEqual([
      'Paphos · 10 to 17 Jul',
      'Crete · 30 Dec 2025 to 2 Jan 2026',
    ]);
    expect(document.activeElement?.textContent).toBe('Paphos · 10 to 17 Jul');
    key('Escape');
    expect(list.hidden).toBe(true);
    expect(document.activeElement).toBe(move);
    expect(selected()).toEqual(['h4']);
    move.click();
    list.querySelectorAll('button')[1]!.click();
    await settle();
    expect(engine.bodies(ASSIGN)).toEqual([{ hashes: ['h4'], album_id: 'a-crete' }]);
    expect(notice()).toBe('1 photo added to Crete. Undo');
  });

  it('shows the clock sentence for a clock refusal and keeps the photos and the selection', async () => {
    engine.answers[ASSIGN] = refusal(409, 'conflict', { reason: 'clock_skew' });
    await open();
    click('h1');
    key('Enter', trip('a-paphos'));
    await settle();
    expect(notice()).toBe(CLOCK_SENTENCE);
    expect(host.querySelectorAll('.np-tile')).toHaveLength(5);
    expect(selected()).toEqual(['h1']);
    engine.answers[ASSIGN] = 'fail';
    trip('a-paphos').click();
    await settle();
    expect(notice()).toBe('The photos could not be added to the trip. Try again.');
  });

  it('after a failed Undo still offers Undo for the same photos', async () => {
    await open();
    click('h4');
    trip('a-paphos').click();
    await settle();
    engine.answers[ASSIGN] = refusal(500, 'internal');
    buttonNamed('Undo').click();
    await settle();
    expect(notice()).toBe('Undo did not work. Try again. Undo');
    engine.answers[ASSIGN] = {};
    buttonNamed('Undo').click();
    await settle();
    expect(engine.bodies(ASSIGN).slice(1)).toEqual([
      { hashes: ['h4'], clear: true },
      { hashes: ['h4'], clear: true },
    ]);
    expect(notice()).toBe('1 photo is back in the list.');
  });

  it('runs one change at a time: while one is saved, clicks and drops wait', async () => {
    engine.answers[ASSIGN] = 'hold';
    await open();
    click('h1');
    trip('a-paphos').click();
    await settle();
    expect(buttonNamed('Clear').disabled).toBe(true);
    click('h2');
    dropText('h5', trip('a-crete'));
    trip('a-crete').click();
    key('Escape');
    await settle();
    expect(selected()).toEqual(['h1']);
    expect(engine.calls(ASSIGN)).toHaveLength(1);
    engine.release(ASSIGN, {});
    await settle();
    expect(notice()).toBe('1 photo added to Paphos. Undo');
  });

  it.each([
    ['Yes, add all 3', true],
    ['No', false],
  ])('answers the question with %s', async (label, value) => {
    await open();
    buttonNamed(label).click();
    await settle();
    expect(engine.bodies(ANSWER)).toEqual([{ person_id: ANA, album_id: 'a-paphos', value }]);
    expect(engine.calls(LIST)).toHaveLength(2);
  });

  it('words a refused answer', async () => {
    engine.answers[ANSWER] = refusal(409, 'conflict', { reason: 'clock_skew' });
    await open();
    buttonNamed('No').click();
    await settle();
    expect(notice()).toBe(
      'Nothing was saved. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.',
    );
  });
});

describe('No place, refreshed', () => {
  it('reads again after an event only while idle, and draws only a different answer', async () => {
    await open();
    const first = tile('h1');
    event('albums.updated');
    await advance(clock, RELOAD_AFTER_MS);
    expect(engine.calls(LIST)).toHaveLength(2);
    expect(tile('h1')).toBe(first);
    expect(totals).toEqual([5]);
    click('h1');
    engine.answers[LIST] = { ...LISTED, total: 2, groups: [LISTED.groups[1]] };
    event('albums.updated');
    await advance(clock, RELOAD_AFTER_MS);
    expect(engine.calls(LIST)).toHaveLength(2);
    expect(tile('h1')).toBe(first);
    key('Escape');
    event('albums.updated');
    await advance(clock, RELOAD_AFTER_MS);
    expect(tile('h1')).toBeNull();
    expect(totals).toEqual([5, 2]);
  });

  it('keeps the screen when a refresh fails, and draws nothing once left', async () => {
    const stop = await open();
    engine.answers[LIST] = 'fail';
    event('albums.updated');
    await advance(clock, RELOAD_AFTER_MS);
    expect(host.querySelectorAll('.np-tile')).toHaveLength(5);
    engine.answers[LIST] = 'hold';
    click('h1');
    trip('a-paphos').click();
    await settle();
    stop();
    engine.release(LIST, { ...LISTED, total: 0, groups: [] });
    await settle();
    expect(host.querySelectorAll('.np-tile')).toHaveLength(5);
    expect(totals).toEqual([5]);
  });
});
