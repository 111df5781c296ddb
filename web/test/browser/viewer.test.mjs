// @ts-check
// The photo viewer in Chromium over a real library of 30 JPEGs, some of
// them portrait, on a test page that opens it the Library's way, with the
// page's real client: Right steps through the read photos and waits on the
// last read one for the next page; Escape with More open closes only the
// menu; Tab stays inside; "+" zooms a JPEG on its original, asked exactly
// once, and "0" fits; a click beside a fitted portrait closes the viewer
// and one on it does not. Other media and the dialogs are tried in
// viewer-media.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { familyWithPhotos, until } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { buildScreensPage } from '../kit/screens-page.mjs';

const world = pageWithEngine({ before, after }, 'viewer', { built: buildScreensPage });

/** @typedef {import('playwright-core').Page} Page */

// Every fifth photo stands upright; each was taken on its own day, so the
// list's order (newest first) is known.
const kPhotos = Array.from({ length: 30 }, (_, i) => ({
  name: `p${String(i).padStart(2, '0')}.jpg`,
  taken: `2026:04:${String(i + 1).padStart(2, '0')} 10:00:00`,
  size: /** @type {[number, number]} */ (i % 5 === 0 ? [300, 600] : [640, 480]),
}));

/** @returns {Promise<{hash: string, format: string, width: number, height: number, local: string[]}[]>} newest first */
async function listed() {
  return (await (await world.engine.call('/photos?limit=500')).json()).items;
}

/** @param {Page} page */
const shown = (page) => page.locator('.viewer-large').getAttribute('src');

/** @param {Page} page */
async function largeLoaded(page) {
  await page.waitForFunction(() => {
    const img = document.querySelector('.viewer-large');
    return img instanceof HTMLImageElement && img.complete && img.naturalWidth > 0 && document.querySelector('.viewer-small') === null;
  });
}

/**
 * Opens the viewer over the first page of `pageSize` photos at `at`.
 * @param {Page} page
 * @param {number} at
 * @param {number} pageSize
 */
async function openAt(page, at, pageSize) {
  await page.evaluate(([i, n]) => /** @type {any} */ (window).qorTest.viewer(i, n), [at, pageSize]);
  await page.locator('[role="dialog"][aria-label="Photo viewer"]').waitFor();
  await largeLoaded(page);
}

test('the viewer steps into the next page, keeps its keys, zooms on the original once and closes beside a portrait', async () => {
  await familyWithPhotos(world.engine, world.folder, kPhotos);
  // Previews are made after the take-in.
  const photos = await until(async () => {
    const all = await listed();
    return all.length === 30 && all.every((ph) => ph.local.includes('preview_1600')) ? all : undefined;
  }, 'large previews of the 30 photos');
  const p = await world.open();
  const { page } = p;
  const originals = new Map();
  page.on('request', (r) => {
    const m = /\/media\/([^/]+)\/original\?/.exec(r.url());
    if (m) originals.set(m[1], (originals.get(m[1]) ?? 0) + 1);
  });
  await page.goto(world.start);
  await page.waitForFunction(() => 'qorTest' in window);

  // Stepping: the tenth photo is the last read one, and its showing asks
  // the next page before Right is pressed again.
  await openAt(page, 8, 10);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');
  assert.match(String(await shown(page)), new RegExp(`/media/${photos[8]?.hash}/`));
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => /** @type {any} */ (window).qorTest.seen.pagesRead === 1);
  assert.match(String(await shown(page)), new RegExp(`/media/${photos[9]?.hash}/`));
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction((h) => document.querySelector('.viewer-large')?.getAttribute('src')?.includes(`/media/${h}/`), photos[10]?.hash);
  await largeLoaded(page);
  assert.equal(await page.evaluate(() => /** @type {any} */ (window).qorTest.seen.pages), 1);
  await page.waitForFunction(() => document.querySelector('.viewer-caption')?.textContent?.includes('.jpg · '));
  await screenshots(page, 'viewer-picture');
  await checkAccessibility(page);

  // Escape with the menu open closes only the menu.
  await page.click('.viewer-more-button');
  await page.locator('.viewer .menu button:has-text("Show in folder")').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.viewer .menu').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('viewer-more-button')), true);
  assert.equal(await page.locator('.viewer').count(), 1);

  // Tab never leaves the viewer.
  for (let i = 0; i < 8; ++i) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.querySelector('.viewer')?.contains(document.activeElement)), true);
  }
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.querySelector('.viewer')?.contains(document.activeElement)), true);

  // Zoom: the original of this JPEG is asked once, whatever the keys.
  await page.focus('.viewer-close');
  const hash = /** @type {string} */ (photos[10]?.hash);
  await page.keyboard.press('+');
  await page.waitForSelector('.viewer-original.loaded');
  assert.match(String(await page.locator('.viewer-layer').getAttribute('style')), /scale\(1\.5\)/);
  await screenshots(page, 'viewer-zoomed');
  await page.keyboard.press('=');
  await page.keyboard.press('0');
  assert.doesNotMatch(String(await page.locator('.viewer-layer').getAttribute('style')), /scale/);
  await page.keyboard.press('+');
  assert.match(String(await page.locator('.viewer-layer').getAttribute('style')), /scale\(1\.5\)/);
  assert.equal(await page.locator('.viewer-original').count(), 1);
  assert.deepEqual([...originals], [[hash, 1]]);
  // While zoomed a click does not close; fitted again, Escape does.
  await page.click('.viewer-top', { position: { x: 600, y: 5 } });
  assert.equal(await page.locator('.viewer').count(), 1);
  await page.keyboard.press('0');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.viewer').count(), 0);

  // A portrait: a click on it keeps the viewer, one on the dark band beside
  // it closes it.
  const upright = photos.findIndex((ph) => ph.height > ph.width);
  assert.ok(upright >= 0 && upright < 10, `an upright photo among the first ten: ${upright}`);
  await openAt(page, upright, 10);
  const box = await page.locator('.viewer-large').boundingBox();
  assert.ok(box);
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await page.locator('.viewer').count(), 1);
  await page.mouse.click(box.x + 20, box.y + box.height / 2);
  await page.locator('.viewer').waitFor({ state: 'detached' });
  assert.equal((await page.evaluate(() => /** @type {any} */ (window).qorTest.seen.closedOn)).at(-1), photos[upright]?.hash);
  await p.done();
});
