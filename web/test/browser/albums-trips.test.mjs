// @ts-check
// The album list in Chromium with the real engine, made of photos taken at
// home and on two far trips (Paphos in July, Rome in August), each with a
// trip day photo without GPS, and of an album made by hand through the
// Library: the list shows the trips newest first under "Trips" and the
// hand album under "Made by you" with "1 album"; a trip's days are titled
// with their places; a hand album offers no replay; and "Replay on the
// globe" plays only that trip's stops.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { makeFamily, takeIn, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'albums-trips');
const kHome = { lat: 51.5, lon: -0.12 };
const kPaphos = { lat: 34.77, lon: 32.42 };
const kRome = { lat: 41.9, lon: 12.5 };

/** @type {import('../kit/fixture.mjs').PhotoSpec[]} */
const kPhotos = [
  ...['06:01', '06:05', '06:20', '07:01', '07:20', '08:28'].map((day, i) => ({ name: `home${i}.jpg`, taken: `2026:${day} 10:00:00`, gps: kHome })),
  { name: 'paphos1.jpg', taken: '2026:07:10 10:00:00', gps: kPaphos },
  { name: 'paphos2.jpg', taken: '2026:07:10 12:00:00', gps: kPaphos },
  { name: 'paphos3.jpg', taken: '2026:07:11 12:00:00', gps: kPaphos, colour: [40, 90, 200] },
  { name: 'paphos4.jpg', taken: '2026:07:11 15:00:00', colour: [40, 160, 90] },
  { name: 'rome1.jpg', taken: '2026:08:20 10:00:00', gps: kRome, colour: [200, 40, 90] },
  { name: 'rome2.jpg', taken: '2026:08:21 10:00:00', gps: kRome, colour: [90, 40, 200] },
  { name: 'rome3.jpg', taken: '2026:08:21 18:00:00', colour: [160, 160, 40] },
];

/** @param {string} path */
async function json(path) {
  const r = await world.engine.call(path);
  assert.ok(r.ok, `GET ${path} answered ${r.status}`);
  return r.json();
}

test('two trips and a hand album are listed apart, a trip shows its days with places, and its replay plays only its stops', async () => {
  const family = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: family });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const people = await json('/people');
  writePhotos(join(family, people.items[0].folder_name), kPhotos);
  await waitUntilListed(world.engine, kPhotos.length);
  assert.ok('taken' in (await takeIn(world.engine)), 'the engine cannot take files in yet');
  // Each trip holds its day without GPS too.
  const [rome, cyprus] = await until(async () => {
    const items = (await json('/albums?limit=500&kind=trip')).items;
    return items.length === 2 && items[0].photo_count === 3 && items[1].photo_count === 4 ? items : undefined;
  }, 'two trip albums of 3 and 4 photos');
  assert.equal(rome.start_date, '2026-08-20');
  assert.equal(cyprus.start_date, '2026-07-10');
  // The three taken at home in June.
  /** @type {string[]} */
  const june = (await json('/photos?limit=500')).items
    .filter((/** @type {{local_date: string}} */ p) => p.local_date.startsWith('2026-06'))
    .map((/** @type {{hash: string}} */ p) => p.hash);
  assert.equal(june.length, 3);

  const p = await world.open();
  const { page } = p;
  await page.addInitScript(() => localStorage.setItem('qor-globe-view', 'globe'));
  await page.goto(world.start);

  // The hand album, made through the Library's selection.
  await page.click('.nav:has-text("Library")');
  await page.waitForFunction((n) => document.querySelectorAll('.lib-tile:not(.waiting)').length === n, kPhotos.length);
  for (const h of june) await page.locator(`.lib-tile[data-hash="${h}"] .tile-check`).click();
  await page.waitForSelector('.select-bar strong:text-is("3 selected")');
  await page.click('.select-bar button:has-text("Add to album")');
  const dialog = page.locator('[role="dialog"]:has(h2:text-is("Add 3 photos to an album"))');
  await dialog.locator('.choices:not(:has-text("Loading albums…"))').waitFor();
  // The name field lies inside the dialog, its padding aside.
  const [field, box] = await Promise.all([dialog.locator('input.album-name').boundingBox(), dialog.boundingBox()]);
  assert.ok(field && box, 'the dialog and its name field are drawn');
  assert.ok(field.x >= box.x + 20 && field.x + field.width <= box.x + box.width - 20, `the name field (${field.x}+${field.width}) overflows the dialog (${box.x}+${box.width})`);
  await dialog.locator('input.album-name').fill('Garden days');
  await dialog.locator('button:text-is("Add")').click();
  await page.waitForSelector('.toast:has-text("Made the album Garden days with 3 photos.")');
  const [hand] = (await json('/albums?limit=500&kind=hand')).items;
  assert.equal(hand?.name, 'Garden days');

  // The list: trips newest first under their title, the hand album apart.
  await page.click('.nav:has-text("Albums")');
  await page.waitForSelector(`.album-card[data-album="${hand.id}"]`);
  assert.equal(
    await page.textContent('.albums .pc-sub'),
    "Trip albums made by Quorrel from every phone's photos, and albums you made.",
  );
  assert.deepEqual(await page.locator('.albums h2').allTextContents(), ['Trips', 'Made by you']);
  assert.equal(await page.textContent('.albums h2:text-is("Trips") + p'), 'Made from where the photos were taken.');
  assert.equal(await page.textContent('.albums .title-row .muted'), '1 album');
  const grids = page.locator('.albums .album-grid');
  assert.deepEqual(
    await grids.nth(0).locator('.album-card').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-album'))),
    [rome.id, cyprus.id],
  );
  assert.deepEqual(
    await grids.nth(1).locator('.album-card').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-album'))),
    [hand.id],
  );
  assert.equal(await page.locator(`.album-card[data-album="${cyprus.id}"] .muted`).textContent(), '4 photos · Ada');
  await screenshots(page, 'albums-list-trips-and-hand');
  await checkAccessibility(page);

  // A hand album has no trip to replay.
  await page.click(`.album-card[data-album="${hand.id}"]`);
  await page.waitForSelector('.album-tile');
  assert.equal(await page.textContent('.album h1'), 'Garden days');
  assert.equal(await page.locator('button:has-text("Replay on the globe")').count(), 0);
  await page.click('.back-row button:has-text("Back")');

  // Each trip's days carry the place the engine names for them.
  for (const [trip, titles] of /** @type {const} */ ([
    [rome, ['Thu 20 Aug, Rome', 'Fri 21 Aug, Rome']],
    [cyprus, ['Fri 10 Jul, Paphos', 'Sat 11 Jul, Paphos']],
  ])) {
    await page.click(`.album-card[data-album="${trip.id}"]`);
    await page.waitForSelector('.album-tile');
    assert.equal(await page.textContent('.album h1'), trip.name);
    assert.deepEqual(await page.locator('.day-title').allTextContents(), titles);
    if (trip !== cyprus) await page.click('.back-row button:has-text("Back")');
  }

  // The replay of the July trip: the timeline names its stop on the way
  // and never August's.
  await page.evaluate(() => {
    /** @type {string[]} */
    const seen = [];
    Object.defineProperty(window, Symbol.for('qor-test-stops'), { value: seen });
    new MutationObserver(() => {
      const label = document.querySelector('.globe-date.stop')?.textContent ?? '';
      const playing = document.querySelector('.globe-play[aria-pressed="true"]') !== null;
      if (playing && label && seen.at(-1) !== label) seen.push(label);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.click('button:has-text("Replay on the globe")');
  await page.waitForSelector('.globe-play[aria-pressed="true"]');
  await page.waitForSelector('.globe-play[aria-pressed="false"]');
  /** @type {string[]} */
  const stops = await page.evaluate(() => /** @type {any} */ (window)[Symbol.for('qor-test-stops')]);
  assert.deepEqual(stops, ['Jul 2026 · Cyprus']);
  await p.done();
});
