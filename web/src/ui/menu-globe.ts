// The small turning globe at the top of the menu: a 2D canvas that costs
// almost nothing. It draws at most 15 pictures a second, and none while
// the window is hidden, behind other windows (unless the mouse is over
// it), after a minute without input, or when the system asks for less
// motion; then it keeps its last picture.

import type { AppContext } from '../context';
import { systemClock, type Clock, type TimerId } from '../clock';
import { FrameLimiter } from '../globe/frame-limiter';
import { world } from '../globe/world-data';
import {
  CANVAS_PX,
  COS_TILT,
  DEPTH_BANDS,
  GLOW_PX,
  HOVER_SPEED,
  IDLE_MS,
  landDots,
  LONGEST_TURN_S,
  MAX_PIXEL_RATIO,
  MENU_GLOBE_FPS,
  menuGlobeData,
  menuGlobeLine,
  NEAREST_DEPTH,
  prepareDots,
  project,
  RELOAD_MENU_AFTER_MS,
  SIN_TILT,
  SPHERE_PX,
  START_ROTATION,
  TURN_S,
  type MenuData,
} from './menu-globe-model';
import { reloadOn } from '../reload-on';

const LABEL = 'Open the globe';
const DEGREES_PER_S = 360 / TURN_S;
const PULSE_S = 2;
const ACTIVITY = ['keydown', 'mousemove', 'mousedown', 'wheel', 'touchstart', 'pointerdown'];
// Without a GPU each turn of the globe costs the page's own scrolling as
// much again: it keeps its picture until the scrolling has stopped this long.
export const SCROLL_QUIET_MS = 300;

export type MenuGlobeOptions = { open: () => void; clock?: Clock };

export class MenuGlobe {
  readonly element: HTMLButtonElement;
  #canvas: HTMLCanvasElement;
  #line: HTMLSpanElement;
  #g: CanvasRenderingContext2D | null;
  #clock: Clock;
  #limiter = new FrameLimiter();
  #dots = prepareDots(landDots(world()));
  #data: MenuData | undefined;
  #rotation = START_ROTATION;
  #hover = false;
  #onPage = false;
  #disposed = false;
  #resting = false;
  #scrolling = false;
  #scrollTimer: TimerId | undefined;
  #lastActivity: number;
  #lastPicture = Number.NaN;
  #timer: TimerId | undefined;
  #idleTimer: TimerId | undefined;
  #frame = 0;
  #backdrop: HTMLCanvasElement | undefined;
  #backdropRatio = 0;
  #primary = '#8fb4ec';
  #motion: MediaQueryList | undefined;
  #offs: (() => void)[] = [];

  constructor(options: MenuGlobeOptions) {
    this.#clock = options.clock ?? systemClock;
    this.#lastActivity = this.#clock.now();
    this.#limiter.setRate(MENU_GLOBE_FPS);
    this.element = document.createElement('button');
    this.element.type = 'button';
    this.element.className = 'menu-globe';
    this.element.setAttribute('aria-label', LABEL);
    this.element.title = LABEL;
    this.#canvas = document.createElement('canvas');
    this.#canvas.setAttribute('aria-hidden', 'true');
    this.#canvas.style.width = `${CANVAS_PX}px`;
    this.#canvas.style.height = `${CANVAS_PX}px`;
    // The button's name already holds the line; the text under the globe is
    // for the eye.
    this.#line = document.createElement('span');
    this.#line.className = 'menu-globe-line';
    this.#line.setAttribute('aria-hidden', 'true');
    this.element.append(this.#canvas, this.#line);
    this.#g = this.#canvas.getContext('2d');
    this.element.addEventListener('click', () => options.open());
    const listen = (target: EventTarget, type: string, run: (e: Event) => void, capture = false) => {
      target.addEventListener(type, run, capture);
      this.#offs.push(() => target.removeEventListener(type, run, capture));
    };
    listen(this.element, 'mouseenter', () => {
      this.#hover = true;
      this.#changed();
    });
    listen(this.element, 'mouseleave', () => {
      this.#hover = false;
      this.#changed();
    });
    // Heard before any screen can stop it.
    for (const type of ACTIVITY) listen(window, type, () => this.#active(), true);
    listen(window, 'focus', () => this.#changed());
    listen(window, 'blur', () => this.#changed());
    listen(document, 'visibilitychange', () => this.#changed());
    // Scrolling of any panel, heard as it reaches the document.
    listen(document, 'scroll', () => this.#scrolled(), true);
    this.#motion = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)');
    if (this.#motion) listen(this.#motion, 'change', () => this.#changed());
    const theme = new MutationObserver(() => {
      this.#readTheme();
      this.#drawStill();
    });
    theme.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'class'] });
    this.#offs.push(() => theme.disconnect());
    this.#readTheme();
    this.#planRest(IDLE_MS);
    this.#drawStill();
    this.#changed();
  }

  setOnGlobePage(on: boolean): void {
    this.#onPage = on;
    if (on) this.element.setAttribute('aria-current', 'page');
    else this.element.removeAttribute('aria-current');
    this.#drawStill();
  }

  setData(data: MenuData | undefined): void {
    this.#data = data;
    const line = data ? menuGlobeLine(data.trips, data.places) : '';
    this.#line.textContent = line;
    this.element.setAttribute('aria-label', line ? `${LABEL}, ${line}` : LABEL);
    this.#drawStill();
  }

  // Asks for the journey now, after album changes at most every 15 s, and
  // never while the window is hidden: one ask follows its showing again.
  watch(ctx: Pick<AppContext, 'client' | 'onEvent' | 'clock'>): () => void {
    let missed = false;
    let stopped = false;
    const ask = async () => {
      if (stopped) return;
      if (document.visibilityState === 'hidden') {
        missed = true;
        return;
      }
      missed = false;
      try {
        const answer = await ctx.client.globe();
        if (!stopped && !this.#disposed) this.setData(menuGlobeData(answer));
      } catch {
        // The picture stays as it was.
      }
    };
    const shown = () => {
      if (missed && document.visibilityState !== 'hidden') void ask();
    };
    document.addEventListener('visibilitychange', shown);
    const stopReloads = reloadOn(ctx, ['albums.updated'], ask, RELOAD_MENU_AFTER_MS);
    void ask();
    return () => {
      stopped = true;
      stopReloads();
      document.removeEventListener('visibilitychange', shown);
    };
  }

  dispose(): void {
    this.#disposed = true;
    this.#stop();
    this.#clock.clearTimeout(this.#idleTimer);
    this.#clock.clearTimeout(this.#scrollTimer);
    for (const off of this.#offs) off();
    this.#offs = [];
  }

  // --- the loop -----------------------------------------------------------

  #shouldRun(): boolean {
    return (
      !this.#disposed &&
      this.#motion?.matches !== true &&
      document.visibilityState !== 'hidden' &&
      !this.#resting &&
      !this.#scrolling &&
      (document.hasFocus() || this.#hover)
    );
  }

  #changed(): void {
    if (this.#shouldRun()) this.#plan();
    else {
      this.#stop();
      this.#drawStill();
    }
  }

  #stop(): void {
    this.#clock.clearTimeout(this.#timer);
    this.#timer = undefined;
    if (this.#frame) cancelAnimationFrame(this.#frame);
    this.#frame = 0;
    this.#lastPicture = Number.NaN;
  }

  #plan(): void {
    if (this.#timer !== undefined || this.#frame) return;
    const now = this.#clock.now();
    // A frame that came too early waits a little, never zero, for the next.
    const wait = this.#limiter.shouldDraw(now) ? 0 : Math.max(4, this.#limiter.delayUntilNext(now));
    this.#timer = this.#clock.setTimeout(() => {
      this.#timer = undefined;
      if (!this.#shouldRun()) return;
      this.#frame = requestAnimationFrame(() => {
        this.#frame = 0;
        if (!this.#shouldRun()) return;
        const now = this.#clock.now();
        if (this.#limiter.shouldDraw(now)) {
          const gap = Number.isNaN(this.#lastPicture) ? 0 : Math.min(LONGEST_TURN_S, Math.max(0, (now - this.#lastPicture) / 1000));
          this.#rotation += gap * DEGREES_PER_S * (this.#hover ? HOVER_SPEED : 1);
          this.#lastPicture = now;
          this.#limiter.drew(now);
          this.#draw(now);
        }
        this.#plan();
      });
    }, wait);
  }

  #active(): void {
    this.#lastActivity = this.#clock.now();
    if (this.#resting) {
      this.#resting = false;
      this.#planRest(IDLE_MS);
      this.#changed();
    }
  }

  #scrolled(): void {
    this.#clock.clearTimeout(this.#scrollTimer);
    this.#scrollTimer = this.#clock.setTimeout(() => {
      this.#scrollTimer = undefined;
      this.#scrolling = false;
      this.#changed();
    }, SCROLL_QUIET_MS);
    if (this.#scrolling) return;
    this.#scrolling = true;
    this.#stop();
  }

  // Looks when a minute could have passed, and again when the minute since
  // the last input would be up.
  #planRest(ms: number): void {
    this.#clock.clearTimeout(this.#idleTimer);
    this.#idleTimer = this.#clock.setTimeout(() => {
      const quiet = this.#clock.now() - this.#lastActivity;
      if (quiet >= IDLE_MS) {
        this.#resting = true;
        this.#changed();
      } else this.#planRest(IDLE_MS - quiet);
    }, ms);
  }

  // --- drawing ------------------------------------------------------------

  #readTheme(): void {
    const value = getComputedStyle(document.documentElement).getPropertyValue('--primary').trim();
    this.#primary = value || '#8fb4ec';
  }

  #drawStill(): void {
    if (!this.#disposed && !this.#shouldRun()) this.#draw(this.#clock.now());
  }

  #ratio(): number {
    return Math.min(MAX_PIXEL_RATIO, Math.max(1, globalThis.devicePixelRatio || 1));
  }

  #makeBackdrop(ratio: number): HTMLCanvasElement {
    const c = document.createElement('canvas');
    c.width = c.height = Math.round(CANVAS_PX * ratio);
    const g = c.getContext('2d');
    if (!g) return c;
    g.scale(ratio, ratio);
    const mid = CANVAS_PX / 2;
    const r = SPHERE_PX / 2;
    const glow = g.createRadialGradient(mid, mid, r * 0.8, mid, mid, r + GLOW_PX);
    glow.addColorStop(0, 'rgba(90, 150, 255, 0.45)');
    glow.addColorStop(1, 'rgba(90, 150, 255, 0)');
    g.fillStyle = glow;
    g.fillRect(0, 0, CANVAS_PX, CANVAS_PX);
    const sea = g.createRadialGradient(mid - r * 0.35, mid - r * 0.4, r * 0.1, mid, mid, r);
    sea.addColorStop(0, '#2a4f8c');
    sea.addColorStop(1, '#0b1a36');
    g.fillStyle = sea;
    g.beginPath();
    g.arc(mid, mid, r, 0, Math.PI * 2);
    g.fill();
    return c;
  }

  #draw(now: number): void {
    const g = this.#g;
    if (!g) return;
    const ratio = this.#ratio();
    const px = Math.round(CANVAS_PX * ratio);
    if (this.#canvas.width !== px) this.#canvas.width = this.#canvas.height = px;
    if (!this.#backdrop || this.#backdropRatio !== ratio) {
      this.#backdrop = this.#makeBackdrop(ratio);
      this.#backdropRatio = ratio;
    }
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, px, px);
    g.drawImage(this.#backdrop, 0, 0);
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    const mid = CANVAS_PX / 2;
    const r = SPHERE_PX / 2;
    // The land, in depth bands: one path and one fill each.
    const rot = (this.#rotation * Math.PI) / 180;
    const sr = Math.sin(rot);
    const cr = Math.cos(rot);
    const bands = Array.from({ length: DEPTH_BANDS }, () => new Path2D());
    const d = this.#dots;
    const size = Math.max(0.5, 0.032 * r);
    for (let i = 0; i < d.length; i += 4) {
      const ca = d[i]!;
      const sa = d[i + 1]!;
      // sin and cos of (longitude - rotation).
      const sb = d[i + 2]! * cr - d[i + 3]! * sr;
      const cb = d[i + 3]! * cr + d[i + 2]! * sr;
      const z = SIN_TILT * sa + COS_TILT * ca * cb;
      if (z <= NEAREST_DEPTH) continue;
      const band = Math.min(DEPTH_BANDS - 1, Math.floor(((z - NEAREST_DEPTH) / (1 - NEAREST_DEPTH)) * DEPTH_BANDS));
      const x = mid + ca * sb * r;
      const y = mid - (COS_TILT * sa - SIN_TILT * ca * cb) * r;
      const s = size * (0.55 + (0.45 * (band + 1)) / DEPTH_BANDS);
      bands[band]!.moveTo(x + s, y);
      bands[band]!.arc(x, y, s, 0, Math.PI * 2);
    }
    bands.forEach((path, band) => {
      g.fillStyle = `rgba(170, 205, 255, ${(0.25 + (0.75 * (band + 1)) / DEPTH_BANDS).toFixed(3)})`;
      g.fill(path);
    });
    const data = this.#data;
    if (data) {
      for (const spot of data.spots) {
        const p = project(spot.lat, spot.lng, this.#rotation);
        if (p.z <= 0.05) continue;
        g.fillStyle = `rgba(245, 199, 90, ${(0.4 + 0.6 * p.z).toFixed(3)})`;
        g.beginPath();
        g.arc(mid + p.x * r, mid - p.y * r, Math.max(1.3, 0.06 * r), 0, Math.PI * 2);
        g.fill();
      }
      if (data.home) {
        const p = project(data.home.lat, data.home.lng, this.#rotation);
        if (p.z > 0.05) {
          const x = mid + p.x * r;
          const y = mid - p.y * r;
          g.fillStyle = '#ffffff';
          g.beginPath();
          g.arc(x, y, Math.max(1.5, 0.05 * r), 0, Math.PI * 2);
          g.fill();
          const phase = ((now / 1000) % PULSE_S) / PULSE_S;
          g.strokeStyle = `rgba(255, 255, 255, ${(1 - phase).toFixed(3)})`;
          g.lineWidth = 1;
          g.beginPath();
          g.arc(x, y, 2 + phase * 8, 0, Math.PI * 2);
          g.stroke();
        }
      }
    }
    g.strokeStyle = 'rgba(190, 215, 255, 0.5)';
    g.lineWidth = 1;
    g.beginPath();
    g.arc(mid, mid, r, 0, Math.PI * 2);
    g.stroke();
    if (this.#hover || this.#onPage) {
      g.strokeStyle = this.#primary;
      g.lineWidth = 2;
      g.beginPath();
      g.arc(mid, mid, r + 4, 0, Math.PI * 2);
      g.stroke();
    }
  }
}
