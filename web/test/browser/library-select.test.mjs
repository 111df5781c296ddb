// @ts-check
// The Library's selection in Chromium with the real engine, over 40 photos:
// a tile opened by Tab and Enter or Space; "Select all 40" with the match's
// size; six photos picked by hand asked about at once and a seventh going to
// the list first; and an answer of Select all cut at 100,000 photos (routed)
// saying so, with no size.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { pauseClock } from '../kit/browser.mjs';
import { familyWithPhotos, threeYears } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'library-select');

/** @type {Promise<void> | undefined} */
let made;
const library = () => (made ??= familyWithPhotos(world.engine, world.folder, threeYears(40)));

// The page's size words, for the engine's count of bytes.
/** @param {number} n */
const sizeWords = (n) => (n >= 1e9 ? `${(n / 1e9).toFixed(1)} GB` : n >= 1e6 ? `${(n / 1e6).toFixed(1)} MB` : `${(n / 1e3).toFixed(1)} KB`);

/** @param {import('playwright-core').Page} page */
async function openLibrary(page) {
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("40 photos")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile.waiting').length === 0);
}

test('a tile opens by Tab and Enter or Space, and its viewer gives the focus back to it', async () => {
  await library();
  const p = await world.open();
  const { page } = p;
  await openLibrary(page);
  const viewer = page.locator('[role="dialog"][aria-label="Photo viewer"]');
  const first = await page.locator('.lib-tile').first().getAttribute('data-hash');
  /** @returns {Promise<string | null | undefined>} */
  const focusedTile = () => page.evaluate(() => document.activeElement?.closest('.lib-tile')?.getAttribute('data-hash'));

  // "Select all 40" is the last control above the grid.
  await page.focus('.lib-match button');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('photo-tile-open')), true);
  assert.equal(await focusedTile(), first);
  for (const key of ['Enter', 'Space']) {
    await page.keyboard.press(key);
    await viewer.waitFor();
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
    await page.waitForFunction((h) => document.activeElement?.closest('.lib-tile')?.getAttribute('data-hash') === h, first);
  }
  await p.done();
});

test('Select all 40 shows the size, and six photos picked by hand are asked about at once where seven go to the list', async () => {
  await library();
  const all = await (await world.engine.call('/photos/hashes')).json();
  assert.equal(all.hashes.length, 40);
  const p = await world.open();
  const { page } = p;
  await openLibrary(page);
  const bar = page.locator('.select-bar strong');

  await page.click('.lib-match button:text-is("Select all 40")');
  await page.waitForSelector(`.select-bar strong:text-is("40 selected, ${sizeWords(all.total_bytes)}")`);
  await page.click('.select-bar button:text-is("Clear")');
  await bar.waitFor({ state: 'hidden' });

  const tiles = page.locator('.lib-tile .tile-check');
  for (let i = 0; i < 6; i++) await tiles.nth(i).click();
  await page.waitForSelector('.select-bar strong:text-is("6 selected")');
  await page.click('.select-bar button:text-is("Delete for good on this computer")');
  const question = page.locator('[role="dialog"] h2');
  await question.filter({ hasText: /^Delete 6 photos for good on .+\?$/ }).waitFor();
  await page.click('[role="dialog"] button:text-is("Cancel")');
  await question.waitFor({ state: 'detached' });

  await tiles.nth(6).click();
  await page.waitForSelector('.select-bar strong:text-is("7 selected")');
  await page.click('.select-bar button:text-is("Delete for good on this computer")');
  await question.filter({ hasText: 'Check the photos before you delete them' }).waitFor();
  await page.click('[role="dialog"] button:text-is("Cancel")');
  await question.waitFor({ state: 'detached' });
  await p.done();
});

test('an answer of Select all cut at 100,000 photos says so and shows no size', async () => {
  await library();
  const p = await world.open();
  const { page } = p;
  await page.route(
    (url) => url.pathname.endsWith('/photos/hashes'),
    (route) =>
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({
          hashes: Array.from({ length: 100_000 }, (_, i) => `h${i}`),
          total: 100_040,
          total_bytes: 9_000_000_000,
          truncated: true,
        }),
      }),
  );
  // The toast stays 5 s of the page clock, which stands still meanwhile.
  await page.clock.install();
  await openLibrary(page);
  await pauseClock(page);
  await page.click('.lib-match button:text-is("Select all 40")');
  await page.waitForSelector('.toast:has-text("The first 100,000 photos are selected. Delete them, then select the rest.")');
  await page.waitForSelector('.select-bar strong:text-is("100,000 selected")');
  await p.done();
});
