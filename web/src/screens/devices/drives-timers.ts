// The waits of a screen that follows the engine: single waits, one wait
// that a new event pushes back, and a poll while the page is visible. All
// end together when the screen is left.

import type { Clock, TimerId } from '../../clock';

export type ScreenTimers = {
  // Runs once after `ms`.
  later: (run: () => void, ms: number) => void;
  // Runs `ms` after the last call: a burst of events asks once.
  settled: (run: () => void, ms: number) => void;
  // Runs every `ms` while the page is visible.
  every: (run: () => void, ms: number) => void;
  stop: () => void;
  stopped: () => boolean;
};

export function screenTimers(clock: Clock): ScreenTimers {
  const timers = new Set<TimerId>();
  let wait: TimerId | undefined;
  let over = false;

  const later = (run: () => void, ms: number) => {
    if (over) return;
    const id = clock.setTimeout(() => {
      timers.delete(id);
      if (!over) run();
    }, ms);
    timers.add(id);
  };
  const settled = (run: () => void, ms: number) => {
    if (over) return;
    clock.clearTimeout(wait);
    wait = clock.setTimeout(() => {
      wait = undefined;
      if (!over) run();
    }, ms);
  };
  const every = (run: () => void, ms: number) => {
    later(() => {
      if (document.visibilityState !== 'hidden') run();
      every(run, ms);
    }, ms);
  };
  return {
    later,
    settled,
    every,
    stop: () => {
      over = true;
      clock.clearTimeout(wait);
      for (const id of timers) clock.clearTimeout(id);
      timers.clear();
    },
    stopped: () => over,
  };
}
