// The page's one way to time things. Every time limit, wait and poll goes
// through here, so that tests can run the page on a clock of their own.

export type TimerId = ReturnType<typeof globalThis.setTimeout>;

export interface Clock {
  now(): number;
  setTimeout(run: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId | undefined): void;
}

// Looks the timer functions up at each call, so that a test that swaps the
// window's timers (fake timers, the browser's own clock control) swaps them
// for the page too.
export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (id) => {
    if (id !== undefined) globalThis.clearTimeout(id);
  },
};
