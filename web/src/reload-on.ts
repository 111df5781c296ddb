// A burst of events turned into one reload of a screen.

import { systemClock, type Clock, type TimerId } from './clock';
import { RELOAD } from './events';

export const RELOAD_AFTER_MS = 800;

export type OnEvent = (type: string, listener: (data: unknown) => void) => () => void;

export function reloadOn(
  ctx: { onEvent: OnEvent; clock?: Clock },
  types: readonly string[],
  again: () => unknown,
  delay: number = RELOAD_AFTER_MS,
): () => void {
  const clock = ctx.clock ?? systemClock;
  let planned: TimerId | undefined;
  let running = false;
  let wanted = false;
  let stopped = false;

  const run = async () => {
    planned = undefined;
    if (stopped) return;
    if (running) {
      wanted = true;
      return;
    }
    running = true;
    try {
      await again();
    } catch {
      // The screen keeps what it shows; the next event tries again.
    } finally {
      running = false;
    }
    if (wanted && !stopped) {
      wanted = false;
      plan();
    }
  };
  const plan = () => {
    if (stopped || planned !== undefined) return;
    planned = clock.setTimeout(() => void run(), delay);
  };
  const offs = [...new Set([...types, RELOAD])].map((t) => ctx.onEvent(t, plan));
  return () => {
    stopped = true;
    clock.clearTimeout(planned);
    planned = undefined;
    for (const off of offs) off();
  };
}
