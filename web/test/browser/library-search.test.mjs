// @ts-check
// The Library's search box in Chromium with the real engine: photos of
// July 2024 and July 2026 and of other months; "jul" shows July 2026 alone,
// a day that does not exist and "place:" without a name say so in the
// search's line, and Clear search shows every photo again.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { familyWithPhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'library-search');

const kTaken = [
  ['jul24a', '2024:07:03'],
  ['jul24b', '2024:07:20'],
  ['mar25', '2025:03:14'],
  ['feb26', '2026:02:27'],
  ['jul26a', '2026:07:10'],
  ['jul26b', '2026:07:11'],
  ['jul26c', '2026:07:12'],
  ['sep26', '2026:09:25'],
];

test('the search finds the latest July, and says what it cannot search for', async () => {
  await familyWithPhotos(
    world.engine,
    world.folder,
    kTaken.map(([name, day]) => ({ name: `${name}.jpg`, taken: `${day} 10:00:00` })),
  );

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector(`.lib-count:has-text("${kTaken.length} photos")`);
  const box = page.getByRole('textbox', { name: 'Search the library' });
  const line = page.locator('.lib-search-line');

  await box.fill('jul');
  await box.press('Enter');
  await line.filter({ hasText: 'Showing: July 2026' }).waitFor();
  await page.waitForSelector('.lib-count:has-text("3 photos")');
  await page.waitForSelector('.lib-match-text:has-text("3 photos match")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile:not(.waiting)').length === 3);
  assert.deepEqual(await page.locator('.lib-header').allTextContents(), ['July 2026']);

  await box.fill('2026-02-30');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await line.filter({ hasText: '"2026-02-30" is not a day.' }).waitFor();
  // The problem stopped the search: every photo again.
  await page.waitForSelector(`.lib-count:has-text("${kTaken.length} photos")`);
  await screenshots(page, 'library-search-problem');
  await checkAccessibility(page);

  await box.fill('place:');
  await box.press('Enter');
  await line.filter({ hasText: 'Type a place name after "place:".' }).waitFor();

  await box.fill('2024');
  await box.press('Enter');
  await line.filter({ hasText: 'Showing: 2024' }).waitFor();
  await page.waitForSelector('.lib-count:has-text("2 photos")');
  await page.getByRole('button', { name: 'Clear search' }).click();
  await page.waitForSelector(`.lib-count:has-text("${kTaken.length} photos")`);
  assert.equal(await box.inputValue(), '');
  assert.equal(await page.locator('.lib-folder').textContent(), 'Open the photo folder');
  await p.done();
});
