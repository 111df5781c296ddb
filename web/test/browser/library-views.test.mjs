// @ts-check
// The Library's date views in Chromium with the real engine: 40 photos over
// three years by month, by day with day marks, by year with one header a year, the
// date bar keeping its focus when drawn again, and a tile selected by the
// keyboard.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { familyWithPhotos, threeYears } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'library-views');

test('the Library groups by day and by year, and its date bar and checks keep the focus', async () => {
  await familyWithPhotos(world.engine, world.folder, threeYears(40));

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("40 photos")');
  await page.waitForSelector('.lib-header');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile.waiting').length === 0);
  await screenshots(page, 'library-months');
  await checkAccessibility(page);

  await page.click('.lib-views button:has-text("Days")');
  await page.waitForSelector('.day-mark');
  await screenshots(page, 'library-days');
  await page.click('.lib-views button:has-text("Years")');
  // The years come in as their pages arrive: wait for all three before
  // reading them, not only for the first.
  await page.waitForFunction(() => {
    const headers = document.querySelectorAll('.lib-header');
    return headers[0]?.textContent === '2026' && headers.length >= 3;
  });
  assert.deepEqual(await page.locator('.lib-header').allTextContents(), ['2026', '2025', '2024']);
  await screenshots(page, 'library-years');
  await checkAccessibility(page);

  // The date bar keeps the keyboard focus when it is drawn again.
  await page.focus('.date-bar button[aria-label="Jump to 2024"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Jump to 2024');
  // A tile's check by the keyboard selects it and keeps the focus.
  await page.locator('.lib-tile .tile-check').first().focus();
  await page.keyboard.press('Space');
  await page.waitForSelector('.select-bar strong:has-text("1 selected")');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-pressed')), 'true');
  await screenshots(page, 'library-selected');
  await checkAccessibility(page);
  await p.done();
});
