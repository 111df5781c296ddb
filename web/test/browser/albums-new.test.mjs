// @ts-check
// A trip album that this computer saw appear lately is new until it is
// opened, in Chromium with the real engine: a fresh family takes in photos
// taken at home and, ten days ago, on a trip; the Albums screen tags the
// trip "New" and Home shows it as the new album; once opened it is neither,
// in the engine's answer as on the page.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { makeFamily, takeIn, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'albums-new');
const kHome = { lat: 51.5, lon: -0.12 };
const kPaphos = { lat: 34.77, lon: 32.42 };
const kDayMs = 86_400_000;

/** The EXIF time of a day that many days before now, at that hour. */
function daysAgo(/** @type {number} */ days, /** @type {number} */ hour) {
  const d = new Date(Date.now() - days * kDayMs);
  const two = (/** @type {number} */ n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}:${two(d.getUTCMonth() + 1)}:${two(d.getUTCDate())} ${two(hour)}:00:00`;
}

/** @type {import('../kit/fixture.mjs').PhotoSpec[]} */
const kPhotos = [
  ...[40, 35, 30, 25, 20, 15].map((days, i) => ({ name: `home${i}.jpg`, taken: daysAgo(days, 10), gps: kHome })),
  { name: 'paphos1.jpg', taken: daysAgo(10, 10), gps: kPaphos },
  { name: 'paphos2.jpg', taken: daysAgo(10, 14), gps: kPaphos, colour: [40, 90, 200] },
  { name: 'paphos3.jpg', taken: daysAgo(9, 12), gps: kPaphos, colour: [200, 40, 90] },
];

/** @param {string} path */
async function json(path) {
  const r = await world.engine.call(path);
  assert.ok(r.ok, `GET ${path} answered ${r.status}`);
  return r.json();
}

test('a trip album made lately is new on Albums and Home until it is opened', async () => {
  const family = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: family });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const people = await json('/people');
  writePhotos(join(family, people.items[0].folder_name), kPhotos);
  await waitUntilListed(world.engine, kPhotos.length);
  assert.ok('taken' in (await takeIn(world.engine)), 'the engine cannot take files in yet');
  const trip = await until(async () => {
    const items = (await json('/albums?limit=500&kind=trip')).items;
    return items.length === 1 && items[0].photo_count === 3 ? items[0] : undefined;
  }, 'the trip album of 3 photos');
  assert.equal(trip.is_new, true, 'a trip album made a moment ago and never opened is new');
  assert.equal((await json(`/albums/${encodeURIComponent(trip.id)}`)).is_new, true);

  const { page } = await world.open();
  await page.goto(world.start);
  await page.waitForSelector('.home .hero');
  await page.waitForSelector('.home h2:text-is("New album")');
  await page.click('.nav:has-text("Albums")');
  const card = page.locator(`.album-card[data-album="${trip.id}"]`);
  await card.waitFor();
  assert.deepEqual(await card.locator('.tags').allTextContents(), ['New']);
  await screenshots(page, 'albums-new-trip');
  await checkAccessibility(page);

  // Opened once, it is no longer new anywhere.
  await card.click();
  await page.waitForSelector('.album-tile');
  await until(async () => ((await json(`/albums/${encodeURIComponent(trip.id)}`)).is_new === false ? true : undefined), 'the album opened');
  await page.click('.back-row button:has-text("Back")');
  await card.waitFor();
  assert.equal(await card.locator('.tags').count(), 0);
  assert.equal((await json('/albums?limit=500&kind=trip')).items[0].is_new, false);
  await page.click('.nav:has-text("Home")');
  await page.waitForSelector('.home h2:text-is("Newest album")');
});
