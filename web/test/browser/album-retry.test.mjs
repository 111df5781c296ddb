// @ts-check
// An album change that met a stopped engine, in Chromium with the real
// engine: the rename's time limit passes on the page's own clock, the
// failed toast offers Try again, and once the engine goes on, Try again
// sends the same change with the same Idempotency-Key and version, so
// that the album is renamed once.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { pauseClock } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { familyWithTrip } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'album-retry');

test('Try again after a time-out sends the same key and version, and the album is renamed', async () => {
  const trip = await familyWithTrip(world.engine, world.folder);

  const p = await world.open();
  const { page } = p;
  await page.clock.install();
  await page.goto(world.start);
  await page.click('.nav:has-text("Albums")');
  await page.click(`.album-card[data-album="${trip.id}"]`);
  await page.waitForSelector('.album-tile');
  // From here the page's clock moves only when the test moves it.
  await pauseClock(page);

  /** @type {{key: string | undefined, body: any}[]} */
  const sent = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/ops')) sent.push({ key: r.headers()['idempotency-key'], body: r.postDataJSON() });
  });
  await page.click('button:has-text("Change album")');
  await page.click('.menu button:has-text("Rename")');
  await page.fill('input.album-name', 'Paphos days');
  await world.engine.pause();
  try {
    await page.keyboard.press('Enter');
    for (let tries = 0; sent.length < 1; ++tries) {
      if (tries > 200) throw new Error('the rename was never sent');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await page.clock.runFor(120_000);
    await page.locator('.toast.failed:has-text("The album could not be renamed. Try again.")').waitFor();
  } finally {
    world.engine.resume();
  }
  await page.click('.toast button:has-text("Try again")');
  await page.locator('.toast:has-text("Renamed to Paphos days.")').waitFor();
  assert.equal(sent.length, 2);
  assert.ok(sent[0]?.key, 'the rename carries a key');
  assert.deepEqual(sent[1], sent[0]);
  assert.equal(sent[0]?.body.op, 'rename');
  assert.equal(sent[0]?.body.name, 'Paphos days');
  assert.ok(sent[0]?.body.version !== undefined, 'the rename carries the version seen');
  const album = await (await world.engine.call(`/albums/${encodeURIComponent(trip.id).replace(/%3A/g, ':')}`)).json();
  assert.equal(album.name, 'Paphos days');
  await p.done();
});
