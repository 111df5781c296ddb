// @ts-check
// The album screens in Chromium with the real engine: photos taken at home
// and on a trip to Paphos, one of them on a trip day without GPS, make a
// trip album; the list shows it, the album page shows its days, and its
// rename (with Undo), select and split modes work against the engine.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { browserForFile, checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { makeFamily, takeIn, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { servePage } from '../kit/server.mjs';

const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {import('../kit/engine.mjs').Engine} */
let engine;
/** @type {string} */
let folder;
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
  engine = await startEngine({ origin: server.origin });
  folder = mkdtempSync(join(tmpdir(), 'qor-albums-'));
});
after(async () => {
  await engine?.stop();
  await server?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const HOME = { lat: 51.5, lon: -0.12 };
const PAPHOS = { lat: 34.77, lon: 32.42 };

/** @param {string} path */
async function json(path) {
  const r = await engine.call(path);
  assert.ok(r.ok, `GET ${path} answered ${r.status}`);
  return r.json();
}

/**
 * Asks `probe` again until it answers something, within a limit a loaded
 * machine keeps to.
 * @template T
 * @param {() => Promise<T | undefined>} probe
 * @param {string} what
 * @returns {Promise<T>}
 */
async function until(probe, what) {
  const end = Date.now() + 120_000;
  for (;;) {
    const got = await probe();
    if (got !== undefined) return got;
    if (Date.now() > end) throw new Error(`no ${what} in time`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('a trip album is listed, shows its days, and is renamed, chosen from and split', async () => {
  const family = join(folder, 'Family Photos');
  const made = await makeFamily(engine, { folder: family });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const person = (await json('/people')).items[0];
  writePhotos(join(family, person.folder_name), [
    // Home is where most photos were taken.
    ...['06:01', '06:05', '06:20', '07:01'].map((day, i) => ({ name: `home${i}.jpg`, taken: `2026:${day} 10:00:00`, gps: HOME })),
    { name: 'trip1.jpg', taken: '2026:07:10 10:00:00', gps: PAPHOS },
    { name: 'trip2.jpg', taken: '2026:07:10 12:00:00', gps: PAPHOS },
    { name: 'trip3.jpg', taken: '2026:07:11 12:00:00', gps: PAPHOS, colour: [40, 90, 200] },
    { name: 'trip4.jpg', taken: '2026:07:11 15:00:00', colour: [40, 160, 90] },
    { name: 'home4.jpg', taken: '2026:07:20 10:00:00', gps: HOME },
  ]);
  await waitUntilListed(engine, 9);
  const taken = await takeIn(engine);
  assert.ok('taken' in taken, 'missing' in taken ? taken.missing : '');
  // The trip albums are made after the take-in, in the engine's own time.
  const trip = await until(async () => {
    const [first] = (await json('/albums?limit=500&kind=trip')).items;
    return first?.photo_count === 4 ? first : undefined;
  }, 'a trip album of 4 photos');

  const p = await kit.open({ descriptor: engine.descriptor });
  const { page } = p;
  await page.goto(`${server.origin}/index.html`);
  await page.click('.nav:has-text("Albums")');
  await page.waitForSelector(`.album-card[data-album="${trip.id}"]`);
  await screenshots(page, 'albums-list');
  await checkAccessibility(page);

  await page.click(`.album-card[data-album="${trip.id}"]`);
  await page.waitForSelector('.album-tile');
  assert.equal(await page.textContent('.album h1'), trip.name);
  const days = await page.locator('.day-title').allTextContents();
  assert.equal(days.length, 2);
  assert.match(days[0] ?? '', /^Fri 10 Jul/);
  assert.match(days[1] ?? '', /^Sat 11 Jul/);
  await screenshots(page, 'album-view');
  await checkAccessibility(page);

  // Escape with the menu open closes only the menu.
  await page.click('button:has-text("Change album")');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);
  assert.equal(await page.textContent('.album h1'), trip.name);

  await page.click('button:has-text("Change album")');
  await page.click('.menu-item:has-text("Rename")');
  await screenshots(page, 'album-rename');
  await checkAccessibility(page);
  await page.fill('input.album-name', 'Paphos in July');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast:has-text("Renamed to Paphos in July.")');
  await page.waitForSelector('.album h1:has-text("Paphos in July")');
  await page.click('.toast button:has-text("Undo")');
  await page.waitForSelector('.toast:has-text("Undone.")');
  await page.waitForSelector(`.album h1:has-text("${trip.name}")`);

  await page.click('button:has-text("Select photos")');
  await page.click('.album-tile >> nth=0');
  assert.match((await page.textContent('.select-bar p')) ?? '', /^1 photo chosen · /);
  await screenshots(page, 'album-select');
  await checkAccessibility(page);
  await page.click('.select-bar button:has-text("Cancel")');

  await page.click('button:has-text("Change album")');
  await page.click('.menu-item:has-text("Split into two albums")');
  await page.waitForSelector('.banner:has-text("Choose the day the second album starts.")');
  await screenshots(page, 'album-split');
  await checkAccessibility(page);
  await page.click('button:has-text("Start the new album here: Sat 11 Jul")');
  await page.waitForSelector('.toast:has-text("Split into two albums. The second one starts on Sat 11 Jul.")');
  const trips = (await json('/albums?limit=500&kind=trip')).items;
  assert.deepEqual(
    trips.map((/** @type {any} */ a) => [a.start_date, a.photo_count]).sort(),
    [
      ['2026-07-10', 2],
      ['2026-07-11', 2],
    ],
  );

  await page.keyboard.press('Escape');
  await page.waitForSelector('.albums .album-card');
  await p.done();
});
