import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { advance } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { isJoinCode, lookSize, problemOf, SCAN_LOOK_MS, SCAN_TIMEOUT_MS, startScan, type CameraParts, type ScanProblem } from './join-scan';
import { CODE_READ_TEXT, NOT_A_JOIN_CODE_TEXT, scanPanel } from './join-scan-panel';

describe('what the camera says', () => {
  it.each([
    ['NotAllowedError', 'refused'],
    ['SecurityError', 'refused'],
    ['PermissionDeniedError', 'refused'],
    ['NotFoundError', 'no_camera'],
    ['DevicesNotFoundError', 'no_camera'],
    ['OverconstrainedError', 'no_camera'],
    ['NotReadableError', 'in_use'],
    ['TrackStartError', 'in_use'],
    ['AbortError', 'in_use'],
    ['TypeError', 'failed'],
  ])('problemOf(%s) is %s', (name, problem) => {
    expect(problemOf(new DOMException('x', name))).toBe(problem);
  });

  it('takes a join code in any letter case, and scales pictures down only', () => {
    expect(['  QOR://Pair?v=1 ', 'qor://pair?', 'qor://pairing', 'https://x/qor://pair?'].map(isJoinCode)).toEqual([true, true, false, false]);
    expect(lookSize(1280, 720)).toEqual({ width: 960, height: 540 });
    expect(lookSize(720, 1280)).toEqual({ width: 540, height: 960 });
    expect(lookSize(640, 480)).toEqual({ width: 640, height: 480 });
    expect(lookSize(5000, 2)).toEqual({ width: 960, height: 1 });
  });
});

// A camera whose answer the test lets go, a picture of a given size, and
// a reader that reads what the test puts in front of it.
class FakeCamera {
  stopped = 0;
  asked = 0;
  decoderLoads = 0;
  shown: string | undefined;
  sizes: [number, number][] = [];
  #grant: ((s: MediaStream) => void) | undefined;
  #refuse: ((e: unknown) => void) | undefined;

  parts(): CameraParts {
    return {
      media: {
        getUserMedia: () => {
          this.asked++;
          return new Promise((grant, refuse) => {
            this.#grant = grant;
            this.#refuse = refuse;
          });
        },
      },
      decoder: async () => {
        this.decoderLoads++;
        return () => this.shown;
      },
      frame: (_video, width, height) => {
        this.sizes.push([width, height]);
        return new Uint8ClampedArray(width * height * 4);
      },
    };
  }

  grant(): void {
    const tracks = [{ stop: () => this.stopped++ }, { stop: () => this.stopped++ }];
    const stream = new MediaStream();
    stream.getTracks = () => tracks as unknown as MediaStreamTrack[];
    this.#grant?.(stream);
  }

  refuse(name: string): void {
    this.#refuse?.(new DOMException('x', name));
  }
}

let clock: ManualClock;
let camera: FakeCamera;
let video: HTMLVideoElement;

function picture(v: HTMLVideoElement, width: number, height: number) {
  Object.defineProperty(v, 'videoWidth', { configurable: true, get: () => width });
  Object.defineProperty(v, 'videoHeight', { configurable: true, get: () => height });
  Object.defineProperty(v, 'readyState', { configurable: true, get: () => (width > 0 ? 4 : 0) });
}
function newVideo(): HTMLVideoElement {
  const v = document.createElement('video');
  v.play = () => Promise.resolve();
  v.pause = () => {};
  picture(v, 0, 0);
  return v;
}

beforeEach(() => {
  clock = new ManualClock();
  camera = new FakeCamera();
  video = newVideo();
  document.body.replaceChildren(video);
});
afterEach(() => document.body.replaceChildren());

function scan(onText: (t: string) => boolean = () => true) {
  const seen = { texts: [] as string[], problems: [] as ScanProblem[], started: 0, stopped: 0 };
  const handle = startScan(video, {
    clock,
    parts: camera.parts(),
    onText: (t) => (seen.texts.push(t), onText(t)),
    onProblem: (p) => seen.problems.push(p),
    onStarted: () => seen.started++,
    onStopped: () => seen.stopped++,
  });
  return { handle, seen };
}

describe('startScan', () => {
  it('looks every 200 ms once a picture runs, loads the reader at the first look and reads it small', async () => {
    const { seen } = scan();
    camera.grant();
    await advance(clock, 0);
    expect(seen.started).toBe(1);
    await advance(clock, 3 * SCAN_LOOK_MS);
    expect(camera.decoderLoads).toBe(0);
    picture(video, 1920, 1080);
    await advance(clock, 3 * SCAN_LOOK_MS);
    expect(camera.decoderLoads).toBe(1);
    expect(camera.sizes).toEqual([
      [960, 540],
      [960, 540],
      [960, 540],
    ]);
    expect(seen.texts).toEqual([]);
  });

  it('offers a refused text once while it stays in view, again after a look without a code, and stops at a taken one', async () => {
    const { seen } = scan((t) => t.startsWith('qor://'));
    camera.grant();
    picture(video, 640, 480);
    camera.shown = 'hello';
    await advance(clock, 5 * SCAN_LOOK_MS);
    expect(seen.texts).toEqual(['hello']);
    camera.shown = undefined;
    await advance(clock, SCAN_LOOK_MS);
    camera.shown = 'hello';
    await advance(clock, SCAN_LOOK_MS);
    expect(seen.texts).toEqual(['hello', 'hello']);
    camera.shown = 'qor://pair?v=1';
    await advance(clock, SCAN_LOOK_MS);
    expect(seen.texts).toEqual(['hello', 'hello', 'qor://pair?v=1']);
    expect(camera.stopped).toBe(2);
    expect(seen).toMatchObject({ problems: [], stopped: 1 });
    const looks = camera.sizes.length;
    await advance(clock, 5 * SCAN_LOOK_MS);
    expect(camera.sizes).toHaveLength(looks);
  });

  it('gives a camera granted after the scan was stopped back at once', async () => {
    const { handle, seen } = scan();
    handle.stop();
    expect(seen.stopped).toBe(1);
    camera.grant();
    await advance(clock, 0);
    expect(camera.stopped).toBe(2);
    expect(seen.started).toBe(0);
    handle.stop();
    expect(seen.stopped).toBe(1);
  });

  it('stops with "timeout" after 60 s without a code, and when the picture leaves the page', async () => {
    const first = scan(() => false);
    camera.grant();
    picture(video, 640, 480);
    camera.shown = 'hello';
    await advance(clock, SCAN_TIMEOUT_MS - 1);
    expect(first.seen.stopped).toBe(0);
    await advance(clock, 1);
    expect(first.seen).toMatchObject({ problems: ['timeout'], stopped: 1 });
    expect(camera.stopped).toBe(2);

    camera = new FakeCamera();
    const second = scan();
    camera.grant();
    await advance(clock, 0);
    video.remove();
    await advance(clock, 0);
    expect(second.seen).toMatchObject({ problems: [], stopped: 1 });
    expect(camera.stopped).toBe(2);
  });

  it('words a refused camera and a web view without one', async () => {
    const { seen } = scan();
    camera.refuse('NotAllowedError');
    await advance(clock, 0);
    expect(seen).toMatchObject({ problems: ['refused'], stopped: 1, started: 0 });

    const none: ScanProblem[] = [];
    startScan(video, { clock, parts: { media: null }, onText: () => true, onProblem: (p) => none.push(p), onStarted: () => {}, onStopped: () => {} });
    await advance(clock, 0);
    expect(none).toEqual(['no_camera']);
  });
});

describe('the scan panel', () => {
  it('says once that a code is no join code, then fills the box with a join link and hides the picture', async () => {
    const codes: string[] = [];
    const panel = scanPanel({ clock, parts: camera.parts(), onCode: (c) => codes.push(c) });
    document.body.replaceChildren(panel.button, panel.view, panel.line);
    panel.button.click();
    expect(panel.button.hidden).toBe(true);
    expect(panel.view.hidden).toBe(false);
    expect(panel.view.textContent).toContain('Starting the camera…');
    camera.grant();
    await advance(clock, 0);
    expect(panel.view.textContent).toContain('Hold the code inside the frame. The picture stays on this computer.');
    const shown = panel.view.querySelector('video') as HTMLVideoElement;
    picture(shown, 640, 480);
    camera.shown = 'https://example.org';
    await advance(clock, 2 * SCAN_LOOK_MS);
    expect(panel.line.textContent).toBe(NOT_A_JOIN_CODE_TEXT);
    expect(panel.line.classList.contains('prob-text')).toBe(true);
    camera.shown = ' qor://pair?v=1&x=2 ';
    await advance(clock, SCAN_LOOK_MS);
    expect(codes).toEqual(['qor://pair?v=1&x=2']);
    expect(panel.line.textContent).toBe(CODE_READ_TEXT);
    expect(panel.line.classList.contains('prob-text')).toBe(false);
    expect(panel.view.hidden).toBe(true);
    expect(panel.button.hidden).toBe(false);
    expect(camera.stopped).toBe(2);
  });
});
