import { describe, expect, it } from 'vitest';
import { world } from '../globe/world-data';
import { landDots, menuGlobeData, menuGlobeLine, prepareDots, project } from './menu-globe-model';

describe('menu globe model', () => {
  it.each([
    [0, 5, 'No trips yet'],
    [1, 0, '1 trip'],
    [1, 1, '1 trip · 1 place'],
    [2, 14, '2 trips · 14 places'],
    [1200, 3, '1,200 trips · 3 places'],
    [NaN, 3, 'No trips yet'],
  ])('%s trips and %s places: "%s"', (trips, places, line) => {
    expect(menuGlobeLine(trips, places)).toBe(line);
  });

  it('takes the trip spots without the home, and the home', () => {
    const data = menuGlobeData({
      stats: { trips: 2, places: 4 },
      journey: {
        home: 1,
        places: [
          { lat: 1, lng: 2, kind: 'visit' },
          { lat: 3, lng: 4, kind: 'home' },
          { lat: 5, lng: 6, kind: 'home' },
          { lat: NaN, lng: 6, kind: 'visit' },
          { lat: 7, lng: 8, kind: 'lived' },
        ],
      },
    });
    expect(data).toEqual({ trips: 2, places: 4, spots: [{ lat: 1, lng: 2 }, { lat: 7, lng: 8 }], home: { lat: 3, lng: 4 } });
    expect(menuGlobeData(null)).toEqual({ trips: 0, places: 0, spots: [] });
  });

  it('projects with the axis tilted towards the viewer', () => {
    const front = project(0, -95, -95);
    expect(front.x).toBeCloseTo(0);
    expect(front.z).toBeCloseTo(Math.cos((22 * Math.PI) / 180));
    expect(project(90, 0, 0).y).toBeCloseTo(Math.cos((22 * Math.PI) / 180));
    expect(project(0, 90, 0).x).toBeCloseTo(1);
    expect(project(0, 180, 0).z).toBeLessThan(0);
  });

  it('thins the land to a few hundred dots about 3.6 degrees apart', () => {
    const dots = landDots(world());
    expect(dots.length).toBeGreaterThan(300);
    expect(dots.length).toBeLessThan(1500);
    const rows = new Set(dots.map((d) => d.lat.toFixed(2)));
    for (const lat of rows) expect(((Number(lat) + 90 - 0.45) / 0.9) % 4).toBeCloseTo(2);
    const prepared = prepareDots(dots);
    expect(prepared).toHaveLength(dots.length * 4);
    expect(prepared[0]! ** 2 + prepared[1]! ** 2).toBeCloseTo(1);
  });
});
