// @ts-check
// A phone's photos that the engine cannot preview itself show the phone's
// own preview in the Library grid: the phone simulator backs up a PNG and a
// PNG whose bytes are broken; the engine asks both their previews, the
// phone sends the one it can make, and the PNG's tile shows a picture that
// loaded (the 320-pixel preview the engine made from the phone's) while the
// broken one stays the grey "no preview" tile.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily, until } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { pairPhone, phoneMissing } from '../kit/phone.mjs';

const world = pageWithEngine({ before, after }, 'library-phone-previews');

/** @type {import('../kit/phone.mjs').Phone[]} */
const phones = [];
after(async () => {
  for (const p of phones) await p.stop();
});

const missing =
  phoneMissing() || (execFileSync('sh', ['-c', 'command -v ffmpeg || true']).length === 0 ? 'ffmpeg is not installed' : '');

/** The file's BLAKE3 hash, as b3sum gives it. */
const hashOf = (/** @type {string} */ file) => execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();

test("a phone's PNG shows the phone's preview in the grid, a photo it could not preview stays grey", { skip: missing || undefined }, async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos'), yourName: 'Ada' });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const { phone } = await pairPhone(world.engine, { name: "Ada's Pixel", model: 'Pixel 8', maker: 'Google' });
  phones.push(phone);

  const camera = join(world.folder, 'phone-camera');
  mkdirSync(camera, { recursive: true });
  const png = join(camera, 'IMG_0001.png');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=2400x1800', '-frames:v', '1', png]);
  const broken = join(camera, 'IMG_0002.png');
  writeFileSync(broken, Buffer.from(Array.from({ length: 20_000 }, (_, i) => (i * 7919) % 251)));
  phone.backup(camera, 0);
  const done = await phone.next('backup_done');
  assert.equal(done.stored, 2);
  assert.equal(done.refused, 0);
  assert.equal(done.previews_asked, 2);
  assert.equal(done.previews_sent, 1);

  const [shown, grey] = [hashOf(png), hashOf(broken)];
  await until(async () => {
    const items = (await (await world.engine.call('/photos?limit=10')).json()).items;
    return items.find((/** @type {{hash: string, local: string[]}} */ i) => i.hash === shown)?.local.includes('preview_320') ? true : undefined;
  }, "the PNG's small preview");

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("2 photos")');
  await page.waitForFunction((h) => {
    const img = document.querySelector(`.lib-tile[data-hash="${h}"] img`);
    return img instanceof HTMLImageElement && img.complete && img.naturalWidth > 0;
  }, shown);
  const size = await page
    .locator(`.lib-tile[data-hash="${shown}"] img`)
    .evaluate((img) => [/** @type {HTMLImageElement} */ (img).naturalWidth, /** @type {HTMLImageElement} */ (img).naturalHeight]);
  assert.deepEqual(size, [320, 240]);
  assert.equal(await page.locator(`.lib-tile[data-hash="${shown}"] .no-preview`).count(), 0);
  const greyTile = page.locator(`.lib-tile[data-hash="${grey}"] .no-preview`);
  await greyTile.waitFor();
  assert.match((await greyTile.textContent()) ?? '', /no preview$/);
  await screenshots(page, 'library-phone-previews');
  await checkAccessibility(page);
  await p.done();
});
