// @ts-check
// "Delete for good on this computer" in Chromium with the real engine, on a
// test page that holds the delete flow with the page's real client: of four
// photos in the list before the delete one is kept, and the three others go
// to the Trash (trash-list names them) and leave the photo list;
// a disk without a Trash asks the second question with the engine's count;
// and an engine stopped once the job started leaves the page, on its own
// clock, saying after 300 missed answers that the delete is still running.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { dirname } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { checkAccessibility, pauseClock, screenshots } from '../kit/browser.mjs';
import { familyWithPhotos, until } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { buildScreensPage } from '../kit/screens-page.mjs';

const world = pageWithEngine({ before, after }, 'photos-delete', { built: buildScreensPage });

/** @typedef {import('../kit/browser.mjs').KitPage} KitPage */

/** @type {Promise<string[]> | undefined} */
let made;
/**
 * The family, made once for the file, with five photos taken in.
 * @returns {Promise<string[]>} their hashes, newest first
 */
function fivePhotos() {
  made ??= (async () => {
    const specs = Array.from({ length: 5 }, (_, i) => ({ name: `p${i}.jpg`, taken: `2026:05:${10 + i} 10:00:00` }));
    await familyWithPhotos(world.engine, world.folder, specs);
    // The small previews are made after the take-in.
    await until(async () => {
      const r = await world.engine.call('/photos?limit=500');
      const items = r.ok ? (await r.json()).items : [];
      return items.length === 5 && items.every((/** @type {{local: string[]}} */ ph) => ph.local.includes('preview_320')) ? true : undefined;
    }, 'small previews of the five photos');
    return listed();
  })();
  return made;
}

/**
 * The photo list once it no longer holds any of `gone`. The list is a light
 * read: while a fresh answer takes over 250 ms, as on a busy machine, the
 * engine answers the same list it gave in the last minute, from before the
 * delete.
 * @param {string[]} gone
 * @returns {Promise<string[]>}
 */
function listedWithout(gone) {
  return until(async () => {
    const now = await listed();
    return now.some((h) => gone.includes(h)) ? undefined : now;
  }, 'photo list without the deleted photos');
}

/** @returns {Promise<string[]>} */
async function listed() {
  const r = await world.engine.call('/photos?limit=500');
  if (!r.ok) return [];
  return (await r.json()).items.map((/** @type {{hash: string}} */ p) => p.hash);
}

/** @returns {Promise<string>} */
async function thisComputer() {
  const devices = await (await world.engine.call('/devices')).json();
  const me = devices.items.find((/** @type {{this?: boolean}} */ d) => d.this === true);
  return me?.name ?? 'this computer';
}

/**
 * The test page with a delete flow for this computer.
 * @param {string} computer
 * @returns {Promise<KitPage>}
 */
async function flowPage(computer) {
  const p = await world.open();
  await p.page.goto(world.start);
  await p.page.waitForFunction(() => 'qorTest' in window);
  await p.page.evaluate((name) => {
    const w = /** @type {any} */ (window);
    w.flow = w.qorTest.deleteFlow(name);
  }, computer);
  return p;
}

/** @param {KitPage} p */
const toasts = (p) => p.page.evaluate(() => /** @type {any} */ (window).qorTest.seen.toasts);

test('three photos go to the Trash and leave the list; a disk without a Trash asks again with its count', async () => {
  const hashes = (await fivePhotos()).slice(0, 4);
  const computer = await thisComputer();
  const p = await flowPage(computer);
  const { page } = p;
  const three = hashes.slice(0, 3);
  /** @param {string} h */
  const fileName = async (h) => (await (await world.engine.call(`/photos/${h}`)).json()).file_name;
  const goes = await Promise.all(three.map(fileName));
  const stays = await fileName(/** @type {string} */ (hashes[3]));
  // The list first: all four ticked, then one kept.
  await page.evaluate((h) => /** @type {any} */ (window).flow.review(h), hashes);
  const list = page.locator('[role="dialog"][aria-label="Check the photos before you delete them"]');
  await list.waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.review-row input[type="checkbox"]').length === 4);
  const summary = () => list.locator('.review-summary').textContent();
  assert.match(String(await summary()), /^4 photos, [\d.]+ (bytes|KB) will be deleted\.$/);
  await page.waitForFunction(() => [...document.querySelectorAll('.review-picture')].every((i) => i instanceof HTMLImageElement && i.complete && i.naturalWidth > 0));
  await screenshots(page, 'delete-review');
  await checkAccessibility(page);
  await list.locator(`input[aria-label="Delete ${stays}"]`).uncheck();
  assert.match(String(await summary()), /^3 photos, [\d.]+ (bytes|KB) will be deleted\. 1 left out\.$/);
  await list.locator('button:text-is("Delete 3 photos…")').click();
  const question = page.locator('[role="dialog"]').last();
  await question.locator(`h2:text-is("Delete 3 photos for good on ${computer}?")`).waitFor();
  // Until both lists answer, and when the drive list cannot be read, only
  // the phones are spoken of.
  const mirrors = await world.engine.call('/mirrors');
  const copies = !mirrors.ok
    ? 'Nothing is deleted from the phones.'
    : (await mirrors.json()).items.length > 0
      ? 'The backup drive keeps its copy. Nothing is deleted from the phones.'
      : 'No other family computer or backup drive has these photos. Nothing is deleted from the phones.';
  await question.locator(`p:text-is("${copies}")`).waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('.question-picture')].every((i) => i instanceof HTMLImageElement && i.complete && i.naturalWidth > 0));
  await screenshots(page, 'delete-question');
  await checkAccessibility(page);
  await question.locator('button:has-text("Delete for good")').click();
  await page.waitForSelector('.toast');
  const [said] = await toasts(p);
  assert.equal(said.text, `3 photos deleted for good on ${computer}. Changed your mind? Restore them from the Trash, and ${computer} keeps them again.`);
  assert.equal(await page.locator('[role="dialog"]').count(), 0);

  const left = await listedWithout(three);
  assert.deepEqual(left.filter((h) => hashes.includes(h)), [hashes[3]]);
  const home = dirname(world.engine.appData);
  const trash = execFileSync('trash-list', [], { env: { ...process.env, HOME: home }, encoding: 'utf8' });
  assert.deepEqual(
    trash.trim().split('\n').map((line) => line.split('/').pop()).sort(),
    [...goes].sort(),
  );
  assert.ok(!trash.includes(`/${stays}`), trash);

  // The engine can only say "no Trash" on a disk that has none: that first
  // answer is given here, and the second answer goes to the real engine.
  const route = `${world.engine.descriptor.base}/photos/delete-here`;
  /** @type {unknown[]} */
  const sent = [];
  await page.route(route, async (r) => {
    sent.push(r.request().postDataJSON());
    if (sent.length > 1) return r.continue();
    await r.fulfill({
      status: 409,
      headers: { 'Access-Control-Allow-Origin': world.server.origin, 'Content-Type': 'application/json' },
      body: JSON.stringify({ error: { code: 'conflict', message: 'no bin', details: { reason: 'no_trash', count: 1 } } }),
    });
  });
  await page.evaluate((h) => /** @type {any} */ (window).flow.confirm(h, [], 0), [hashes[3]]);
  await question.locator('button:has-text("Delete for good")').click();
  await question.locator('h2:text-is("Delete for good now?")').waitFor();
  assert.equal(
    await question.locator('p').first().textContent(),
    `This cannot be undone. This drive has no Trash, so the 1 photo is deleted from ${computer} at once. Nothing is deleted from the phones.`,
  );
  await screenshots(page, 'delete-second-question');
  await checkAccessibility(page);
  await question.locator('button:text-is("Delete")').click();
  await page.waitForFunction(() => /** @type {any} */ (window).qorTest.seen.deleted.length === 2);
  assert.deepEqual(sent, [
    { hashes: [hashes[3]], no_trash_ok: false },
    { hashes: [hashes[3]], no_trash_ok: true },
  ]);
  // Fails the test when the photo never leaves the list.
  await listedWithout([/** @type {string} */ (hashes[3])]);
  await p.done();
});

test('an engine stopped once the job started: 300 missed answers on the page clock say the delete is still running', async () => {
  const last = /** @type {string} */ ((await fivePhotos())[4]);
  const computer = await thisComputer();
  const p = await world.open();
  const { page } = p;
  await page.clock.install();
  await page.goto(world.start);
  await page.waitForFunction(() => 'qorTest' in window);
  await page.evaluate((name) => {
    const w = /** @type {any} */ (window);
    w.flow = w.qorTest.deleteFlow(name);
  }, computer);
  // From here the page's clock moves only when the test moves it.
  await pauseClock(page);
  const base = world.engine.descriptor.base;
  let asked = 0;
  // Only the asks themselves: a CORS preflight before one may be seen too.
  page.on('request', (r) => {
    if (r.method() === 'GET' && r.url().startsWith(`${base}/jobs/`)) asked += 1;
  });
  await page.evaluate((h) => /** @type {any} */ (window).flow.confirm([h], [], 0), last);
  const started = page.waitForResponse((r) => r.url() === `${base}/photos/delete-here`);
  await page.locator('[role="dialog"] button:has-text("Delete for good")').click();
  assert.equal((await started).status(), 202);
  await world.engine.pause();
  try {
    for (let n = 1; n <= 300; ++n) {
      // The next ask comes 200 ms after the last one failed; the failure
      // itself reaches the page's script a moment after its time limit, in
      // real time (Chromium's network side ends the request), however
      // often the page's clock is moved: the wait for it is bounded in real
      // time, not by a number of moves.
      const deadline = Date.now() + 60_000;
      while (asked < n) {
        if (Date.now() > deadline) throw new Error(`ask ${n} never came`);
        await page.clock.runFor(200);
        if (asked < n) await sleep(10);
      }
      await page.clock.runFor(30_000);
    }
    // The page's animation frames stand still with its clock: the test
    // looks in by itself. The last failure may reach the page's script only
    // after the run above, and what it sets going waits on the page's clock,
    // so the clock moves a little with each look (no ask is due any more).
    const said = await until(async () => {
      await page.clock.runFor(100);
      const now = await toasts(p);
      return now.length > 0 ? now : undefined;
    }, 'message after the last missed answer');
    assert.deepEqual(said, [
      { text: 'The delete is still running. Open Library again in a moment to see what is left.', attention: true },
    ]);
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    await page.clock.runFor(60_000);
    assert.equal(asked, 300);
  } finally {
    world.engine.resume();
  }
  await p.done();
});
