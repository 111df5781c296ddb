// @ts-check
// Trip settings and No place in Chromium with the real engine: a trip to
// Paphos, and three photos without GPS taken the day after it, which the
// trip does not take by their date. Trip settings draw their preview;
// No place lists the three photos beside the trip, selects them by click,
// Shift and Ctrl, words a clock refusal and keeps them, moves them to the
// trip by the keyboard list and by dragging them onto it, takes each move
// back, and the menu's count follows.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { familyWithTrip } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'no-place');

const kClockSentence =
  'Nothing was added. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.';

test('trip settings preview the trips, and No place selects, words a clock refusal, and moves photos onto the trip by keyboard and by drag', async () => {
  const trip = await familyWithTrip(world.engine, world.folder, [
    { name: 'later1.jpg', taken: '2026:07:12 09:00:00', colour: [120, 40, 160] },
    { name: 'later2.jpg', taken: '2026:07:12 11:00:00', colour: [160, 40, 120] },
    { name: 'later3.jpg', taken: '2026:07:12 13:00:00', colour: [200, 120, 40] },
  ]);
  const tripPhotos = async () => (await (await world.engine.call(`/albums/${trip.id}`)).json()).photo_count;

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Albums")');
  await page.click('button:has-text("Trip settings")');
  await page.waitForSelector('.trip-settings .preview-row');
  await screenshots(page, 'trip-settings');
  await checkAccessibility(page);

  const menuCount = page.locator('.nav:has-text("No place") .cnt');
  assert.equal(await menuCount.textContent(), '3');
  await page.click('.nav:has-text("No place")');
  await page.waitForSelector('.np-tile');
  await screenshots(page, 'no-place');
  await checkAccessibility(page);
  const tiles = page.locator('.np-tile');
  const chosen = page.locator('.np-tile[aria-checked="true"]');
  assert.equal(await tiles.count(), 3);
  await tiles.nth(0).click();
  await tiles.nth(2).click({ modifiers: ['Shift'] });
  assert.equal(await chosen.count(), 3);
  await tiles.nth(1).click({ modifiers: ['Control'] });
  assert.equal(await chosen.count(), 2);
  await screenshots(page, 'no-place-selected');
  await checkAccessibility(page);

  // The list of trips by keyboard: Escape closes it and gives the focus back.
  await page.focus('button:has-text("Move to trip...")');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.trip-list:not([hidden]) button');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.trip-list:not([hidden])').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Move to trip...');

  // A refusal for a wrong clock is worded, and the photos stay.
  await page.route('**/no-place/assign', (route) =>
    route.fulfill({
      status: 409,
      json: { error: { code: 'conflict', message: 'clock skew', details: { reason: 'clock_skew' } } },
    }),
  );
  await page.keyboard.press('Enter');
  await page.waitForSelector('.trip-list:not([hidden]) button');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`.banner:has-text("${kClockSentence}")`);
  await page.unroute('**/no-place/assign');
  assert.equal(await tiles.count(), 3);
  assert.equal(await chosen.count(), 2);
  assert.equal(await tripPhotos(), 4);

  await page.focus('button:has-text("Move to trip...")');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.trip-list:not([hidden]) button');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`.banner:has-text("2 photos added to ${trip.name}.")`);
  assert.equal(await tripPhotos(), 6);
  assert.equal(await menuCount.textContent(), '1');
  await page.click('.banner button:has-text("Undo")');
  await page.waitForSelector('.banner:has-text("2 photos are back in the list.")');
  await page.waitForFunction(() => document.querySelectorAll('.np-tile').length === 3);
  assert.equal(await menuCount.textContent(), '3');

  // Three photos dragged together onto the trip.
  await tiles.nth(0).click();
  await tiles.nth(2).click({ modifiers: ['Shift'] });
  assert.equal(await chosen.count(), 3);
  const target = page.locator(`.trip-card[data-album="${trip.id}"]`);
  const from = await tiles.nth(1).boundingBox();
  const to = await target.boundingBox();
  assert.ok(from && to);
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 + 20, from.y + from.height / 2 + 20);
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
  // Chromium sends drag-over events on a timer of its own, not one per
  // move: the pointer wiggles over the trip until one has come.
  for (let n = 0; !(await page.locator('.trip-card.drop-over').count()); ++n) {
    if (n > 100) throw new Error('the trip never showed the drop');
    await page.mouse.move(to.x + to.width / 2 + (n % 2 ? 2 : -2), to.y + to.height / 2);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await page.screenshot({ path: join(process.env.QOR_ARTEFACT_DIR ?? world.folder, 'no-place-dragging-1280x800.png') });
  await page.mouse.up();
  await page.waitForSelector(`.banner:has-text("3 photos added to ${trip.name}.")`);
  assert.equal(await tripPhotos(), 7);
  assert.equal(await tiles.count(), 0);
  assert.equal(await menuCount.textContent(), '');
  await page.click('.banner button:has-text("Undo")');
  await page.waitForSelector('.banner:has-text("3 photos are back in the list.")');
  await page.waitForFunction(() => document.querySelectorAll('.np-tile').length === 3);
  assert.equal(await tripPhotos(), 4);
  assert.equal(await menuCount.textContent(), '3');
  await p.done();
});
