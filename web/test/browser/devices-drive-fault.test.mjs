// @ts-check
// A backup drive pulled out and plugged in again, in Chromium with the
// real engine and a real ext4 drive on a loop device: a lazy unmount shows
// "Not plugged in", mounting it again "Up to date", and "Stop using this
// drive" takes the card away and leaves the drive's files.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { familyWithPhotos, threeYears } from '../kit/fixture.mjs';
import { contentByPath, driveForFile, mirrorOf, mirrorState } from '../kit/loop-drive.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const usb = driveForFile({ before, after }, 'TESTDRIVE');
const world = pageWithEngine({ before, after }, 'drive-fault', { engineArgs: usb.engineArgs });
usb.removeAfter();

test('a drive pulled out and plugged in again, then no longer used', { skip: usb.missing }, async () => {
  const { drive } = usb;
  await familyWithPhotos(world.engine, world.folder, threeYears(10));
  const id = await mirrorOf(world.engine, drive.mount);
  const library = contentByPath(join(world.folder, 'Family Photos'));

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Devices")');
  const card = page.locator('.mirror-card', { has: page.locator('h3', { hasText: 'TESTDRIVE' }) });
  await card.locator('.tag:has-text("Up to date")').waitFor();

  drive.pull();
  // No event comes for a pulled drive: the group asks again every 5 s.
  await card.locator('.tag:has-text("Not plugged in")').waitFor();
  assert.equal(await card.locator('.muted').first().textContent(), 'USB drive · ext4 · not plugged in');
  assert.equal(await card.locator('p:has-text("Free on the drive")').textContent(), 'Free on the drive: not plugged in');
  assert.equal(await card.locator('button:has-text("Copy now")').isDisabled(), true);
  await screenshots(page, 'drive-not-plugged-in');
  await checkAccessibility(page);

  drive.plug();
  await card.locator('.tag:has-text("Up to date")').waitFor();
  await mirrorState(world.engine, id, 'up_to_date');

  // Asked and answered by keyboard: the dialog opens on "Cancel".
  await card.locator('button:has-text("Stop using this drive")').focus();
  await page.keyboard.press('Enter');
  const dialog = page.locator('[role="dialog"][aria-label="Stop using TESTDRIVE as a backup drive?"]');
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
  await screenshots(page, 'drive-stop-using-dialog');
  await checkAccessibility(page);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Stop using it');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await card.waitFor({ state: 'detached' });
  await page.locator('.add-drive h3:text-is("Add a backup drive")').waitFor();
  assert.deepEqual((await (await world.engine.call('/mirrors')).json()).items, []);
  assert.deepEqual([...contentByPath(join(drive.mount, 'Family Photos'))].sort(), [...library].sort());
  await p.done();
});
