// @ts-check
// The Devices screen in Chromium with the real engine and a fresh Photo
// home that has no backup drive: the Backup drive group is there with its
// add card, and the menu shows no "!" beside Devices.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { makeFamily } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'devices-drives');

const kGroupLine =
  'A second full copy of the photos on another drive, such as a USB drive. If this computer breaks, or a virus locks the files, the photos are still on the drive.';

test('a Photo home without a backup drive shows the Backup drive group and its add card on Devices', async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  // What this machine offers depends on its disks: with no USB drive the
  // engine lists at most disks inside the computer.
  const offered = /** @type {{items: {kind?: string, internal?: boolean}[]}} */ (
    await (await world.engine.call('/drives/removable')).json()
  ).items;
  assert.ok(
    offered.every((d) => d.kind === 'fixed_disk' || (d.kind === undefined && d.internal === true)),
    `a drive that is not a fixed disk is plugged in: ${JSON.stringify(offered)}`,
  );

  const p = await world.open();
  await p.page.goto(world.start);
  await p.page.waitForSelector('nav[aria-label="Main menu"]');
  await p.page.click('.nav:has-text("Devices")');
  await p.page.waitForSelector('.backup-drive .add-drive');
  assert.equal(await p.page.textContent('main h1'), 'Devices');
  assert.equal(await p.page.textContent('#backup-drive'), 'Backup drive');
  assert.equal(await p.page.textContent('.backup-drive > p.muted'), kGroupLine);
  // A fresh family has no Viewer computer: no group, no heading.
  assert.equal(await p.page.$('.viewer-cards'), null);

  const card = p.page.locator('.add-drive');
  if (offered.length === 0) {
    assert.deepEqual(await card.locator('h3, p').allTextContents(), [
      'No backup drive yet',
      'Plug in a USB drive. It shows here, and you can click "Make it a mirror".',
      'The photos are copied into a folder on the drive, and you can open the drive on any computer, without Quorrel.',
    ]);
  } else {
    assert.deepEqual(await card.locator('h3, p').allTextContents(), [
      'Add a backup drive',
      'Plug in a USB drive and click "Make it a mirror".',
    ]);
    assert.equal(await card.locator('.add-row').count(), 0);
    await card.locator('button:has-text("Show other disks")').click();
    await card.locator('button:has-text("Hide other disks")').waitFor();
    const lines = await card.locator('.add-row .muted').allTextContents();
    assert.equal(lines.length, offered.length);
    for (const line of lines) assert.match(line, /^Internal disk, not a USB drive · /);
  }

  const devices = p.page.locator('.nav', { hasText: 'Devices' });
  assert.equal(await devices.locator('.cnt').textContent(), '');
  assert.equal(await devices.getAttribute('aria-current'), 'page');

  await screenshots(p.page, 'devices-no-drive');
  await checkAccessibility(p.page);
  await p.done();
});
