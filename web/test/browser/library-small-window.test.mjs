// @ts-check
// The Library in the window's smallest size (900 by 600) with the real
// engine and everything its controls can show at once: a paired phone
// (so the Phone filter is drawn), a file not from a phone (so its line is
// shown) and a search that is on (its line and the match line). The first
// row of photos still shows, whole and uncovered, under the controls.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, kSmall, screenshots } from '../kit/browser.mjs';
import { familyWithPhotos, threeYears, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { pairPhone, phoneMissing } from '../kit/phone.mjs';

const world = pageWithEngine({ before, after }, 'library-small-window');

/** @type {import('../kit/phone.mjs').Phone[]} */
const phones = [];
after(async () => {
  for (const p of phones) await p.stop();
});

/**
 * The top-most tile of the grid, where it is and whether the point in its
 * middle is its own (not under another part of the page).
 * @param {import('playwright-core').Page} page
 */
const firstTile = (page) =>
  page.evaluate(() => {
    const tiles = [...document.querySelectorAll('.lib-tile')].map((t) => ({ t, box: t.getBoundingClientRect() }));
    tiles.sort((a, b) => a.box.top - b.box.top || a.box.left - b.box.left);
    const first = tiles[0];
    if (!first) return undefined;
    const { box } = first;
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { top: box.top, bottom: box.bottom, height: box.height, own: hit !== null && first.t.contains(hit), window: innerHeight };
  });

/**
 * @param {import('playwright-core').Page} page
 * @param {string} when
 */
async function assertFirstRowShows(page, when) {
  const tile = await firstTile(page);
  assert.ok(tile, `${when}: no tile`);
  assert.ok(tile.height >= 96, `${when}: a tile is ${tile.height} pixels high`);
  assert.ok(tile.top >= 0 && tile.bottom <= tile.window, `${when}: the first tile spans ${tile.top} to ${tile.bottom} of ${tile.window}`);
  assert.ok(tile.own, `${when}: the first tile is covered`);
}

test('at 900 by 600 the first row of photos shows under every control of the Library', { skip: phoneMissing() || undefined }, async () => {
  await familyWithPhotos(world.engine, world.folder, threeYears(6));
  writePhotos(join(world.folder, 'Family Photos'), [{ name: 'loose.jpg', taken: '2025:05:05 10:00:00' }]);
  await waitUntilListed(world.engine, 1);
  const { phone } = await pairPhone(world.engine, { name: 'Anna phone' });
  phones.push(phone);

  const p = await world.open({ viewport: kSmall });
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("6 photos")');
  await page.waitForSelector('.nfp-line:has-text("1 file in the photo folder did not come from a family phone.")');
  await page.waitForSelector('#lib-filter-phone option:has-text("Anna phone")', { state: 'attached' });
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile').length > 0 && document.querySelectorAll('.lib-tile.waiting').length === 0);

  // Nothing the screen puts above the grid was dropped to make room.
  assert.equal(await page.locator('h1:text-is("Your photos and videos")').count(), 1);
  assert.equal(await page.locator('.lib-folder').count(), 1);
  assert.deepEqual(await page.locator('.lib-views button').allTextContents(), ['Days', 'Months', 'Years']);
  assert.equal(await page.locator('.lib-people button:text-is("Everyone")').count(), 1);
  assert.equal(await page.locator('input[aria-label="Search the library"]').count(), 1);
  assert.equal(await page.locator('.lib-filter').count(), 5);
  assert.equal(await page.locator('.lib-match button:text-is("Select all 6")').count(), 1);
  await assertFirstRowShows(page, 'unfiltered');
  await screenshots(page, 'library-small-window');

  await page.fill('input[aria-label="Search the library"]', '2026');
  await page.click('.lib-search button:text-is("Search")');
  await page.waitForSelector('.lib-search-line:text-is("Showing: 2026")');
  await page.waitForSelector('.lib-match-text:has-text("2 photos match")');
  await page.waitForSelector('button:text-is("Clear search")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile').length > 0 && document.querySelectorAll('.lib-tile.waiting').length === 0);
  await assertFirstRowShows(page, 'with a search on');
  await screenshots(page, 'library-small-window-search');
  await checkAccessibility(page);
  await p.done();
});
