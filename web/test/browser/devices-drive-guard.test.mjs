// @ts-check
// The mass-change guard of a backup drive in Chromium, with the real
// engine and a real ext4 drive on a loop device: 20 of 40 photos moved to
// another folder by hand stop the next copy; Home and Devices say so, Home's
// line brings the Backup drive group into view once Devices has drawn its
// list and cameras, the menu marks Devices with "!", "Keep stopped" keeps
// it stopped, and "Continue" starts the held copy, which brings the drive
// in line with the library.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, kLarge, kSmall, screenshots } from '../kit/browser.mjs';
import { familyWithPhotos, threeYears } from '../kit/fixture.mjs';
import { contentByPath, copyUntil, driveForFile, mirrorOf, mirrorState } from '../kit/loop-drive.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const usb = driveForFile({ before, after }, 'TESTDRIVE');
const world = pageWithEngine({ before, after }, 'drive-guard', { engineArgs: usb.engineArgs });
usb.removeAfter();

const kSentence =
  '20 of 40 photos on TESTDRIVE would be changed. This can happen when a virus locks files. Quorrel stopped copying, so the good copies stay as they are. Nothing has been changed on the drive.';
const kKept = 'Kept stopped. Nothing is sent to the drive. Press Continue when you are sure.';

test('photos moved by hand stop the copy until Continue', { skip: usb.missing }, async () => {
  const { mount } = usb.drive;
  await familyWithPhotos(world.engine, world.folder, threeYears(40));
  const id = await mirrorOf(world.engine, mount);
  // Half the photos moved at once: more than the guard lets through.
  const person = join(world.folder, 'Family Photos', 'Ada');
  mkdirSync(join(person, 'Moved'));
  for (let i = 0; i < 20; i += 1) renameSync(join(person, `p${i}.jpg`), join(person, 'Moved', `p${i}.jpg`));
  await copyUntil(world.engine, id, 'paused_by_guard');
  const guard = await (await world.engine.call('/guard')).json();
  assert.equal(guard.mirror_id, id);

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  const devices = page.locator('.nav', { hasText: 'Devices' });
  await devices.locator('.cnt:text-is("!")').waitFor();
  // Home's line about the stop leads to the group.
  const line = page.locator('.home .banner', { hasText: 'Many photos changed at once.' });
  await line.waitFor();
  assert.equal(await line.locator('.body').textContent(), 'Many photos changed at once. Copying to TESTDRIVE is stopped. Nothing is lost. Look');
  // The group comes into view once the device list and the cameras are
  // drawn, so that the cameras drawn later do not push it away: the
  // cameras' answer is held until the list is on screen.
  await page.setViewportSize(kSmall);
  /** @type {() => void} */
  let releaseCameras = () => {};
  const camerasHeld = new Promise((resolve) => {
    releaseCameras = () => resolve(undefined);
  });
  await page.route('**/api/v1/cameras/known', async (route) => {
    const response = await route.fetch();
    await camerasHeld;
    await route.fulfill({ response });
  });
  const camerasAsked = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/v1/cameras/known');
  await line.locator('button:has-text("Look")').click();
  await page.waitForSelector('.devices-list h2:has-text("Computers")');
  await page.waitForSelector('.devices-backup-drive .guard-card');
  await camerasAsked;
  const scrolled = () => page.evaluate(() => /** @type {HTMLElement} */ (document.querySelector('.main')).scrollTop);
  assert.equal(await scrolled(), 0, 'nothing scrolls before the cameras are drawn');
  releaseCameras();
  await page.waitForSelector('.devices-cameras h2:has-text("Cameras")');
  await page.waitForFunction(() => {
    const main = /** @type {HTMLElement} */ (document.querySelector('.main'));
    const group = /** @type {HTMLElement} */ (document.querySelector('.devices-backup-drive'));
    return Math.abs(group.getBoundingClientRect().top - main.getBoundingClientRect().top) < 1;
  });
  assert.ok((await scrolled()) > 0);
  await page.unroute('**/api/v1/cameras/known');
  await page.setViewportSize(kLarge);

  const card = page.locator('.guard-card');
  await card.waitFor();
  assert.equal(await card.locator('h3').textContent(), 'Many photos changed at once');
  assert.equal(await card.locator('p').first().textContent(), kSentence);
  assert.deepEqual(await card.locator('.guard-examples li').allTextContents(), guard.examples.slice(0, 3));
  const drive = page.locator('.mirror-card', { has: page.locator('h3', { hasText: 'TESTDRIVE' }) });
  assert.equal(await drive.locator('.tag').textContent(), 'Stopped');
  assert.equal(await drive.locator('button:has-text("Copy now")').isDisabled(), true);
  await screenshots(page, 'drive-guard-card');
  await checkAccessibility(page);

  await card.locator('button:has-text("Keep stopped")').focus();
  await page.keyboard.press('Enter');
  await card.locator(`p strong:text-is("${kKept}")`).waitFor();
  assert.equal(await card.locator('button:has-text("Keep stopped")').isDisabled(), true);
  assert.equal((await (await world.engine.call('/guard')).json()).triggered, true);
  assert.equal(await devices.locator('.cnt').textContent(), '!');
  await screenshots(page, 'drive-guard-kept');
  await checkAccessibility(page);

  await card.locator('button:has-text("Continue")').focus();
  await page.keyboard.press('Enter');
  await card.waitFor({ state: 'detached' });
  assert.equal((await (await world.engine.call('/guard')).json()).triggered, false);
  // The approval starts the held copy at once: the moves reach the drive.
  await drive.locator('.tag:has-text("Up to date")').waitFor();
  // The badge empties once the guard is read again after the copy's events.
  await page.waitForFunction(
    () => [...document.querySelectorAll('.nav')].find((n) => n.textContent?.includes('Devices'))?.querySelector('.cnt')?.textContent === '',
  );
  await mirrorState(world.engine, id, 'up_to_date');
  const library = contentByPath(join(world.folder, 'Family Photos'));
  assert.deepEqual([...contentByPath(join(mount, 'Family Photos'))].sort(), [...library].sort());
  assert.equal([...library.keys()].filter((k) => k.startsWith('Ada/Moved/')).length, 20);
  await p.done();
});
