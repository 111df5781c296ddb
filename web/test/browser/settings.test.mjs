// @ts-check
// Settings in Chromium with the real engine and a fresh Photo home: what
// the screen shows once the recovery words are saved, a switch change the
// engine refuses, an engine that stops answering while it loads, and
// Start over, which leaves every photo file as it was.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

import { checkAccessibility, pauseClock, screenshots } from '../kit/browser.mjs';
import { makeFamily, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

// Starting over needs the engine of a program with its window.
const world = pageWithEngine({ before, after }, 'settings', { engineArgs: ['--no-headless'] });

const kLoadFailed = 'The settings could not be loaded: the background part of Quorrel does not answer.';
const kOnlyHome =
  "Not possible now: this is the family's only Photo home. Another Photo home is needed first. Add one on another computer and let it copy the photos.";

/** @type {string} */
let library;
/** @type {string[]} */
let photos;

/** @param {string[]} files */
const sums = (files) => execFileSync('b3sum', files, { encoding: 'utf8' });

// The family, made by the first test that needs it.
/** @type {Promise<void> | undefined} */
let made;
const family = () => (made ??= makeSavedFamily());
async function makeSavedFamily() {
  library = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { familyName: 'Carter', folder: library });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  photos = writePhotos(join(library, 'Ada'), [
    { name: 'a.jpg', taken: '2025:06:01 10:00:00' },
    { name: 'b.jpg', taken: '2025:06:02 10:00:00', colour: [20, 90, 200] },
  ]);
  // The words are shown once more and then saved, as a person would.
  const words = await world.engine.call('/setup/recovery-words');
  assert.equal(words.status, 200);
  const saved = await world.engine.call('/setup/recovery-words/saved', { method: 'POST', body: JSON.stringify({ how: 'written' }) });
  assert.equal(saved.status, 200, await saved.text());
}

/** @param {import('playwright-core').Page} page */
async function openSettings(page) {
  await page.click('.nav:has-text("Settings")');
  await page.waitForSelector('main h1:has-text("Settings")');
}

/** @param {import('playwright-core').Page} page */
const rows = (page) =>
  page.$$eval('.settings-row', (all) => all.map((r) => [...r.children].map((c) => c.textContent)));

test('a saved key: the rows, the new-key section, the Viewer section held back, and the switch', async () => {
  await family();
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('nav[aria-label="Main menu"]');
  await openSettings(page);
  assert.deepEqual(await rows(page), [
    ['Family', 'Carter'],
    ['Photo folder', library],
    ['Recovery key', 'Saved'],
  ]);
  assert.equal(await page.isEnabled('button:has-text("Make a new recovery key…")'), true);
  assert.equal(await page.isDisabled('button:has-text("Make this computer a Viewer…")'), true);
  assert.equal(await page.textContent('.make-viewer p.muted:last-child'), kOnlyHome);
  const engineSays = /** @type {{start_with_computer: boolean}} */ (await (await world.engine.call('/settings')).json());
  assert.equal(await page.isChecked('#start-with-computer'), engineSays.start_with_computer);
  assert.equal(await page.textContent('.start-over-section p'), `Remove this computer from the family and set it up again. Your photos stay in ${library}.`);
  await screenshots(page, 'settings');
  await checkAccessibility(page);
  await p.done();
});

test('a switch change refused on the way shows the alert line and the box as the engine kept it', async () => {
  await family();
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('nav[aria-label="Main menu"]');
  await openSettings(page);
  const before = await page.isChecked('#start-with-computer');
  await page.route('**/api/v1/settings', (route) =>
    route.request().method() === 'PATCH'
      ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":{"code":"internal","message":"x"}}' })
      : route.fallback(),
  );
  const reread = page.waitForResponse((r) => r.url().endsWith('/api/v1/settings') && r.request().method() === 'GET');
  await page.click('#start-with-computer');
  await reread;
  await page.waitForSelector('.start-switch [role=alert]:not([hidden])');
  assert.equal(await page.textContent('.start-switch [role=alert]'), 'The setting could not be saved. Try again.');
  await page.waitForFunction(() => !(/** @type {HTMLInputElement} */ (document.querySelector('#start-with-computer')).disabled));
  const kept = /** @type {{start_with_computer: boolean}} */ (await (await world.engine.call('/settings')).json());
  assert.equal(kept.start_with_computer, before);
  assert.equal(await page.isChecked('#start-with-computer'), kept.start_with_computer);
  await p.done();
});

test('an engine stopped while Settings loads: the banner after the time limit, and it loads once it goes on', async () => {
  await family();
  const p = await world.open();
  const { page } = p;
  await page.clock.install();
  await page.goto(world.start);
  await page.waitForSelector('nav[aria-label="Main menu"]');
  await pauseClock(page);
  await world.engine.pause();
  try {
    const asked = page.waitForRequest((r) => r.url().endsWith('/api/v1/storage'));
    await page.click('.nav:has-text("Settings")');
    await asked;
    await page.waitForSelector('main p.muted:has-text("Loading…")');
    await page.clock.runFor(30_000);
    await page.waitForSelector(`main .banner:has-text("${kLoadFailed}")`);
  } finally {
    world.engine.resume();
  }
  await page.clock.resume();
  await openSettings(page);
  await page.waitForSelector('.settings-row');
  await p.done();
});

test('Start over with the name in other letters and spaces: first start again, every photo file unchanged', async () => {
  await family();
  const sumsBefore = sums(photos);
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('nav[aria-label="Main menu"]');
  await openSettings(page);
  await page.click('button:has-text("Start over on this computer…")');
  await page.waitForSelector('.dialog #start-over-name');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'start-over-name');
  assert.equal(await page.textContent('.dialog .muted'), 'The recovery key is saved. With its words you can continue the family later, on this or another computer.');
  const go = '.dialog button:has-text("Start over")';
  assert.equal(await page.isDisabled(go), true);
  await page.fill('#start-over-name', 'Carte');
  assert.equal(await page.isDisabled(go), true);
  await page.fill('#start-over-name', '  cARTER ');
  assert.equal(await page.isEnabled(go), true);
  await screenshots(page, 'settings-start-over');
  await checkAccessibility(page);
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/v1/setup/start-over'));
  await page.click(go);
  assert.deepEqual(JSON.parse((await sent).postData() ?? '{}'), { confirm_family_name: 'cARTER' });
  await page.waitForSelector('#family-name');
  assert.equal(sums(photos), sumsBefore);
  await p.done();
});
