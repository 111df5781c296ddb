import { describe, expect, it } from 'vitest';

import { ApiError, EngineTimeoutError, EngineUnreachableError } from './api/errors';
import { RETRY_AFTER_TIMEOUT_MS, callWithOneRetryAfterTimeout, newAutoRetry, resetAutoRetry, retryOnceAfterTimeout } from './retry';
import { ManualClock } from './testing/manual-clock';

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('one retry after a time-out', () => {
  it('plans one run 5 s later for a time-out only, once until reset', () => {
    const clock = new ManualClock();
    const memory = newAutoRetry();
    let runs = 0;
    const run = () => (runs += 1);
    expect(retryOnceAfterTimeout(new EngineUnreachableError(), memory, run, clock)).toBeUndefined();
    expect(retryOnceAfterTimeout(new ApiError(500, {}), memory, run, clock)).toBeUndefined();
    expect(retryOnceAfterTimeout(new EngineTimeoutError(30_000), memory, run, clock)).toBeDefined();
    expect(retryOnceAfterTimeout(new EngineTimeoutError(30_000), memory, run, clock)).toBeUndefined();
    clock.advance(RETRY_AFTER_TIMEOUT_MS);
    expect(runs).toBe(1);
    resetAutoRetry(memory);
    expect(retryOnceAfterTimeout(new EngineTimeoutError(30_000), memory, run, clock)).toBeDefined();
  });

  it('calls again 5 s after a time-out, and only then', async () => {
    const clock = new ManualClock();
    const outcomes: (Error | string)[] = [new EngineTimeoutError(30_000), 'second'];
    let calls = 0;
    const call = async () => {
      const o = outcomes[calls++];
      if (o instanceof Error) throw o;
      return o;
    };
    const result = callWithOneRetryAfterTimeout(call, clock);
    await flush();
    expect(calls).toBe(1);
    clock.advance(RETRY_AFTER_TIMEOUT_MS - 1);
    await flush();
    expect(calls).toBe(1);
    clock.advance(1);
    expect(await result).toBe('second');

    const refused = new EngineUnreachableError();
    await expect(callWithOneRetryAfterTimeout(() => Promise.reject(refused), clock)).rejects.toBe(refused);
    const twice = callWithOneRetryAfterTimeout(() => Promise.reject(new EngineTimeoutError(1)), clock);
    const caught = twice.catch((e: unknown) => e);
    await flush();
    clock.advance(RETRY_AFTER_TIMEOUT_MS);
    expect(await caught).toBeInstanceOf(EngineTimeoutError);
  });
});
