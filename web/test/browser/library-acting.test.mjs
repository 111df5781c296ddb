// @ts-check
// The Library's selection and viewer in Chromium with the real engine:
// three chosen photos make the new album "Kid's play" through Add to album,
// two more are added to it and taken back by the toast's Undo, and a tile
// opens the photo viewer over the Library's list, which steps to the next
// photo and gives that photo's tile the focus on Escape; the album's page
// opens the viewer over its photos the same way.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { familyWithPhotos, until } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'library-acting');

// Each photo on a day of its own, so that the list's order is known.
const kPhotos = Array.from({ length: 5 }, (_, i) => ({ name: `p${i}.jpg`, taken: `2026:07:0${i + 1} 10:00:00` }));

/** @returns {Promise<{id: string, name: string, photo_count: number}[]>} */
async function albums() {
  const r = await world.engine.call('/albums?limit=500');
  assert.ok(r.ok, `GET /albums answered ${r.status}`);
  return (await r.json()).items;
}

test('the Library adds its selection to a new album and to an album with Undo, and opens the viewer from a tile', async () => {
  await familyWithPhotos(world.engine, world.folder, kPhotos);
  /** @type {string[]} */
  const hashes = (await (await world.engine.call('/photos?limit=500')).json()).items.map((/** @type {{hash: string}} */ p) => p.hash);
  assert.equal(hashes.length, 5);

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("5 photos")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile:not(.waiting)').length === 5);
  /** @param {string} hash */
  const tile = (hash) => page.locator(`.lib-tile[data-hash="${hash}"]`);
  /** @param {string[]} chosen */
  const choose = async (chosen) => {
    for (const h of chosen) await tile(h).locator('.tile-check').click();
    await page.waitForSelector(`.select-bar strong:text-is("${chosen.length} selected")`);
  };

  // A new album of three.
  await choose(hashes.slice(0, 3));
  await page.click('.select-bar button:has-text("Add to album")');
  const dialog = page.locator('[role="dialog"]:has(h2:text-is("Add 3 photos to an album"))');
  await dialog.locator('.choices:not(:has-text("Loading albums…"))').waitFor();
  await dialog.locator('input.album-name').fill("Kid's play");
  await dialog.locator('button:text-is("Add")').click();
  await page.waitForSelector(`.toast:has-text("Made the album Kid's play with 3 photos.") button:text-is("Open")`);
  assert.equal(await page.locator('.select-bar').isHidden(), true);
  const made = (await albums()).find((a) => a.name === "Kid's play");
  assert.ok(made, "no album Kid's play");
  assert.equal(made.photo_count, 3);

  // Two more added to it, then taken back.
  await choose(hashes.slice(3, 5));
  await page.click('.select-bar button:has-text("Add to album")');
  const again = page.locator('[role="dialog"]:has(h2:text-is("Add 2 photos to an album"))');
  await again.locator(`input[value="${made.id}"]`).check();
  await again.locator('button:text-is("Add")').click();
  await page.click(`.toast:has-text("2 photos added to Kid's play.") button:text-is("Undo")`);
  await page.waitForSelector('.toast:has-text("Undone.")');
  await until(async () => ((await albums()).find((a) => a.id === made.id)?.photo_count === 3 ? true : undefined), 'the album of 3 again');

  // The viewer over the Library's list: one step, then Escape.
  const [first, second] = /** @type {[string, string]} */ (hashes);
  await tile(first).locator('.photo-tile-open').click();
  const viewer = page.locator('[role="dialog"][aria-label="Photo viewer"]');
  await viewer.waitFor();
  /** @param {string} hash */
  const showing = (hash) =>
    page.waitForFunction((h) => document.querySelector('.viewer-large')?.getAttribute('src')?.includes(h) === true, hash);
  await showing(first);
  await page.keyboard.press('ArrowRight');
  await showing(second);
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  await until(
    () => page.evaluate(() => document.activeElement?.closest('.lib-tile')?.getAttribute('data-hash') || undefined),
    'the focus on a tile',
  ).then((h) => assert.equal(h, second));

  // The same on the album's page, where Escape closes the viewer and
  // leaves the page where it is.
  await page.click('.nav:has-text("Albums")');
  await page.click(`.album-card[data-album="${made.id}"]`);
  const inAlbum = (await (await world.engine.call(`/albums/${encodeURIComponent(made.id)}/photos?limit=500`)).json()).items.map(
    (/** @type {{hash: string}} */ x) => x.hash,
  );
  const [one, two] = /** @type {[string, string]} */ (inAlbum);
  await page.locator(`.album-tile[data-hash="${one}"] .photo-tile-open`).click();
  await viewer.waitFor();
  await showing(one);
  await page.keyboard.press('ArrowRight');
  await showing(two);
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  await page.waitForFunction((h) => document.activeElement?.closest('.album-tile')?.getAttribute('data-hash') === h, two);
  assert.equal(await page.textContent('.album h1'), "Kid's play");
  await p.done();
});
