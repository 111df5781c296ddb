// Whether this computer shows the 3D globe or the flat map, and the frame
// count that decides whether to offer the flat map.

export type ViewChoice = 'globe' | 'flat';

export const VIEW_KEY = 'qor-globe-view';
export const SLOW_BELOW_FRAMES = 12;
export const COUNT_WINDOW_MS = 2000;
export const STALL_GAP_MS = 2500;

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

// A value this page did not write counts as no choice.
export function readViewChoice(): ViewChoice | undefined {
  try {
    const v = storage()?.getItem(VIEW_KEY);
    return v === 'globe' || v === 'flat' ? v : undefined;
  } catch {
    return undefined;
  }
}

export function saveViewChoice(choice: ViewChoice): void {
  try {
    storage()?.setItem(VIEW_KEY, choice);
  } catch {
    // Storage that refuses keeps the choice for this visit only.
  }
}

// What a frame count needs of the window: animation frames, the time, and
// whether the window can be seen.
export interface FrameClock {
  now(): number;
  frame(run: (at: number) => void): number;
  cancelFrame(id: number): void;
  visible(): boolean;
  onVisibility(listener: () => void): () => void;
}

export function browserFrameClock(): FrameClock {
  return {
    now: () => performance.now(),
    frame: (run) => requestAnimationFrame(run),
    cancelFrame: (id) => cancelAnimationFrame(id),
    visible: () => document.visibilityState === 'visible',
    onVisibility: (listener) => {
      document.addEventListener('visibilitychange', listener);
      return () => document.removeEventListener('visibilitychange', listener);
    },
  };
}

// Counts frames for two seconds. A count the window's hiding or a stall
// could have spoiled gives null, so that a slow offer is only made on what
// the person would really have seen. The returned function stops it
// without an answer.
export function countFrames(clock: FrameClock, done: (frames: number | null) => void): () => void {
  const start = clock.now();
  let last = start;
  let frames = 0;
  let ended = false;
  let pending = 0;
  const end = (value: number | null) => {
    if (ended) return;
    ended = true;
    clock.cancelFrame(pending);
    off();
    done(value);
  };
  const off = clock.onVisibility(() => end(null));
  const tick = (at: number) => {
    if (ended) return;
    const now = Number.isFinite(at) ? at : clock.now();
    if (!clock.visible() || now - last > STALL_GAP_MS) {
      end(null);
      return;
    }
    last = now;
    frames += 1;
    if (now - start >= COUNT_WINDOW_MS) {
      end(now - start > COUNT_WINDOW_MS + STALL_GAP_MS ? null : frames);
      return;
    }
    pending = clock.frame(tick);
  };
  if (!clock.visible()) {
    end(null);
    return () => {};
  }
  pending = clock.frame(tick);
  return () => {
    if (ended) return;
    ended = true;
    clock.cancelFrame(pending);
    off();
  };
}

export function shouldOfferFlat(choice: ViewChoice | undefined, frames: number | null): boolean {
  return choice === undefined && frames !== null && frames < SLOW_BELOW_FRAMES;
}
