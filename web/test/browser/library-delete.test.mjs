// @ts-check
// Delete for good from the Library's selection bar in Chromium with the
// real engine: two of three chosen photos are asked about straight away,
// go to the Trash, and leave the grid, which reads the library again.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { familyWithPhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'library-delete');

const kPhotos = Array.from({ length: 3 }, (_, i) => ({ name: `p${i}.jpg`, taken: `2026:06:0${i + 1} 10:00:00` }));

/** @returns {Promise<string[]>} */
async function listed() {
  const r = await world.engine.call('/photos?limit=500');
  assert.ok(r.ok, `GET /photos answered ${r.status}`);
  return (await r.json()).items.map((/** @type {{hash: string}} */ p) => p.hash);
}

test('two chosen photos are deleted for good from the selection bar and leave the grid', async () => {
  await familyWithPhotos(world.engine, world.folder, kPhotos);
  const hashes = await listed();
  assert.equal(hashes.length, 3);
  const two = hashes.slice(0, 2);

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("3 photos")');
  for (const h of two) await page.locator(`.lib-tile[data-hash="${h}"] .tile-check`).click();
  await page.waitForSelector('.select-bar strong:text-is("2 selected")');
  await page.click('.select-bar button:has-text("Delete for good on this computer")');
  const question = page.locator('[role="dialog"]:has(h2:text-matches("^Delete 2 photos for good on .+\\\\?$"))');
  await question.locator('button:has-text("Delete for good")').click();
  await page.waitForSelector('.toast:has-text("2 photos deleted for good on ")');
  await page.waitForSelector('.lib-count:text-is("1 photo")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile:not(.waiting)').length === 1);
  assert.equal(await page.locator('.select-bar').isHidden(), true);
  assert.deepEqual(await listed(), [hashes[2]]);
  await p.done();
});
