// @ts-check
// The Library over 10,000 photos in Chromium with the real engine: from the
// click on "Library" to the first tiles, over a few fresh pages; then a
// steady scroll to the end, one step a frame, with the frames' times, the
// long tasks and long animation frames, and the most tile elements on the
// page at once. Beside it in the same run, Chromium scrolling a plain page
// that holds all 10,000 tiles as still squares.
//
//   QOR_ENGINE_BIN=… QOR_PAGE_DIST=… QOR_PAGE_POLICY=… node bench/library.mjs [loads]
//
// The JPEGs and the engine's data are made once (a take-in of 10,000 files
// and their previews takes minutes) under $QOR_BENCH_CACHE, by default
// ~/.cache/quorrel-bench, and kept between runs.

import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { homedir, tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { kLarge, launchBrowser, openPage } from '../test/kit/browser.mjs';
import { startEngine } from '../test/kit/engine.mjs';
import { makeFamily, takeIn, waitUntilListed, writePhotos } from '../test/kit/fixture.mjs';
import { servePage } from '../test/kit/server.mjs';

const loads = Number(process.argv[2] ?? 5);
const kPhotos = 10_000;
// Pixels scrolled a frame: 60 frames a second go through the whole library
// in about half a minute.
const kStep = 80;
const dist = process.env.QOR_PAGE_DIST;
if (!dist) throw new Error('QOR_PAGE_DIST names no folder');

const cache = join(process.env.QOR_BENCH_CACHE ?? join(homedir(), '.cache', 'quorrel-bench'), `library-${kPhotos}`);
const appData = join(cache, 'app');
const family = join(cache, 'Family Photos');
const ready = join(cache, 'ready');

/** @typedef {import('../test/kit/engine.mjs').Engine} Engine */

// Five a day back from the end of November 2026, over five and a half
// years; each of its own colour, so that no two are the same photo.
const specs = Array.from({ length: kPhotos }, (_, i) => {
  const day = new Date(Date.UTC(2026, 10, 30) - Math.floor(i / 5) * 86_400_000);
  const taken = `${day.getUTCFullYear()}:${String(day.getUTCMonth() + 1).padStart(2, '0')}:${String(day.getUTCDate()).padStart(2, '0')} 1${i % 5}:00:00`;
  return { name: `b${i}.jpg`, taken, colour: /** @type {[number, number, number]} */ ([i % 256, Math.floor(i / 256) % 256, 77]) };
});

/**
 * @param {() => Promise<boolean>} probe
 * @param {string} what
 * @param {number} limitMs
 */
async function waitFor(probe, what, limitMs) {
  const end = Date.now() + limitMs;
  while (!(await probe())) {
    if (Date.now() > end) throw new Error(`no ${what} in ${limitMs / 1000} s`);
    await sleep(500);
  }
}

/**
 * How many photos the engine lists, and how many of them have a small preview.
 * @param {Engine} engine
 */
async function listed(engine) {
  let cursor = '';
  let all = 0;
  let previews = 0;
  do {
    const r = await engine.call(`/photos?limit=500${cursor && `&cursor=${encodeURIComponent(cursor)}`}`);
    if (!r.ok) return { all: 0, previews: 0 };
    const page = await r.json();
    all += page.items.length;
    previews += page.items.filter((/** @type {{local: string[]}} */ p) => p.local.includes('preview_320')).length;
    cursor = page.next_cursor ?? '';
  } while (cursor);
  return { all, previews };
}

/** @param {Engine} engine */
async function makeLibrary(engine) {
  console.log(`making the library of ${kPhotos} photos under ${cache} (once)`);
  const made = await makeFamily(engine, { folder: family });
  if (!('family' in made)) throw new Error(made.missing);
  const people = await (await engine.call('/people')).json();
  const folder = join(family, people.items[0].folder_name);
  for (let at = 0; at < kPhotos; at += 1_000) writePhotos(folder, specs.slice(at, at + 1_000));
  await waitUntilListed(engine, kPhotos, 60 * 60_000);
  const taken = await takeIn(engine);
  if (!('taken' in taken)) throw new Error(taken.missing);
  await waitFor(async () => (await listed(engine)).previews === kPhotos, 'previews of every photo', 60 * 60_000);
  writeFileSync(ready, `${new Date().toISOString()}\n`);
}

// A plain page of every tile at once, as the same grid would be without
// drawing only what is near the view; its style is a file of its own, as
// the page's policy refuses styles written in the document.
function plainPage() {
  const root = mkdtempSync(join(tmpdir(), 'qor-bench-plain-'));
  const tiles = Array.from({ length: kPhotos }, (_, i) => `<div class="c${i % 8}"></div>`).join('');
  const colours = Array.from({ length: 8 }, (_, i) => `.c${i}{background:rgb(${30 * i},${200 - 20 * i},77)}`).join('');
  writeFileSync(
    join(root, 'plain.css'),
    `body{margin:0;display:flex;height:100vh}main{flex:1;overflow-y:auto;padding:26px 32px}
.g{display:grid;grid-template-columns:repeat(auto-fill,96px);gap:12px}.g>div{height:96px}${colours}`,
  );
  writeFileSync(
    join(root, 'index.html'),
    `<!doctype html><html><head><meta charset="utf-8"><title>plain</title><link rel="stylesheet" href="plain.css"></head>` +
      `<body><main class="main"><div class="g">${tiles}</div></main></body></html>`,
  );
  return root;
}

// Scrolls the page's panel to its end, one step a frame.
/** @param {{step: number, tiles: string}} how */
function scrollToEnd(how) {
  const panel = /** @type {HTMLElement} */ (document.querySelector('main.main'));
  const seen = /** @type {any} */ (window)[Symbol.for('qor-bench')];
  const longBefore = seen.long.length;
  const loafBefore = seen.loaf.length;
  return new Promise((resolve) => {
    /** @type {number[]} */
    const frames = [];
    let most = 0;
    let last = 0;
    const start = performance.now();
    /** @param {number} t */
    const tick = (t) => {
      if (last > 0) frames.push(t - last);
      last = t;
      most = Math.max(most, document.querySelectorAll(how.tiles).length);
      if (panel.scrollTop + panel.clientHeight >= panel.scrollHeight - 1) {
        resolve({
          frames,
          ms: performance.now() - start,
          px: panel.scrollHeight,
          most,
          long: seen.long.length - longBefore,
          loaf: seen.loaf.length - loafBefore,
        });
        return;
      }
      panel.scrollTop += how.step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

function observe() {
  const seen = { long: /** @type {number[]} */ ([]), loaf: /** @type {number[]} */ ([]), clicked: 0, firstTile: 0 };
  Object.defineProperty(window, Symbol.for('qor-bench'), { value: seen });
  for (const [type, list] of /** @type {[string, number[]][]} */ ([['longtask', seen.long], ['long-animation-frame', seen.loaf]])) {
    try {
      new PerformanceObserver((l) => list.push(...l.getEntries().map((e) => e.duration))).observe({ type, buffered: false });
    } catch {
      // An entry type this Chromium does not know is left out.
    }
  }
  document.addEventListener(
    'click',
    (e) => {
      if (e.target instanceof Element && e.target.closest('.nav')?.textContent?.includes('Library')) seen.clicked = performance.now();
    },
    true,
  );
  new MutationObserver(() => {
    if (seen.clicked > 0 && seen.firstTile === 0 && document.querySelector('.lib-tile:not(.waiting)')) seen.firstTile = performance.now();
  }).observe(document, { subtree: true, childList: true });
}

/** @param {number[]} v */
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? /** @type {number} */ (s[m]) : (/** @type {number} */ (s[m - 1]) + /** @type {number} */ (s[m])) / 2;
};

/** @param {{frames: number[], ms: number}} r */
const fps = (r) => (r.frames.length * 1000) / r.ms;

if (!existsSync(ready)) rmSync(cache, { recursive: true, force: true });
mkdirSync(appData, { recursive: true });
const pageServer = await servePage(dist);
const plainRoot = plainPage();
const plainServer = await servePage(plainRoot);
const engine = await startEngine({ origin: pageServer.origin, appData });
const browser = await launchBrowser();
/** @type {number[]} */
const firstTiles = [];
/** @type {any} */
let libraryScroll;
/** @type {any} */
let plainScroll;
/** @type {any} */
let noGlobeScroll;
try {
  if (!existsSync(ready)) await makeLibrary(engine);
  await waitFor(async () => (await listed(engine)).all === kPhotos, `${kPhotos} photos listed`, 10 * 60_000);

  for (let i = 0; i <= loads; ++i) {
    const p = await openPage(browser, { descriptor: engine.descriptor, viewport: kLarge });
    await p.page.addInitScript(observe);
    await p.page.goto(`${pageServer.origin}/index.html`);
    await p.page.click('.nav:has-text("Library")');
    await p.page.waitForFunction(() => /** @type {any} */ (window)[Symbol.for('qor-bench')].firstTile > 0);
    const ms = await p.page.evaluate(() => {
      const seen = /** @type {any} */ (window)[Symbol.for('qor-bench')];
      return seen.firstTile - seen.clicked;
    });
    // The first is a warm-up of the engine's and the browser's caches.
    if (i > 0) firstTiles.push(ms);
    if (i === loads) {
      await p.page.waitForFunction(() => document.querySelectorAll('.lib-tile.waiting').length === 0);
      libraryScroll = await p.page.evaluate(scrollToEnd, { step: kStep, tiles: '.lib-tile' });
      // The same scroll again with the menu globe taken off the page: what
      // the globe costs each frame.
      await p.page.evaluate(() => {
        document.querySelector('.menu-globe')?.remove();
        /** @type {HTMLElement} */ (document.querySelector('main.main')).scrollTop = 0;
      });
      await p.page.waitForFunction(() => document.querySelectorAll('.lib-tile.waiting').length === 0);
      noGlobeScroll = await p.page.evaluate(scrollToEnd, { step: kStep, tiles: '.lib-tile' });
    }
    p.check();
    await p.close();
  }
  const plain = await openPage(browser, { viewport: kLarge });
  await plain.page.addInitScript(observe);
  await plain.page.goto(`${plainServer.origin}/index.html`);
  plainScroll = await plain.page.evaluate(scrollToEnd, { step: kStep, tiles: '.g > div' });
  await plain.done();
} finally {
  await browser.close();
  await engine.stop();
  await pageServer.close();
  await plainServer.close();
  rmSync(plainRoot, { recursive: true, force: true });
}

const fmt = (/** @type {number} */ n) => n.toFixed(1);
/** @param {string} name @param {any} r */
const scrollLine = (name, r) =>
  `  ${name} ${fmt(fps(r))} frames/s, worst frame ${fmt(Math.max(...r.frames))} ms, ` +
  `${r.long} long tasks, ${r.loaf} long animation frames, at most ${r.most} tile elements (${r.px} px in ${fmt(r.ms / 1000)} s)`;
console.log(`the Library over ${kPhotos} photos, ${kLarge.width}x${kLarge.height}:`);
console.log(`  click on Library to the first tiles: median ${fmt(median(firstTiles))} ms, worst ${fmt(Math.max(...firstTiles))} ms over ${loads} fresh pages`);
console.log(`steady scroll to the end, ${kStep} px a frame:`);
console.log(scrollLine('Library:   ', libraryScroll));
console.log(scrollLine('no globe:  ', noGlobeScroll));
console.log(scrollLine('plain grid:', plainScroll));
/** @param {any} r */
const medianFrame = (r) => median(r.frames);
console.log(`  median frame: Library ${fmt(medianFrame(libraryScroll))} ms, without the menu globe ${fmt(medianFrame(noGlobeScroll))} ms, plain ${fmt(medianFrame(plainScroll))} ms`);
console.log(`  ratio Library/plain: frames/s ${(fps(libraryScroll) / fps(plainScroll)).toFixed(2)}, worst frame ${(Math.max(...libraryScroll.frames) / Math.max(...plainScroll.frames)).toFixed(2)}`);
