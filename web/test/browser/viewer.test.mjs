// @ts-check
// The photo viewer in Chromium over a real library of 30 JPEGs, some of
// them portrait, on a test page that opens it the Library's way, with the
// page's real client: Right steps through the read photos and waits on the
// last read one for the next page; Escape with More open closes only the
// menu; Tab stays inside; "+" zooms a JPEG on its original, asked exactly
// once, and "0" fits; a click beside a fitted portrait closes the viewer
// and one on it does not. A HEIC of which no preview is made shows the calm
// slide, and a video with sound alone cannot be played here.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { familyWithPhotos, takeIn, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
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

test('a HEIC without a preview shows the calm slide, and a video of sound alone cannot be played here', async () => {
  // The family of the first test, with three more files in its person's folder.
  const people = await (await world.engine.call('/people')).json();
  const folder = join(world.folder, 'Family Photos', people.items[0].folder_name);
  const work = join(world.folder, 'media');
  mkdirSync(work, { recursive: true });
  writePhotos(work, [{ name: 'src.jpg', size: [320, 240] }]);
  execFileSync('heif-enc', ['-q', '50', '-o', join(folder, 'blue.heic'), join(work, 'src.jpg')], { stdio: 'ignore' });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-c:a', 'aac', join(folder, 'sound.mp4')]);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10', '-t', '1', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', join(folder, 'clip.mp4')]);
  await waitUntilListed(world.engine, 3);
  const taken = await takeIn(world.engine);
  assert.ok('taken' in taken);
  const photos = await until(async () => {
    const all = await listed();
    const clip = all.find((ph) => ph.format === 'mp4' && ph.local.includes('preview_1600'));
    return all.length === 33 && clip ? all : undefined;
  }, 'the three files taken in, the clip with its preview');
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForFunction(() => 'qorTest' in window);

  const heic = photos.findIndex((ph) => ph.format === 'heic');
  await page.evaluate((i) => /** @type {any} */ (window).qorTest.viewer(i, 50), heic);
  await page.waitForFunction(() => document.querySelector('.viewer-calm')?.textContent === 'No preview for this file' + 'blue.heic');
  assert.equal(await page.locator('.viewer-large').count(), 0);
  await screenshots(page, 'viewer-calm');
  await page.keyboard.press('Escape');

  const sound = photos.findIndex((ph) => ph.format === 'mp4' && !ph.local.includes('preview_1600'));
  await page.evaluate((i) => /** @type {any} */ (window).qorTest.viewer(i, 50), sound);
  await page.click('.viewer-play');
  await page.locator('.viewer-panel:has-text("This computer cannot play this video here.")').waitFor();
  assert.equal(await page.locator('video').count(), 0);
  assert.equal(await page.locator('.viewer-panel button:has-text("Open in the system player")').count(), 1);
  await screenshots(page, 'viewer-cannot-play');
  await checkAccessibility(page);
  await p.done();
});

test('the Details dialog, and Add to album making a new album of three photos', async () => {
  const photos = await listed();
  const three = photos.slice(0, 3).map((ph) => ph.hash);
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForFunction(() => 'qorTest' in window);

  await page.evaluate((h) => /** @type {any} */ (window).qorTest.details(h), three[0]);
  const details = page.locator('[role="dialog"]');
  await details.locator('button:text-is("Close")').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Close');
  await screenshots(page, 'photo-details');
  await checkAccessibility(page);
  await page.keyboard.press('Escape');
  await details.waitFor({ state: 'detached' });

  const days = photos.slice(0, 3).map((ph) => /** @type {any} */ (ph).local_date).sort();
  await page.evaluate(([h, first, last]) => /** @type {any} */ (window).qorTest.addToAlbum(h, first, last), [three, days[0], days[2]]);
  const add = page.locator('[role="dialog"][aria-label="Add 3 photos to an album"]');
  await add.waitFor();
  await page.waitForFunction(() => !document.querySelector('[role="dialog"]')?.textContent?.includes('Loading albums…'));
  await add.locator('input[aria-label="New album name"]').fill("Kid's play");
  await screenshots(page, 'add-to-album');
  await checkAccessibility(page);
  await add.locator('button:text-is("Add")').click();
  await page.locator('.toast:has-text("Made the album Kid\'s play with 3 photos.")').waitFor();
  await screenshots(page, 'album-made-toast');
  const albums = (await (await world.engine.call('/albums?limit=500')).json()).items;
  const made = albums.find((/** @type {{name: string}} */ a) => a.name === "Kid's play");
  assert.equal(made?.photo_count, 3);
  await p.done();
});
