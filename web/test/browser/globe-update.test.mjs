// @ts-check
// The Globe in Chromium with the real engine, kept open while photos with
// a place come in: a family with none first shows the empty globe; photos
// at home and in Paphos bring their pins onto that same globe; a trip to
// Rome then adds its pin and leaves the others the very same elements,
// with the place panel still on Paphos; a journey without Rome again takes
// only Rome's pin away.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';

import { makeFamily, takeIn, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'globe-update');

const kHome = { lat: 51.5, lon: -0.12 };
const kPaphos = { lat: 34.77, lon: 32.42 };
const kRome = { lat: 41.9, lon: 12.5 };

/**
 * Writes photos into the first person's folder, takes them in and waits
 * for the engine to hold `trips` trip albums.
 * @param {string} folder the person's folder
 * @param {import('../kit/fixture.mjs').PhotoSpec[]} photos
 * @param {number} trips
 */
async function addPhotos(folder, photos, trips) {
  writePhotos(folder, photos);
  // Listed until taken in: only the new ones are counted.
  await waitUntilListed(world.engine, photos.length);
  const taken = await takeIn(world.engine);
  if (!('taken' in taken)) throw new Error(taken.missing);
  await until(async () => {
    const items = (await (await world.engine.call('/albums?limit=500&kind=trip')).json()).items;
    return items.length === trips ? items : undefined;
  }, `${trips} trip albums`);
  return (await world.engine.call('/globe')).json();
}

/**
 * The pin of a place, by its accessible name, once it shows.
 * @param {import('playwright-core').Page} page
 * @param {string} name
 */
async function shownPin(page, name) {
  const pin = page.locator('.globe-pins .pin:not([hidden])').and(page.getByRole('button', { name, exact: true }));
  await pin.waitFor({ state: 'attached', timeout: 30_000 });
  return pin;
}

test('photos that come in add their pins to the open globe and keep the others, and a place gone takes only its pin', async () => {
  const family = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: family });
  if (!('family' in made)) throw new Error(made.missing);
  const people = await (await world.engine.call('/people')).json();
  const folder = join(family, people.items[0].folder_name);

  const p = await world.open();
  const { page } = p;
  // A loaded machine must not be offered the flat map in the middle of the path.
  await page.addInitScript(() => localStorage.setItem('qor-globe-view', 'globe'));
  await page.goto(world.start);
  await page.click('.nav:has-text("Globe")');
  await page.waitForSelector('.globe-message:has-text("No photos with a place yet.")');
  const canvas = await page.locator('.globe-3d canvas').elementHandle();
  assert.equal(await page.locator('.globe-pins .pin').count(), 0);

  // The first places: onto the same globe, the empty message gone.
  const first = await addPhotos(
    folder,
    [
      ...['06:01', '06:05', '06:20', '07:01', '07:20', '08:28'].map((day, i) => ({ name: `home${i}.jpg`, taken: `2026:${day} 10:00:00`, gps: kHome })),
      { name: 'paphos1.jpg', taken: '2026:07:10 10:00:00', gps: kPaphos },
      { name: 'paphos2.jpg', taken: '2026:07:10 12:00:00', gps: kPaphos },
      { name: 'paphos3.jpg', taken: '2026:07:11 12:00:00', gps: kPaphos },
    ],
    1,
  );
  assert.equal(first.journey.places.length, 2);
  const [homeName, paphosName] = [kHome, kPaphos].map(
    (at) => first.journey.places.find((/** @type {any} */ pl) => Math.abs(pl.lat - at.lat) < 1 && Math.abs(pl.lng - at.lon) < 1)?.name,
  );
  assert.ok(homeName && paphosName, 'the engine names home and Paphos');
  const paphos = await shownPin(page, paphosName);
  const home = await shownPin(page, homeName);
  await page.waitForSelector('.globe-message', { state: 'hidden' });
  assert.equal(await page.locator('.globe-count-value').nth(2).textContent(), '1');
  const before = { home: await home.elementHandle(), paphos: await paphos.elementHandle() };

  // Paphos's panel stays open over the next refresh.
  await paphos.dispatchEvent('click');
  await page.waitForSelector(`.globe-side h2:has-text("${paphosName}")`);

  // A trip to Rome: one new pin, glowing in; the others and the canvas the same.
  const second = await addPhotos(
    folder,
    [
      { name: 'rome1.jpg', taken: '2026:08:20 10:00:00', gps: kRome },
      { name: 'rome2.jpg', taken: '2026:08:21 10:00:00', gps: kRome },
    ],
    2,
  );
  const romeName = second.journey.places.find((/** @type {any} */ pl) => Math.abs(pl.lat - kRome.lat) < 1)?.name;
  assert.ok(romeName, 'the engine names Rome');
  const rome = await shownPin(page, romeName);
  await page.waitForFunction(() => document.querySelectorAll('.globe-count-value')[2]?.textContent === '2');
  assert.equal(await page.locator('.globe-pins .pin').count(), 3);
  assert.match((await rome.getAttribute('class')) ?? '', /\bglow\b/);
  const same = await page.evaluate(
    ([oldHome, oldPaphos, oldCanvas, nowHome, nowPaphos]) =>
      [oldHome === nowHome, oldPaphos === nowPaphos, oldCanvas === document.querySelector('.globe-3d canvas'), !!oldHome?.isConnected],
    [before.home, before.paphos, canvas, await home.elementHandle(), await paphos.elementHandle()],
  );
  assert.deepEqual(same, [true, true, true, true], 'home pin, Paphos pin, canvas kept, still on the page');
  assert.equal(await page.locator('.globe-side h2').textContent(), paphosName);
  assert.match((await paphos.getAttribute('class')) ?? '', /\bfocused\b/);
  assert.equal(await page.locator('.globe-trip').count(), 0, 'the place panel, not the trip list');
  await page.getByRole('button', { name: '‹ Trips' }).click();
  assert.equal(await page.locator('.globe-trip').count(), 2);

  // The engine's next journey with Rome's place unusable, which the page
  // leaves out with the arc to it; an album made by hand makes the engine
  // say its albums changed.
  await page.route('**/api/v1/globe*', async (route) => {
    const answer = await (await route.fetch()).json();
    answer.version = `${answer.version} without Rome`;
    for (const pl of answer.journey.places) if (pl.name === romeName) pl.lat = null;
    await route.fulfill({ json: answer });
  });
  const [photo] = (await (await world.engine.call('/photos?limit=1')).json()).items;
  const album = await world.engine.call('/albums', {
    method: 'POST',
    headers: { 'Idempotency-Key': randomUUID() },
    body: JSON.stringify({ name: 'Picnic', hashes: [photo.hash] }),
  });
  assert.ok(album.ok, `POST /albums answered ${album.status}`);
  const leaving = await rome.elementHandle();
  await page.waitForFunction((pin) => !pin?.isConnected, leaving);
  assert.equal(await page.locator('.globe-pins .pin').count(), 2);
  assert.deepEqual(
    await page.evaluate(([h, ph]) => [h?.isConnected, ph?.isConnected], [before.home, before.paphos]),
    [true, true],
  );
  await p.done();
});
