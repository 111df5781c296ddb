// @ts-check
// The Library in Chromium with the real engine: an empty library says so;
// 40 JPEGs over three years written into a person's folder and 2 outside it
// are counted by the line about files not from a phone, taken in from its
// list, and then shown as a grid by month, by day and by year with the date
// bar (its views are tried in library-views).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { makeFamily, threeYears, waitUntilListed, writePhotos } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'library');

test('an empty library, then 40 files taken in from the line become a grid by month', async () => {
  const family = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: family });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-empty:has-text("No photos yet. When a phone backs up, its photos appear here.")');
  assert.equal(await page.locator('.lib-views, .date-bar, .lib-match button').count(), 0);
  await screenshots(page, 'library-empty');
  await checkAccessibility(page);

  const people = await (await world.engine.call('/people')).json();
  writePhotos(join(family, people.items[0].folder_name), threeYears(40));
  writePhotos(family, [
    { name: 'loose1.jpg', taken: '2025:05:05 10:00:00' },
    { name: 'loose2.jpg', taken: '2025:05:06 10:00:00' },
  ]);
  await waitUntilListed(world.engine, 42);
  // The line is read on focus; Playwright never blurs a page, so the test
  // goes away and back instead.
  await page.click('.nav:has-text("Albums")');
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.nfp-line:has-text("42 files in the photo folder did not come from a family phone.")');
  await page.click('.nfp-line button:has-text("Show")');
  await page.waitForSelector('.nfp-row');
  assert.equal(await page.locator('.nfp-row').count(), 42);
  await screenshots(page, 'library-files');
  await checkAccessibility(page);

  await page.click('.nfp-dialog button:has-text("Take them in")');
  const ask = page.locator('[aria-labelledby="nfp-ask"]');
  await ask.waitFor();
  assert.equal(await ask.locator('h2').textContent(), 'Take 40 files in as photos?');
  assert.ok((await ask.textContent())?.includes("2 files are not in a person's folder and stay on this list."));
  await ask.locator('button:has-text("Take them in")').click();
  await page.waitForSelector('.nfp-result:has-text("40 files were taken in.")');
  await page.waitForSelector('.nfp-row');
  assert.equal(await page.locator('.nfp-row').count(), 2);
  await page.click('.nfp-dialog button:has-text("Close")');

  // The grid grows in place from the take-in's "photos.added".
  await page.waitForSelector('.lib-header');
  await page.waitForSelector('.lib-count:has-text("40 photos")');
  // Only the rows near the view are made, and each of those has its photo.
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile.waiting').length === 0);
  assert.ok((await page.locator('.lib-tile').count()) >= 10);
  const headers = await page.locator('.lib-header').allTextContents();
  assert.equal(headers[0], 'November 2026');
  assert.ok(headers.every((h) => /^[A-Z][a-z]+ 202[4-6]$/.test(h)), headers.join(', '));
  assert.ok(await page.locator('.date-bar button[aria-label="Jump to 2025"]').count());
  await p.done();
});
