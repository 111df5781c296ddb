// @ts-check
// Trip settings and No place in Chromium with the real engine: a trip to
// Paphos, and two photos without GPS taken the day after it, which the
// trip does not take by their date. Trip settings draw their preview;
// No place lists the two photos beside the trip, selects them by click and
// Ctrl, moves them to the trip by the keyboard list, and takes the move
// back.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { makeFamily, makeTrip } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'no-place');

test('trip settings preview the trips, and No place moves photos onto the trip', async () => {
  const family = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: family });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const trip = await makeTrip(world.engine, family, [
    { name: 'later1.jpg', taken: '2026:07:12 09:00:00', colour: [120, 40, 160] },
    { name: 'later2.jpg', taken: '2026:07:12 11:00:00', colour: [160, 40, 120] },
  ]);
  assert.ok(trip, 'the engine cannot take files in yet');

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Albums")');
  await page.click('button:has-text("Trip settings")');
  await page.waitForSelector('.trip-settings .preview-row');
  await screenshots(page, 'trip-settings');
  await checkAccessibility(page);

  await page.click('.nav:has-text("No place")');
  await page.waitForSelector('.np-tile');
  await screenshots(page, 'no-place');
  await checkAccessibility(page);
  const tiles = page.locator('.np-tile');
  assert.equal(await tiles.count(), 2);
  await tiles.nth(0).click();
  await tiles.nth(1).click({ modifiers: ['Control'] });
  assert.equal(await page.locator('.np-tile[aria-checked="true"]').count(), 2);
  await screenshots(page, 'no-place-selected');
  await checkAccessibility(page);

  // The list of trips by keyboard: Escape closes it and gives the focus back.
  await page.focus('button:has-text("Move to trip...")');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.trip-list:not([hidden]) button');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.trip-list:not([hidden])').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Move to trip...');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.trip-list:not([hidden]) button');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`.banner:has-text("2 photos added to ${trip.name}.")`);
  const album = await (await world.engine.call(`/albums/${trip.id}`)).json();
  assert.equal(album.photo_count, 6);
  await page.click('.banner button:has-text("Undo")');
  await page.waitForSelector('.banner:has-text("2 photos are back in the list.")');
  await page.waitForSelector('.np-tile');
  assert.equal(await page.locator('.np-tile').count(), 2);
  await p.done();
});
