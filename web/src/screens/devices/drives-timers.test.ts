import { afterEach, describe, expect, it } from 'vitest';

import { ManualClock } from '../../testing/manual-clock';
import { screenTimers } from './drives-timers';

function hide(hidden: boolean) {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
}

afterEach(() => {
  delete (document as { visibilityState?: unknown }).visibilityState;
});

describe('the waits of a screen', () => {
  it('pushes a settled wait back on each call, polls only while visible, and ends everything at once', () => {
    const clock = new ManualClock(0);
    const waits = screenTimers(clock);
    const ran: string[] = [];
    waits.later(() => ran.push(`later ${clock.now()}`), 100);
    waits.settled(() => ran.push(`settled ${clock.now()}`), 300);
    clock.advance(200);
    waits.settled(() => ran.push(`settled ${clock.now()}`), 300);
    waits.every(() => ran.push(`poll ${clock.now()}`), 400);
    clock.advance(400);
    hide(true);
    clock.advance(400);
    hide(false);
    clock.advance(400);
    expect(ran).toEqual(['later 100', 'settled 500', 'poll 600', 'poll 1400']);

    waits.later(() => ran.push('late'), 10);
    waits.settled(() => ran.push('late'), 10);
    waits.stop();
    clock.advance(10_000);
    waits.later(() => ran.push('after stop'), 10);
    clock.advance(100);
    expect(ran).toHaveLength(4);
    expect(waits.stopped()).toBe(true);
    expect(clock.pending()).toEqual([]);
  });
});
