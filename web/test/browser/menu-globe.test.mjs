// @ts-check
// The menu's globe in Chromium with the real engine and two trips, its
// pictures counted as they are drawn, on the page's own clock: at most 15 a
// second, none while the window is hidden or behind others (unless the
// mouse is over it), none a minute after the last input until the mouse
// moves; under reduced motion one still picture with the engine's line;
// and album changes within 15 s give one request for the journey.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

import { pauseClock, setView } from '../kit/browser.mjs';
import { familyWithTravels, until } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'menu-globe');
/** @type {Promise<{trips: any[], globe: any}> | undefined} */
let travels;
const family = () => (travels ??= familyWithTravels(world.engine, world.folder));

// Every picture of the menu globe starts by clearing its canvas: counting
// those calls counts the pictures.
function countPictures() {
  const key = Symbol.for('qor-test-menu-pictures');
  /** @type {any} */ (window)[key] = 0;
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  /** @this {CanvasRenderingContext2D} @param {number} x @param {number} y @param {number} w @param {number} h */
  CanvasRenderingContext2D.prototype.clearRect = function (x, y, w, h) {
    if (this.canvas.parentElement?.classList.contains('menu-globe')) /** @type {any} */ (window)[key] += 1;
    return clear.call(this, x, y, w, h);
  };
}

/** @param {import('playwright-core').Page} page */
const pictures = (page) => page.evaluate(() => /** @type {any} */ (window)[Symbol.for('qor-test-menu-pictures')]);
/** @param {import('playwright-core').Page} page */
const resetPictures = (page) => page.evaluate(() => void (/** @type {any} */ (window)[Symbol.for('qor-test-menu-pictures')] = 0));

/**
 * Pictures drawn while the page's clock moves on by `ms`.
 * @param {import('playwright-core').Page} page
 * @param {number} ms
 */
async function picturesOver(page, ms) {
  await resetPictures(page);
  await page.clock.runFor(ms);
  return pictures(page);
}

/**
 * The page on its own clock, standing, once the menu globe shows the
 * engine's line.
 * @param {{reducedMotion?: 'reduce', watch?: (page: import('playwright-core').Page) => void}} [how]
 *   `watch` is given the page before it loads
 */
async function openOnClock(how = {}) {
  const { globe } = await family();
  const line = `2 trips · ${globe.stats.places} places`;
  const p = await world.open();
  const { page } = p;
  if (how.reducedMotion) await page.emulateMedia({ reducedMotion: how.reducedMotion });
  await page.addInitScript(countPictures);
  how.watch?.(page);
  await page.clock.install();
  await page.goto(world.start);
  await page.waitForSelector(`.menu-globe[aria-label="Open the globe, ${line}"]`);
  await pauseClock(page);
  return { p, page, line };
}

test('the menu globe draws at most 15 pictures a second, and none while hidden or behind', async () => {
  const { p, page } = await openOnClock();
  // The mouse stays clear of the globe: over the globe it turns faster and
  // also behind other windows.
  await page.mouse.move(600, 400);
  for (let second = 0; second < 3; second++) {
    const n = await picturesOver(page, 1_000);
    assert.ok(n >= 10 && n <= 15, `${n} pictures in second ${second}`);
  }

  await setView(page, { hidden: true });
  assert.equal(await picturesOver(page, 3_000), 0, 'none while hidden');
  await setView(page, { hidden: false });
  assert.ok((await picturesOver(page, 1_000)) > 0, 'turning again when shown');

  await setView(page, { behind: true });
  assert.equal(await picturesOver(page, 3_000), 0, 'none while behind other windows');
  const box = await page.locator('.menu-globe canvas').boundingBox();
  assert.ok(box);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const hovered = await picturesOver(page, 1_000);
  assert.ok(hovered >= 10 && hovered <= 15, `${hovered} pictures under the mouse`);
  await page.mouse.move(600, 400);
  assert.equal(await picturesOver(page, 2_000), 0, 'none once the mouse left');
  await setView(page, { behind: false });
  assert.ok((await picturesOver(page, 1_000)) > 0, 'turning again in front');
  await page.clock.resume();
  await p.done();
});

test('the menu globe rests a minute after the last input until the mouse moves', async () => {
  const { p, page } = await openOnClock();
  await page.mouse.move(600, 400);
  await page.clock.runFor(58_500);
  assert.ok((await picturesOver(page, 1_000)) > 0, 'still turning before the minute is up');
  await page.clock.runFor(1_000);
  assert.equal(await picturesOver(page, 5_000), 0, 'resting after a minute without input');
  await page.mouse.move(620, 420);
  assert.ok((await picturesOver(page, 1_000)) > 0, 'turning again after a mouse move');
  await page.clock.resume();
  await p.done();
});

test('under reduced motion the menu globe keeps one picture with the engine\'s line', async () => {
  const { p, page, line } = await openOnClock({ reducedMotion: 'reduce' });
  assert.equal(await page.locator('.menu-globe-line').textContent(), line);
  assert.ok(await page.locator('.menu-globe-line').isVisible());
  const canvas = page.locator('.menu-globe canvas');
  const before = await canvas.evaluate((c) => /** @type {HTMLCanvasElement} */ (c).toDataURL());
  const drawn = await canvas.evaluate((c) => {
    const g = /** @type {HTMLCanvasElement} */ (c).getContext('2d');
    const mid = Math.floor(/** @type {HTMLCanvasElement} */ (c).width / 2);
    return g ? g.getImageData(mid, mid, 1, 1).data[3] : 0;
  });
  assert.ok(drawn > 0, 'the sphere is drawn');
  await page.mouse.move(600, 400);
  assert.equal(await picturesOver(page, 5_000), 0, 'it never turns');
  assert.equal(await canvas.evaluate((c) => /** @type {HTMLCanvasElement} */ (c).toDataURL()), before);
  await page.clock.resume();
  await p.done();
});

test('album changes within 15 s give one request for the journey', async () => {
  let updates = 0;
  const { p, page } = await openOnClock({
    watch: (page) =>
      page.on('websocket', (ws) =>
        ws.on('framereceived', (f) => {
          if (JSON.parse(String(f.payload)).type === 'albums.updated') updates += 1;
        }),
      ),
  });
  /** @param {import('playwright-core').Request} r */
  const isGlobe = (r) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/v1/globe';
  let asked = 0;
  page.on('request', (r) => {
    if (isGlobe(r)) asked += 1;
  });
  const hashes = (await (await world.engine.call('/photos?limit=2')).json()).items.map((/** @type {any} */ x) => x.hash);
  assert.equal(hashes.length, 2);
  // Three new albums 2 s apart on the page's clock, each announced.
  for (let i = 0; i < 3; i++) {
    const made = await world.engine.call('/albums', {
      method: 'POST',
      body: JSON.stringify({ name: `Changed ${i}`, hashes }),
      headers: { 'Idempotency-Key': randomUUID() },
    });
    assert.equal(made.status, 200);
    await until(async () => (updates > i ? true : undefined), `album change ${i + 1} announced`);
    await page.evaluate(() => 0);
    await page.clock.runFor(2_000);
  }
  assert.equal(asked, 0, 'nothing asked before 15 s have passed');
  const next = page.waitForResponse((r) => isGlobe(r.request()));
  await page.clock.runFor(15_000);
  await next;
  assert.equal(asked, 1);
  await page.clock.runFor(15_000);
  await page.evaluate(() => 0);
  assert.equal(asked, 1, 'one request for the three changes');
  await page.clock.resume();
  await p.done();
});
