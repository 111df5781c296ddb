import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setThisRole, thisRole } from '../../ui/computer-role';
import { FakeEngine, Reply, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import type { PhotoItem } from './library-model';
import { openViewer, type ViewerHandle } from './viewer';

const ALL = ['preview_320', 'preview_1600', 'original'];
const photo = (hash: string, more: Partial<PhotoItem> = {}): PhotoItem => ({
  hash,
  local_date: '2026-09-25',
  local: ALL,
  format: 'jpg',
  media: 'photo',
  ...more,
});

let clock: ManualClock;
let engine: FakeEngine;
let list: PhotoItem[];
let more: boolean;
let pages: PhotoItem[][];
let loads: number;
let closedOn: string[];
let viewer: ViewerHandle | undefined;
let releaseLoad: (() => void) | undefined;
let holdLoads: boolean;

beforeEach(() => {
  document.body.replaceChildren();
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers['GET /engine'] = { platform: 'linux', this_device: { role: 'photo_home' } };
  engine.answers['GET /photos/a'] = { file_name: 'IMG_A.JPG', flags: [] };
  list = [photo('a'), photo('b'), photo('c')];
  more = false;
  pages = [];
  loads = 0;
  closedOn = [];
  holdLoads = false;
  releaseLoad = undefined;
});
afterEach(() => {
  viewer?.close();
  viewer = undefined;
  vi.restoreAllMocks();
  setThisRole(undefined);
});

async function open(start = 'a', onViewer?: boolean) {
  const options = {
    client: engine.client(),
    items: () => list,
    startHash: start,
    hasMore: () => more,
    loadMore: async () => {
      loads += 1;
      if (holdLoads) await new Promise<void>((r) => (releaseLoad = r));
      const page = pages.shift();
      if (!page) throw new Error('no page');
      list = [...list, ...page];
      more = pages.length > 0;
    },
    onClose: (hash: string) => closedOn.push(hash),
    ...(onViewer === undefined ? {} : { onViewer }),
  };
  viewer = openViewer(options);
  await settle();
}

const root = () => document.querySelector<HTMLElement>('.viewer');
const caption = () => document.querySelector('.viewer-caption')?.textContent;
const key = (k: string, more: KeyboardEventInit = {}, target: EventTarget = document.activeElement ?? document.body) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...more }));
const named = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label || b.getAttribute('aria-label') === label);
const large = () => document.querySelector<HTMLImageElement>('.viewer-large');
const loaded = (img: HTMLImageElement | null, width: number, height: number) => {
  if (!img) throw new Error('no image');
  Object.defineProperty(img, 'naturalWidth', { value: width, configurable: true });
  Object.defineProperty(img, 'naturalHeight', { value: height, configurable: true });
  img.dispatchEvent(new Event('load'));
};
const mediaAsked = (variant: string) =>
  [...document.querySelectorAll<HTMLImageElement | HTMLVideoElement>('img, video')].filter((m) => m.getAttribute('src')?.includes(`/${variant}?`)).length;

// Every box of the viewer 1000 by 800 at the window's corner.
function boxes() {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1000);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
    left: 0, top: 0, width: 1000, height: 800, right: 1000, bottom: 800, x: 0, y: 0, toJSON: () => ({}),
  } as DOMRect);
}

describe('opening and stepping', () => {
  it('opens as a labelled dialog at the start photo, focus on Close, and names the file once its details come', async () => {
    await open('a');
    expect(root()?.getAttribute('role')).toBe('dialog');
    expect(root()?.getAttribute('aria-label')).toBe('Photo viewer');
    expect(document.activeElement).toBe(named('Close'));
    expect(caption()).toBe('IMG_A.JPG · Fri 25 Sep 2026');
    expect(large()?.getAttribute('src')).toContain('/media/a/preview-1600?');
    expect(thisRole()).toBe('photo_home');
  });

  it('steps with the arrow keys and buttons, dims the ends, and closes with the photo it ended on', async () => {
    await open('b');
    expect(named('Previous photo')?.getAttribute('aria-disabled')).toBe('false');
    key('ArrowRight');
    await settle();
    expect(large()?.getAttribute('src')).toContain('/media/c/');
    expect(named('Next photo')?.getAttribute('aria-disabled')).toBe('true');
    key('ArrowRight');
    await settle();
    expect(large()?.getAttribute('src')).toContain('/media/c/');
    named('Previous photo')!.click();
    named('Previous photo')!.click();
    await settle();
    expect(large()?.getAttribute('src')).toContain('/media/a/');
    expect(named('Previous photo')?.getAttribute('aria-disabled')).toBe('true');
    key('Escape');
    expect([root(), closedOn]).toEqual([null, ['a']]);
    viewer?.close();
    expect(closedOn).toEqual(['a']);
  });

  it('asks the next page as soon as the last read photo shows, ignores steps while it is asked, then steps into it', async () => {
    more = true;
    pages = [[photo('d')]];
    holdLoads = true;
    await open('c');
    expect(loads).toBe(1);
    expect(named('Next photo')?.getAttribute('aria-disabled')).toBe('false');
    key('ArrowRight');
    await settle();
    expect(large()?.getAttribute('src')).toContain('/media/c/');
    releaseLoad?.();
    await settle();
    key('ArrowRight');
    await settle();
    expect(large()?.getAttribute('src')).toContain('/media/d/');
    expect(loads).toBe(1);
    expect(named('Next photo')?.getAttribute('aria-disabled')).toBe('true');
  });

  it('stays where it is when the next page fails', async () => {
    more = true;
    await open('c');
    expect(loads).toBe(1);
    key('ArrowRight');
    await settle();
    expect(loads).toBe(2);
    expect(large()?.getAttribute('src')).toContain('/media/c/');
    expect(root()).not.toBeNull();
  });

  it('finds its photo again in a list read anew, and keeps the place when the photo left', async () => {
    await open('b');
    list = [photo('x'), photo('a'), photo('b'), photo('c')];
    key('ArrowRight');
    await settle();
    expect(large()?.getAttribute('src')).toContain('/media/c/');
    list = [photo('x'), photo('y'), photo('z'), photo('w')];
    key('ArrowLeft');
    await settle();
    expect(large()?.getAttribute('src')).toContain('/media/z/');
  });
});

describe('keys and clicks', () => {
  it('closes only the More menu on Escape, with the focus back on More, then the viewer', async () => {
    await open('a');
    named('More')!.click();
    expect(named('Show in folder')).toBeDefined();
    expect(document.activeElement).toBe(named('Show in folder'));
    expect(named('More')?.hasAttribute('title')).toBe(false);
    key('Escape');
    expect(document.querySelector('.viewer .menu')).toBeNull();
    expect(document.activeElement).toBe(named('More'));
    expect(root()).not.toBeNull();
    key('Escape');
    expect(root()).toBeNull();
  });

  it('offers More only for a photo whose original is here', async () => {
    list = [photo('a', { local: ['preview_1600'] })];
    await open('a');
    expect(named('More')).toBeUndefined();
  });

  it('keeps Tab among its own buttons both ways', async () => {
    const outside = document.createElement('button');
    document.body.prepend(outside);
    await open('b');
    const own = [...root()!.querySelectorAll<HTMLButtonElement>('button')];
    own.at(-1)!.focus();
    expect(key('Tab')).toBe(false);
    expect(document.activeElement).toBe(own[0]);
    expect(key('Tab', { shiftKey: true })).toBe(false);
    expect(document.activeElement).toBe(own.at(-1));
    outside.focus();
    key('Tab', {}, outside);
    expect(root()!.contains(document.activeElement)).toBe(true);
  });

  it('a click anywhere with the menu open only closes the menu', async () => {
    await open('a');
    named('More')!.click();
    document.querySelector<HTMLElement>('.viewer-stage')!.click();
    expect([document.querySelector('.viewer .menu'), root() !== null]).toEqual([null, true]);
  });

  it('closes on a click beside a fitted portrait photo, not on it', async () => {
    boxes();
    await open('a');
    loaded(large(), 300, 400);
    const at = (x: number) => large()!.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: x, clientY: 400 }));
    at(500);
    expect(root()).not.toBeNull();
    at(150);
    expect(root()).toBeNull();
  });

  it('closes on a click on the stage or top bar', async () => {
    await open('a');
    document.querySelector<HTMLElement>('.viewer-top')!.click();
    expect(closedOn).toEqual(['a']);
  });
});

describe('slides', () => {
  it('shows the calm slide for a photo without a large preview, named by format until its name comes', async () => {
    list = [photo('h', { format: 'heic', local: ['preview_320', 'original'] })];
    engine.answers['GET /photos/h'] = 'hold';
    await open('h');
    expect(document.querySelector('.viewer-calm')?.textContent).toBe('No preview for this file' + 'HEIC file');
    expect(large()).toBeNull();
    engine.release('GET /photos/h', { file_name: 'IMG_9.HEIC' });
    await settle();
    expect(document.querySelector('.calm-name')?.textContent).toBe('IMG_9.HEIC');
  });

  it('draws the small preview stretched under the large one, and drops it once the large one loaded', async () => {
    await open('a');
    expect(document.querySelector('.viewer-small')?.getAttribute('src')).toContain('/media/a/preview-320?');
    loaded(large(), 1600, 1200);
    expect(document.querySelector('.viewer-small')).toBeNull();
    expect(document.querySelector('.viewer-picture')?.getAttribute('title')).toBe(
      'Double-click or Ctrl and the mouse wheel to zoom. Keys + and - zoom, 0 shows the whole photo.',
    );
  });

  it('turns a failed large preview into the calm slide off a Viewer without asking again', async () => {
    await open('a', false);
    large()!.dispatchEvent(new Event('error'));
    await settle();
    expect(document.querySelector('.calm-title')?.textContent).toBe('No preview for this file');
    expect(engine.calls('GET /media/a/preview-1600')).toEqual([]);
  });

  it.each([
    [new Reply(404, {}), 'No preview for this file'],
    [new Reply(503, {}), 'This photo could not be downloaded'],
    ['fail', 'This photo could not be downloaded'],
  ])('on a Viewer asks the address once more after a failed download: %j gives %s', async (answer, title) => {
    engine.answers['GET /viewer'] = { from_name: ' Den ' };
    engine.answers['GET /media/b/preview-1600'] = answer;
    list = [photo('b', { local: [] })];
    await open('b', true);
    expect(document.querySelector('.viewer-downloading')?.textContent).toBe('Downloading…');
    large()!.dispatchEvent(new Event('error'));
    await settle();
    expect(engine.calls('GET /media/b/preview-1600')).toHaveLength(1);
    expect(document.querySelector('.calm-title')?.textContent).toBe(title);
    if (title !== 'No preview for this file') {
      expect(document.querySelector('.viewer-calm')?.textContent).toContain('Den may be off.');
      named('Try again')!.click();
      expect(large()?.getAttribute('src')).toContain('/media/b/preview-1600');
    }
  });

  it('waits for the Photo home name before the download failure slide', async () => {
    engine.answers['GET /viewer'] = 'hold';
    engine.answers['GET /media/b/preview-1600'] = new Reply(500, {});
    list = [photo('b', { local: [] })];
    await open('b', true);
    large()!.dispatchEvent(new Event('error'));
    await settle();
    expect(document.querySelector('.calm-title')).toBeNull();
    engine.release('GET /viewer', { from_name: 'Den' });
    await settle();
    expect(document.querySelector('.viewer-calm')?.textContent).toContain('It is not kept on this computer. Den may be off.');
  });

  it('draws nothing for a late answer once the viewer moved on or closed', async () => {
    engine.answers['GET /media/b/preview-1600'] = 'hold';
    engine.answers['GET /viewer'] = {};
    list = [photo('b', { local: [] }), photo('c', { local: [] })];
    await open('b', true);
    large()!.dispatchEvent(new Event('error'));
    await settle();
    key('ArrowRight');
    await settle();
    engine.release('GET /media/b/preview-1600', new Reply(404, {}));
    await settle();
    expect(document.querySelector('.viewer-calm')).toBeNull();
    expect(large()?.getAttribute('src')).toContain('/media/c/');
  });

  it('marks a photo added by its date and one whose date came from GPS', async () => {
    engine.answers['GET /photos/a'] = { file_name: 'A.JPG', flags: ['gps_corrected'] };
    list = [photo('a', { by_date: true })];
    await open('a');
    expect(caption()).toBe('A.JPG · Fri 25 Sep 2026 · Added by its date · Date corrected from GPS');
  });
});

describe('videos', () => {
  const clip = (local = ALL) => photo('v', { media: 'video', format: 'mp4', local });
  const player = () => document.querySelector<HTMLVideoElement>('video');

  it('plays the original with the large preview as poster and takes the focus', async () => {
    list = [clip()];
    await open('v');
    named('Play video')!.click();
    expect(player()?.getAttribute('src')).toContain('/media/v/original?');
    expect(player()?.getAttribute('poster')).toContain('/media/v/preview-1600?');
    expect(document.activeElement).toBe(player());
  });

  it('takes a video whose picture has no width as one it cannot play, and offers the system player', async () => {
    list = [clip()];
    engine.answers['POST /photos/v/open'] = refusal(500, 'start_failed');
    await open('v');
    named('Play video')!.click();
    Object.defineProperty(player()!, 'videoWidth', { value: 0 });
    player()!.dispatchEvent(new Event('loadeddata'));
    await settle();
    expect(player()).toBeNull();
    expect(document.querySelector('.viewer-panel')?.textContent).toContain('This computer cannot play this video here.');
    named('Open in the system player')!.click();
    expect(named('Open in the system player')?.disabled).toBe(true);
    await settle();
    expect(document.querySelector('.viewer-panel')?.textContent).toContain('Could not open the video. Find it in the folder instead.');
    expect(named('Show in folder')).toBeDefined();
    expect(document.activeElement).toBe(named('Open in the system player'));
  });

  it('gives the focus back to the system player button when it opened', async () => {
    list = [clip()];
    engine.answers['POST /photos/v/open'] = {};
    await open('v');
    named('Play video')!.click();
    player()!.dispatchEvent(new Event('error'));
    named('Open in the system player')!.click();
    await settle();
    expect(document.activeElement).toBe(named('Open in the system player'));
    expect(named('Show in folder')).toBeUndefined();
  });

  it('on a Viewer says the download failed when no data came, and Try again plays again', async () => {
    // The test DOM says a player can play as soon as it has a source; here
    // no data comes.
    const noData = (e: Event) => e.stopPropagation();
    document.addEventListener('canplay', noData, true);
    engine.answers['GET /viewer'] = { from_name: 'Den' };
    list = [clip([])];
    await open('v', true);
    expect(document.querySelector('.viewer-video img')).toBeNull();
    named('Play video')!.click();
    expect(document.querySelector('.viewer-downloading')?.textContent).toBe(
      'Downloading the video… A video is downloaded whole before it plays.',
    );
    player()!.dispatchEvent(new Event('error'));
    await settle();
    expect(document.querySelector('.viewer-panel')?.textContent).toContain('The video could not be downloaded. Den may be off.');
    named('Try again')!.click();
    expect(player()?.getAttribute('src')).toContain('/media/v/original?');
    document.removeEventListener('canplay', noData, true);
  });

  it('stops the player when the viewer moves on', async () => {
    list = [clip(), photo('b')];
    await open('v');
    named('Play video')!.click();
    const v = player()!;
    key('ArrowRight', {}, document.body);
    await settle();
    expect([v.isConnected, v.hasAttribute('src')]).toEqual([false, false]);
  });

  it('does not step or zoom on keys pressed in the player', async () => {
    list = [clip(), photo('b')];
    await open('v');
    named('Play video')!.click();
    key('ArrowRight', {}, player()!);
    expect(player()).not.toBeNull();
  });
});

describe('zoom', () => {
  it('zooms a JPEG on "+" asking its original once, fits on "0", and moves with the arrows only while zoomed', async () => {
    boxes();
    list = [photo('a', { width: 4000 }), photo('b')];
    await open('a');
    const layer = document.querySelector<HTMLElement>('.viewer-layer')!;
    key('+');
    expect(layer.style.transform).toBe('');
    loaded(large(), 1600, 1280);
    key('+');
    expect(layer.style.transform).toBe('translate(0px, 0px) scale(1.5)');
    key('=');
    expect(mediaAsked('original')).toBe(1);
    key('ArrowLeft');
    expect(layer.style.transform).toBe('translate(80px, 0px) scale(2.25)');
    key('0');
    expect(layer.style.transform).toBe('');
    key('+');
    expect(mediaAsked('original')).toBe(1);
    key('0');
    key('ArrowRight');
    await settle();
    expect(large()?.getAttribute('src')).toContain('/media/b/');
  });

  it('never asks the original of a HEIC and stops at twice the fitted size', async () => {
    boxes();
    list = [photo('h', { format: 'heic', width: 6000 })];
    await open('h');
    loaded(large(), 1600, 1280);
    for (let i = 0; i < 5; ++i) key('+');
    expect(mediaAsked('original')).toBe(0);
    expect(document.querySelector<HTMLElement>('.viewer-layer')!.style.transform).toBe('translate(0px, 0px) scale(2)');
  });

  it('keeps the preview and says so when the original fails, holding the zoom within the preview', async () => {
    boxes();
    list = [photo('a', { width: 4000 })];
    await open('a');
    loaded(large(), 1000, 800);
    for (let i = 0; i < 5; ++i) key('+');
    const layer = document.querySelector<HTMLElement>('.viewer-layer')!;
    expect(layer.style.transform).toContain('scale(4)');
    document.querySelector('.viewer-original')!.dispatchEvent(new Event('error'));
    expect(document.querySelector('.viewer-original')).toBeNull();
    expect(document.querySelector('.viewer-status')?.textContent).toBe('The full-size photo could not be opened. This is the large preview.');
    expect(layer.style.transform).toContain('scale(2)');
  });

  it('does not close on a click while zoomed, nor on the click that ends a drag', async () => {
    boxes();
    await open('a');
    loaded(large(), 1600, 1280);
    key('+');
    const stage = document.querySelector<HTMLElement>('.viewer-picture')!;
    stage.click();
    expect(root()).not.toBeNull();
    const pointer = (type: string, x: number) =>
      stage.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 1, button: 0, clientX: x, clientY: 0 }));
    pointer('pointerdown', 500);
    pointer('pointermove', 510);
    pointer('pointerup', 510);
    key('0');
    stage.click();
    expect(root()).not.toBeNull();
    // A drag whose end brought no click leaves the next click a click.
    key('+');
    pointer('pointerdown', 500);
    pointer('pointermove', 520);
    pointer('pointerup', 520);
    key('0');
    pointer('pointerdown', 500);
    pointer('pointerup', 500);
    stage.click();
    expect(root()).toBeNull();
  });

  it('zooms on a double-click to the limit and back, and with Ctrl and the wheel', async () => {
    boxes();
    list = [photo('h', { format: 'heic' })];
    await open('h');
    loaded(large(), 1600, 1280);
    const box = document.querySelector<HTMLElement>('.viewer-picture')!;
    const layer = document.querySelector<HTMLElement>('.viewer-layer')!;
    box.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, clientX: 500, clientY: 400 }));
    expect(layer.style.transform).toBe('translate(0px, 0px) scale(2)');
    box.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, clientX: 500, clientY: 400 }));
    expect(layer.style.transform).toBe('');
    // The test DOM's wheel events carry no keys or position of their own.
    const wheel = new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: -100 });
    for (const [k, value] of Object.entries({ ctrlKey: true, clientX: 500, clientY: 400 })) Object.defineProperty(wheel, k, { value });
    box.dispatchEvent(wheel);
    expect(wheel.defaultPrevented).toBe(true);
    expect(layer.style.transform).toBe(`translate(0px, 0px) scale(${Math.exp(0.25)})`);
  });
});

describe('showing the file', () => {
  it('shows one at a time, saying so, and clears the line on success', async () => {
    engine.answers['POST /photos/a/reveal'] = 'hold';
    await open('a');
    await settle();
    named('More')!.click();
    named('Show in folder')!.click();
    expect(document.querySelector('.viewer-status')?.textContent).toBe('Opening the folder…');
    named('More')!.click();
    expect(named('Show in folder')?.disabled).toBe(true);
    engine.release('POST /photos/a/reveal', {});
    await settle();
    expect(engine.calls('POST /photos/a/reveal')).toHaveLength(1);
    expect(document.querySelector('.viewer-status')?.textContent).toBe('');
    expect(named('Show in folder')?.disabled).toBe(false);
  });

  it('opens the path dialog when no file manager started, and says the folder could not be opened', async () => {
    engine.answers['POST /photos/a/reveal'] = refusal(500, 'internal', { reason: 'start_failed', folder: '/home/ana/Photos/Ana' });
    await open('a');
    named('More')!.click();
    named('Show in folder')!.click();
    await settle();
    const path = document.querySelector<HTMLInputElement>('input[aria-label="Folder path"]')!;
    expect(path.value).toBe('/home/ana/Photos/Ana');
    expect(document.querySelector('.viewer-status')?.textContent).toBe('Could not open the folder.');
    // The dialog over the viewer keeps the focus and its keys.
    expect(document.activeElement).toBe(path);
    expect(key('Tab', {}, path)).toBe(true);
    key('Escape', {}, path);
    expect(root()).not.toBeNull();
  });
});
