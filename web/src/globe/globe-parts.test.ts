import { describe, expect, it } from 'vitest';
import { FrameLimiter } from './frame-limiter';
import { arcKeys, diffKeys, leftBehind, placeKeys } from './journey-diff';
import { NEVER, readGlobeAnswer, readJourney } from './journey';
import { countFrames, shouldOfferFlat, type FrameClock } from './view-choice';
import { linePieces, mapRect, pickDot, placeNames, toPoint } from './flat-map-model';
import { arcPath, captionHold, firstPlaceOf, revealPause, RADIUS, stepAfterUpdate, toLatLng, toVec, angleBetween } from './globe-model';
import { flagCodeOf } from './pin-flags';

// A frame clock the test moves: each `frame` call is answered by `tick`.
class FakeFrames implements FrameClock {
  t = 0;
  shown = true;
  #next = 1;
  #waiting = new Map<number, (at: number) => void>();
  #visibility = new Set<() => void>();
  now = () => this.t;
  frame = (run: (at: number) => void) => {
    const id = this.#next++;
    this.#waiting.set(id, run);
    return id;
  };
  cancelFrame = (id: number) => void this.#waiting.delete(id);
  visible = () => this.shown;
  onVisibility = (l: () => void) => {
    this.#visibility.add(l);
    return () => this.#visibility.delete(l);
  };
  tick(ms: number) {
    this.t += ms;
    const runs = [...this.#waiting.values()];
    this.#waiting.clear();
    for (const r of runs) r(this.t);
  }
  hide() {
    this.shown = false;
    for (const l of this.#visibility) l();
  }
  get listeners() {
    return this.#visibility.size;
  }
}

function count(steps: readonly number[], between?: (f: FakeFrames, i: number) => void) {
  const f = new FakeFrames();
  const got: (number | null)[] = [];
  countFrames(f, (n) => got.push(n));
  steps.forEach((ms, i) => {
    between?.(f, i);
    f.tick(ms);
  });
  return { got, f };
}

describe('countFrames and shouldOfferFlat', () => {
  it.each([
    ['50 fps', Array(110).fill(20), 100],
    ['5 fps', Array(12).fill(200), 10],
    ['a stall of 2.6 s', [100, 2600], null],
    ['a wait of just 2.5 s', [1999, 2500], 2],
  ])('%s', (_name, steps, want) => {
    const { got, f } = count(steps as number[]);
    expect(got).toEqual([want]);
    expect(f.listeners).toBe(0);
  });

  it('gives no count when the window hides at any moment or a frame comes while hidden', () => {
    expect(count(Array(30).fill(100), (f, i) => i === 5 && f.hide()).got).toEqual([null]);
    const quiet = count(Array(30).fill(100), (f, i) => {
      if (i === 5) f.shown = false;
    });
    expect(quiet.got).toEqual([null]);
  });

  it('stops without an answer', () => {
    const f = new FakeFrames();
    const got: unknown[] = [];
    const stop = countFrames(f, (n) => got.push(n));
    f.tick(16);
    stop();
    f.tick(3000);
    expect(got).toEqual([]);
    expect(f.listeners).toBe(0);
  });

  it.each([
    [undefined, 11, true],
    [undefined, 12, false],
    [undefined, null, false],
    ['globe', 3, false],
    ['flat', 3, false],
  ] as const)('choice %s with %s frames offers: %s', (choice, frames, want) => {
    expect(shouldOfferFlat(choice, frames)).toBe(want);
  });
});

describe('FrameLimiter', () => {
  it('caps, bursts and calms', () => {
    const f = new FrameLimiter();
    expect(f.shouldDraw(0)).toBe(true);
    expect(f.delayUntilNext(0)).toBe(0);
    f.setRate(15);
    f.drew(1000);
    expect(f.shouldDraw(1064.6)).toBe(false);
    expect(f.shouldDraw(1064.7)).toBe(true);
    expect(f.delayUntilNext(1000)).toBeCloseTo(56.67, 1);
    expect(f.delayUntilNext(1070)).toBe(0);
    expect(f.rate()).toBe(15);
    f.boost(1000);
    expect(f.rate(1000)).toBe(30);
    expect(f.shouldDraw(1031.3)).toBe(false);
    expect(f.shouldDraw(1031.4)).toBe(true);
    expect(f.rate(2500)).toBe(15);
    f.setCalm(5);
    expect(f.rate(3000)).toBe(5);
    expect(f.rate(1200)).toBe(30);
    f.setRate(50);
    expect(f.rate(1200)).toBe(50);
  });

  it.each([0, -1, 60, 75, undefined, NaN])('setRate(%s) removes the cap', (fps) => {
    const f = new FrameLimiter();
    f.setRate(15);
    f.setRate(fps);
    f.drew(0);
    expect(f.shouldDraw(1)).toBe(true);
    expect(f.rate()).toBe(0);
  });
});

describe('journey keys', () => {
  it('numbers places that share a key and keys arcs by their ends', () => {
    const keys = placeKeys([
      { lat: 51.50012, lng: -0.1204 },
      { lat: 51.5004, lng: -0.12 },
      { lat: 40, lng: 20 },
      { lat: 51.5, lng: -0.1196 },
    ]);
    expect(keys).toEqual(['51.500,-0.120', '51.500,-0.120#2', '40.000,20.000', '51.500,-0.120#3']);
    expect(
      arcKeys(
        [
          { from: 0, to: 2, life: false },
          { from: 2, to: 0, life: true },
          { from: 0, to: 9, life: false },
          { from: -1, to: 0, life: false },
        ],
        keys,
      ),
    ).toEqual(['51.500,-0.120>40.000,20.000|trip', '40.000,20.000>51.500,-0.120|life', undefined, undefined]);
  });

  it('tells new, kept and gone keys apart, skipping entries without a key', () => {
    const diff = diffKeys(['a', 'b', undefined, 'c'], ['c', undefined, 'd', 'a']);
    expect(diff).toEqual({ added: [2], kept: [0, 3], gone: ['b'], was: [3, -1, -1, 0] });
    // The keyless entry before is left behind with the gone one.
    expect(leftBehind(4, diff)).toEqual([1, 2]);
  });

  // Two trips from home to the same place give two arcs of one key: each
  // drawn arc is taken over once, so none is left drawn twice or lost.
  it.each([
    ['one more trip', ['h>p', 'h>p'], ['h>p', 'h>p', 'h>p'], { added: [2], kept: [0, 1], gone: [], was: [0, 1, -1] }, []],
    ['one trip fewer', ['h>p', 'h>r', 'h>p'], ['h>r', 'h>p'], { added: [], kept: [0, 1], gone: ['h>p'], was: [1, 0] }, [2]],
    ['all gone', ['h>p', 'h>p'], [], { added: [], kept: [], gone: ['h>p', 'h>p'], was: [] }, [0, 1]],
  ])('pairs repeated keys in order: %s', (_, before, now, diff, left) => {
    const got = diffKeys(before, now);
    expect(got).toEqual(diff);
    expect(leftBehind(before.length, got)).toEqual(left);
  });

  it('keeps a globe that showed everything showing everything, and one held back where it was', () => {
    expect([
      stepAfterUpdate(4, 4, 6),
      stepAfterUpdate(2, 4, 6),
      stepAfterUpdate(-1, -1, 3),
      stepAfterUpdate(5, 6, 3),
      stepAfterUpdate(3, 3, -1),
    ]).toEqual([6, 2, 3, 3, -1]);
  });

  it('turns a globe that had no place to the home, else to the first place revealed', () => {
    const places = [{}, {}, {}];
    expect(firstPlaceOf({ home: 1, revealOrder: [2, 0], places })).toBe(1);
    expect(firstPlaceOf({ home: -1, revealOrder: [7, 2, 0], places })).toBe(2);
    expect(firstPlaceOf({ home: 5, revealOrder: [], places })).toBe(0);
    expect(firstPlaceOf({ home: -1, revealOrder: [], places: [] })).toBe(-1);
  });
});

describe('reading a globe answer', () => {
  const good = { lat: 10, lng: 20, name: 'A', kind: 'visit', step: 0, photos: [0], days: 1, country: 3 };
  const answer = (places: unknown[], more: Record<string, unknown> = {}) => ({
    version: 'v1',
    stats: { countries: 1, places: places.length, trips: 1 },
    journey: {
      places,
      home: 0,
      photos: [{ id: 'h0', t: 5 }],
      arcs: [{ from: 0, to: 1, step: 1, life: false }],
      trips: [{ start: 0, end: 9, title: 'T', photos: 1, farthest: 1, places: [0, 1] }],
      stops: [{ kind: 'trip', t: 1, title: 'T', places: [1], reveal: [0, 1] }],
      ...more,
    },
  });

  it.each([
    ['NaN latitude', { ...good, lat: NaN }],
    ['latitude past the pole', { ...good, lat: 91 }],
    ['longitude out of range', { ...good, lng: -181 }],
    ['no position', { name: 'B' }],
    ['not an object', 7],
  ])('leaves out a place with %s, and whatever pointed at it', (_name, bad) => {
    const j = readGlobeAnswer(answer([good, bad]), 10).journey;
    expect(j.places).toHaveLength(1);
    expect(j.arcs).toEqual([]);
    expect(j.trips[0]).toMatchObject({ farthest: -1, places: [0] });
    expect(j.stops[0]).toMatchObject({ places: [], reveal: [0] });
  });

  it.each([
    ['indexes past the lists', { home: 5, revealOrder: [0, 7, 1], photos: [{ id: 'h0', t: 1 }] }, (j: any) => {
      expect(j.home).toBe(-1);
      expect(j.revealOrder).toEqual([0, 1]);
      expect(j.places[1].photos).toEqual([0]);
    }],
    ['arcs to missing places', { arcs: [{ from: 0, to: 4 }, { from: 'x', to: 1 }, { from: 1, to: 0, life: true, step: 2 }] }, (j: any) => {
      expect(j.arcs).toEqual([{ from: 1, to: 0, step: 2, life: true }]);
    }],
    ['bad steps', { countryStep: [0, null, NaN, -2, 'x', 3] }, (j: any) => {
      expect(j.countryStep).toEqual([0, null, null, null, null, 3]);
    }],
  ])('keeps only sound references with %s', (_name, more, check) => {
    const second = { ...good, lat: 30, photos: [0, 3] };
    const j = readGlobeAnswer(answer([{ ...good, photos: [0] }, second], more), 10).journey;
    check(j);
  });

  it.each([
    [-1, -1],
    [-5, -1],
    [3, 3],
    [10, -1],
    [2.5, -1],
    [undefined, -1],
  ])('country index %s is read as %s', (country, want) => {
    expect(readJourney({ places: [{ ...good, country }] }, 10).places[0]!.country).toBe(want);
  });

  it('reads nonsense as an empty journey', () => {
    const a = readGlobeAnswer('nonsense', 10);
    expect(a.journey.places).toEqual([]);
    expect(a.stats).toEqual({ countries: 0, places: 0, trips: 0 });
    expect(readJourney({ places: [{ ...good, step: NaN }] }, 10).places[0]!.step).toBe(NEVER);
  });

  it('names a flag only for a two-letter code', () => {
    const countries = [{ code: 'fr', name: 'France', continent: 'EU' }, { code: 'XK1', name: '', continent: '' }];
    expect([flagCodeOf(countries, 0), flagCodeOf(countries, 1), flagCodeOf(countries, -1), flagCodeOf(countries, 9)]).toEqual(['fr', '', '', '']);
  });
});

describe('flat map geometry', () => {
  const rect = mapRect(1342, 600);

  it('keeps the shape in the room the panels leave', () => {
    expect(rect.width / rect.height).toBeCloseTo(360 / 150);
    expect(rect.x).toBeGreaterThanOrEqual(24);
    expect(rect.y).toBeGreaterThanOrEqual(90);
    expect(rect.x + rect.width).toBeLessThanOrEqual(1342 - 318 + 1e-9);
    expect(rect.y + rect.height).toBeLessThanOrEqual(600 - 110 + 1e-9);
    expect(toPoint(rect, -80, 0).y).toBeCloseTo(rect.y + rect.height);
  });

  it('draws a line across the date line as two pieces meeting the edges', () => {
    const pieces = linePieces(rect, { lat: 10, lng: 170 }, { lat: 20, lng: -170 });
    expect(pieces).toHaveLength(2);
    const [[a, edgeA], [edgeB, b]] = pieces as [[any, any], [any, any]];
    expect(edgeA.x).toBeCloseTo(rect.x + rect.width);
    expect(edgeB.x).toBeCloseTo(rect.x);
    expect(edgeA.y).toBeCloseTo(edgeB.y);
    expect(edgeA.y).toBeCloseTo(toPoint(rect, 15, 0).y);
    expect(a).toEqual(toPoint(rect, 10, 170));
    expect(b).toEqual(toPoint(rect, 20, -170));
    expect(linePieces(rect, { lat: 0, lng: -170 }, { lat: 0, lng: 170 })).toHaveLength(2);
    expect(linePieces(rect, { lat: 0, lng: -10 }, { lat: 0, lng: 150 })).toHaveLength(1);
  });

  it('places names by importance and never lets two come within 2 px', () => {
    const at = (index: number, x: number, y: number, importance: number) => ({ index, x, y, width: 50, importance });
    expect(placeNames([at(0, 0, 0, 5), at(1, 30, 5, 2_000_000), at(2, 100, 0, 0), at(3, 0, 20.9, 1)])).toEqual([1, 2]);
    expect(placeNames([at(1, 30, 5, 2_000_000), at(3, 0, 21, 1)])).toEqual([1, 3]);
  });

  it('picks the nearest dot within 4 px of its edge', () => {
    const dots = [{ x: 0, y: 0, r: 4 }, { x: 10, y: 0, r: 4 }];
    expect([pickDot(dots, 6, 0), pickDot(dots, 4, 0), pickDot(dots, 0, 8.5), pickDot(dots, 0, 7.9)]).toEqual([1, 0, -1, 0]);
  });
});

describe('3D globe numbers', () => {
  it('puts places on the sphere and back', () => {
    for (const [lat, lng] of [[0, 0], [45, 90], [-30, -120], [60, 179]] as const) {
      const v = toVec(lat, lng);
      expect(Math.hypot(...v)).toBeCloseTo(RADIUS);
      const back = toLatLng(v);
      expect(back.lat).toBeCloseTo(lat);
      expect(back.lng).toBeCloseTo(lng);
    }
    expect(toVec(90, 0)[1]).toBeCloseTo(RADIUS);
  });

  it('lifts an arc of 48 pieces most in its middle, moves higher than trips', () => {
    const a = toVec(0, 0);
    const b = toVec(0, 90);
    const trip = arcPath(a, b, false);
    expect(trip).toHaveLength(49);
    expect(Math.hypot(...trip[0]!)).toBeCloseTo(RADIUS);
    expect(Math.hypot(...trip[24]!)).toBeCloseTo(RADIUS * (1 + 0.05 + 0.14));
    expect(Math.hypot(...arcPath(a, b, true)[24]!)).toBeCloseTo(RADIUS * (1 + 0.1 + 0.14));
    expect(angleBetween(trip[24]!, toVec(0, 45))).toBeCloseTo(0);
  });

  it.each([
    [1, 340, 600],
    [30, 300, 600],
    [100, 160, 600],
    [0, 0, 900],
  ])('%s places: a pause of %s ms and a caption of %s ms', (n, pause, caption) => {
    expect(revealPause(n)).toBe(pause);
    expect(captionHold(n)).toBe(caption);
  });
});
