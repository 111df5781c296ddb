// @ts-check
// The photo viewer's other media and the dialogs the Library opens, in
// Chromium with the real engine on the test page that holds them with the
// page's real client: a HEIC made by heif-enc, of which no preview is made,
// shows the calm slide; a video of sound alone made by ffmpeg cannot be
// played here; the Details dialog starts on Close; and Add to album makes
// a new album of three photos.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { familyWithPhotos, takeIn, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { buildScreensPage } from '../kit/screens-page.mjs';

const world = pageWithEngine({ before, after }, 'viewer-media', { built: buildScreensPage });

/** @returns {Promise<{hash: string, format: string, local_date: string, local: string[]}[]>} newest first */
async function listed() {
  return (await (await world.engine.call('/photos?limit=500')).json()).items;
}

test('a HEIC without a preview shows the calm slide, and a video of sound alone cannot be played here', async () => {
  await familyWithPhotos(
    world.engine,
    world.folder,
    ['a', 'b', 'c'].map((n, i) => ({ name: `${n}.jpg`, taken: `2026:04:0${i + 1} 10:00:00` })),
  );
  // Three more files in the person's folder, taken in the same way.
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
    return all.length === 6 && clip ? all : undefined;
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

  const days = photos.slice(0, 3).map((ph) => ph.local_date).sort();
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
