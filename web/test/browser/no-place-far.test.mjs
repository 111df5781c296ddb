// @ts-check
// No place in Chromium with the real engine: a photo taken two months after
// a trip is listed beside a photo of the day after it. Both offered the
// trip, the move is refused with the reason and the trip keeps its days;
// the near photo alone is added.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { familyWithTrip } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'no-place-far');

test('a photo far from a trip is not moved onto it, and the trip keeps its days', async () => {
  const trip = await familyWithTrip(world.engine, world.folder, [
    { name: 'next-day.jpg', taken: '2026:07:12 09:00:00', colour: [120, 40, 160] },
    { name: 'autumn.jpg', taken: '2026:09:23 11:00:00', colour: [200, 120, 40] },
  ]);
  const album = async () => (await world.engine.call(`/albums/${trip.id}`)).json();
  const before = await album();

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("No place")');
  await page.waitForSelector('.np-tile');
  const tiles = page.locator('.np-tile');
  assert.equal(await tiles.count(), 2);
  await tiles.nth(0).click();
  await tiles.nth(1).click({ modifiers: ['Control'] });
  assert.equal(await page.locator('.np-tile[aria-checked="true"]').count(), 2);

  await page.click('button:has-text("Move to trip...")');
  await page.click(`.trip-list:not([hidden]) button:has-text("${trip.name}")`);
  const refused = `Nothing was added. 1 photo was taken more than 7 days before or after ${trip.name}. Choose a trip from their own days.`;
  await page.waitForSelector(`.banner:has-text("${refused}")`);
  await screenshots(page, 'no-place-far');
  await checkAccessibility(page);
  assert.equal(await tiles.count(), 2);
  const kept = await album();
  assert.equal(kept.photo_count, before.photo_count);
  assert.equal(kept.end_date, before.end_date);

  // The photo of the day after the trip goes on its own.
  await tiles.nth(0).click();
  await page.click('button:has-text("Move to trip...")');
  await page.click(`.trip-list:not([hidden]) button:has-text("${trip.name}")`);
  await page.waitForSelector(`.banner:has-text("1 photo added to ${trip.name}.")`);
  assert.equal((await album()).photo_count, before.photo_count + 1);
  assert.equal(await tiles.count(), 1);
  await p.done();
});
