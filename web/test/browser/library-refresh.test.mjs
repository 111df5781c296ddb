// @ts-check
// The Library as photos come in, in Chromium with the real engine: 40 more
// photos taken in while the grid shows grow it in place, with no "Loading…",
// the scroll position and the selection kept; leaving, narrowing the window
// and coming back lands on the same row of photos; and the line about files
// not from a phone is read again when the window gets the focus, at most
// once in 5 s of the page clock.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { kLarge, kSmall, pauseClock, setView } from '../kit/browser.mjs';
import { familyWithPhotos, takeIn, threeYears, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'library-refresh');

/** @type {Promise<void> | undefined} */
let made;
const library = () => (made ??= familyWithPhotos(world.engine, world.folder, threeYears(40)));

// Each of its own colour and day, none the same as the first 40.
const kMore = Array.from({ length: 40 }, (_, i) => ({
  name: `more${i}.jpg`,
  taken: `2025:${String(1 + (i % 12)).padStart(2, '0')}:${String(1 + (i % 28)).padStart(2, '0')} 15:00:00`,
  colour: /** @type {[number, number, number]} */ ([10 + i * 5, 230, 20 + i * 3]),
}));

/**
 * The row of tiles at the top of the scrolling panel: its photos.
 * @param {import('playwright-core').Page} page
 * @returns {Promise<string[]>}
 */
const topRow = (page) =>
  page.evaluate(() => {
    const panel = /** @type {HTMLElement} */ (document.querySelector('main.main'));
    const grid = /** @type {HTMLElement} */ (document.querySelector('.lib-grid'));
    const viewTop = panel.getBoundingClientRect().top - grid.getBoundingClientRect().top;
    const row = [...grid.querySelectorAll('.lib-row')].find((r) => {
      const s = /** @type {HTMLElement} */ (r).style;
      return parseFloat(s.top) + parseFloat(s.height) > viewTop;
    });
    return row ? [...row.querySelectorAll('.lib-tile')].map((t) => t.getAttribute('data-hash') ?? '') : [];
  });

/** @param {import('playwright-core').Page} page */
const columns = (page) => page.evaluate(() => Math.max(...[...document.querySelectorAll('.lib-row')].map((r) => r.children.length)));

/** @param {import('playwright-core').Page} page */
const scrollTop = (page) => page.evaluate(() => /** @type {HTMLElement} */ (document.querySelector('main.main')).scrollTop);

test('photos taken in while the grid shows grow it in place, and the place is found again in a narrower window', async () => {
  await library();
  const p = await world.open({ viewport: kLarge });
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("40 photos")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile.waiting').length === 0);
  // From here on, any "Loading…" in the body is noted.
  await page.evaluate(() => {
    const body = /** @type {HTMLElement} */ (document.querySelector('.lib-body'));
    const seen = { loading: false };
    Object.defineProperty(window, '__libSeen', { value: seen });
    new MutationObserver(() => {
      if (body.textContent?.includes('Loading…')) seen.loading = true;
    }).observe(body, { subtree: true, childList: true, characterData: true });
  });

  const chosen = /** @type {string} */ (await page.locator('.lib-tile').first().getAttribute('data-hash'));
  await page.locator(`.lib-tile[data-hash="${chosen}"] .tile-check`).click();
  await page.waitForSelector('.select-bar strong:text-is("1 selected")');
  await page.evaluate(() => {
    const panel = /** @type {HTMLElement} */ (document.querySelector('main.main'));
    panel.scrollTop = 400;
    panel.dispatchEvent(new Event('scroll'));
  });
  const top = await scrollTop(page);
  assert.ok(top > 0, 'the panel scrolls');

  const people = await (await world.engine.call('/people')).json();
  writePhotos(join(world.folder, 'Family Photos', people.items[0].folder_name), kMore);
  await waitUntilListed(world.engine, kMore.length);
  const taken = await takeIn(world.engine);
  assert.ok('taken' in taken, 'missing' in taken ? taken.missing : '');

  await page.waitForSelector('.lib-count:has-text("80 photos")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile.waiting').length === 0);
  assert.equal(await page.evaluate(() => /** @type {any} */ (window).__libSeen.loading), false, '"Loading…" was shown');
  assert.equal(await scrollTop(page), top);
  assert.equal(await page.locator('.select-bar strong').textContent(), '1 selected');
  assert.equal(await page.locator(`.lib-tile[data-hash="${chosen}"] .tile-check`).getAttribute('aria-pressed'), 'true');

  // Away, narrower, and back: the row that holds the same first photo.
  const row = await topRow(page);
  const wide = await columns(page);
  assert.ok(row.length > 0, 'a row at the top');
  await page.click('.nav:has-text("Albums")');
  await page.waitForSelector('.lib-grid', { state: 'detached' });
  await page.setViewportSize(kSmall);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("80 photos")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile.waiting').length === 0);
  const again = await topRow(page);
  const narrower = await columns(page);
  assert.ok(narrower < wide, `${narrower} columns at 900 px, ${wide} at 1280 px`);
  assert.ok(again.includes(/** @type {string} */ (row[0])), `${JSON.stringify(again)} holds ${row[0]}`);
  await p.done();
});

test('the line about files not from a phone is read again on focus, at most once in 5 s of the page clock', async () => {
  await library();
  const p = await world.open();
  const { page } = p;
  // The page's own reads of the line, at the page clock's time.
  await page.addInitScript(() => {
    /** @type {number[]} */
    const reads = [];
    Object.defineProperty(window, '__lineReads', { value: reads });
    const real = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = input instanceof Request ? input.url : String(input);
      if (url.includes('/files/not-from-a-phone?')) reads.push(Date.now());
      return real(input, init);
    };
  });
  // The clock stands still from before the Library opens, so that every
  // time the page takes is the one the test set.
  await page.clock.install();
  await page.goto(world.start);
  await page.waitForSelector('.nav:has-text("Library")');
  const paused = await pauseClock(page);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("photos")');
  /** @returns {Promise<number[]>} */
  const reads = () => page.evaluate(() => [.../** @type {any} */ (window).__lineReads]);
  // A library under 1,000 photos reads the line once its first load ends.
  await until(async () => ((await reads()).includes(paused) ? true : undefined), 'the first read of the line');
  const before = (await reads()).length;

  const focus = async () => {
    await setView(page, { behind: true });
    await setView(page, { behind: false });
  };
  // Sooner than 5 s after the last read: one read once the 5 s are over.
  await focus();
  await page.clock.runFor(2_000);
  await focus();
  await page.clock.runFor(2_900);
  assert.equal((await reads()).length, before);
  await page.clock.runFor(100);
  const after = await until(async () => ((await reads()).length > before ? reads() : undefined), 'the read after the wait');
  assert.deepEqual(after.slice(before), [paused + 5_000]);
  // Later than 5 s: read at once.
  await page.clock.runFor(5_000);
  await focus();
  const late = await until(async () => ((await reads()).length > before + 1 ? reads() : undefined), 'the read on a late focus');
  assert.deepEqual(late.slice(before + 1), [paused + 10_000]);
  await p.done();
});
