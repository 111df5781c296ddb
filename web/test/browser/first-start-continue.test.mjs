// @ts-check
// The first start of a new computer in Chromium, shown a folder that an
// older engine's family already holds, photos and all: the folder step says
// so and offers "Continue this family", which continues that family at its
// recovery words; on Ready the reconnect card shows the engine's code, and
// Devices' "Reconnect phones" shows the same code again later.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { makeFamily, takeIn, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'first-start-continue');
/** @type {import('../kit/engine.mjs').Engine | undefined} */
let second;
after(async () => {
  await second?.stop();
});

/**
 * What the reconnect code area shows: the code's picture, or its words
 * where this machine has no address for phones.
 * @param {import('playwright-core').Locator} code
 */
async function shownCode(code) {
  const img = code.locator('img.qr');
  return (await img.count()) === 1 ? `picture ${await img.getAttribute('src')}` : `words ${await code.textContent()}`;
}

test('a found family is continued from the first start, and its reconnect code stays in Devices', async () => {
  // The old computer: the Smith family with two photos, then gone.
  const folder = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { familyName: 'Smith', folder });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const people = await (await world.engine.call('/people')).json();
  writePhotos(join(folder, people.items[0].folder_name), [
    { name: 'beach.jpg', taken: '2026:05:10 10:00:00' },
    { name: 'cake.jpg', taken: '2026:05:11 10:00:00', colour: [20, 160, 60] },
  ]);
  await waitUntilListed(world.engine, 2);
  const taken = await takeIn(world.engine);
  assert.ok('taken' in taken, 'missing' in taken ? taken.missing : '');
  const { words } = /** @type {{words: string[]}} */ (await (await world.engine.call('/setup/recovery-words')).json());
  await world.engine.stop();

  second = await startEngine({ origin: world.server.origin });
  const engine = second;
  const p = await world.open({ descriptor: engine.descriptor });
  const { page } = p;
  await page.goto(world.start);
  await page.fill('#family-name', 'Jones');
  await page.fill('#your-name', 'Anna');
  await page.click('button:has-text("Create the family")');
  await page.fill('#photo-folder', folder);
  const status = page.locator('.folder-status');
  await status.locator('button:text-is("Continue this family")').waitFor();
  assert.equal(
    await status.textContent(),
    'This folder already holds the Smith family. Continue that family here, or choose a different, empty folder. Continue this family',
  );
  await screenshots(page, 'first-start-found-family');
  await checkAccessibility(page);

  await status.locator('button:text-is("Continue this family")').click();
  await page.waitForSelector('h1:text-is("Type your family recovery key")');
  await page.fill('#cf-word-1', words.join(' '));
  await page.click('button:text-is("Continue")');
  await page.click('button:text-is("Continue this family")');
  await page.waitForSelector('h1:text-is("This computer keeps the Smith family\'s photos now")');
  assert.equal(await page.textContent('.continue-family .pc-sub'), `The old computer was removed from the family. The photos stay in ${folder}.`);
  const readyCode = page.locator('.reconnect-card .reconnect-qr');
  await page.waitForSelector('.reconnect-card .reconnect-qr:not(:has-text("Loading the code…"))');
  const code = await shownCode(readyCode);
  assert.match(code, /^picture data:image\/svg\+xml|^words Connect this computer to your Wi-Fi first\.$/);

  await page.click('button:text-is("Open Quorrel")');
  await page.waitForSelector('.nav:has-text("Home")');
  const info = await (await engine.call('/engine')).json();
  assert.equal(info.family_name, 'Smith');
  assert.equal((await (await engine.call('/photos?limit=10')).json()).items.length, 2, "the old family's photos are this computer's");

  // The same code from Devices, in its dialog; "Close" gives the focus back.
  await page.click('.nav:has-text("Devices")');
  const open = page.locator('button:has-text("Reconnect phones")');
  await open.click();
  const dialog = page.locator('.dialog');
  await dialog.locator('h2:text-is("Reconnect phones")').waitFor();
  assert.equal(
    await dialog.locator('h2 + p').textContent(),
    'For phones that were added to a computer this family no longer has, for example after Continue this family.',
  );
  await page.waitForSelector('.dialog .reconnect-qr:not(:has-text("Loading the code…"))');
  assert.equal(await shownCode(dialog.locator('.reconnect-qr')), code);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Close');
  await screenshots(page, 'devices-reconnect-continued');
  await checkAccessibility(page);
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await open.evaluate((b) => b === document.activeElement), true);
  await p.done();
});
