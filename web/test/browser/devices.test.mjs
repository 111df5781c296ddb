// @ts-check
// The Devices screen of a fresh family in Chromium with the real engine:
// its groups in order, the reconnect dialog with the engine's own code,
// and the remove dialog by keyboard. A family has a phone only once one
// paired, which needs the phone simulator, so two phone rows (one that
// left) are added to the engine's own list on its way to the page; the
// engine itself refuses to remove a device it does not know.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'devices');

const kPhone = {
  id: 'dphonephonephonephonephonephonephonephonephonephone',
  kind: 'phone',
  name: 'Jess’ Pixel',
  model: 'Pixel 8',
  folder_name: 'Pixel 8',
  online: true,
  status: 'up_to_date',
  last_backup_ms: Date.now() - 3_600_000,
  stats: { on_phone: 1_204, stored: 1_200, to_copy: 0, not_looked_at: 0, copies: 4, left_out: { screenshots: 12, documents: 3 } },
};
const kLeft = {
  id: 'dleftleftleftleftleftleftleftleftleftleftleftleftl',
  kind: 'phone',
  name: 'Old iPhone',
  model: 'iPhone 8',
  status: 'left',
  left_ms: Date.now() - 7 * 24 * 3_600_000,
};

test('the screen of a fresh family, the reconnect code and removing a phone by keyboard', async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const p = await world.open();
  const { page } = p;
  let phones = [kPhone, kLeft];
  await page.route('**/api/v1/devices', async (route) => {
    const answer = await (await route.fetch()).json();
    const me = answer.items.find((/** @type {any} */ d) => d.this === true);
    await route.fulfill({ json: { items: [...phones.map((d) => ({ ...d, person_id: me?.person_id })), ...answer.items] } });
  });
  await page.goto(world.start);
  await page.click('.nav:has-text("Devices")');
  await page.waitForSelector('.devices-cameras h2:has-text("Cameras")');
  await page.waitForSelector('.devices-backup-drive h2:has-text("Backup drive")');
  assert.deepEqual(await page.locator('main h1, main h2').allTextContents(), ['Devices', 'Phones', 'Computers', 'Cameras', 'Backup drive']);
  assert.equal(await page.textContent('.devices-cameras .card'), 'Cameras you import from appear here.');
  const row = page.locator(`.device-row[data-device="${kPhone.id}"]`);
  assert.match(
    (await row.locator('.who .muted').first().textContent()) ?? '',
    /^Pixel 8 · 1,204 photos · 4 are copies of photos already here · last backup 1 hour ago$/,
  );
  assert.equal(await row.locator('.left-out').textContent(), 'Left out on this phone: 15 photos · 12 screenshots · 3 documents');
  assert.equal(await row.locator('.tag').textContent(), 'Up to date');
  const gone = page.locator(`.device-row.left[data-device="${kLeft.id}"]`);
  assert.match((await gone.textContent()) ?? '', /iPhone 8 · Its photos stay on this computer\.Left the family on /);
  const me = page.locator('.device-row.computer:has-text("(this computer)")');
  assert.match((await me.textContent()) ?? '', /Photo home · a full copy of every photo/);
  assert.equal(await me.locator('button:has-text("Move to a new computer")').count(), 1);
  await screenshots(page, 'devices');
  await checkAccessibility(page);

  // The engine's own code, or its words when this machine has no address.
  await page.click('button:has-text("Reconnect phones")');
  await page.waitForSelector('.dialog h2:has-text("Reconnect phones")');
  await page.waitForFunction(() => document.querySelector('.dialog .reconnect-qr')?.textContent !== 'Loading the code…');
  const code = page.locator('.dialog .reconnect-qr');
  assert.ok(
    (await code.locator('img.qr').count()) === 1 || (await code.textContent()) === 'Connect this computer to your Wi-Fi first.',
    `the code shows ${await code.innerHTML()}`,
  );
  await screenshots(page, 'devices-reconnect');
  await checkAccessibility(page);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.dialog', { state: 'detached' });

  await row.locator('button:has-text("Remove")').click();
  await page.waitForSelector('.dialog h2:has-text("Remove Jess’ Pixel?")');
  const remove = page.locator('.dialog button:has-text("Remove the phone")');
  assert.equal(await remove.isDisabled(), true, 'no reason is chosen for the person');
  assert.equal(
    await page.textContent('.dialog p.muted'),
    "Its 1,200 photos stay in Pixel 8. From now on it cannot back up or see the family's photos.",
  );
  // The first reason has the focus; the arrow keys choose between them.
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.isChecked('.dialog input[value="sold_or_replaced"]'), true);
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.isChecked('.dialog input[value="lost_or_stolen"]'), true);
  assert.equal(await remove.isDisabled(), false);
  await screenshots(page, 'devices-remove');
  await checkAccessibility(page);

  // The engine does not know the phone that was added on the way.
  await remove.click();
  await page.waitForSelector('.dialog [role="alert"]:has-text("This device is already gone.")');
  assert.equal(await remove.isDisabled(), false);

  /** @type {any[]} */
  const asked = [];
  await page.route(`**/api/v1/devices/${kPhone.id}`, async (route) => {
    asked.push({ method: route.request().method(), body: route.request().postDataJSON() });
    phones = [kLeft];
    await route.fulfill({ status: 204, body: '' });
  });
  await remove.focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await row.waitFor({ state: 'detached' });
  assert.deepEqual(asked, [{ method: 'DELETE', body: { reason: 'lost_or_stolen' } }]);
  assert.equal(await gone.count(), 1);
  await p.done();
});
