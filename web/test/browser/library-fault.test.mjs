// @ts-check
// The Library when the engine stops answering while its calendar is read:
// the engine is stopped (SIGSTOP), the page's request time limit passes on
// the page's own clock, the failure banner shows, and once the engine goes
// on (SIGCONT) "Try again" draws the grid.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { pauseClock } from '../kit/browser.mjs';
import { familyWithPhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'library-fault');

const kFailed = 'The photos could not be loaded: the background part of Quorrel does not answer.';

test('an engine stopped while the calendar is read: the failure banner, and Try again loads once it goes on', async () => {
  await familyWithPhotos(world.engine, world.folder, [
    { name: 'a.jpg', taken: '2026:07:10 10:00:00' },
    { name: 'b.jpg', taken: '2026:07:11 10:00:00' },
    { name: 'c.jpg', taken: '2025:03:14 10:00:00' },
  ]);

  const p = await world.open();
  const { page } = p;
  await page.clock.install();
  await page.goto(world.start);
  await page.waitForSelector('nav[aria-label="Main menu"]');
  // From here the page's clock moves only when the test moves it.
  await pauseClock(page);
  const calendar = `${world.engine.descriptor.base}/photos/calendar`;
  await world.engine.pause();
  try {
    const asked = page.waitForRequest((r) => r.url().startsWith(calendar));
    await page.click('.nav:has-text("Library")');
    await asked;
    await page.waitForSelector('.lib-body p[role="status"]:has-text("Loading…")');
    await page.clock.runFor(30_000);
    await page.waitForSelector(`.lib-body .banner:has-text("${kFailed}")`);
  } finally {
    world.engine.resume();
  }
  await page.clock.resume();
  await page.click('.lib-body .banner button:has-text("Try again")');
  await page.waitForSelector('.lib-count:has-text("3 photos")');
  await page.waitForFunction(() => document.querySelectorAll('.lib-tile:not(.waiting)').length === 3);
  assert.deepEqual(await page.locator('.lib-header').allTextContents(), ['July 2026', 'March 2025']);
  await p.done();
});
