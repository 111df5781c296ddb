// @ts-check
// The Library's copies filter in Chromium with the real engine: a photo in a
// person's folder with two copies outside it is the one photo that matches,
// the match line ends with its extra copies and their size, and its tile
// says how many files hold it; the photo stored once shows no tag.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { familyWithCopies, until } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'library-copies');

test('the copies filter shows the extra copies of the match and tags a photo held in three files', async () => {
  await familyWithCopies(world.engine, world.folder);
  // The engine's own answer for the filter, once it has seen both copies.
  const first = await until(async () => {
    const page = await (await world.engine.call('/photos?duplicates=true&limit=10')).json();
    return page.extra_files === 2 && page.items?.[0]?.file_count === 3 ? page : undefined;
  }, 'the two copies seen by the engine');
  const [copied] = first.items;

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("2 photos")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile:not(.waiting)').length === 2);
  assert.equal(await page.locator('.files-tag').count(), 0);

  await page.getByLabel('Copies of another file').check();
  await page.waitForSelector('.lib-count:has-text("1 photo")');
  const line = page.locator('.lib-match-text');
  await line.filter({ hasText: /^1 photo matches, [\d.]+ (bytes|KB)\. 2 extra copies, 1\.\d KB\.$/ }).waitFor();
  await page.waitForSelector(`.lib-tile[data-hash="${copied.hash}"] .files-tag:text-is("3 files")`);
  assert.equal(await page.locator('.lib-tile').count(), 1);
  await p.done();
});
