// @ts-check
// Diagnostics in Chromium with the real engine: the "Last files" list after
// a real phone's backup names each file that came in, newest first, with its
// size, its content check and the start of its hash, as b3sum computes it.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily, threeYears, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { pairPhone, phoneMissing } from '../kit/phone.mjs';

const world = pageWithEngine({ before, after }, 'diagnostics');

/** @type {import('../kit/phone.mjs').Phone[]} */
const phones = [];
after(async () => {
  for (const p of phones) await p.stop();
});

const kPhotos = 5;

test('the last files of a phone backup are listed with their sizes, checks and hashes', { skip: phoneMissing() || undefined }, async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos'), yourName: 'Ada' });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Diagnostics")');
  await page.waitForSelector('main h1:has-text("Diagnostics")');
  await page.waitForSelector('text=No files yet.');

  const { phone } = await pairPhone(world.engine, { name: "Ada's Pixel", model: 'Pixel 8', maker: 'Google' });
  phones.push(phone);
  const camera = join(world.folder, 'phone-camera');
  const files = writePhotos(camera, threeYears(kPhotos));
  phone.backup(camera, 0);
  await phone.next('backup_done');

  // Opened again, the screen reads what came in.
  await page.click('.nav:has-text("Home")');
  await page.click('.nav:has-text("Diagnostics")');
  const rows = page.locator('.diag-file');
  await rows.first().waitFor();
  assert.equal(await rows.count(), kPhotos);

  const sums = new Map(
    execFileSync('b3sum', files, { encoding: 'utf8' })
      .trim()
      .split('\n')
      .map((line) => {
        const [hash, path] = line.split(/\s+/, 2);
        return [`${hash.slice(0, 8)}…`, path];
      }),
  );
  const seen = new Set();
  for (let i = 0; i < kPhotos; ++i) {
    const row = rows.nth(i);
    const hash = (await row.locator('.diag-hash').textContent()) ?? '';
    const path = sums.get(hash);
    assert.ok(path, `row ${i}: ${hash} is the hash of no photo the phone sent`);
    seen.add(path);
    const mb = (statSync(path).size / 1_000_000).toFixed(1);
    assert.equal(await row.locator('.diag-what > span').first().textContent(), `from a device · ${mb} MB`);
    assert.equal(await row.locator('.diag-what .muted').textContent(), 'content check OK, stored');
    assert.match((await row.locator('.diag-time').textContent()) ?? '', /^\d\d:\d\d$/);
  }
  assert.equal(seen.size, kPhotos, 'every photo is listed once');
  await checkAccessibility(page);
  await screenshots(page, 'diagnostics-last-files');
});
