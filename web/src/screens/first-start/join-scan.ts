// Reading the other computer's join code with this computer's camera. A
// picture lives for one look: it is drawn small into a canvas that is
// never shown, read for a QR code and dropped; nothing from the camera is
// kept or sent. The QR reader is loaded with the first picture looked at.

import { systemClock, type Clock, type TimerId } from '../../clock';

export const SCAN_TIMEOUT_MS = 60_000;
export const SCAN_LOOK_MS = 200;
// The longer side of a looked-at picture: enough for a code held in front
// of the camera, small enough for a look well within its 200 ms.
export const SCAN_MAX_SIDE = 960;

export type ScanProblem = 'no_camera' | 'refused' | 'in_use' | 'failed' | 'timeout';

// Reads a code out of RGBA points; nothing when the picture holds none.
export type Decode = (points: Uint8ClampedArray, width: number, height: number) => string | undefined;

// What the scan uses of the web view; tests hand in their own.
export type CameraParts = {
  // The camera interface; null when the web view has none.
  media?: Pick<MediaDevices, 'getUserMedia'> | null;
  decoder?: () => Promise<Decode>;
  // The picture's RGBA points at the given size.
  frame?: (video: HTMLVideoElement, width: number, height: number) => Uint8ClampedArray;
};

export type ScanOptions = {
  // Whether the page takes the text; a taken text ends the scan.
  onText: (text: string) => boolean;
  onProblem: (problem: ScanProblem) => void;
  onStarted: () => void;
  onStopped: () => void;
  clock?: Clock;
  timeoutMs?: number;
  parts?: CameraParts;
};

export type ScanHandle = { stop: () => void };

export function problemOf(error: unknown): ScanProblem {
  const name = typeof error === 'object' && error !== null && 'name' in error ? String((error as { name: unknown }).name) : '';
  switch (name) {
    case 'NotAllowedError':
    case 'SecurityError':
    case 'PermissionDeniedError':
      return 'refused';
    case 'NotFoundError':
    case 'DevicesNotFoundError':
    case 'OverconstrainedError':
      return 'no_camera';
    case 'NotReadableError':
    case 'TrackStartError':
    case 'AbortError':
      return 'in_use';
    default:
      return 'failed';
  }
}

export function problemText(problem: ScanProblem): string {
  switch (problem) {
    case 'no_camera':
      return 'This computer has no camera that the app can use. Paste the link here instead.';
    case 'refused':
      return 'The camera is not allowed for this app. Paste the link here instead.';
    case 'in_use':
      return 'Another program is using the camera. Close it and try again, or paste the link here.';
    case 'timeout':
      return 'No code was found in 60 seconds. Try again, or paste the link here.';
    case 'failed':
      return 'The camera did not start. Paste the link here instead.';
  }
}

export function isJoinCode(text: string): boolean {
  return text.trim().toLowerCase().startsWith('qor://pair?');
}

// Never enlarged; at least 1 by 1.
export function lookSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, SCAN_MAX_SIDE / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

async function jsqrDecoder(): Promise<Decode> {
  const { default: jsQR } = await import('jsqr');
  return (points, width, height) => jsQR(points, width, height)?.data ?? undefined;
}

function canvasFrame(): NonNullable<CameraParts['frame']> {
  const canvas = document.createElement('canvas');
  return (video, width, height) => {
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (!context) throw new Error('no 2D canvas');
    context.drawImage(video, 0, 0, width, height);
    return context.getImageData(0, 0, width, height).data;
  };
}

const HAVE_CURRENT_DATA = 2;

export function startScan(video: HTMLVideoElement, options: ScanOptions): ScanHandle {
  const clock = options.clock ?? systemClock;
  const parts = options.parts ?? {};
  const media = parts.media === undefined ? globalThis.navigator?.mediaDevices : parts.media;
  let stopped = false;
  let stream: MediaStream | undefined;
  let look: TimerId | undefined;
  let limit: TimerId | undefined;
  let watcher: MutationObserver | undefined;
  let decode: Decode | undefined;
  let frame: CameraParts['frame'];
  // The text refused last, not offered again while it stays in view.
  let refused: string | undefined;

  const giveBack = (s: MediaStream) => {
    for (const track of s.getTracks()) track.stop();
  };
  const onPageHide = (e: PageTransitionEvent) => {
    if (!e.persisted) end();
  };
  const end = (problem?: ScanProblem) => {
    if (stopped) return;
    stopped = true;
    clock.clearTimeout(look);
    clock.clearTimeout(limit);
    watcher?.disconnect();
    globalThis.removeEventListener?.('pagehide', onPageHide);
    if (stream) giveBack(stream);
    stream = undefined;
    video.pause();
    video.srcObject = null;
    if (problem) options.onProblem(problem);
    options.onStopped();
  };

  const lookOnce = async () => {
    look = undefined;
    if (stopped) return;
    if (video.videoWidth > 0 && video.videoHeight > 0 && video.readyState >= HAVE_CURRENT_DATA) {
      try {
        decode ??= await (parts.decoder ?? jsqrDecoder)();
        if (stopped) return;
        frame ??= parts.frame ?? canvasFrame();
        const { width, height } = lookSize(video.videoWidth, video.videoHeight);
        const text = decode(frame(video, width, height), width, height);
        if (text === undefined) {
          refused = undefined;
        } else if (text !== refused) {
          if (options.onText(text)) return end();
          refused = text;
        }
      } catch {
        return end('failed');
      }
    }
    if (!stopped) look = clock.setTimeout(() => void lookOnce(), SCAN_LOOK_MS);
  };

  const running = () => {
    options.onStarted();
    watcher = new MutationObserver(() => {
      if (!video.isConnected) end();
    });
    watcher.observe(document, { childList: true, subtree: true });
    globalThis.addEventListener?.('pagehide', onPageHide);
    limit = clock.setTimeout(() => end('timeout'), options.timeoutMs ?? SCAN_TIMEOUT_MS);
    look = clock.setTimeout(() => void lookOnce(), SCAN_LOOK_MS);
  };

  if (!media || typeof media.getUserMedia !== 'function') {
    clock.setTimeout(() => end('no_camera'), 0);
    return { stop: () => end() };
  }
  media.getUserMedia({ video: { width: { ideal: 1280 }, height: { ideal: 720 } }, audio: false }).then(
    (s) => {
      // Stopped while the person was still answering the camera question.
      if (stopped) return giveBack(s);
      stream = s;
      video.muted = true;
      video.playsInline = true;
      video.srcObject = s;
      video.play().then(
        () => {
          if (!stopped) running();
        },
        () => end('failed'),
      );
    },
    (e: unknown) => end(problemOf(e)),
  );
  return { stop: () => end() };
}
