// @ts-check
// The shell's chrome follows the engine's events, in Chromium with the real
// engine: with the page open on a fresh family, photos come in (a trip and
// photos without a place), and the menu globe's line and the "No place"
// count change without a reload.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { makeFamily, takeIn, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'menu-chrome');
const kHome = { lat: 51.5, lon: -0.12 };
const kPaphos = { lat: 34.77, lon: 32.42 };

/** @type {import('../kit/fixture.mjs').PhotoSpec[]} */
const kPhotos = [
  ...['06:01', '06:05', '06:20', '07:01', '07:20', '08:28'].map((day, i) => ({ name: `home${i}.jpg`, taken: `2026:${day} 10:00:00`, gps: kHome })),
  { name: 'paphos1.jpg', taken: '2026:07:10 10:00:00', gps: kPaphos },
  { name: 'paphos2.jpg', taken: '2026:07:10 12:00:00', gps: kPaphos, colour: [40, 90, 200] },
  { name: 'paphos3.jpg', taken: '2026:07:11 12:00:00', gps: kPaphos, colour: [200, 40, 90] },
  // Far from any trip and without GPS: no place, and none to guess.
  { name: 'nowhere1.jpg', taken: '2026:10:02 10:00:00', colour: [40, 160, 90] },
  { name: 'nowhere2.jpg', taken: '2026:10:02 11:00:00', colour: [160, 160, 40] },
];

/** @param {string} path */
async function json(path) {
  const r = await world.engine.call(path);
  assert.ok(r.ok, `GET ${path} answered ${r.status}`);
  return r.json();
}

test('the menu globe and the No place count follow the photos that come in, without a reload', async () => {
  const family = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: family });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const { page } = await world.open();
  await page.goto(world.start);
  await page.waitForSelector('.home .hero');
  const globe = page.locator('.menu-globe');
  await until(async () => ((await globe.getAttribute('aria-label'))?.includes('No trips yet') ? true : undefined), 'the empty menu globe');
  const count = page.locator('.nav:has-text("No place") .cnt');
  assert.equal(await count.textContent(), '');
  let loads = 0;
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) loads += 1;
  });

  const people = await json('/people');
  writePhotos(join(family, people.items[0].folder_name), kPhotos);
  await waitUntilListed(world.engine, kPhotos.length);
  assert.ok('taken' in (await takeIn(world.engine)), 'the engine cannot take files in yet');
  await until(async () => ((await json('/albums?limit=500&kind=trip')).items.length === 1 ? true : undefined), 'the trip album');
  const noPlace = await until(async () => {
    const total = (await json('/no-place')).total;
    return total > 0 ? total : undefined;
  }, 'photos without a place');

  await until(async () => ((await globe.getAttribute('aria-label'))?.includes('1 trip') ? true : undefined), 'the menu globe naming the trip');
  await until(async () => ((await count.textContent()) === String(noPlace) ? true : undefined), `the No place count ${noPlace}`);
  assert.equal(loads, 0, 'the page was not loaded again');
});
