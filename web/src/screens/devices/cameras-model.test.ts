import { describe, expect, it } from 'vitest';

import {
  askBody,
  cardCameras,
  dialogCamera,
  disconnectedBody,
  doneBody,
  doneTitle,
  examplePath,
  fileLine,
  firstChoice,
  graphMax,
  graphPoints,
  importBody,
  importLabel,
  minutesLeft,
  noSpaceBody,
  noSpaceTitle,
  noteGoesByItself,
  nothingNewBody,
  possessive,
  readCameras,
  runningLine,
  runningPercent,
  runningTitle,
  signature,
  speedSeries,
  speedText,
  type Person,
} from './cameras-model';

const MB = 1_000_000;
const people: Person[] = [
  { id: 'p-fam', name: 'Family', folder: 'Everyone', shared: true },
  { id: 'p-ada', name: 'Ada', folder: 'Ada', shared: false },
  { id: 'p-max', name: 'Max', folder: 'Max', shared: false },
];

describe('the first dialog', () => {
  it.each([
    [{ new_photos: 430, new_videos: 12, new_bytes: 1_234 * MB }, '430 new photos and 12 videos, 1.2 GB. Nothing is deleted from the camera.'],
    [{ new_photos: 1, new_videos: 1, new_bytes: 2 * MB }, '1 new photo and 1 video, 2.0 MB. Nothing is deleted from the camera.'],
    [{ new_videos: 1, new_bytes: 5_000 }, '1 new video, 5.0 KB. Nothing is deleted from the camera.'],
    [{ new_photos: 2_500 }, '2,500 new photos, 0 bytes. Nothing is deleted from the camera.'],
  ])('asks %j with "%s"', (camera, text) => expect(askBody(camera)).toBe(text));

  it('counts the items of the import button', () => {
    expect(importLabel(442)).toBe('Import 442 items');
    expect(importLabel(1)).toBe('Import 1 item');
    expect(importLabel(12_000)).toBe('Import 12,000 items');
  });

  it('chooses the remembered owner, a shared one as the family, else the first person who is not shared', () => {
    expect(firstChoice({ person_id: 'p-max', leave_out_junk: true }, people)).toEqual({ person: 'p-max', remember: true, leaveOutJunk: true });
    expect(firstChoice({ person_id: 'p-fam' }, people).person).toBe('family');
    expect(firstChoice({ person_id: 'gone' }, people)).toEqual({ person: 'p-ada', remember: true, leaveOutJunk: false });
    expect(firstChoice({}, [])).toMatchObject({ person: 'family' });
    expect(importBody({ person: 'family', remember: false, leaveOutJunk: true })).toEqual({ family: true, remember: false, leave_out_junk: true });
    expect(importBody({ person: 'p-ada', remember: true, leaveOutJunk: false })).toEqual({ person_id: 'p-ada', remember: true, leave_out_junk: false });
  });

  it('shows where one new file lands, with the separator of the main folder', () => {
    const camera = { main_folder: '/home/ada/Family Photos//', device_folder: 'X-T5', example: { year: '2026', month: '03', name: 'DSC1.JPG' } };
    expect(examplePath(camera, 'p-ada', people)).toBe('/home/ada/Family Photos/Ada/X-T5/2026/03/DSC1.JPG');
    expect(examplePath(camera, 'family', people)).toBe('/home/ada/Family Photos/Everyone/X-T5/2026/03/DSC1.JPG');
    expect(examplePath(camera, 'family', [])).toBe('/home/ada/Family Photos/Family/X-T5/2026/03/DSC1.JPG');
    expect(examplePath({ ...camera, main_folder: 'D:\\Photos\\' }, 'p-max', people)).toBe('D:\\Photos\\Max\\X-T5\\2026\\03\\DSC1.JPG');
    expect(examplePath({ ...camera, example: null }, 'p-ada', people)).toBeUndefined();
    expect(examplePath(camera, 'unknown', people)).toBeUndefined();
  });
});

describe('the running card', () => {
  it.each([
    [undefined, undefined],
    [-1, undefined],
    [Number.NaN, undefined],
    [0, 'less than a minute left'],
    [59, 'less than a minute left'],
    [60, 'about 1 minute left'],
    [89, 'about 1 minute left'],
    [90, 'about 2 minutes left'],
    [7_199, 'about 120 minutes left'],
    [7_200, 'about 2 hours left'],
    [36_000, 'about 10 hours left'],
  ])('minutesLeft(%s) is %s', (s, text) => expect(minutesLeft(s)).toBe(text));

  it('waits for the camera from 10 idle seconds and counts it stopped from 60', () => {
    const at = (idle: number, extra: object = {}) => ({ name: 'X-T5', state: 'running', new_items: 442, progress: { done: 10, idle_secs: idle, ...extra } });
    expect(runningLine(at(9, { seconds_left: 300 }))).toBe('10 of 442 · about 5 minutes left');
    expect(runningLine(at(0))).toBe('10 of 442 · calculating the time left');
    expect(runningLine(at(10, { planned: 400, seconds_left: 300 }))).toBe('10 of 400 · Waiting for the camera...');
    expect(runningLine(at(59))).toBe('10 of 442 · Waiting for the camera...');
    expect(runningTitle(at(59))).toBe('Importing from X-T5');
    expect(runningLine(at(60))).toBe('The camera stopped answering. Unplug it and plug it again.');
    expect(runningTitle(at(60))).toBe('The camera stopped answering');
  });

  it('fills the bar by bytes, else by items, never past the whole', () => {
    const pct = (progress: object) => runningPercent({ progress });
    expect(pct({ bytes_done: 1, bytes_total: 3, done: 9, planned: 10 })).toBe(33);
    expect(pct({ bytes_total: 0, done: 9, planned: 10 })).toBe(90);
    expect(pct({ bytes_done: 9, bytes_total: 3 })).toBe(100);
    expect(pct({})).toBe(0);
  });

  it('scales the graph to the first step at or above the fastest value', () => {
    const table: [number[], number][] = [
      [[], 1],
      [[0, 0], 1],
      [[31.2 * MB, 3 * MB], 40],
      [[40 * MB], 40],
      [[40.1 * MB], 50],
      [[0.2 * MB], 1],
      [[999 * MB], 1000],
      [[1_234 * MB], 1300],
    ];
    for (const [speeds, top] of table) expect(graphMax(speeds), String(speeds)).toBe(top);
  });

  it('reads odd speeds as 0 and keeps the last 60 values', () => {
    expect(speedSeries([-5, 'fast', null, Number.POSITIVE_INFINITY, 2 * MB])).toEqual([0, 0, 0, 0, 2 * MB]);
    expect(speedSeries('fast')).toEqual([]);
    const long = Array.from({ length: 70 }, (_, i) => i);
    expect(speedSeries(long)).toEqual(long.slice(10));
    expect(speedText(31.25 * MB)).toBe('31.3 MB/s');
    expect(speedText(undefined)).toBe('0.0 MB/s');
  });

  it('draws the newest value at the right end and clips none above the top', () => {
    expect(graphPoints([20 * MB])).toEqual([[384, 0]]);
    const points = graphPoints([0, 10 * MB, 20 * MB]);
    expect(points[2]).toEqual([384, 0]);
    expect(points[1]?.[1]).toBe(32);
    expect(points[0]?.[1]).toBe(64);
    expect(points[0]?.[0]).toBeCloseTo(384 - 2 * (384 / 59));
  });

  it('words the current file by its size', () => {
    expect(fileLine(1.25e9, 2.5e9)).toBe('1.3 of 2.5 GB');
    expect(fileLine(3.4e6, 12.6e6)).toBe('3 of 13 MB');
    expect(fileLine(900, 420_000)).toBe('1 of 420 KB');
    expect(fileLine(9e6, 4e6), 'the done part is held at the size').toBe('4 of 4 MB');
  });
});

describe('the done card and the notes', () => {
  it('says what is safe, in whose folder, with the album and what could not be read', () => {
    const done = (result: object) => ({ name: 'X-T5', result });
    expect(doneTitle(done({ items: 442 }))).toBe('442 items from X-T5 are safe');
    expect(doneTitle(done({ items: 1 }))).toBe('1 item from X-T5 is safe');
    expect(doneBody(done({ photos: 430, videos: 12, person_name: 'Jess', album: { id: 'a', name: 'Trip' }, unreadable: 2 }))).toBe(
      '430 photos and 12 videos on this computer, in Jess\' folder. Added to the album "Trip". 2 items could not be read.',
    );
    expect(doneBody(done({ photos: 1, person_name: 'Max', unreadable: 1 }))).toBe("1 photo on this computer, in Max's folder. 1 item could not be read.");
    expect(doneBody(done({ videos: 1 }))).toBe('1 video on this computer.');
  });

  it.each([
    ['Jess', "Jess'"],
    ['Max', "Max's"],
    ['JAMES', "JAMES'"],
    ['Ada', "Ada's"],
  ])('the possessive of %s is %s', (name, text) => expect(possessive(name)).toBe(text));

  it('words the space and disconnected notes', () => {
    expect(noSpaceTitle({ space: { needed_bytes: 3.2e9 } })).toBe("Not enough space on this computer's disk for 3.2 GB");
    expect(noSpaceTitle({ new_bytes: 2e6, drive: 'D:' })).toBe('Not enough space on D: for 2.0 MB');
    expect(noSpaceBody({ space: { short_by_bytes: 1.2e9, safe: 1, planned: 40 } })).toBe(
      "Free 2 GB more on this computer's disk, then connect the camera again or click Import. 1 of 40 items is safe.",
    );
    expect(noSpaceBody({ space: { short_by_bytes: 10 } })).toMatch(/^Free 1 GB more .* Nothing was copied yet\.$/);
    expect(disconnectedBody({ safe: 0, planned: 1 })).toBe('Nothing was copied yet. Connect it again to import the 1 item.');
    expect(disconnectedBody({ safe: 40, planned: 442 })).toBe(
      '40 of 442 items are safe. Connect it again to import the other 402; the safe ones are not copied twice.',
    );
    expect(disconnectedBody({ safe: 1, planned: 1 })).toMatch(/^1 of 1 item is safe\. .* the other 0;/);
    expect(disconnectedBody({ safe: 9, planned: 3 })).toMatch(/the other 0;/);
    expect(disconnectedBody({ stalled: true, safe: 3 })).toBe('The camera stopped answering. Unplug it and plug it again.');
    expect(nothingNewBody({ total_items: 1 })).toBe('The one item is already safe on this computer.');
    expect(nothingNewBody({ total_items: 1_200 })).toBe('All 1,200 items are already safe on this computer.');
  });
});

describe('what the host shows', () => {
  const list = readCameras({
    items: [
      { id: 'gone', state: 'disconnected' },
      { id: 'a', state: 'ask', dismissed: true },
      { id: 'b', state: 'no_space' },
      { id: 'c', state: 'ask' },
      { id: 'run', state: 'running', progress: { idle_secs: 3 } },
      { id: 'old', state: 'done', dismissed: true },
      { id: 'new', state: 'done' },
      { id: 'nothing', state: 'nothing_new' },
      { id: 'odd', state: 'melting' },
      { state: 'ask' },
      null,
    ],
  });

  it('asks one camera at a time and orders the cards by kind', () => {
    expect(dialogCamera(list)?.id).toBe('b');
    expect(dialogCamera(list.filter((c) => c.id !== 'b'))?.id).toBe('c');
    expect(cardCameras(list).map((c) => c.id)).toEqual(['run', 'new', 'nothing', 'gone']);
  });

  it('keeps its signature while only the numbers of a running camera move', () => {
    const moved = list.map((c) => (c.id === 'run' ? { ...c, progress: { idle_secs: 9, done: 300 } } : c));
    expect(signature(moved)).toBe(signature(list));
    const stopped = list.map((c) => (c.id === 'run' ? { ...c, progress: { idle_secs: 60 } } : c));
    expect(signature(stopped)).not.toBe(signature(list));
    const dismissed = list.map((c) => (c.id === 'new' ? { ...c, dismissed: true } : c));
    expect(signature(dismissed)).not.toBe(signature(list));
  });

  it('lets notes go by themselves except that of a camera that stopped answering', () => {
    expect(noteGoesByItself({ state: 'nothing_new' })).toBe(true);
    expect(noteGoesByItself({ state: 'disconnected' })).toBe(true);
    expect(noteGoesByItself({ state: 'disconnected', stalled: true })).toBe(false);
    expect(noteGoesByItself({ state: 'disconnected', dismissed: true })).toBe(false);
    expect(noteGoesByItself({ state: 'done' })).toBe(false);
  });
});
