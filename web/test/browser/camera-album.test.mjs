// @ts-check
// A memory card of a trip, imported in Chromium with the real engine: its
// four photos from Paphos make a trip album of a family whose other photos
// were taken at home, and the done card's "Open the album" opens that album
// and dismisses the card. On Devices the card's row asks the engine to open
// its folder. Plugged in again with more photos, the card is pulled out
// while their import runs: the note that says so goes by itself after 12 s
// of the page's clock.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

import { checkAccessibility, pauseClock, screenshots } from '../kit/browser.mjs';
import { makeFamily, takeIn, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { loopDriveMissing, makeLoopDrive } from '../kit/loop-drive.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const missing = loopDriveMissing();
// Enough items that the import still runs when the card is pulled out.
const kMore = 60;
const kHome = { lat: 51.5, lon: -0.12 };
const kPaphos = { lat: 34.77, lon: 32.42 };

/** @type {import('../kit/loop-drive.mjs').LoopDrive | undefined} */
let card;
// Before the engine starts, so that the card is whole when the family's
// library opens and the engine first looks at it.
before(() => {
  if (missing) return;
  card = makeLoopDrive({ label: 'EOS_DIGITAL', usb: false });
  writePhotos(
    join(card.mount, 'DCIM', '100CANON'),
    ['10 10:00', '10 12:00', '11 12:00', '11 15:00'].map((at, i) => ({
      name: `IMG_${String(i + 1).padStart(4, '0')}.JPG`,
      taken: `2026:07:${at}:00`,
      gps: kPaphos,
      colour: /** @type {[number, number, number]} */ ([40 * i, 90, 200]),
    })),
  );
  execFileSync('sync');
});

const world = pageWithEngine({ before, after }, 'camera-album', { engineArgs: ['--camera-watch'] });
after(() => card?.remove());

/**
 * @param {import('playwright-core').Page} page
 * @param {string} method
 * @param {string} path
 */
const requestTo = (page, method, path) => page.waitForRequest((r) => r.method() === method && new URL(r.url()).pathname === `/api/v1${path}`);

test('a trip card: "Open the album" opens its album, its row on Devices opens its folder, and a pulled-out note goes after 12 s', { skip: missing }, async () => {
  const library = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: library, yourName: 'Jess' });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const people = await (await world.engine.call('/people')).json();
  const homes = ['06:01', '06:05', '06:20', '07:01', '07:20'].map((day, i) => ({ name: `home${i}.jpg`, taken: `2026:${day} 10:00:00`, gps: kHome }));
  writePhotos(join(library, people.items[0].folder_name), homes);
  await waitUntilListed(world.engine, homes.length);
  const taken = await takeIn(world.engine);
  assert.ok('taken' in taken, 'missing' in taken ? taken.missing : '');

  /** @returns {Promise<any[]>} the engine's own list of cameras */
  const cameras = async () => (await (await world.engine.call('/cameras')).json()).items;
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('.camera-dialog h2:has-text("is connected")');
  const name = ((await page.textContent('.camera-dialog h2')) ?? '').trim().replace(/ is connected$/, '');
  await page.click('.camera-dialog button:has-text("Import 4 items")');
  const done = page.locator('.camera-card.done');
  await done.locator(`h2:has-text("4 items from ${name} are safe")`).waitFor();
  const { items } = await (await world.engine.call('/cameras')).json();
  const camera = items.find((/** @type {any} */ c) => c.state === 'done');
  const album = camera?.result?.album;
  assert.ok(album?.id, `the import names its album: ${JSON.stringify(camera)}`);
  assert.equal(
    await done.locator('p').textContent(),
    `4 photos on this computer, in Jess' folder. Added to the album "${album.name}".`,
  );
  await screenshots(page, 'camera-done-album');
  await checkAccessibility(page);

  // "Open the album" opens the import's album and dismisses its card.
  const dismissed = requestTo(page, 'POST', `/cameras/${camera.id}/dismiss`);
  await done.locator('button:has-text("Open the album")').click();
  await dismissed;
  await page.waitForSelector(`main h1:has-text("${album.name}")`);
  await done.waitFor({ state: 'detached' });
  assert.equal((await (await world.engine.call('/cameras')).json()).items.find((/** @type {any} */ c) => c.id === camera.id)?.dismissed, true);

  // The card's row on Devices asks the engine to open its folder; the
  // engine of a test runs without a window and refuses, which the page
  // words itself.
  await page.click('.nav:has-text("Devices")');
  const row = page.locator('.devices-cameras .device-row.camera');
  await row.waitFor();
  const known = (await (await world.engine.call('/cameras/known')).json()).items;
  assert.equal(known.length, 1);
  assert.equal(await row.getAttribute('data-camera'), known[0].id);
  const opened = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/v1/folders/open');
  await row.locator('button:has-text("Open folder")').click();
  const answer = await opened;
  assert.deepEqual(answer.request().postDataJSON(), { which: 'camera', camera_id: known[0].id });
  assert.deepEqual([answer.status(), (await answer.json()).error?.code], [501, 'not_available_headless']);
  await page.locator('.toast.failed', { hasText: 'The folder could not be opened. Please try again.' }).waitFor();

  // More photos on the card, which the engine sees when it is plugged in
  // again. A card without a serial number is asked about again; its import
  // runs long enough to pull the card out while it runs. The page's clock
  // stands from before the note comes.
  const drive = /** @type {import('../kit/loop-drive.mjs').LoopDrive} */ (card);
  writePhotos(
    join(drive.mount, 'DCIM', '101CANON'),
    Array.from({ length: kMore }, (_, i) => ({
      name: `IMG_${String(i + 1).padStart(4, '0')}.JPG`,
      taken: '2026:08:01 10:00:00',
      colour: /** @type {[number, number, number]} */ ([200, i * 3, 40]),
      size: /** @type {[number, number]} */ ([16, 12]),
    })),
  );
  execFileSync('sync');
  drive.pull();
  await until(async () => ((await cameras()).length === 0 ? true : undefined), 'the card gone from the engine');
  await page.clock.install();
  await pauseClock(page);
  drive.plug();
  const asking = await until(async () => (await cameras()).find((c) => c.state === 'ask'), 'the question about the card plugged in again');
  const planned = asking.new_items;
  assert.ok(planned >= kMore, JSON.stringify(asking));
  await page.click(`.camera-dialog button:has-text("Import ${planned} items")`);
  const running = await until(async () => (await cameras()).find((c) => c.id === asking.id && c.state !== 'ask'), 'the import of the card');
  assert.equal(running.state, 'running', `the import still runs: ${JSON.stringify(running)}`);
  drive.pull();
  const pulled = await until(async () => (await cameras()).find((c) => c.id === asking.id && c.state !== 'running'), 'the end of the pulled import');
  assert.equal(pulled.state, 'disconnected', JSON.stringify(pulled));
  assert.equal(pulled.stalled, undefined);
  assert.equal(pulled.planned, planned);
  assert.ok(pulled.safe < planned, JSON.stringify(pulled));

  const note = page.locator(`.camera-card.note[data-camera="${asking.id}"]`);
  await note.waitFor();
  assert.equal(await note.locator('h2').textContent(), ' The camera was disconnected');
  assert.equal(
    await note.locator('p').textContent(),
    pulled.safe === 0
      ? `Nothing was copied yet. Connect it again to import the ${planned} items.`
      : `${pulled.safe} of ${planned} ${pulled.safe === 1 ? 'items is' : 'items are'} safe. Connect it again to import the other ${planned - pulled.safe}; the safe ones are not copied twice.`,
  );
  const shownAt = await page.evaluate(() => Date.now());
  await screenshots(page, 'camera-disconnected');
  // The accessibility check waits on timers of its own: the clock runs for
  // it, a second or two of the note's 12.
  await page.clock.resume();
  await checkAccessibility(page);
  await pauseClock(page, 500);
  /** @type {string[]} */
  const asked = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/dismiss')) asked.push(r.url());
  });
  await page.clock.runFor(shownAt + 12_000 - 1 - (await page.evaluate(() => Date.now())));
  await page.evaluate(() => 0);
  assert.equal(await note.count(), 1, 'the note stays for 12 s');
  assert.deepEqual(asked, []);
  const gone = requestTo(page, 'POST', `/cameras/${asking.id}/dismiss`);
  await page.clock.runFor(1);
  await gone;
  await note.waitFor({ state: 'detached' });
  assert.equal((await cameras()).length, 0, 'the engine forgets the pulled card once its note is dismissed');
  await p.done();
});
