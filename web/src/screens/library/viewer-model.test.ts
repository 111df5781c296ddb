import { describe, expect, it } from 'vitest';

import {
  canGoNext,
  canGoPrevious,
  canZoomOnOriginal,
  captionText,
  clampZoom,
  containedRect,
  dateLine,
  doubleClickScale,
  downloadFailedText,
  durationText,
  formatFileText,
  fullSizeScale,
  indexOfHash,
  isGpsCorrected,
  isZoomed,
  needsNextPage,
  nextVideoState,
  onPicture,
  slideOf,
  stepIndex,
  tileLabel,
  videoDownloadFailedText,
  wheelFactor,
  zoomAt,
  zoomLimit,
  type VideoEvent,
  type VideoState,
  type ViewerItem,
} from './viewer-model';

const item = (local: string[], more: Partial<ViewerItem> = {}): ViewerItem => ({ hash: 'h', local_date: '2026-09-25', local, ...more });

describe('the slide of a photo', () => {
  const all = ['preview_320', 'preview_1600', 'original'];
  it.each([
    ['a photo with its large preview', item(all), false, 'picture', true, true, false, false, false],
    ['a photo with only a small preview, off a Viewer', item(['preview_320']), false, 'none', false, true, false, false, false],
    ['the same on a Viewer, fetched from the home', item(['preview_320']), true, 'picture', true, true, false, true, false],
    ['a photo held whole on a Viewer', item(all), true, 'picture', true, true, false, false, false],
    ['a video held here', item(all, { media: 'video' }), false, 'video', true, true, true, false, false],
    ['a video without its original', item(['preview_1600'], { media: 'video' }), false, 'video', true, false, false, false, false],
    ['a video a Viewer downloads', item([], { media: 'video' }), true, 'video', false, false, true, false, true],
    ['a photo whose local list is not a list', { hash: 'h', local_date: '', local: 'original' as never }, false, 'none', false, false, false, false, false],
  ] as const)('%s', (_what, photo, onViewer, kind, hasLarge, hasSmall, canPlay, downloadsPicture, downloadsVideo) => {
    expect(slideOf(photo, onViewer)).toEqual({ kind, hasLarge, hasSmall, canPlay, downloadsPicture, downloadsVideo });
  });
});

describe('stepping through a list that changes behind the viewer', () => {
  const list = ['a', 'b', 'c'].map((hash) => ({ hash }));
  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, undefined],
    [0, -1, 3, undefined],
    [2, -1, 3, 1],
  ] as const)('from %i by %i in %i photos goes to %j', (index, by, length, to) => {
    expect(stepIndex(index, by, length)).toBe(to);
  });

  it.each([
    ['c', 0, 2],
    ['gone', 1, 1],
    ['gone', 7, 2],
  ])('finds %s again (it was at %i) at %i', (hash, old, found) => {
    expect(indexOfHash(list, hash, old)).toBe(found);
  });

  it('keeps index 0 in an emptied list', () => {
    expect(indexOfHash([], 'a', 4)).toBe(0);
  });

  it.each([
    [2, 3, true, true, true],
    [2, 3, false, false, false],
    [1, 3, true, false, true],
    [0, 1, false, false, false],
  ])('at %i of %i with more %j: asks the next page %j, can go on %j', (index, length, more, asks, next) => {
    expect(needsNextPage(index, length, more)).toBe(asks);
    expect(canGoNext(index, length, more)).toBe(next);
  });

  it('goes back only above the first photo', () => {
    expect([canGoPrevious(0), canGoPrevious(1)]).toEqual([false, true]);
  });
});

describe('where the fitted picture lies', () => {
  it('fits a portrait photo between dark bands and a wide one between bands above and below', () => {
    expect(containedRect(1000, 800, 300, 400)).toEqual({ left: 200, top: 0, width: 600, height: 800 });
    expect(containedRect(1000, 800, 2000, 1000)).toEqual({ left: 0, top: 150, width: 1000, height: 500 });
  });

  it('takes the whole box while the picture size is not known', () => {
    expect(containedRect(1000, 800, 0, 0)).toEqual({ left: 0, top: 0, width: 1000, height: 800 });
  });

  it.each([
    [500, 400, true],
    [199, 400, false],
    [200, 0, true],
    [801, 400, false],
  ])('a click at (%i, %i) beside or on a portrait photo is on it: %j', (x, y, on) => {
    expect(onPicture(containedRect(1000, 800, 300, 400), x, y)).toBe(on);
  });
});

describe('the video states', () => {
  const states: VideoState[] = ['poster', 'playing', 'failed'];
  it.each<[VideoEvent, VideoState[]]>([
    ['reset', ['poster', 'poster', 'poster']],
    ['play', ['playing', 'playing', 'failed']],
    ['error', ['poster', 'failed', 'failed']],
  ])('%s turns poster, playing, failed into %j', (event, after) => {
    expect(states.map((s) => nextVideoState(s, event))).toEqual(after);
  });
});

describe('the small texts', () => {
  it.each([
    [42_999, '0:42'],
    [725_000, '12:05'],
    [3_723_000, '1:02:03'],
    [-5, '0:00'],
    [Number.NaN, '0:00'],
  ])('a video of %i ms lasts %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it.each([
    ['2026-09-25', 'Fri 25 Sep 2026'],
    ['', 'No date'],
    ['2026-02-30', '2026-02-30'],
    ['soon', 'soon'],
  ])('the day %j reads %j', (day, text) => {
    expect(dateLine(day)).toBe(text);
  });

  it('puts the file name before the date once known, and names photos and videos for their open buttons', () => {
    const photo = item([], { format: 'heic' });
    expect(captionText(photo, undefined)).toBe('Fri 25 Sep 2026');
    expect(captionText(photo, 'IMG_1.HEIC')).toBe('IMG_1.HEIC · Fri 25 Sep 2026');
    expect(formatFileText(photo)).toBe('HEIC file');
    expect(tileLabel(photo)).toBe('Open photo from Fri 25 Sep 2026');
    expect(tileLabel({ ...photo, media: 'video', local_date: '' })).toBe('Open video from No date');
  });

  it('reads the GPS flag only from a list', () => {
    expect([isGpsCorrected(['gps_corrected']), isGpsCorrected('gps_corrected'), isGpsCorrected(undefined)]).toEqual([true, false, false]);
  });

  it.each([
    ['Den', 'Den'],
    ['  ', 'The Photo home'],
    [undefined, 'The Photo home'],
  ])('names the Photo home %j as %j when a download failed', (name, said) => {
    expect(downloadFailedText(name)).toBe(
      `It is not kept on this computer. ${said} may be off. Turn it on and connect it to the same home network, then try again.`,
    );
    expect(videoDownloadFailedText(name)).toBe(`The video could not be downloaded. ${said} may be off. Try again when it is on.`);
  });
});

describe('zooming', () => {
  it.each([
    ['a JPEG held here', item(['original'], { format: 'jpg' }), true],
    ['"JPG" in capitals', item(['original'], { format: 'JPG' }), true],
    ['a WebP', item(['original', 'preview_1600'], { format: 'webp' }), true],
    ['a HEIC the window cannot draw', item(['original'], { format: 'heic' }), false],
    ['a video', item(['original'], { format: 'gif', media: 'video' }), false],
    ['a JPEG whose original is not here', item(['preview_1600'], { format: 'jpeg' }), false],
    ['a photo of no format', item(['original']), false],
  ])('%s zooms on its original: %j', (_what, photo, yes) => {
    expect(canZoomOnOriginal(photo)).toBe(yes);
  });

  it.each([
    [{ original: 4000, item: 3000, preview: 1600, originalMayDraw: true }, 1000, 4],
    [{ item: 3000, preview: 1600, originalMayDraw: true }, 1000, 3],
    [{ item: 3000, preview: 1600, originalMayDraw: false }, 1000, 1.6],
    [{ item: 0, preview: 1600, originalMayDraw: true }, 1000, 1.6],
    [{ originalMayDraw: true }, 1000, 2],
    [{ preview: 1600, originalMayDraw: false }, 0, 2],
  ])('full size of %j fitted %i wide is %d times', (widths, fitW, scale) => {
    expect(fullSizeScale(widths, fitW)).toBe(scale);
  });

  it.each([
    [4, 4],
    [1.2, 2],
    [Number.POSITIVE_INFINITY, 2],
    [Number.NaN, 2],
  ])('a full-size scale of %d allows up to %d', (full, limit) => {
    expect(zoomLimit(full)).toBe(limit);
  });

  const geo = { boxW: 1000, boxH: 800, fitW: 600, fitH: 800 };
  it.each([
    ['a scale above the limit', { s: 9, x: 0, y: 0 }, { s: 4, x: 0, y: 0 }],
    ['a scale below fitted', { s: 0.5, x: 30, y: 30 }, { s: 1, x: 0, y: 0 }],
    ['a scale within 0.001 of fitted', { s: 1.0005, x: 30, y: 30 }, { s: 1, x: 0, y: 0 }],
    ['no scale at all', { s: Number.NaN, x: 30, y: 30 }, { s: 1, x: 0, y: 0 }],
    // 600 * 2 = 1200 wide over a 1000 box: 100 each side; 1600 high over 800: 400.
    ['a move past the edges', { s: 2, x: 500, y: -900 }, { s: 2, x: 100, y: -400 }],
    // 600 * 1.5 = 900 is narrower than the box: it stays in the middle.
    ['a narrow side', { s: 1.5, x: 50, y: 100 }, { s: 1.5, x: 0, y: 100 }],
  ])('holds %s', (_what, zoom, held) => {
    expect(clampZoom(zoom, geo, 4)).toEqual(held);
  });

  it('keeps the point under the pointer where it is', () => {
    const wide = { boxW: 1000, boxH: 800, fitW: 1000, fitH: 800 };
    // The point 200 px right of the middle, at 1, lies 200 / 1 photo pixels
    // from the photo's middle; at 2 it must still be at 200 on the screen.
    const z = zoomAt({ s: 1, x: 0, y: 0 }, 2, 200, -100, wide, 4);
    expect(z).toEqual({ s: 2, x: -200, y: 100 });
    const photoX = (200 - z.x) / z.s;
    expect(photoX).toBe(200);
    // Further in around another point, then out: fitted and centred again.
    const z2 = zoomAt(z, 3, -100, 0, wide, 4);
    expect((-100 - z2.x) / z2.s).toBeCloseTo((-100 - z.x) / z.s);
    expect(zoomAt(z2, 0.5, 0, 0, wide, 4)).toEqual({ s: 1, x: 0, y: 0 });
  });

  it('holds the target of a zoom within the limit before keeping the point', () => {
    const wide = { boxW: 1000, boxH: 800, fitW: 1000, fitH: 800 };
    expect(zoomAt({ s: 1, x: 0, y: 0 }, 10, 100, 0, wide, 2)).toEqual({ s: 2, x: -100, y: 0 });
  });

  it('double-click zooms to the limit from fitted and back', () => {
    expect(doubleClickScale({ s: 1, x: 0, y: 0 }, 3)).toBe(3);
    expect(doubleClickScale({ s: 1.5, x: 0, y: 0 }, 3)).toBe(1);
    expect([isZoomed({ s: 1.0009, x: 0, y: 0 }), isZoomed({ s: 1.01, x: 0, y: 0 })]).toEqual([false, true]);
  });

  it.each([
    [-100, 0, Math.exp(0.25)],
    [100, 0, Math.exp(-0.25)],
    [-3, 1, Math.exp(0.0025 * 48)],
    [5000, 0, Math.exp(-0.75)],
    [-1, 2, Math.exp(0.75)],
    [Number.NaN, 0, 1],
  ])('a wheel turn of %d in mode %i scales by %d', (delta, mode, factor) => {
    expect(wheelFactor(delta, mode)).toBeCloseTo(factor, 12);
  });
});
