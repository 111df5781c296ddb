// @ts-check
// Trip settings in Chromium with the real engine and a trip to Paphos: a
// dragged slider asks one preview per 300 ms of quiet on the page's own
// clock, the old value shows while changed, a name with an unknown word
// asks none, two pages saving the same settings meet the engine's 409,
// Save follows the job to the album list, and opened from an album the
// preview says what becomes of it.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, pauseClock, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { familyWithTrip } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'trip-settings');

const kChangedElsewhere =
  'These settings were changed on another device meanwhile. Leave this page and open it again to see them.';
const kAway = '.setting-row[data-setting="away_km"]';

/** @type {Promise<unknown> | undefined} */
let made;

/** The family and its trip, made by whichever test comes first. */
function family() {
  made ??= familyWithTrip(world.engine, world.folder);
  return made;
}

/** The trip rule as the engine holds it. */
async function tripRule() {
  const rules = await (await world.engine.call('/rules')).json();
  return rules.items.find((/** @type {any} */ r) => r.type === 'trip');
}

/** @param {import('playwright-core').Page} page */
async function openSettings(page) {
  await page.goto(world.start);
  await page.click('.nav:has-text("Albums")');
  await page.click('button:has-text("Trip settings")');
  await page.waitForSelector('.trip-settings .preview-row');
}

/**
 * Presses a key on a slider until it shows the value wanted.
 * @param {import('playwright-core').Page} page
 * @param {string} row
 * @param {number} value
 */
async function slideTo(page, row, value) {
  const input = page.locator(`${row} input[type="range"]`);
  await input.focus();
  for (let n = 0; n < 200; ++n) {
    const now = Number(await input.inputValue());
    if (now === value) return;
    await page.keyboard.press(now < value ? 'ArrowRight' : 'ArrowLeft');
  }
  throw new Error(`the slider never showed ${value}`);
}

test('a dragged slider asks one preview per quiet spell, two pages saving meet a 409, and Save opens the list', async () => {
  await family();
  const saved = (await tripRule()).settings;
  const p = await world.open();
  const other = await world.open();
  const { page } = p;
  await page.clock.install();
  await openSettings(page);
  // The second page reads the same version before the first one saves.
  await openSettings(other.page);
  await pauseClock(page);

  /** @type {string[]} */
  const previews = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/preview')) previews.push(r.postDataJSON().settings.away_km);
  });

  // A drag across the slider: a step every 100 ms asks nothing.
  const slider = page.locator(`${kAway} input`);
  const box = await slider.boundingBox();
  assert.ok(box);
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.3, y);
  await page.mouse.down();
  for (let step = 1; step <= 8; ++step) {
    await page.clock.runFor(100);
    await page.mouse.move(box.x + box.width * (0.3 + step * 0.05), y);
  }
  await page.mouse.up();
  const dragged = Number(await slider.inputValue());
  assert.notEqual(dragged, saved.away_km);
  // The last step has reached the page's handler before its clock moves on.
  await page.locator(`${kAway} .value`, { hasText: `${dragged} km from home` }).waitFor();
  await page.clock.runFor(299);
  assert.deepEqual(previews, []);
  const asked = page.waitForResponse((r) => r.url().endsWith('/preview'));
  await page.clock.runFor(1);
  await asked;
  await page.clock.runFor(1_000);
  assert.deepEqual(previews, [dragged]);
  assert.equal(await page.textContent(`${kAway} .was`), `Was ${saved.away_km} km.`);
  assert.equal(await page.isEnabled('button:has-text("Save")'), true);

  // Moved back: the old value goes and Save turns off.
  await slideTo(page, kAway, saved.away_km);
  assert.equal(await page.isVisible(`${kAway} .was`), false);
  assert.equal(await page.isEnabled('button:has-text("Save")'), false);

  // A name with a word the engine does not know asks no preview.
  const before = previews.length;
  await page.fill('#trip-name', '{day}');
  assert.equal(await page.textContent('#trip-name-line'), '{day} is not known. Use {year}, {month} and {place}.');
  await page.clock.runFor(1_000);
  assert.equal(previews.length, before);
  assert.equal(await page.isEnabled('button:has-text("Save")'), false);
  await page.fill('#trip-name', saved.name);
  await screenshots(page, 'trip-settings-changed');
  // The accessibility check waits on timers of its own.
  await page.clock.resume();
  await checkAccessibility(page);
  await pauseClock(page);

  // Both pages change the same settings; the first to save wins.
  await slideTo(page, kAway, saved.away_km + 5);
  await slideTo(other.page, kAway, saved.away_km + 10);
  const job = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes('/rules/'));
  await page.click('button:has-text("Save")');
  assert.ok((await job).ok());
  for (let tries = 0; !(await page.isVisible('.albums h1')); ++tries) {
    if (tries > 700) throw new Error('Save never opened the album list');
    await page.clock.runFor(300);
  }
  assert.equal((await tripRule()).settings.away_km, saved.away_km + 5);
  await page.waitForSelector('.album-card');

  await other.page.click('button:has-text("Save")');
  await other.page.waitForSelector(`.banner:has-text("${kChangedElsewhere}")`);
  assert.equal((await tripRule()).settings.away_km, saved.away_km + 5);
  await screenshots(other.page, 'trip-settings-changed-elsewhere');
  await checkAccessibility(other.page);
  await other.done();
  await p.done();
});

test('opened from an album, the preview says what becomes of that album, and Cancel goes back to it', async () => {
  await family();
  const [album] = (await (await world.engine.call('/albums?limit=500&kind=trip')).json()).items;
  assert.ok(album);
  const minDays = (await tripRule()).settings.min_days;
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Albums")');
  await page.click(`.album-card[data-album="${album.id}"]`);
  await page.waitForSelector('.album-tile');
  await page.click('.why-head');
  await page.click('button:has-text("Change the trip rules")');
  await page.waitForSelector(`.banner:has-text("${album.name} would stay as it is.")`);

  // The trip has two days: a shortest trip of three leaves no album.
  assert.ok(minDays < 3, `the shortest trip is already ${minDays} days`);
  await slideTo(page, '.setting-row[data-setting="min_days"]', 3);
  await page.waitForSelector(`.banner:has-text("${album.name} would no longer be an album.")`);
  await screenshots(page, 'trip-settings-from-album');
  await checkAccessibility(page);
  await page.click('button:has-text("Cancel")');
  await page.waitForSelector(`.album h1:has-text("${album.name}")`);
  await p.done();
});
