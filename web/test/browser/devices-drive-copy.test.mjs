// @ts-check
// A backup drive made on the Devices screen in Chromium, with the real
// engine and a real ext4 drive on a loop device holding a library of 60
// photos: the drive is offered with its file system and free space, the
// question names it, the first copy shows how many files it copied and
// ends up to date, and the drive then holds every photo of the library byte
// for byte.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { gateEvents } from '../kit/event-gate.mjs';
import { familyWithPhotos, threeYears } from '../kit/fixture.mjs';
import { contentByPath, engineTakesUsbDrive, loopDriveMissing, makeLoopDrive } from '../kit/loop-drive.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

/** @typedef {import('../kit/loop-drive.mjs').LoopDrive} LoopDrive */

const missing = loopDriveMissing();
const usb = missing === undefined && engineTakesUsbDrive();
/** @type {LoopDrive | undefined} */
let drive;
// A disk the engine takes for one inside the computer, offered only after
// "Show other disks".
/** @type {LoopDrive | undefined} */
let fixed;
/** @type {string[]} */
const engineArgs = [];
// The drive is mounted before the engine starts, which is told of it, and
// taken away after the engine stopped.
before(() => {
  if (missing) return;
  drive = makeLoopDrive({ label: 'TESTDRIVE', usb });
  fixed = makeLoopDrive({ label: 'OTHER', usb: false });
  engineArgs.push(...drive.engineArgs);
});
const world = pageWithEngine({ before, after }, 'drive-copy', { engineArgs });
after(() => {
  try {
    drive?.remove();
  } finally {
    fixed?.remove();
  }
});

/** @param {number} n bytes, in the page's decimal units */
function size(n) {
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)} KB`;
  return `${n} bytes`;
}

test('a drive made a mirror gets a full copy of the 60 photos, checked by b3sum', { skip: missing }, async () => {
  const mount = /** @type {LoopDrive} */ (drive).mount;
  await familyWithPhotos(world.engine, world.folder, threeYears(60));
  const offered = /** @type {{items: any[]}} */ (await (await world.engine.call('/drives/removable')).json()).items;
  const ours = offered.find((d) => d.id === mount);
  assert.ok(ours, `the engine does not offer ${mount}: ${JSON.stringify(offered)}`);
  if (usb) assert.equal(ours.label, 'TESTDRIVE');
  const title = ours.label;
  const disk = offered.find((d) => d.id === /** @type {LoopDrive} */ (fixed).mount);
  assert.equal(disk?.kind, 'fixed_disk', JSON.stringify(offered));

  const p = await world.open();
  const { page } = p;
  // Every copy line the card shows on its way, however briefly.
  await page.addInitScript(() => {
    const seen = /** @type {string[]} */ ([]);
    Object.defineProperty(window, Symbol.for('qor-test-copy-lines'), { value: seen });
    new MutationObserver(() => {
      for (const line of document.querySelectorAll('.mirror-card p.muted')) {
        const t = line.textContent ?? '';
        if (t.startsWith('Copying') && seen.at(-1) !== t) seen.push(t);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  // The copy is quicker than two screenshots: the card is held as the
  // engine's first count of copied files leaves it, with the events after
  // it and the asks for the job and the list kept back meanwhile. Only the
  // list that first shows the new drive goes through.
  const gate = await gateEvents(page);
  /** @type {'no' | 'until listed' | 'yes'} */
  let holding = 'no';
  /** @type {() => void} */
  let letGo = () => {};
  const heldBack = new Promise((resolve) => (letGo = () => resolve(undefined)));
  await page.route(/\/api\/v1\/(jobs\/[^/?]+|mirrors)(\?|$)/, async (route) => {
    const asked = route.request();
    if (asked.method() !== 'GET' || holding === 'no') return route.continue();
    const isList = /\/mirrors(\?|$)/.test(asked.url());
    if (holding === 'yes' || !isList) await heldBack;
    if (holding !== 'until listed' || !isList) return route.continue();
    const answer = await route.fetch();
    const listed = /** @type {{items?: unknown[]}} */ (await answer.json()).items ?? [];
    if (listed.length > 0) holding = 'yes';
    await route.fulfill({ response: answer });
  });
  await page.goto(world.start);
  await page.click('.nav:has-text("Devices")');
  const add = page.locator('.add-drive');
  await add.waitFor();
  assert.equal(await add.locator('h3').textContent(), 'Add a backup drive');
  // The disks inside the computer wait behind a button, pressed by keyboard.
  const diskRow = add.locator('.add-row', { has: page.locator('strong', { hasText: disk.label }) });
  assert.equal(await diskRow.count(), 0);
  await add.locator('button:has-text("Show other disks")').focus();
  await page.keyboard.press('Enter');
  await add.locator('button:has-text("Hide other disks")').waitFor();
  assert.equal(
    await diskRow.locator('.muted').textContent(),
    `Internal disk, not a USB drive · ext4 · ${size(disk.free_bytes)} free of ${size(disk.total_bytes)}`,
  );
  const row = add.locator('.add-row', { has: page.locator('strong', { hasText: title }) });
  const start = usb ? '' : 'Internal disk, not a USB drive · ';
  assert.equal(await row.locator('.muted').textContent(), `${start}ext4 · ${size(ours.free_bytes)} free of ${size(ours.total_bytes)}`);
  await screenshots(page, 'drive-add-card');
  await checkAccessibility(page);

  // The question, opened and left by keyboard, then answered by keyboard.
  const ask = `Make ${title} a mirror?`;
  const dialog = page.locator(`[role="dialog"][aria-label="${ask}"]`);
  await row.locator('button:has-text("Make it a mirror")').focus();
  await page.keyboard.press('Enter');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').textContent(), ask);
  assert.match(
    (await dialog.locator('p').first().textContent()) ?? '',
    /^Quorrel copies all your photos \(about [\d.]+ (KB|MB)\) into a new folder "Family Photos" on this drive\. /,
  );
  await screenshots(page, 'drive-make-dialog');
  await checkAccessibility(page);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await row.locator('button:has-text("Make it a mirror")').focus();
  await page.keyboard.press('Enter');
  await dialog.waitFor();
  // The dialog's own button holds the focus.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Make it a mirror');
  gate.hold();
  holding = 'until listed';
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  const card = page.locator('.mirror-card', { has: page.locator('h3', { hasText: title }) });
  // Lists after this one are held: none drops the count the event brings.
  await card.waitFor();
  const counted = await gate.passUntil(
    (m) => m.type === 'mirror.changed' && m.data?.state === 'copying' && typeof m.data?.done === 'number' && m.data.total > 0,
  );
  const copying = `Copying: ${counted.data.done} of ${counted.data.total} files`;
  await card.locator(`p.muted:text-is("${copying}")`).waitFor();
  assert.equal(counted.data.total, 60);
  assert.equal(await card.locator('.tag').textContent(), 'Copying');
  await card.scrollIntoViewIfNeeded();
  await screenshots(page, 'drive-copying');
  await checkAccessibility(page);
  holding = 'no';
  letGo();
  gate.open();
  if (usb) {
    await add.locator('button:has-text("Hide other disks")').press('Enter');
    await add.locator('button:has-text("Show other disks")').waitFor();
  }

  await card.locator('.tag:has-text("Up to date")').waitFor();
  const seen = await page.evaluate(() => /** @type {any} */ (window)[Symbol.for('qor-test-copy-lines')]);
  for (const line of seen) assert.match(line, /^Copying(…|: \d+ of \d+ files?)$/);

  const [mirror] = /** @type {{items: any[]}} */ (await (await world.engine.call('/mirrors')).json()).items;
  assert.equal(mirror.photo_count, 60);
  assert.equal(await card.locator('p > strong').first().textContent(), 'Last mirror copy: today');
  assert.equal(await card.locator('.facts dd').first().textContent(), `60 · ${size(mirror.photos_bytes)}`);
  assert.equal(await card.locator('.facts dd').nth(1).textContent(), `30 days (${mirror.trash_count} now)`);
  assert.equal(await add.locator('h3').textContent(), 'Add another backup drive');
  await screenshots(page, 'drive-up-to-date');
  await checkAccessibility(page);

  const library = contentByPath(join(world.folder, 'Family Photos'));
  const copied = contentByPath(join(mount, 'Family Photos'));
  assert.equal(library.size, 60);
  assert.deepEqual([...copied].sort(), [...library].sort());
  await p.done();
});
