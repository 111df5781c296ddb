// @ts-check
// What the globes cost in Chromium with the real engine.
//
// The 3D globe with every land dot lit: the family's one place at home,
// and its journey answered as if every country and every US state had been
// reached. Over a run of animation frames while it turns by itself: the
// time between frames (median, p95), and the main thread's work a frame
// (the browser's own task and script counters).
//
// The menu globe while it turns on Home, window in front and the mouse
// clear of it: its pictures and the page's script time per second, beside
// the same page with the globe still (reduced motion), whose difference is
// what the turning costs.
//
//   QOR_ENGINE_BIN=… QOR_PAGE_DIST=… QOR_PAGE_POLICY=… node bench/globe.mjs [frames] [seconds]

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { kLarge, launchBrowser, openPage } from '../test/kit/browser.mjs';
import { startEngine } from '../test/kit/engine.mjs';
import { familyWithPhotos, until } from '../test/kit/fixture.mjs';
import { servePage } from '../test/kit/server.mjs';

const kFrames = Number(process.argv[2] ?? 300);
const kSeconds = Number(process.argv[3] ?? 10);
const dist = process.env.QOR_PAGE_DIST;
if (!dist) throw new Error('QOR_PAGE_DIST names no folder');
const world = JSON.parse(readFileSync(fileURLToPath(new URL('../../core/album/data/places/world.json', import.meta.url)), 'utf8'));

/** @typedef {import('playwright-core').Page} Page */

/**
 * The browser's counters of the page's main thread, in ms.
 * @param {import('playwright-core').CDPSession} cdp
 */
async function counters(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  /** @param {string} name */
  const get = (name) => 1000 * (metrics.find((/** @type {{name: string}} */ m) => m.name === name)?.value ?? 0);
  return { task: get('TaskDuration'), script: get('ScriptDuration') };
}

/**
 * The times between `n` animation frames, in ms.
 * @param {Page} page
 * @param {number} n
 * @returns {Promise<number[]>}
 */
function frameGaps(page, n) {
  return page.evaluate(
    (count) =>
      new Promise((done) => {
        /** @type {number[]} */
        const gaps = [];
        let last = 0;
        /** @param {number} at */
        const tick = (at) => {
          if (last > 0) gaps.push(at - last);
          last = at;
          if (gaps.length >= count) done(gaps);
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    n,
  );
}

// Counts the menu globe's pictures: each starts by clearing its canvas.
function countPictures() {
  const key = Symbol.for('qor-bench-menu-pictures');
  /** @type {any} */ (window)[key] = 0;
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  /** @this {CanvasRenderingContext2D} @param {number} x @param {number} y @param {number} w @param {number} h */
  CanvasRenderingContext2D.prototype.clearRect = function (x, y, w, h) {
    if (this.canvas.parentElement?.classList.contains('menu-globe')) /** @type {any} */ (window)[key] += 1;
    return clear.call(this, x, y, w, h);
  };
}

/** @param {number[]} v @param {number} q */
const quantile = (v, q) => {
  const s = [...v].sort((a, b) => a - b);
  return /** @type {number} */ (s[Math.min(s.length - 1, Math.floor(q * s.length))]);
};
const fmt = (/** @type {number} */ n) => n.toFixed(1);

const folder = mkdtempSync(join(tmpdir(), 'qor-bench-globe-'));
const pageServer = await servePage(dist);
const engine = await startEngine({ origin: pageServer.origin });
const browser = await launchBrowser();
/** @type {{gaps: number[], task: number, script: number} | undefined} */
let globe;
/** @type {Record<string, {pictures: number, script: number}>} */
const menu = {};
try {
  await familyWithPhotos(engine, folder, [{ name: 'home.jpg', taken: '2026:06:01 10:00:00', gps: { lat: 51.5, lon: -0.12 } }]);
  await until(async () => ((await (await engine.call('/globe')).json()).journey.places.length === 1 ? true : undefined), 'the place at home');

  // The 3D globe, every land dot lit.
  {
    const p = await openPage(browser, { descriptor: engine.descriptor, viewport: kLarge });
    const { page } = p;
    await page.addInitScript(() => localStorage.setItem('qor-globe-view', 'globe'));
    await page.route('**/api/v1/globe*', async (route) => {
      const answer = await (await route.fetch()).json();
      answer.journey.countryStep = world.countries.map(() => 0);
      answer.journey.stateStep = world.states.map(() => 0);
      answer.version = `${answer.version}-all-lit`;
      await route.fulfill({ json: answer });
    });
    await page.goto(`${pageServer.origin}/index.html`);
    await page.click('.nav:has-text("Globe")');
    await page.waitForSelector('.globe-3d canvas');
    // The dots take 0.9 s to light; the first frames compile the shaders.
    await frameGaps(page, 120);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const before = await counters(cdp);
    const gaps = await frameGaps(page, kFrames);
    const after = await counters(cdp);
    globe = { gaps, task: (after.task - before.task) / kFrames, script: (after.script - before.script) / kFrames };
    p.check();
    await p.close();
  }

  // The menu globe turning on Home, and the same page with it still.
  for (const [name, reducedMotion] of /** @type {const} */ ([['turning', 'no-preference'], ['still', 'reduce']])) {
    const p = await openPage(browser, { descriptor: engine.descriptor, viewport: kLarge });
    const { page } = p;
    await page.emulateMedia({ reducedMotion });
    await page.addInitScript(countPictures);
    await page.goto(`${pageServer.origin}/index.html`);
    await page.waitForSelector('.menu-globe-line:has-text("No trips yet")');
    await page.waitForSelector('.home .hero');
    await page.mouse.move(900, 500);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const startPictures = await page.evaluate(() => /** @type {any} */ (window)[Symbol.for('qor-bench-menu-pictures')]);
    const before = await counters(cdp);
    const started = Date.now();
    await page.waitForTimeout(kSeconds * 1000);
    const after = await counters(cdp);
    const seconds = (Date.now() - started) / 1000;
    const pictures = (await page.evaluate(() => /** @type {any} */ (window)[Symbol.for('qor-bench-menu-pictures')])) - startPictures;
    menu[name] = { pictures: pictures / seconds, script: (after.script - before.script) / seconds };
    p.check();
    await p.close();
  }
} finally {
  await browser.close();
  await engine.stop();
  await pageServer.close();
  rmSync(folder, { recursive: true, force: true });
}

const g = /** @type {NonNullable<typeof globe>} */ (globe);
const turning = /** @type {{pictures: number, script: number}} */ (menu.turning);
const still = /** @type {{pictures: number, script: number}} */ (menu.still);
console.log(`the 3D globe, every land dot lit (${world.countries.length} countries, ${world.states.length} states), ${kLarge.width}x${kLarge.height}, ${kFrames} frames:`);
console.log(`  time between frames: median ${fmt(quantile(g.gaps, 0.5))} ms, p95 ${fmt(quantile(g.gaps, 0.95))} ms, worst ${fmt(Math.max(...g.gaps))} ms`);
console.log(`  main thread a frame: ${fmt(g.task)} ms of tasks, ${fmt(g.script)} ms of script`);
console.log(`the menu globe on Home over ${kSeconds} s:`);
console.log(`  turning: ${fmt(turning.pictures)} pictures/s, page script ${fmt(turning.script)} ms/s`);
console.log(`  still:   ${fmt(still.pictures)} pictures/s, page script ${fmt(still.script)} ms/s`);
console.log(`  the turning costs ${fmt(turning.script - still.script)} ms of script a second`);
