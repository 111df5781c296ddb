// @ts-check
// The Globe in Chromium with the real engine: photos with GPS at home, in
// Paphos and in Rome over two trips. The counters carry the engine's
// numbers, the trips come newest first, a trip click frames it, a pin found
// by its name opens the place panel, "Play the journey" turns into a
// pressed "Stop" while the timeline moves, and an album's replay of days
// with no trip stop says so.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { familyWithTravels } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'globe');

// A loaded machine must not be offered the flat map in the middle of the path.
/** @param {import('playwright-core').Page} page */
const chooseGlobe = (page) => page.addInitScript(() => localStorage.setItem('qor-globe-view', 'globe'));

test('the globe shows the trips, a place and the replay', async () => {
  const { trips, globe } = await familyWithTravels(world.engine, world.folder);
  const trip = trips.find((/** @type {any} */ t) => t.start_date.startsWith('2026-07'));
  assert.equal(globe.stats.trips, 2);
  assert.equal(globe.journey.places.length, 3);

  const p = await world.open();
  const { page } = p;
  await chooseGlobe(page);
  await page.goto(world.start);
  await page.click('.nav:has-text("Globe")');
  await page.waitForSelector('.globe-3d canvas');
  const counts = page.locator('.globe-count-value');
  await page.waitForFunction(() => document.querySelector('.globe-count-value')?.textContent !== '–');
  assert.deepEqual(await counts.allTextContents(), [String(globe.stats.countries), String(globe.stats.places), '2']);
  const titles = await page.locator('.globe-trip-title').allTextContents();
  assert.equal(titles.length, 2);
  assert.match(titles[0] ?? '', /^2026-08 /);
  assert.match(titles[1] ?? '', /^2026-07 /);
  await page.locator('.globe-trip').first().click();
  assert.equal(await page.locator('.globe-trip.on').count(), 1);
  await screenshots(page, 'globe');
  await checkAccessibility(page);

  // A pin by its accessible name opens the place panel.
  const paphos = globe.journey.places.find((/** @type {any} */ pl) => pl.lat > 30 && pl.lat < 40);
  const pin = page.getByRole('button', { name: paphos.name, exact: true });
  await pin.waitFor({ state: 'attached' });
  // Cyprus's flag, a picture stored with the page, is loaded on it.
  const flag = pin.locator('img.pin-flag[data-code="cy"]');
  await flag.waitFor({ state: 'attached' });
  await flag.evaluate((img) => /** @type {HTMLImageElement} */ (img).decode());
  assert.equal(await flag.evaluate((img) => /** @type {HTMLImageElement} */ (img).naturalWidth), 64);
  // Every pin lies under the trip panel where they meet: a pin carried
  // under the panel's middle is hidden by it, whatever its depth.
  const under = await pin.evaluate((el) => {
    const pinEl = /** @type {HTMLElement} */ (el);
    const side = /** @type {HTMLElement} */ (document.querySelector('.globe-side')).getBoundingClientRect();
    const layer = /** @type {HTMLElement} */ (pinEl.parentElement).getBoundingClientRect();
    const x = side.left + side.width / 2;
    const y = side.top + side.height / 2;
    const before = pinEl.style.transform;
    pinEl.style.transform = `translate(${x - layer.left}px, ${y - layer.top}px) scale(1)`;
    const top = document.elementFromPoint(x, y);
    const onPin = top !== null && pinEl.contains(top);
    pinEl.style.transform = before;
    return { onPin, z: pinEl.style.zIndex };
  });
  assert.equal(under.onPin, false, `a pin of depth ${under.z} shows over the trip panel`);
  await pin.dispatchEvent('click');
  await page.waitForSelector('.globe-side h2');
  assert.equal(await page.locator('.globe-side h2').textContent(), paphos.name);
  assert.equal(await page.locator('.globe-side p.muted').textContent(), `3 photos · ${paphos.days === 1 ? '1 day' : `${paphos.days} days`}`);
  const shown = await page.locator('.globe-photos img').count();
  assert.ok(shown >= 1 && shown <= 12, `${shown} photos in the panel`);
  await screenshots(page, 'globe-place');
  await checkAccessibility(page);

  // The replay: a pressed "Stop", the timeline moving stop by stop.
  const play = page.locator('.globe-play');
  await play.click();
  await page.waitForSelector('.globe-play[aria-pressed="true"]');
  assert.equal((await play.textContent())?.trim(), 'Stop');
  assert.equal(await page.locator('.globe-trips').count(), 1, 'the replay shows the trip list again');
  const slider = page.locator('.globe-timeline');
  const max = Number(await slider.getAttribute('max'));
  await page.waitForFunction(() => /** @type {HTMLInputElement} */ (document.querySelector('.globe-timeline')).value === '0');
  await screenshots(page, 'globe-replay');
  if (max > 0) await page.waitForFunction((m) => /** @type {HTMLInputElement} */ (document.querySelector('.globe-timeline')).value === String(m), max);
  await play.click();
  await page.waitForSelector('.globe-play[aria-pressed="false"]');
  assert.equal((await play.textContent())?.trim(), 'Play the journey');

  // An album's replay plays only its trip; days without a trip stop say so.
  await page.click('.nav:has-text("Albums")');
  await page.click(`.album-card:has-text("${trip.name}")`);
  await page.click('button:has-text("Replay on the globe")');
  await page.waitForSelector('.globe-play[aria-pressed="true"]');
  await page.waitForSelector('.globe-play[aria-pressed="false"]', { timeout: 30_000 });
  p.check();
  await p.close();

  const q = await world.open();
  await chooseGlobe(q.page);
  await q.page.goto(world.start);
  await q.page.click('.nav:has-text("Albums")');
  await q.page.click(`.album-card:has-text("${trip.name}")`);
  // The same album, its days moved away from every trip before the button is pressed.
  await q.page.route('**/api/v1/globe*', async (route) => {
    const answer = await (await route.fetch()).json();
    for (const s of answer.journey.stops) s.t += 400 * 86_400_000;
    await route.fulfill({ json: answer });
  });
  await q.page.click('button:has-text("Replay on the globe")');
  await q.page.waitForSelector(`.globe-message:has-text("${trip.name} is not on the globe.")`);
  assert.equal(await q.page.locator('.globe-play[aria-pressed="true"]').count(), 0);
  await q.done();
});
