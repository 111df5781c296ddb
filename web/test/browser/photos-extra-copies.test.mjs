// @ts-check
// "Delete extra copies" in Chromium with the real engine, on the test page
// that holds the delete flow: a photo in a person's folder with two copies
// outside it is listed as "2 extra copies of 1 photo", the copies go and the
// person's file stays byte for byte (b3sum); a photo whose only file lies in
// a person's folder has no extra copy, and the delete button stays off.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { familyWithCopies, until } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { buildScreensPage } from '../kit/screens-page.mjs';

const world = pageWithEngine({ before, after }, 'photos-extra', { built: buildScreensPage });

/** @param {string} file */
const b3sum = (file) => execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();

/**
 * @param {unknown} body
 * @returns {Promise<any>}
 */
async function lookup(body) {
  const r = await world.engine.call('/photos/lookup', { method: 'POST', body: JSON.stringify(body) });
  return r.ok ? r.json() : undefined;
}

test('two copies outside the person folder go to the Trash and the person file stays; none can go when all lie in person folders', async () => {
  const { kept, copies } = await familyWithCopies(world.engine, world.folder);
  const before = b3sum(kept);

  const photos = (await (await world.engine.call('/photos?limit=10')).json()).items;
  const hashes = photos.map((/** @type {{hash: string}} */ p) => p.hash);
  await until(async () => {
    const s = await lookup({ mode: 'extra_copies', hashes, offset: 0, limit: 0, summary: true });
    return s?.total_extra_files === 2 ? s : undefined;
  }, 'the two copies seen by the engine');

  const devices = await (await world.engine.call('/devices')).json();
  const computer = devices.items.find((/** @type {{this?: boolean}} */ d) => d.this === true)?.name;
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForFunction(() => 'qorTest' in window);
  await page.evaluate((name) => {
    const w = /** @type {any} */ (window);
    w.flow = w.qorTest.deleteFlow(name);
  }, computer);

  await page.evaluate((h) => /** @type {any} */ (window).flow.reviewExtra(h), hashes);
  const list = page.locator('[role="dialog"]');
  /** @param {string} text */
  const summaryIs = (text) => page.waitForFunction((t) => document.querySelector('.review-summary')?.textContent === t, text);
  await summaryIs('2 extra copies of 1 photo, 1.7 KB, will go to the Trash.');
  await list.locator('.review-row:has-text("Goes")').waitFor();
  assert.equal(
    await list.locator('.review-note p').first().textContent(),
    '1 of the 2 has all its copies in person folders. Files in person folders are never deleted here, so this photo is not in this list.',
  );
  await screenshots(page, 'delete-extra-list');
  await checkAccessibility(page);
  await list.locator('button:text-is("Delete 2 extra copies…")').click();
  const question = page.locator('[role="dialog"]').last();
  await question.locator(`h2:text-is("Delete 2 extra copies on ${computer}?")`).waitFor();
  await question.locator('button:text-is("Delete 2 extra copies")').click();
  await page.waitForFunction(() => /** @type {any} */ (window).qorTest.seen.toasts.length === 1);
  assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).qorTest.seen.toasts), [
    { text: '2 extra copies of 1 photo deleted, 1.7 KB. Each photo keeps one file. Changed your mind? Restore the files from the Trash.', attention: false },
  ]);
  assert.equal(await page.locator('[role="dialog"]').count(), 0);
  assert.deepEqual(copies.map((c) => existsSync(c)), [false, false]);
  assert.equal(b3sum(kept), before);

  await page.evaluate((h) => /** @type {any} */ (window).flow.reviewExtra(h), hashes);
  await summaryIs('No extra copy can be deleted here.');
  assert.equal(await list.locator('button:text-is("Delete 0 extra copies…")').isDisabled(), true);
  await p.done();
});
