// The one automatic retry after the page's time limit ended a call: the
// engine finishes its work in the background, so asking again a little
// later is usually quick.

import { EngineTimeoutError } from './api/errors';
import { systemClock, type Clock, type TimerId } from './clock';

export const RETRY_AFTER_TIMEOUT_MS = 5_000;

export type AutoRetry = { tried: boolean };

export function newAutoRetry(): AutoRetry {
  return { tried: false };
}

export function resetAutoRetry(memory: AutoRetry): void {
  memory.tried = false;
}

export function retryOnceAfterTimeout(
  error: unknown,
  memory: AutoRetry,
  run: () => void,
  clock: Clock = systemClock,
): TimerId | undefined {
  if (!(error instanceof EngineTimeoutError) || memory.tried) return undefined;
  memory.tried = true;
  return clock.setTimeout(run, RETRY_AFTER_TIMEOUT_MS);
}

export async function callWithOneRetryAfterTimeout<T>(call: () => Promise<T>, clock: Clock = systemClock): Promise<T> {
  try {
    return await call();
  } catch (e) {
    if (!(e instanceof EngineTimeoutError)) throw e;
  }
  await new Promise<void>((resolve) => clock.setTimeout(resolve, RETRY_AFTER_TIMEOUT_MS));
  return call();
}
