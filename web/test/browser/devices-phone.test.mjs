// @ts-check
// The Devices screen with a phone that really paired and backs up: the
// phone simulator joins the family and sends 100 photos while the page
// follows the engine's own progress events, then its folder is asked to be
// opened, renamed on disk, and the phone is removed. The events reach the
// page through a gate, so that the test knows which of them came before a
// held list answer.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { gateEvents } from '../kit/event-gate.mjs';
import { makeFamily, threeYears, until, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { pairPhone, phoneMissing } from '../kit/phone.mjs';

const world = pageWithEngine({ before, after }, 'devices-phone');

/** @type {import('../kit/phone.mjs').Phone[]} */
const phones = [];
after(async () => {
  for (const p of phones) await p.stop();
});

const kPhotos = 100;
// A wait before each file, so that the backup lasts a few seconds and
// sends many progress events.
const kGapMs = 50;
// The mark the page's elements get, under a symbol so the page's own view of
// them is unchanged.
const kKept = 'qor-test-kept';

/** The files below a folder (the library files photos into year folders). */
const filesBelow = (/** @type {string} */ folder) =>
  readdirSync(folder, { recursive: true, encoding: 'utf8' }).filter((f) => statSync(join(folder, f)).isFile()).length;

test('a real phone: first backup awaited, 100 photos followed row by row, its folder renamed on disk, then removed', { skip: phoneMissing() || undefined }, async () => {
  const family = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: family, yourName: 'Ada' });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const { phone, device } = await pairPhone(world.engine, { name: "Ada's Pixel", model: 'Pixel 8', maker: 'Google' });
  phones.push(phone);
  const camera = join(world.folder, 'phone-camera');
  writePhotos(camera, threeYears(kPhotos));

  const p = await world.open();
  const { page } = p;
  const gate = await gateEvents(page);
  // One list answer is held back and made older than the events that come
  // while it travels: the engine's own answer with none of the phone's
  // photos done.
  /** @type {((value?: unknown) => void) | undefined} */
  let release;
  /** @type {Promise<void> | undefined} */
  let heldAsk;
  let holdNext = false;
  /** @type {() => void} */
  let asked = () => {};
  await page.route('**/api/v1/devices', async (route) => {
    if (!holdNext || route.request().method() !== 'GET') return route.fallback();
    holdNext = false;
    gate.hold();
    const answer = await (await route.fetch()).json();
    for (const d of answer.items) {
      if (d.id === device.id) Object.assign(d, { status: 'backing_up', online: true, progress: { done_items: 0, total_items: kPhotos } });
    }
    const go = new Promise((resolve) => {
      release = resolve;
    });
    asked();
    await go;
    await route.fulfill({ json: answer });
  });

  await page.goto(world.start);
  await page.click('.nav:has-text("Devices")');
  const row = page.locator(`.device-row[data-device="${device.id}"]`);
  await row.locator('.tag:has-text("Waiting for the first backup")').waitFor();
  assert.equal(await row.locator('.who .muted').first().textContent(), 'Pixel 8 · not backed up yet');
  await page.waitForSelector('.devices-cameras h2:has-text("Cameras")');

  // Everything of the list but the phone's row is marked, and every number
  // the row shows is written down.
  await page.evaluate(
    ({ id, kept }) => {
      const list = /** @type {HTMLElement} */ (document.querySelector('.devices-list'));
      const mark = Symbol.for(kept);
      const phoneRow = list.querySelector(`.device-row[data-device="${id}"]`);
      const marked = [...list.querySelectorAll('*')].filter((e) => !phoneRow?.contains(e));
      for (const e of marked) /** @type {any} */ (e)[mark] = true;
      /** @type {any} */ (window)[mark] = { marked, shown: /** @type {string[]} */ ([]) };
      new MutationObserver(() => {
        const line = list.querySelector(`.device-row[data-device="${id}"] .backing-up .line`)?.textContent;
        const shown = /** @type {any} */ (window)[mark].shown;
        if (line && shown[shown.length - 1] !== line) shown.push(line);
      }).observe(list, { childList: true, subtree: true });
    },
    { id: device.id, kept: kKept },
  );

  heldAsk = new Promise((resolve) => {
    asked = () => resolve();
  });
  holdNext = true;
  phone.backup(camera, kGapMs);
  // The list is asked again once the backup started; that answer waits.
  await heldAsk;
  const forty = await gate.passUntil((m) => m.type === 'backup.progress' && m.data?.device_id === device.id && m.data.done_items >= 40);
  const fortyLine = `Backing up ${forty.data.done_items} of ${kPhotos}`;
  await page.waitForFunction(
    ({ id, line }) => {
      const shown = document.querySelector(`.device-row[data-device="${id}"] .backing-up .line`)?.textContent ?? '';
      return shown === line || shown.startsWith(`${line}. `);
    },
    { id: device.id, line: fortyLine },
  );
  const progressEvents = gate.passed.filter((m) => m.type === 'backup.progress').length;
  assert.ok(progressEvents >= 2, `progress came in steps: ${progressEvents} events`);
  const untouched = await page.evaluate((kept) => {
    const { marked } = /** @type {any} */ (window)[Symbol.for(kept)];
    return marked.filter((/** @type {Element} */ e) => !e.isConnected).length;
  }, kKept);
  assert.equal(untouched, 0, 'progress events replace the phone row only');
  await screenshots(page, 'devices-backing-up');

  // The held answer says 0 of 100; the row keeps the event's number.
  release?.();
  await page.waitForFunction((kept) => {
    const computer = document.querySelector('.devices-list .device-row.computer');
    return computer !== null && !(/** @type {any} */ (computer)[Symbol.for(kept)]);
  }, kKept);
  assert.match((await row.locator('.backing-up .line').textContent()) ?? '', new RegExp(`^${fortyLine}(\\.|$)`));

  gate.open();
  const done = await phone.next('backup_done');
  assert.equal(done.stored, kPhotos);
  await row.locator('.tag:has-text("Up to date")').waitFor();
  assert.equal(await row.locator('.who .muted').first().textContent(), `Pixel 8 · ${kPhotos} photos · last backup just now`);
  const shown = /** @type {string[]} */ (await page.evaluate((kept) => /** @type {any} */ (window)[Symbol.for(kept)].shown, kKept));
  const counts = shown.map((line) => Number(/^Backing up (\d+) of/.exec(line)?.[1]));
  assert.ok(counts.length >= 3, `the row moved in steps: ${JSON.stringify(shown)}`);
  assert.deepEqual(counts, [...counts].sort((a, b) => a - b), `the row never went back: ${JSON.stringify(shown)}`);

  // "Open folder" asks the engine for the phone's folder; the engine of a
  // test runs without a window and refuses, which the page words itself.
  const opened = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/v1/folders/open');
  await row.locator('button:has-text("Open folder")').click();
  const answer = await opened;
  assert.deepEqual(answer.request().postDataJSON(), { which: 'device', device_id: device.id });
  assert.deepEqual([answer.status(), (await answer.json()).error?.code], [501, 'not_available_headless']);
  await page.locator('.toast.failed', { hasText: 'The folder could not be opened. Please try again.' }).waitFor();

  // Renaming the phone's folder renames it on disk.
  const person = device.folder_name.split('/')[0];
  const oldFolder = join(family, device.folder_name);
  assert.equal(filesBelow(oldFolder), kPhotos);
  await row.locator('button:has-text("Rename")').click();
  await page.waitForSelector('.dialog h2:has-text("Rename this phone")');
  const folder = '.dialog .rename-folder input';
  const hint = page.locator('.dialog .rename-folder p[aria-live]');
  const asked45 = 'Summer at the lake with the cousins in Sweden';
  assert.equal(asked45.length, 45);
  const cut = asked45.slice(0, 40).trimEnd();
  await page.fill(folder, asked45);
  assert.equal(await hint.textContent(), `The folder will be called "${cut}". A folder name has 40 characters at most. The end is cut off.`);
  await page.fill(folder, ' . .. ');
  assert.equal(await hint.textContent(), 'A folder cannot be called this. Type another name.');
  assert.equal(await page.isDisabled('.dialog button:has-text("Rename folder ...")'), true);
  await page.fill(folder, asked45);
  await page.click('.dialog button:has-text("Rename folder ...")');
  await page.locator('.dialog h2', { hasText: `Rename the folder "${device.folder_name.split('/').pop()}" to "${cut}"?` }).waitFor();
  await page.click('.dialog button:has-text("Rename folder")');
  await page.locator('.dialog [role="status"]', { hasText: `Done. The folder is now called "${cut}".` }).waitFor();
  const newFolder = join(family, person, cut);
  await until(async () => (existsSync(newFolder) && !existsSync(oldFolder) ? true : undefined), 'the folder renamed on disk');
  assert.equal(filesBelow(newFolder), kPhotos);

  // A computer that has to wait with the rename keeps the asked name.
  await page.route(`**/api/v1/devices/${device.id}`, async (route) => {
    if (route.request().method() !== 'PATCH') return route.fallback();
    await route.fulfill({ json: { ...device, folder_name: `${person}/${cut}`, folder_renamed: false } });
  });
  await page.fill(folder, 'Lake photos');
  await page.click('.dialog button:has-text("Rename folder ...")');
  await page.click('.dialog button:has-text("Rename folder")');
  await page.waitForSelector('.dialog [role="status"]:has-text("The folder is still called")');
  assert.equal(
    await page.textContent('.dialog [role="status"]'),
    `The folder is still called "${cut}". The new name "Lake photos" is saved for the family. This computer renames the folder when no file in it is in use, and tries again by itself every 30 seconds.`,
  );
  assert.equal(await page.inputValue(folder), 'Lake photos');
  await page.unroute(`**/api/v1/devices/${device.id}`);
  await page.click('.dialog button:has-text("Close")');
  await page.waitForSelector('.dialog', { state: 'detached' });

  // Removing the phone: a reason first.
  await row.locator('button:has-text("Remove")').click();
  await page.locator('.dialog h2', { hasText: "Remove Ada's Pixel?" }).waitFor();
  const remove = page.locator('.dialog button:has-text("Remove the phone")');
  assert.equal(await remove.isDisabled(), true, 'no reason is chosen for the person');
  await page.click('.dialog label:has-text("Sold or replaced")');
  assert.equal(await remove.isDisabled(), false);
  await checkAccessibility(page);
  await remove.click();
  await page.waitForSelector('.dialog', { state: 'detached' });
  await row.waitFor({ state: 'detached' });
  const listed = (await (await world.engine.call('/devices')).json()).items.find((/** @type {any} */ d) => d.id === device.id);
  assert.ok(listed === undefined || listed.status === 'removed', `the engine removed the phone: ${JSON.stringify(listed)}`);
  assert.equal(filesBelow(newFolder), kPhotos, 'its photos stay');
  await p.done();
});
