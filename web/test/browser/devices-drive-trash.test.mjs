// @ts-check
// A backup drive's deleted photos in Chromium, with the real engine and a
// real ext4 drive on a loop device: a photo whose file on the drive was
// overwritten by hand is replaced by the library's version on the next
// copy, and the drive keeps the overwritten bytes in its trash. The dialog
// lists it as replaced, "Restore" puts it back beside the new one (and
// into the library, which lacked it), all by keyboard. Then a "Copy now"
// the engine refuses because the mass-change guard stopped the drive shows
// the guard's card and no report on the drive's card.
//
// The engine's own look at the drives copies to a drive it has not seen
// plugged since it started, at a moment of its choosing. So the engine is
// started again on the same app data once the file was overwritten, and
// that first look makes the copy; later looks leave the drive alone for
// ten minutes, so nothing else runs on it while the page works.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { browserForFile, checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { familyWithPhotos, takeIn, threeYears, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { contentByPath, copyUntil, driveForFile, mirrorOf, mirrorState } from '../kit/loop-drive.mjs';
import { servePage } from '../kit/server.mjs';

const usb = driveForFile({ before, after }, 'TESTDRIVE');
const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {import('../kit/engine.mjs').Engine | undefined} */
let engine;
const folder = mkdtempSync(join(tmpdir(), 'qor-drive-trash-'));
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
});
after(async () => {
  try {
    await engine?.stop();
  } finally {
    await server?.close();
    rmSync(folder, { recursive: true, force: true });
  }
});
usb.removeAfter();

const kTitle = 'Deleted photos on TESTDRIVE';
const kHelp =
  'The drive keeps a removed or replaced photo for 30 days. "Restore" puts it back on the drive, and in the photo folder on this computer if it is not there.';
const kEmpty = 'No deleted photos. When a photo is removed or replaced, the drive keeps the old copy here for 30 days.';
const kRestored = '1 photo was put back on the drive and in the photo folder.';

/** @param {number} n bytes, in the page's decimal units */
function size(n) {
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)} KB`;
  return `${n} bytes`;
}

/**
 * The day of `ms` as the page writes it, in the browser's own time zone.
 * @param {import('playwright-core').Page} page
 * @param {number} ms
 */
function day(page, ms) {
  return page.evaluate((t) => {
    const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
    const d = new Date(t);
    return `${d.getDate()} ${months[d.getMonth()]} ${d.getFullYear()}`;
  }, ms);
}

test('a photo overwritten on the drive is kept in its trash and restored from the dialog', { skip: usb.missing }, async () => {
  const { mount } = usb.drive;
  const appData = join(folder, 'app');
  const first = await startEngine({ origin: server.origin, appData, args: usb.engineArgs });
  engine = first;
  await familyWithPhotos(first, folder, threeYears(8));
  const id = await mirrorOf(first, mount);
  await first.stop();
  engine = undefined;
  const library = join(folder, 'Family Photos');
  const before = contentByPath(library);
  const path = [...before.keys()].find((k) => k.endsWith('/p3.jpg'));
  assert.ok(path, JSON.stringify([...before.keys()]));

  // Other valid photo bytes over the drive's copy of p3.jpg.
  const elsewhere = mkdtempSync(join(folder, 'other-'));
  const [other] = writePhotos(elsewhere, [{ name: 'p3.jpg', taken: '2025:02:02 10:00:00', colour: [230, 30, 30] }]);
  copyFileSync(other, join(mount, 'Family Photos', path));
  const oldSum = /** @type {string} */ (contentByPath(elsewhere).get('p3.jpg'));
  assert.notEqual(oldSum, before.get(path));

  const running = await startEngine({ origin: server.origin, appData, args: usb.engineArgs });
  engine = running;
  // The copy brings the drive's p3.jpg back in line and keeps the
  // overwritten bytes in the drive's trash.
  await until(async () => {
    const [mirror] = (await (await running.call('/mirrors')).json()).items;
    return mirror?.state === 'up_to_date' && mirror.trash_count === 1 ? mirror : undefined;
  }, 'copy that keeps the overwritten photo');
  assert.deepEqual([...contentByPath(join(mount, 'Family Photos'))].sort(), [...before].sort());

  const p = await kit.open({ descriptor: running.descriptor });
  const { page } = p;
  await page.goto(`${server.origin}/index.html`);
  await page.click('.nav:has-text("Devices")');
  const card = page.locator('.mirror-card', { has: page.locator('h3', { hasText: 'TESTDRIVE' }) });
  await card.locator('.tag:has-text("Up to date")').waitFor();
  assert.equal(await card.locator('.facts dd').nth(1).textContent(), '30 days (1 now)');
  assert.equal(await card.locator('.banner').count(), 0);

  const { items } = await (await running.call(`/mirrors/${id}/trash`)).json();
  assert.equal(items.length, 1, JSON.stringify(items));
  const [kept] = items;
  assert.equal(kept.path, path);
  assert.equal(kept.why, 'replaced_by_new_version');
  assert.equal(kept.hash, oldSum);

  // Opened by keyboard: the dialog holds the focus on "Close".
  const open = card.locator('button:has-text("See deleted photos")');
  await open.focus();
  await page.keyboard.press('Enter');
  const dialog = page.locator('[role="dialog"]', { has: page.locator(`h2:text-is("${kTitle}")`) });
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute('aria-modal'), 'true');
  assert.equal(await dialog.locator('p.muted').first().textContent(), kHelp);
  const row = dialog.locator('.trash-row');
  await row.first().waitFor();
  assert.equal(await row.count(), 1);
  const within = path.slice(0, path.lastIndexOf('/'));
  assert.equal(await row.locator('.trash-text > div').first().textContent(), `p3.jpg ${within}`);
  const [moved, keptUntil] = [await day(page, kept.moved_ms), await day(page, kept.delete_after_ms)];
  assert.equal(await row.locator('.trash-text > div').nth(1).textContent(), `Replaced by a newer version · Deleted ${moved}, kept until ${keptUntil}`);
  assert.equal(await row.locator('.trash-text > div').nth(2).textContent(), size(kept.size_bytes));
  // One photo: no "Restore all".
  assert.deepEqual(await dialog.locator('button').allTextContents(), ['Restore', 'Close']);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Close');
  await screenshots(page, 'drive-trash-dialog');
  await checkAccessibility(page);

  const answered = page.waitForResponse((r) => r.url().includes(`/trash/restore`) && r.request().method() === 'POST');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Restore');
  await page.keyboard.press('Enter');
  const { job } = await (await answered).json();
  assert.equal(job.state, 'done', JSON.stringify(job));
  const { restored, not_found: lost } = job.result;
  assert.deepEqual(lost, []);
  assert.equal(restored.length, 1, JSON.stringify(job.result));
  assert.equal(restored[0].hash, oldSum);
  assert.equal(restored[0].photo_home, 'copied', JSON.stringify(job.result));
  const line = dialog.locator('.trash-result');
  await line.locator(`:scope:text-is("${kRestored}")`).waitFor();
  assert.equal(await line.getAttribute('class'), 'trash-result safe-text');
  await dialog.locator(`p:text-is("${kEmpty}")`).waitFor();
  await card.locator('.facts dd:text-is("30 days (0 now)")').waitFor();

  // Back on the drive beside the library's version, and in the library.
  const driveNow = contentByPath(join(mount, 'Family Photos'));
  assert.notEqual(restored[0].path, path);
  assert.equal(restored[0].path.slice(0, restored[0].path.lastIndexOf('/')), within);
  assert.equal(driveNow.get(restored[0].path), oldSum);
  assert.equal(driveNow.get(path), before.get(path));
  const libraryNow = contentByPath(library);
  assert.equal(libraryNow.get(restored[0].photo_path), oldSum, JSON.stringify([...libraryNow]));
  await screenshots(page, 'drive-trash-restored');
  await checkAccessibility(page);

  // Escape closes it; the focus goes back to the button that opened it.
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'See deleted photos');
  await mirrorState(running, id, 'up_to_date');
  await p.done();
});

test('"Copy now" refused because the guard stopped the drive shows the guard card, not a report', { skip: usb.missing }, async () => {
  const running = /** @type {import('../kit/engine.mjs').Engine} */ (engine);
  const [mirror] = (await (await running.call('/mirrors')).json()).items;
  const person = join(folder, 'Family Photos', (await (await running.call('/people')).json()).items[0].folder_name);
  // Enough photos that moving 20 of them trips the guard.
  writePhotos(person, threeYears(32).slice(8));
  await waitUntilListed(running, 24);
  const taken = await takeIn(running);
  assert.ok('taken' in taken, JSON.stringify(taken));
  await copyUntil(running, mirror.id, 'complete');

  const p = await kit.open({ descriptor: running.descriptor });
  const { page } = p;
  // The page goes on seeing the drive as it was before the stop, so that
  // "Copy now" is on when the engine refuses it.
  let frozen = true;
  for (const what of ['/mirrors', '/guard']) {
    const body = await (await running.call(what)).text();
    await page.route(`**/api/v1${what}`, (route) =>
      frozen && route.request().method() === 'GET' ? route.fulfill({ status: 200, contentType: 'application/json', body }) : route.fallback(),
    );
  }
  await page.goto(`${server.origin}/index.html`);
  await page.click('.nav:has-text("Devices")');
  const card = page.locator('.mirror-card', { has: page.locator('h3', { hasText: 'TESTDRIVE' }) });
  await card.locator('.tag:has-text("Up to date")').waitFor();

  mkdirSync(join(person, 'Moved'));
  for (let i = 8; i < 28; i += 1) renameSync(join(person, `p${i}.jpg`), join(person, 'Moved', `p${i}.jpg`));
  await copyUntil(running, mirror.id, 'paused_by_guard');
  assert.equal((await (await running.call('/guard')).json()).mirror_id, mirror.id);

  assert.equal(await page.locator('.guard-card').count(), 0);
  const refused = page.waitForResponse((r) => r.url().endsWith('/copy-now'));
  frozen = false;
  await card.locator('button:has-text("Copy now")').click();
  assert.equal((await refused).status(), 423);
  await page.locator('.guard-card h3:text-is("Many photos changed at once")').waitFor();
  await card.locator('.tag:text-is("Stopped")').waitFor();
  assert.deepEqual(await card.locator('.banner').allTextContents(), [
    'Stopped: many photos changed at once. Copying to this drive is stopped. Nothing is lost.',
  ]);
  await screenshots(page, 'drive-copy-refused-by-guard');
  await checkAccessibility(page);
  await p.done();
});
