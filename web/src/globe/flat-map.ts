// The flat map: the journey on a 2D canvas, for computers where the 3D
// globe cannot start or draws too slowly. It draws only when something
// changes; there is no loop.

import { cellStep, NEVER, type Journey } from './journey';
import { dotRadius, linePieces, mapRect, nameImportance, pickDot, placeNames, SOUTH, toPoint, type Dot, type Rect } from './flat-map-model';
import type { World } from './world';

export const FLAT_MAP_LABEL = 'Flat map of the places in your photos';

const COLOURS = {
  sea: '#0b1526',
  land: '#27364d',
  lit: '#4f7fb8',
  line: 'rgba(143, 180, 236, 0.55)',
  lineFocused: 'rgba(214, 230, 255, 0.95)',
  dot: '#e8c35a',
  home: '#ff8a65',
  focused: '#ffffff',
  name: '#ffffff',
};

export type FlatMapOptions = { select: (place: number) => void };

export class FlatMap {
  readonly canvas: HTMLCanvasElement;
  #host: HTMLElement;
  #journey: Journey;
  #world: World;
  #g: CanvasRenderingContext2D;
  #focused = new Set<number>();
  #dots: Dot[] = [];
  #resize: ResizeObserver | undefined;
  #disposed = false;

  constructor(host: HTMLElement, journey: Journey, world: World, options: FlatMapOptions) {
    const canvas = document.createElement('canvas');
    const g = canvas.getContext('2d');
    if (!g) throw new Error('no 2D canvas');
    canvas.className = 'flat-map';
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', FLAT_MAP_LABEL);
    this.canvas = canvas;
    this.#g = g;
    this.#host = host;
    this.#journey = journey;
    this.#world = world;
    canvas.addEventListener('click', (e) => {
      const i = this.#hit(e);
      if (i >= 0) options.select(i);
    });
    canvas.addEventListener('mousemove', (e) => {
      canvas.style.cursor = this.#hit(e) >= 0 ? 'pointer' : '';
    });
    host.append(canvas);
    if (typeof ResizeObserver !== 'undefined') {
      this.#resize = new ResizeObserver(() => this.draw());
      this.#resize.observe(host);
    }
    this.draw();
  }

  focus(place: number): void {
    this.#focused = new Set(this.#journey.places[place] ? [place] : []);
    this.draw();
  }

  focusPlaces(places: readonly number[]): void {
    this.#focused = new Set(places.filter((p) => this.#journey.places[p] !== undefined));
    this.draw();
  }

  clearFocus(): void {
    this.#focused.clear();
    this.draw();
  }

  dispose(): void {
    this.#disposed = true;
    this.#resize?.disconnect();
    this.canvas.remove();
  }

  // Where each place's dot lies, in CSS pixels of the canvas.
  placePoints(): Dot[] {
    return this.#dots.map((d) => ({ ...d }));
  }

  #hit(e: MouseEvent): number {
    const box = this.canvas.getBoundingClientRect();
    return pickDot(this.#dots, e.clientX - box.left, e.clientY - box.top);
  }

  #size(): { width: number; height: number } {
    const width = this.#host.clientWidth;
    const height = this.#host.clientHeight;
    return width > 0 && height > 0 ? { width, height } : { width: 800, height: 500 };
  }

  draw(): void {
    if (this.#disposed) return;
    const { width, height } = this.#size();
    const ratio = Math.max(1, globalThis.devicePixelRatio || 1);
    const pw = Math.round(width * ratio);
    const ph = Math.round(height * ratio);
    if (this.canvas.width !== pw || this.canvas.height !== ph) {
      this.canvas.width = pw;
      this.canvas.height = ph;
    }
    this.canvas.style.width = `${width}px`;
    this.canvas.style.height = `${height}px`;
    const g = this.#g;
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    const rect = mapRect(width, height);
    g.fillStyle = COLOURS.sea;
    g.fillRect(rect.x, rect.y, rect.width, rect.height);
    this.#land(rect);
    this.#lines(rect);
    this.#placesAndNames(rect);
  }

  #land(rect: Rect): void {
    const w = this.#world;
    const g = this.#g;
    const cellH = (w.step / (90 - SOUTH)) * rect.height;
    const lit = new Path2D();
    const dark = new Path2D();
    for (let i = 0; i < w.count; i++) {
      const lat = w.lat[i]!;
      if (lat < SOUTH) continue;
      const p = toPoint(rect, lat, w.lng[i]!);
      const cellW = (w.width[i]! / 360) * rect.width;
      const reached = cellStep(this.#journey, w.country[i]!, w.state[i]!, w.usIndex) < NEVER;
      (reached ? lit : dark).rect(p.x - cellW / 2, p.y - cellH / 2, cellW, cellH);
    }
    g.fillStyle = COLOURS.land;
    g.fill(dark);
    g.fillStyle = COLOURS.lit;
    g.fill(lit);
  }

  #lines(rect: Rect): void {
    const g = this.#g;
    const places = this.#journey.places;
    for (const arc of this.#journey.arcs) {
      const a = places[arc.from];
      const b = places[arc.to];
      if (!a || !b) continue;
      const bright = this.#focused.has(arc.from) && this.#focused.has(arc.to);
      g.strokeStyle = bright ? COLOURS.lineFocused : COLOURS.line;
      g.lineWidth = bright ? 2.4 : 1.2;
      g.beginPath();
      for (const [p, q] of linePieces(rect, a, b)) {
        g.moveTo(p.x, p.y);
        g.lineTo(q.x, q.y);
      }
      g.stroke();
    }
  }

  #placesAndNames(rect: Rect): void {
    const g = this.#g;
    const j = this.#journey;
    this.#dots = j.places.map((p, i) => {
      const at = toPoint(rect, p.lat, p.lng);
      return { x: at.x, y: at.y, r: dotRadius(i === j.home, p.kind === 'lived', this.#focused.has(i)) };
    });
    this.#dots.forEach((d, i) => {
      const focused = this.#focused.has(i);
      g.fillStyle = focused ? COLOURS.focused : i === j.home ? COLOURS.home : COLOURS.dot;
      g.beginPath();
      g.arc(d.x, d.y, d.r, 0, Math.PI * 2);
      g.fill();
    });
    g.font = '12px system-ui, sans-serif';
    g.textBaseline = 'middle';
    const candidates = [...this.#focused].map((i) => {
      const p = j.places[i]!;
      const d = this.#dots[i]!;
      return {
        index: i,
        x: d.x,
        y: d.y,
        width: g.measureText(p.name).width,
        importance: nameImportance(i === j.home, p.kind === 'lived', p.photos.length),
      };
    });
    g.fillStyle = COLOURS.name;
    for (const i of placeNames(candidates)) {
      const d = this.#dots[i]!;
      g.fillText(j.places[i]!.name, d.x + 10, d.y - 2);
    }
  }
}
