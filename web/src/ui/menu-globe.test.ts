import { afterEach, describe, expect, it, vi } from 'vitest';
import { MenuGlobe, SCROLL_QUIET_MS } from './menu-globe';
import { FakeEngine, advance } from '../testing/fake-engine';
import { ManualClock } from '../testing/manual-clock';

let hidden = false;
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
afterEach(() => {
  hidden = false;
});

describe('the menu globe', () => {
  it('asks for the journey at once, once per 15 s of album changes, and not while hidden', async () => {
    const clock = new ManualClock();
    const engine = new FakeEngine(clock);
    engine.answers['GET /globe'] = { stats: { trips: 2, places: 14 }, journey: { places: [] } };
    const listeners = new Set<(d: unknown) => void>();
    const onEvent = (type: string, l: (d: unknown) => void) => {
      if (type === 'albums.updated') listeners.add(l);
      return () => listeners.delete(l);
    };
    const globe = new MenuGlobe({ open: () => {}, clock });
    const stop = globe.watch({ client: engine.client(), onEvent, clock });
    await advance(clock, 0);
    expect(globe.element.getAttribute('aria-label')).toBe('Open the globe, 2 trips · 14 places');
    expect(globe.element.querySelector('.menu-globe-line')?.textContent).toBe('2 trips · 14 places');
    for (let i = 0; i < 5; i++) {
      listeners.forEach((l) => l({}));
      await advance(clock, 2_000);
    }
    await advance(clock, 15_000);
    expect(engine.calls('GET /globe')).toHaveLength(2);
    hidden = true;
    listeners.forEach((l) => l({}));
    await advance(clock, 15_000);
    expect(engine.calls('GET /globe')).toHaveLength(2);
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    await advance(clock, 0);
    expect(engine.calls('GET /globe')).toHaveLength(3);
    stop();
    globe.dispose();
    listeners.forEach((l) => l({}));
    expect(listeners.size).toBe(0);
  });

  it('keeps its picture while the page scrolls and turns again once the scrolling stopped', async () => {
    const clock = new ManualClock();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (run: FrameRequestCallback) => frames.push(run));
    vi.stubGlobal('cancelAnimationFrame', () => frames.splice(0));
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const turns = async (ms: number) => {
      let asked = 0;
      for (let t = 0; t < ms; t += 20) {
        await advance(clock, 20);
        for (const run of frames.splice(0)) {
          asked += 1;
          run(clock.now());
        }
      }
      return asked;
    };
    const globe = new MenuGlobe({ open: () => {}, clock });
    try {
      expect(await turns(1_000)).toBeGreaterThan(5);
      const panel = document.createElement('div');
      document.body.append(panel);
      // Scroll events of a panel reach the document only on their way down.
      for (let i = 0; i < 10; i++) {
        panel.dispatchEvent(new Event('scroll'));
        expect(await turns(100)).toBe(0);
      }
      // The last scroll was 100 ms ago.
      expect(await turns(SCROLL_QUIET_MS - 140)).toBe(0);
      expect(await turns(1_000)).toBeGreaterThan(5);
      panel.remove();
    } finally {
      globe.dispose();
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    }
  });
});
