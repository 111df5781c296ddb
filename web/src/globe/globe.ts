// The 3D globe: land dots that light as the journey reaches their country,
// arcs for trips and moves, a pin per place, an orbit camera, and the
// replay from stop to stop. Loaded with the Globe screen only.

import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { applyFlag, flagCodeOf } from './pin-flags';
import { arcKeys, diffKeys, leftBehind, placeKeys } from './journey-diff';
import { cellStep, NEVER, type Journey, type Place, type Stop } from './journey';
import {
  angleBetween,
  arcPath,
  ARC_PIECES,
  baseDistance,
  captionHold,
  easeInOut,
  firstPlaceOf,
  framing,
  MAX_PIXEL_RATIO,
  MAX_RESTARTS,
  MAX_STEP_S,
  MIN_ARC_DEGREES,
  pinScale,
  RADIUS,
  revealPause,
  STALL_MS,
  startView,
  stepAfterUpdate,
  toVec,
  TURN_WAIT_MS,
  VIEW_ANGLE,
  ZOOM_FARTHEST,
  ZOOM_NEAREST,
  type Vec,
} from './globe-model';
import type { World } from './world';

export type GlobeHandlers = {
  select?: (place: number) => void;
  stop?: (stop: Stop | null, index: number) => void;
  step?: (step: number) => void;
  playing?: (playing: boolean) => void;
};

export type GlobeOptions = { flags?: boolean; handlers?: GlobeHandlers };

const LIGHT_S = 0.9;
const GROW_PER_S = 2.2;
const PIN_GLOW_GAP_MS = 45;
const PIN_GLOW_SPAN_MS = 1000;
const PIN_FADE_MS = 400;
const FIRST_TURN_MS = 2200;

const reducedMotion = () => globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
const visible = () => document.visibilityState !== 'hidden';

type Flight = { from: THREE.Vector3; toDir: THREE.Vector3; toDistance: number; start: number; ms: number; lift: number };
type ArcView = { mesh: THREE.Mesh; material: THREE.ShaderMaterial; step: number; grow: number };
type PinView = {
  el: HTMLButtonElement;
  place: Place;
  index: number;
  normal: THREE.Vector3;
  shownAt: number;
  flagged: boolean;
  flag: string;
};

const DOT_VERTEX = `
attribute float aLitAt;
attribute float aCountry;
uniform float uTime;
uniform float uFocus;
uniform float uPixel;
varying float vLit;
varying float vStrength;
varying float vFocus;
void main() {
  vec4 world = modelMatrix * vec4(position, 1.0);
  vec3 toCamera = normalize(cameraPosition - world.xyz);
  float facing = dot(normalize(world.xyz), toCamera);
  float lit = aLitAt < 0.0 ? 0.0 : clamp((uTime - aLitAt) / ${LIGHT_S.toFixed(1)}, 0.0, 1.0);
  vLit = lit;
  vFocus = (uFocus >= 0.0 && abs(aCountry - uFocus) < 0.5) ? 1.0 : 0.0;
  vStrength = smoothstep(-0.15, 0.25, facing) * ((uFocus >= 0.0 && vFocus < 0.5) ? 0.4 : 1.0);
  vec4 view = viewMatrix * world;
  gl_Position = projectionMatrix * view;
  float swell = 1.0 + 0.6 * sin(lit * 3.14159);
  gl_PointSize = uPixel * swell * (400.0 / -view.z);
}`;
const DOT_FRAGMENT = `
varying float vLit;
varying float vStrength;
varying float vFocus;
void main() {
  vec2 c = gl_PointCoord - 0.5;
  float d = length(c);
  if (d > 0.5 || vStrength < 0.01) discard;
  vec3 land = vec3(0.42, 0.55, 0.74);
  vec3 lit = vec3(0.96, 0.78, 0.35);
  vec3 focus = vec3(1.0, 0.55, 0.4);
  vec3 colour = mix(mix(land, lit, vLit), focus, vFocus);
  gl_FragColor = vec4(colour, vStrength * smoothstep(0.5, 0.3, d));
}`;
const ARC_VERTEX = `
varying float vAlong;
void main() {
  vAlong = uv.x;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;
const ARC_FRAGMENT = `
uniform vec3 uColour;
uniform float uGrow;
uniform float uTime;
uniform float uPhase;
varying float vAlong;
void main() {
  if (vAlong > uGrow) discard;
  float pulse = 0.0;
  for (int k = 0; k < 3; k++) {
    float at = fract(uTime * 0.25 + uPhase + float(k) / 3.0);
    pulse += exp(-pow((vAlong - at) * 18.0, 2.0));
  }
  gl_FragColor = vec4(uColour * (0.75 + pulse), 0.85);
}`;
const GLASS_VERTEX = `
varying vec3 vNormal;
varying vec3 vView;
void main() {
  vec4 world = modelMatrix * vec4(position, 1.0);
  vNormal = normalize(mat3(modelMatrix) * normal);
  vView = normalize(cameraPosition - world.xyz);
  gl_Position = projectionMatrix * viewMatrix * world;
}`;
const GLASS_FRAGMENT = `
uniform float uShell;
varying vec3 vNormal;
varying vec3 vView;
void main() {
  float rim = 1.0 - max(dot(vNormal, vView), 0.0);
  if (uShell > 0.5) {
    float glow = pow(max(dot(vNormal, -vView), 0.0), 3.0);
    gl_FragColor = vec4(0.3, 0.55, 1.0, glow * 0.55);
    return;
  }
  vec3 glint = vec3(pow(max(dot(reflect(-vView, vNormal), normalize(vView + vec3(0.3, 0.5, 0.0))), 0.0), 40.0));
  gl_FragColor = vec4(vec3(0.04, 0.09, 0.18) + vec3(0.2, 0.4, 0.8) * pow(rim, 2.5) + glint * 0.4, 0.25 + 0.5 * pow(rim, 3.0));
}`;
const STAR_VERTEX = `
attribute float aPhase;
uniform float uTime;
varying float vTwinkle;
void main() {
  vTwinkle = 0.55 + 0.45 * sin(uTime * 1.7 + aPhase);
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
  gl_PointSize = 1.6;
}`;
const STAR_FRAGMENT = `
varying float vTwinkle;
void main() { gl_FragColor = vec4(vec3(0.85, 0.9, 1.0), vTwinkle); }`;

export class Globe {
  readonly element: HTMLDivElement;
  #host: HTMLElement;
  #journey: Journey;
  #world: World;
  #flags: boolean;
  #on: GlobeHandlers;
  #renderer: THREE.WebGLRenderer;
  #scene = new THREE.Scene();
  #camera: THREE.PerspectiveCamera;
  #controls: OrbitControls;
  #dots: THREE.Points;
  #dotMaterial: THREE.ShaderMaterial;
  #litAt: Float32Array;
  #dotStep: Float64Array;
  #starMaterial: THREE.ShaderMaterial;
  // One entry per arc of the journey; none for an arc too short to draw.
  #arcs: (ArcView | undefined)[] = [];
  // Arcs of an earlier journey, growing out before they are thrown away.
  #leaving: ArcView[] = [];
  #pins: PinView[] = [];
  #placeKeys: string[] = [];
  #arcKeys: (string | undefined)[] = [];
  #turned: boolean;
  #waiting: Journey | undefined;
  #pinLayer: HTMLDivElement;
  #base = 300;
  #step = -1;
  #lastStep: number;
  #focus = -1;
  #time = 0;
  #lastFrame = 0;
  #lastDraw = 0;
  #frame = 0;
  #restarts = 0;
  #running = false;
  #contextLost = false;
  #disposed = false;
  #dragging = false;
  #turnAt = 0;
  #flight: Flight | undefined;
  #replay = 0;
  #playing = false;
  #waits: { left: number; done: () => void; replay: number }[] = [];
  #timers = new Set<ReturnType<typeof setTimeout>>();
  #resize: ResizeObserver | undefined;
  #offs: (() => void)[] = [];
  #calm = reducedMotion();

  constructor(host: HTMLElement, journey: Journey, world: World, options: GlobeOptions = {}) {
    this.#host = host;
    this.#journey = journey;
    this.#world = world;
    this.#flags = options.flags === true;
    this.#on = options.handlers ?? {};
    this.#turned = journey.places.length > 0;
    // Throws where WebGL cannot start: the screen then shows the flat map.
    // The context is asked for here, so that a computer without WebGL is a
    // quiet fallback rather than errors logged by the 3D library.
    const canvas = document.createElement('canvas');
    const context = canvas.getContext('webgl2', {
      alpha: true,
      antialias: true,
      depth: true,
      stencil: false,
      premultipliedAlpha: true,
      preserveDrawingBuffer: false,
      powerPreference: 'low-power',
    });
    if (!context) throw new Error('no WebGL 2');
    this.#renderer = new THREE.WebGLRenderer({ canvas, context, antialias: true, alpha: true, powerPreference: 'low-power' });
    this.#renderer.setPixelRatio(Math.min(MAX_PIXEL_RATIO, globalThis.devicePixelRatio || 1));
    canvas.className = 'globe-canvas';
    canvas.setAttribute('aria-hidden', 'true');
    this.element = document.createElement('div');
    this.element.className = 'globe-3d';
    this.#pinLayer = document.createElement('div');
    this.#pinLayer.className = 'globe-pins';
    this.element.append(canvas, this.#pinLayer);
    host.append(this.element);

    this.#camera = new THREE.PerspectiveCamera(VIEW_ANGLE, 1, 1, 5000);
    this.#controls = new OrbitControls(this.#camera, canvas);
    this.#controls.enablePan = false;
    this.#controls.enableDamping = true;
    this.#controls.dampingFactor = 0.08;
    this.#controls.rotateSpeed = 0.5;
    this.#controls.autoRotateSpeed = 0.35;
    this.#controls.minPolarAngle = 0.15;
    this.#controls.maxPolarAngle = Math.PI - 0.15;
    const start = () => {
      this.#dragging = true;
      this.#flight = undefined;
      this.stop();
    };
    const end = () => {
      this.#dragging = false;
      this.#turnAt = this.#time + TURN_WAIT_MS / 1000;
    };
    this.#controls.addEventListener('start', start);
    this.#controls.addEventListener('end', end);

    this.#addBackdrop();
    const dots = this.#makeDots();
    this.#dots = dots.points;
    this.#dotMaterial = dots.material;
    this.#litAt = dots.litAt;
    this.#dotStep = dots.steps;
    this.#starMaterial = this.#addStars();
    this.#placeKeys = placeKeys(journey.places);
    this.#arcKeys = arcKeys(journey.arcs, this.#placeKeys);
    this.#arcs = journey.arcs.map((arc, i) => this.#makeArc(journey.places, arc, i));
    journey.places.forEach((place, index) => this.#pins.push(this.#makePin(place, index, journey.home)));
    this.#lastStep = this.#fullStep();

    this.#fit();
    const view = startView(this.#journey.places[this.#journey.home]);
    this.#camera.position.copy(this.#dir(view.lat, view.lng).multiplyScalar(this.#base));
    this.#controls.update();
    this.setStep(this.#lastStep, true);

    canvas.addEventListener('webglcontextlost', this.#lost);
    canvas.addEventListener('webglcontextrestored', this.#restored);
    const onVisibility = () => {
      if (visible()) this.#start();
    };
    document.addEventListener('visibilitychange', onVisibility);
    this.#offs.push(() => document.removeEventListener('visibilitychange', onVisibility));
    const motion = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)');
    if (motion) {
      const change = () => (this.#calm = motion.matches);
      motion.addEventListener('change', change);
      this.#offs.push(() => motion.removeEventListener('change', change));
    }
    if (typeof ResizeObserver !== 'undefined') {
      this.#resize = new ResizeObserver(() => {
        this.#fit();
        this.#draw();
      });
      this.#resize.observe(host);
    }
    this.#watchStalls();
    this.#start();
  }

  get playing(): boolean {
    return this.#playing;
  }

  get step(): number {
    return this.#step;
  }

  // The highest step: everything shown.
  get lastStep(): number {
    return this.#lastStep;
  }

  play(): void {
    this.playStops(0, this.#journey.stops.length - 1);
  }

  playStops(first: number, last: number): void {
    const stops = this.#journey.stops;
    if (stops.length === 0) return;
    const from = Math.max(0, Math.min(stops.length - 1, Math.floor(first)));
    const to = Math.max(from, Math.min(stops.length - 1, Math.floor(last)));
    this.#endReplay(false);
    const run = ++this.#replay;
    void this.#run(run, from, to);
  }

  // A stopped replay shows the whole journey again.
  stop(): void {
    if (!this.#playing) return;
    this.#endReplay(true);
  }

  setStep(step: number, quiet = false): void {
    if (this.#playing && !quiet) this.#endReplay(false);
    this.#applyStep(Math.max(-1, Math.min(this.#lastStep, Math.floor(step))));
  }

  focus(place: number): void {
    const p = this.#journey.places[place];
    if (!p) return;
    this.stop();
    this.#focus = place;
    this.#dotMaterial.uniforms.uFocus!.value = p.country >= 0 ? p.country : -1;
    this.#markPins();
    this.#flyTo(this.#dir(p.lat, p.lng), this.#base * 0.5, 1300);
  }

  focusPlaces(places: readonly number[]): void {
    const points = places.map((i) => this.#journey.places[i]).filter((p): p is Place => !!p);
    if (points.length === 0) return;
    this.stop();
    this.#focus = -1;
    this.#dotMaterial.uniforms.uFocus!.value = -1;
    this.#markPins();
    this.#frame_(points, 1400);
  }

  clearFocus(): void {
    this.#focus = -1;
    this.#dotMaterial.uniforms.uFocus!.value = -1;
    this.#markPins();
    const d = this.#camera.position.length();
    if (d < this.#base * 0.85) this.#flyTo(this.#camera.position.clone().normalize(), this.#base, 900);
  }

  // Draws another journey over this one, keeping the pins and arcs that
  // stay: only new ones are built, and gone ones fade or grow out. A
  // journey that comes during a replay is drawn when the replay ends.
  update(journey: Journey): void {
    if (this.#disposed) return;
    if (this.#playing) {
      this.#waiting = journey;
      return;
    }
    this.#waiting = undefined;
    const lastBefore = this.#lastStep;
    const keys = placeKeys(journey.places);
    const places = diffKeys(this.#placeKeys, keys);
    const focusKey = this.#focus >= 0 ? this.#placeKeys[this.#focus] : undefined;
    for (const i of leftBehind(this.#pins.length, places)) this.#dropPin(this.#pins[i]!);
    const old = this.#pins;
    this.#pins = journey.places.map((place, index) => {
      const was = places.was[index]!;
      const pin = was >= 0 ? old[was] : undefined;
      if (!pin) return this.#makePin(place, index, journey.home);
      this.#keepPin(pin, place, index, journey.home);
      return pin;
    });
    this.#placeKeys = keys;

    // Arcs too short to draw have no view; a kept arc keeps its tube and
    // how far it has grown.
    const arcKeysNow = arcKeys(journey.arcs, keys);
    const arcs = diffKeys(this.#arcKeys, arcKeysNow);
    for (const i of leftBehind(this.#arcs.length, arcs)) {
      const view = this.#arcs[i];
      if (view) this.#dropArc(view);
    }
    const oldArcs = this.#arcs;
    this.#arcs = journey.arcs.map((arc, i) => {
      const was = arcs.was[i]!;
      const view = was >= 0 ? oldArcs[was] : undefined;
      if (!view) return this.#makeArc(journey.places, arc, i);
      view.step = arc.step;
      return view;
    });
    this.#arcKeys = arcKeysNow;

    this.#journey = journey;
    for (let i = 0; i < this.#dotStep.length; i++)
      this.#dotStep[i] = cellStep(journey, this.#world.country[i]!, this.#world.state[i]!, this.#world.usIndex);
    const focus = focusKey === undefined ? -1 : keys.indexOf(focusKey);
    this.#focus = focus;
    const focused = journey.places[focus];
    this.#dotMaterial.uniforms.uFocus!.value = focused && focused.country >= 0 ? focused.country : -1;
    this.#markPins();
    this.#lastStep = this.#fullStep();
    // One pass over the dots lights the countries reached now and puts
    // out those no longer reached; the others stay as they are.
    this.#applyStep(stepAfterUpdate(this.#step, lastBefore, this.#lastStep));

    // A globe that started without places turns to its first one, once.
    if (!this.#turned && journey.places.length > 0) {
      this.#turned = true;
      const first = journey.places[firstPlaceOf(journey)];
      if (first && !this.#dragging && this.#focus < 0) {
        const view = startView(first);
        this.#flyTo(this.#dir(view.lat, view.lng), this.#camera.position.length(), FIRST_TURN_MS);
      }
    }
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    this.#replay += 1;
    this.#waits = [];
    cancelAnimationFrame(this.#frame);
    for (const t of this.#timers) clearTimeout(t);
    this.#timers.clear();
    this.#resize?.disconnect();
    for (const off of this.#offs) off();
    this.#controls.dispose();
    const canvas = this.#renderer.domElement;
    canvas.removeEventListener('webglcontextlost', this.#lost);
    canvas.removeEventListener('webglcontextrestored', this.#restored);
    this.#scene.traverse((o) => {
      const m = o as THREE.Mesh;
      m.geometry?.dispose();
      const mat = m.material as THREE.Material | THREE.Material[] | undefined;
      if (Array.isArray(mat)) mat.forEach((x) => x.dispose());
      else mat?.dispose();
    });
    this.#renderer.dispose();
    this.#renderer.forceContextLoss();
    this.element.remove();
  }

  // The pins' screen places, for the screen and for tests.
  pins(): HTMLButtonElement[] {
    return this.#pins.map((p) => p.el);
  }

  // --- building -----------------------------------------------------------

  #dir(lat: number, lng: number): THREE.Vector3 {
    return new THREE.Vector3(...toVec(lat, lng, 1));
  }

  #fullStep(): number {
    let last = this.#journey.revealOrder.length - 1;
    for (const p of this.#journey.places) if (p.step < NEVER) last = Math.max(last, p.step);
    return last;
  }

  #addBackdrop(): void {
    const glass = new THREE.ShaderMaterial({
      vertexShader: GLASS_VERTEX,
      fragmentShader: GLASS_FRAGMENT,
      uniforms: { uShell: { value: 0 } },
      transparent: true,
      depthWrite: false,
    });
    this.#scene.add(new THREE.Mesh(new THREE.SphereGeometry(RADIUS * 0.995, 64, 48), glass));
    const shell = new THREE.ShaderMaterial({
      vertexShader: GLASS_VERTEX,
      fragmentShader: GLASS_FRAGMENT,
      uniforms: { uShell: { value: 1 } },
      transparent: true,
      side: THREE.BackSide,
      blending: THREE.AdditiveBlending,
      depthWrite: false,
    });
    this.#scene.add(new THREE.Mesh(new THREE.SphereGeometry(RADIUS * 1.2, 48, 32), shell));
    const lines: number[] = [];
    const r = RADIUS * 1.002;
    const push = (a: Vec, b: Vec) => lines.push(...a, ...b);
    for (let lat = -60; lat <= 60; lat += 30)
      for (let lng = -180; lng < 180; lng += 5) push(toVec(lat, lng, r), toVec(lat, lng + 5, r));
    for (let lng = -180; lng < 180; lng += 30)
      for (let lat = -84; lat < 84; lat += 4) push(toVec(lat, lng, r), toVec(Math.min(84, lat + 4), lng, r));
    const grid = new THREE.BufferGeometry();
    grid.setAttribute('position', new THREE.Float32BufferAttribute(lines, 3));
    this.#scene.add(
      new THREE.LineSegments(grid, new THREE.LineBasicMaterial({ color: 0x5d7fb3, transparent: true, opacity: 0.12, depthWrite: false })),
    );
  }

  #addStars(): THREE.ShaderMaterial {
    const n = 600;
    const pos = new Float32Array(n * 3);
    const phase = new Float32Array(n);
    let seed = 7;
    const rnd = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    for (let i = 0; i < n; i++) {
      const d = 700 + rnd() * 700;
      const v = toVec(Math.asin(rnd() * 2 - 1) * (180 / Math.PI), rnd() * 360 - 180, d);
      pos.set(v, i * 3);
      phase[i] = rnd() * 6.28;
    }
    const g = new THREE.BufferGeometry();
    g.setAttribute('position', new THREE.BufferAttribute(pos, 3));
    g.setAttribute('aPhase', new THREE.BufferAttribute(phase, 1));
    const material = new THREE.ShaderMaterial({
      vertexShader: STAR_VERTEX,
      fragmentShader: STAR_FRAGMENT,
      uniforms: { uTime: { value: 0 } },
      transparent: true,
      depthWrite: false,
    });
    this.#scene.add(new THREE.Points(g, material));
    return material;
  }

  #makeDots() {
    const w = this.#world;
    const pos = new Float32Array(w.count * 3);
    const litAt = new Float32Array(w.count).fill(-1);
    const country = new Float32Array(w.count);
    const steps = new Float64Array(w.count);
    for (let i = 0; i < w.count; i++) {
      pos.set(toVec(w.lat[i]!, w.lng[i]!, RADIUS * 1.003), i * 3);
      country[i] = w.country[i]!;
      steps[i] = cellStep(this.#journey, w.country[i]!, w.state[i]!, w.usIndex);
    }
    const g = new THREE.BufferGeometry();
    g.setAttribute('position', new THREE.BufferAttribute(pos, 3));
    const lit = new THREE.BufferAttribute(litAt, 1);
    lit.setUsage(THREE.DynamicDrawUsage);
    g.setAttribute('aLitAt', lit);
    g.setAttribute('aCountry', new THREE.BufferAttribute(country, 1));
    const material = new THREE.ShaderMaterial({
      vertexShader: DOT_VERTEX,
      fragmentShader: DOT_FRAGMENT,
      uniforms: { uTime: { value: 0 }, uFocus: { value: -1 }, uPixel: { value: 1 } },
      transparent: true,
      depthWrite: false,
    });
    const points = new THREE.Points(g, material);
    this.#scene.add(points);
    return { points, material, litAt, steps };
  }

  #makeArc(places: readonly Place[], arc: Journey['arcs'][number], i: number): ArcView | undefined {
    const a = places[arc.from];
    const b = places[arc.to];
    if (!a || !b) return undefined;
    const va = toVec(a.lat, a.lng);
    const vb = toVec(b.lat, b.lng);
    if (angleBetween(va, vb) < MIN_ARC_DEGREES) return undefined;
    const curve = new THREE.CatmullRomCurve3(arcPath(va, vb, arc.life).map((p) => new THREE.Vector3(...p)));
    const geometry = new THREE.TubeGeometry(curve, ARC_PIECES, arc.life ? 0.55 : 0.3, 6, false);
    const material = new THREE.ShaderMaterial({
      vertexShader: ARC_VERTEX,
      fragmentShader: ARC_FRAGMENT,
      uniforms: {
        uColour: { value: new THREE.Color(arc.life ? 0xe8c35a : 0x8fc3ff) },
        uGrow: { value: 0 },
        uTime: { value: 0 },
        uPhase: { value: (i * 0.37) % 1 },
      },
      transparent: true,
      depthWrite: false,
    });
    const mesh = new THREE.Mesh(geometry, material);
    mesh.visible = false;
    this.#scene.add(mesh);
    return { mesh, material, step: arc.step, grow: 0 };
  }

  // A gone arc grows out, then its tube is thrown away.
  #dropArc(view: ArcView): void {
    view.step = NEVER;
    if (this.#calm || view.grow <= 0) this.#freeArc(view);
    else this.#leaving.push(view);
  }

  #freeArc(view: ArcView): void {
    this.#scene.remove(view.mesh);
    view.mesh.geometry.dispose();
    view.material.dispose();
  }

  #pinKind(index: number, place: Place, home: number): string {
    return index === home ? 'home' : place.kind === 'lived' ? 'lived' : 'visit';
  }

  #makePin(place: Place, index: number, home: number): PinView {
    const el = document.createElement('button');
    el.type = 'button';
    el.className = `pin ${this.#pinKind(index, place, home)}`;
    el.setAttribute('aria-label', place.name || 'Place');
    el.title = place.name;
    el.hidden = true;
    el.style.setProperty('--wave', `${(index * 0.61) % 2}s`);
    el.append(Object.assign(document.createElement('span'), { className: 'pin-dot' }));
    const view: PinView = { el, place, index, normal: this.#dir(place.lat, place.lng), shownAt: -1, flagged: false, flag: '' };
    // The view's index, not this one: an update may move the place in the list.
    el.addEventListener('click', () => {
      this.stop();
      this.#on.select?.(view.index);
    });
    this.#pinLayer.append(el);
    return view;
  }

  // The same pin for the same place in a new journey: its element stays,
  // only what the new journey says of the place is taken over.
  #keepPin(pin: PinView, place: Place, index: number, home: number): void {
    pin.place = place;
    pin.index = index;
    pin.normal = this.#dir(place.lat, place.lng);
    const kind = this.#pinKind(index, place, home);
    for (const k of ['home', 'lived', 'visit']) pin.el.classList.toggle(k, k === kind);
    pin.el.setAttribute('aria-label', place.name || 'Place');
    pin.el.title = place.name;
    const flag = flagCodeOf(this.#world.countries, place.country);
    if (pin.flagged && flag !== pin.flag) {
      pin.flag = flag;
      applyFlag(pin.el, flag, this.#flags);
    }
  }

  // A gone pin can no longer be chosen; it fades out and leaves the page.
  #dropPin(pin: PinView): void {
    pin.el.disabled = true;
    pin.el.setAttribute('aria-hidden', 'true');
    if (this.#calm || pin.shownAt < 0) {
      pin.el.remove();
      return;
    }
    pin.el.style.opacity = '';
    pin.el.classList.add('gone');
    this.#later(() => pin.el.remove(), PIN_FADE_MS);
  }

  // --- steps ----------------------------------------------------------------

  #applyStep(step: number): void {
    const before = this.#step;
    this.#step = step;
    const now = this.#calm ? -1000 : this.#time;
    // One pass over the dots, in place.
    let changed = false;
    for (let i = 0; i < this.#litAt.length; i++) {
      const on = this.#dotStep[i]! <= step;
      const was = this.#litAt[i]! >= 0;
      if (on !== was) {
        this.#litAt[i] = on ? now : -1;
        changed = true;
      }
    }
    if (changed) {
      const attribute = this.#dots.geometry.getAttribute('aLitAt') as THREE.BufferAttribute;
      attribute.needsUpdate = true;
    }
    let glow = 0;
    for (const pin of this.#pins) {
      const show = pin.place.step <= step;
      if (show && pin.shownAt < 0) {
        // Pins that show together glow in one after the other.
        const delay = this.#calm ? 0 : Math.min(PIN_GLOW_SPAN_MS, glow * PIN_GLOW_GAP_MS);
        pin.shownAt = this.#calm ? 0 : this.#time + delay / 1000;
        glow += 1;
        pin.el.hidden = false;
        pin.el.classList.remove('gone');
        pin.el.style.animationDelay = `${delay}ms`;
        pin.el.classList.toggle('glow', !this.#calm);
        if (!pin.flagged) {
          pin.flagged = true;
          pin.flag = flagCodeOf(this.#world.countries, pin.place.country);
          applyFlag(pin.el, pin.flag, this.#flags);
        }
      } else if (!show && pin.shownAt >= 0) {
        pin.shownAt = -1;
        if (this.#calm) pin.el.hidden = true;
        else {
          pin.el.classList.add('gone');
          this.#later(() => {
            if (pin.shownAt < 0) pin.el.hidden = true;
          }, PIN_FADE_MS);
        }
      }
    }
    if (step !== before) this.#on.step?.(step);
    this.#draw();
  }

  #markPins(): void {
    for (const pin of this.#pins) pin.el.classList.toggle('focused', pin.index === this.#focus);
  }

  // --- the replay -------------------------------------------------------------

  async #run(run: number, first: number, last: number): Promise<void> {
    const j = this.#journey;
    this.#setPlaying(true);
    this.#focus = -1;
    this.#dotMaterial.uniforms.uFocus!.value = -1;
    this.#markPins();
    let shown = 0;
    for (let i = 0; i < first; i++) shown += j.stops[i]!.reveal.length;
    this.#applyStep(shown - 1);
    for (let i = first; i <= last; i++) {
      if (run !== this.#replay) return;
      const stop = j.stops[i]!;
      this.#on.stop?.(stop, i);
      const places = stop.places.map((k) => j.places[k]).filter((p): p is Place => !!p);
      if (places.length) {
        const ms = this.#frame_(places, undefined);
        if (!(await this.#wait(ms, run))) return;
      }
      const pause = revealPause(stop.reveal.length);
      for (let k = 0; k < stop.reveal.length; k++) {
        shown += 1;
        this.#applyStep(shown - 1);
        if (!(await this.#wait(pause, run))) return;
      }
      if (!(await this.#wait(captionHold(stop.reveal.length), run))) return;
    }
    if (run !== this.#replay) return;
    this.#on.stop?.(null, -1);
    this.#finish(first > 0 || last < j.stops.length - 1);
  }

  #finish(showAll: boolean): void {
    this.#playing = false;
    this.#replay += 1;
    this.#waits = [];
    this.#takeWaiting();
    if (showAll) this.#applyStep(this.#lastStep);
    this.#turnAt = this.#time + 2.5;
    const view = startView(this.#journey.places[this.#journey.home]);
    this.#flyTo(this.#dir(view.lat, view.lng), this.#base, 2400);
    this.#on.playing?.(false);
  }

  #endReplay(showAll: boolean): void {
    if (!this.#playing) return;
    this.#replay += 1;
    this.#waits = [];
    this.#playing = false;
    this.#takeWaiting();
    if (showAll) this.#applyStep(this.#lastStep);
    this.#on.playing?.(false);
  }

  // A journey that came during the replay is drawn once it ended.
  #takeWaiting(): void {
    const journey = this.#waiting;
    this.#waiting = undefined;
    if (journey) this.update(journey);
  }

  #setPlaying(on: boolean): void {
    if (this.#playing === on) return;
    this.#playing = on;
    this.#on.playing?.(on);
  }

  // Waits on the globe's own time, which stands still while the window is
  // hidden; false when the replay ended meanwhile.
  #wait(ms: number, run: number): Promise<boolean> {
    if (ms <= 0) return Promise.resolve(run === this.#replay);
    return new Promise((resolve) => {
      const entry = { left: ms / 1000, replay: run, done: () => resolve(run === this.#replay) };
      this.#waits.push(entry);
      // A replay that was stopped drops its waits; the promise then
      // resolves false from here.
      const check = () => {
        if (run !== this.#replay) resolve(false);
        else if (this.#waits.includes(entry)) this.#later(check, 250);
      };
      this.#later(check, 250);
    });
  }

  // --- camera ---------------------------------------------------------------

  #frame_(places: readonly Place[], ms: number | undefined): number {
    const from = this.#camera.position.toArray() as Vec;
    const f = framing(
      places.map((p) => toVec(p.lat, p.lng)),
      from,
    );
    const time = ms ?? f.ms;
    this.#flyTo(new THREE.Vector3(...f.centre), this.#base * f.distanceFactor, time);
    return time;
  }

  #flyTo(dir: THREE.Vector3, distance: number, ms: number): void {
    const from = this.#camera.position.clone();
    const angle = from.clone().normalize().angleTo(dir);
    const d = Math.max(this.#controls.minDistance, Math.min(this.#controls.maxDistance, distance));
    if (this.#calm) {
      this.#camera.position.copy(dir.clone().normalize().multiplyScalar(d));
      this.#flight = undefined;
      this.#draw();
      return;
    }
    this.#flight = { from, toDir: dir.clone().normalize(), toDistance: d, start: this.#time, ms, lift: this.#base * 0.25 * (angle / Math.PI) };
  }

  #fly(): void {
    const f = this.#flight;
    if (!f) return;
    const t = Math.min(1, (this.#time - f.start) / (f.ms / 1000));
    const e = easeInOut(t);
    const fromDir = f.from.clone().normalize();
    const q = new THREE.Quaternion().setFromUnitVectors(fromDir, f.toDir);
    const dir = fromDir.applyQuaternion(new THREE.Quaternion().slerp(q, e));
    const d = f.from.length() + (f.toDistance - f.from.length()) * e + f.lift * Math.sin(Math.PI * e);
    this.#camera.position.copy(dir.multiplyScalar(d));
    if (t >= 1) this.#flight = undefined;
  }

  #fit(): void {
    const width = this.#host.clientWidth || 800;
    const height = this.#host.clientHeight || 500;
    this.#renderer.setSize(width, height, false);
    const canvas = this.#renderer.domElement;
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    this.#camera.aspect = width / height;
    this.#camera.updateProjectionMatrix();
    const old = this.#base;
    this.#base = baseDistance(width, height);
    this.#controls.minDistance = this.#base * ZOOM_NEAREST;
    this.#controls.maxDistance = this.#base * ZOOM_FARTHEST;
    if (this.#camera.position.lengthSq() > 0 && old > 0) this.#camera.position.multiplyScalar(this.#base / old);
    this.#dotMaterial && (this.#dotMaterial.uniforms.uPixel!.value = Math.min(MAX_PIXEL_RATIO, globalThis.devicePixelRatio || 1) * 2.2);
  }

  // --- the loop ---------------------------------------------------------------

  #lost = (e: Event) => {
    e.preventDefault();
    this.#contextLost = true;
    this.#running = false;
    cancelAnimationFrame(this.#frame);
  };

  #restored = () => {
    this.#contextLost = false;
    this.#start();
  };

  #start(): void {
    if (this.#disposed || this.#contextLost || this.#running) return;
    this.#running = true;
    this.#lastFrame = performance.now();
    this.#lastDraw = this.#lastFrame;
    this.#frame = requestAnimationFrame(this.#tick);
  }

  #watchStalls(): void {
    const look = () => {
      if (this.#disposed) return;
      const now = performance.now();
      if (this.#running && !this.#contextLost && visible() && now - this.#lastDraw > STALL_MS && this.#restarts < MAX_RESTARTS) {
        this.#restarts += 1;
        cancelAnimationFrame(this.#frame);
        this.#running = false;
        this.#start();
      }
      this.#later(look, 1000);
    };
    this.#later(look, 1000);
  }

  #tick = (at: number) => {
    if (this.#disposed || this.#contextLost) return;
    if (!visible()) {
      this.#running = false;
      return;
    }
    const dt = Math.min(MAX_STEP_S, Math.max(0, (at - this.#lastFrame) / 1000));
    this.#lastFrame = at;
    this.#advance(dt);
    this.#draw();
    this.#frame = requestAnimationFrame(this.#tick);
  };

  #advance(dt: number): void {
    this.#time += dt;
    for (const w of [...this.#waits]) {
      w.left -= dt;
      if (w.left <= 0) {
        this.#waits.splice(this.#waits.indexOf(w), 1);
        w.done();
      }
    }
    for (const arc of this.#leaving) {
      arc.grow = Math.max(0, arc.grow - GROW_PER_S * dt);
      arc.material.uniforms.uGrow!.value = arc.grow;
      arc.material.uniforms.uTime!.value = this.#calm ? 0 : this.#time;
      if (arc.grow <= 0 || this.#calm) this.#freeArc(arc);
    }
    this.#leaving = this.#leaving.filter((arc) => arc.grow > 0 && !this.#calm);
    for (const arc of this.#arcs) {
      if (!arc) continue;
      const target = arc.step <= this.#step ? 1 : 0;
      arc.grow = this.#calm ? target : target > arc.grow ? Math.min(1, arc.grow + GROW_PER_S * dt) : Math.max(0, arc.grow - GROW_PER_S * dt);
      arc.mesh.visible = arc.grow > 0;
      arc.material.uniforms.uGrow!.value = arc.grow;
      arc.material.uniforms.uTime!.value = this.#calm ? 0 : this.#time;
    }
    this.#controls.autoRotate =
      !this.#calm && this.#focus < 0 && !this.#playing && !this.#dragging && !this.#flight && this.#time >= this.#turnAt;
    this.#fly();
    this.#controls.update(dt);
  }

  #draw(): void {
    if (this.#disposed || this.#contextLost) return;
    this.#dotMaterial.uniforms.uTime!.value = this.#time;
    this.#starMaterial.uniforms.uTime!.value = this.#calm ? 0 : this.#time;
    this.#renderer.render(this.#scene, this.#camera);
    this.#layoutPins();
    this.#lastDraw = performance.now();
  }

  #layoutPins(): void {
    const width = this.#host.clientWidth || 800;
    const height = this.#host.clientHeight || 500;
    const cam = this.#camera.position;
    const toCam = cam.clone().normalize();
    const distance = cam.length();
    const p = new THREE.Vector3();
    for (const pin of this.#pins) {
      if (pin.shownAt < 0) continue;
      const facing = pin.normal.dot(toCam);
      // Pins well behind the horizon are not laid out at all.
      if (facing < -0.35) {
        pin.el.style.display = 'none';
        continue;
      }
      pin.el.style.display = '';
      p.copy(pin.normal).multiplyScalar(RADIUS).project(this.#camera);
      const x = ((p.x + 1) / 2) * width;
      const y = ((1 - p.y) / 2) * height;
      const scale = pinScale(distance, this.#base, facing < 0, pin.index === this.#focus);
      pin.el.style.transform = `translate(${x.toFixed(1)}px, ${y.toFixed(1)}px) scale(${scale.toFixed(3)})`;
      pin.el.style.opacity = facing < 0 ? '0.45' : '';
      pin.el.style.zIndex = String(Math.round(500 + facing * 400));
    }
  }

  #later(run: () => void, ms: number): void {
    const id = setTimeout(() => {
      this.#timers.delete(id);
      if (!this.#disposed) run();
    }, ms);
    this.#timers.add(id);
  }
}
