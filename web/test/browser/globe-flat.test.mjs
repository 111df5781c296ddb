// @ts-check
// The Globe in a Chromium that cannot start WebGL, with the real engine and
// the same two trips as the 3D globe's test: the flat map takes the 3D
// globe's place, the trips are listed the same way, the bottom bar is gone,
// and a click on a place's dot opens its panel while a click on bare land
// or sea selects nothing.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { familyWithTravels } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'globe-flat', { browserArgs: ['--disable-webgl'] });

// Where the flat map puts a place, in the page's pixels: longitude -180 to
// 180 across, latitude 90 to -60 down, in the largest rectangle of that
// shape left free by the panels around it.
/**
 * @param {{x: number, y: number, width: number, height: number}} box the canvas
 * @param {{lat: number, lng: number}} place
 */
function whereOnMap(box, place) {
  const margins = { left: 24, right: 318, top: 90, bottom: 110 };
  const aspect = 360 / 150;
  const freeW = box.width - margins.left - margins.right;
  const freeH = box.height - margins.top - margins.bottom;
  const w = Math.min(freeW, freeH * aspect);
  const h = w / aspect;
  const x0 = box.x + margins.left + (freeW - w) / 2;
  const y0 = box.y + margins.top + (freeH - h) / 2;
  return { x: x0 + ((place.lng + 180) / 360) * w, y: y0 + ((90 - place.lat) / 150) * h };
}

test('without WebGL the flat map shows the trips and a click on a dot selects its place', async () => {
  const { globe } = await familyWithTravels(world.engine, world.folder);
  assert.equal(globe.stats.trips, 2);
  assert.equal(globe.journey.places.length, 3);

  const p = await world.open();
  const { page } = p;
  await page.addInitScript(() => localStorage.setItem('qor-globe-view', 'globe'));
  await page.goto(world.start);
  assert.equal(await page.evaluate(() => document.createElement('canvas').getContext('webgl2')), null, 'this Chromium draws no WebGL');
  await page.click('.nav:has-text("Globe")');
  const map = page.getByRole('img', { name: 'Flat map of the places in your photos' });
  await map.waitFor();
  await page.waitForFunction(() => document.querySelector('.globe-count-value')?.textContent !== '–');
  assert.equal(await page.locator('.globe-3d').count(), 0);
  assert.deepEqual(await page.locator('.globe-count-value').allTextContents(), [String(globe.stats.countries), String(globe.stats.places), '2']);
  const titles = await page.locator('.globe-trip-title').allTextContents();
  assert.equal(titles.length, 2);
  assert.match(titles[0] ?? '', /^2026-08 /);
  assert.match(titles[1] ?? '', /^2026-07 /);
  assert.equal(await page.locator('.globe-bar').isVisible(), false, 'no replay without the 3D globe');
  assert.equal(await page.locator('.globe-message').isVisible(), false);
  await page.locator('.globe-trip').first().click();
  assert.equal(await page.locator('.globe-trip.on').count(), 1);
  await screenshots(page, 'globe-flat');
  await checkAccessibility(page);

  // The map is drawn again for the restored size at the next frame.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const box = await map.boundingBox();
  assert.ok(box);
  const paphos = globe.journey.places.find((/** @type {any} */ pl) => pl.lat > 30 && pl.lat < 40);
  const at = whereOnMap(box, paphos);
  assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.className, at), 'flat-map', 'nothing covers the dot');

  // Open sea off Africa's west coast, far from every place: nothing is chosen.
  const sea = whereOnMap(box, { lat: 0, lng: -25 });
  await page.mouse.move(sea.x, sea.y);
  assert.equal(await map.evaluate((c) => /** @type {HTMLElement} */ (c).style.cursor), '');
  await page.mouse.click(sea.x, sea.y);
  assert.equal(await page.locator('.globe-trips').count(), 1, 'the trip list stays');

  await page.mouse.move(at.x, at.y);
  assert.equal(await map.evaluate((c) => /** @type {HTMLElement} */ (c).style.cursor), 'pointer');
  await page.mouse.click(at.x, at.y);
  await page.waitForSelector('.globe-side h2');
  assert.equal(await page.locator('.globe-side h2').textContent(), paphos.name);
  assert.equal(await page.locator('.globe-side p.muted').textContent(), `3 photos · ${paphos.days === 1 ? '1 day' : `${paphos.days} days`}`);
  const shown = await page.locator('.globe-photos img').count();
  assert.ok(shown >= 1 && shown <= 3, `${shown} photos in the panel`);
  await screenshots(page, 'globe-flat-place');
  await checkAccessibility(page);

  await page.click('.globe-side button:has-text("‹ Trips")');
  await page.waitForSelector('.globe-trips');
  await p.done();
});
