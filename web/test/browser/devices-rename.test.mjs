// @ts-check
// Renaming on the Devices screen in Chromium with the real engine: this
// computer's name, saved with Enter. A phone is needed for a folder: the
// engine has one only once a phone paired, which needs the phone
// simulator, so the phone's row is added to the engine's own device list
// on its way to the page, and its rename answered by the test.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'devices-rename');

const kPhone = {
  id: 'dphonephonephonephonephonephonephonephonephonephone',
  kind: 'phone',
  name: 'Ada’s Pixel',
  model: 'Pixel 8',
  folder_name: 'Pixel 8',
  online: true,
};

test('this computer is renamed with Enter, and the engine keeps the name', async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Devices")');
  const row = page.locator('.device-row:has-text("(this computer)")');
  await row.locator('button:has-text("Rename")').click();
  await page.waitForSelector('.dialog h2:has-text("Rename this computer")');
  assert.equal(await page.$('.dialog .rename-folder'), null, 'a computer has no device folder');
  await page.fill('.dialog .rename-name input', '   ');
  assert.equal(await page.textContent('.dialog .rename-name p.muted'), 'Type a name.');
  assert.equal(await page.isDisabled('.dialog button:has-text("Save name")'), true);
  await page.fill('.dialog .rename-name input', '  Den desk ');
  await screenshots(page, 'devices-rename-computer');
  await checkAccessibility(page);
  await page.press('.dialog .rename-name input', 'Enter');
  await page.waitForSelector('.dialog [role="status"]:has-text("Done. The name is now \\"Den desk\\".")');
  const devices = await (await world.engine.call('/devices')).json();
  assert.equal(devices.items.find((/** @type {any} */ d) => d.this === true)?.name, 'Den desk');
  await page.click('.dialog button:has-text("Close")');
  await page.waitForSelector('.device-row:has-text("Den desk")');
  await p.done();
});

test('a phone folder: the cut and unusable hints, the confirmation, and a rename this computer must wait for', async () => {
  const p = await world.open();
  const { page } = p;
  await page.route('**/api/v1/devices', async (route) => {
    const answer = await (await route.fetch()).json();
    const me = answer.items.find((/** @type {any} */ d) => d.this === true);
    await route.fulfill({ json: { items: [{ ...kPhone, person_id: me?.person_id }, ...answer.items] } });
  });
  /** @type {any[]} */
  const asked = [];
  await page.route(`**/api/v1/devices/${kPhone.id}`, async (route) => {
    const body = route.request().postDataJSON();
    asked.push(body);
    await route.fulfill({ json: { ...kPhone, folder_name: 'Pixel 8', folder_renamed: false } });
  });
  await page.goto(world.start);
  await page.click('.nav:has-text("Devices")');
  await page.locator(`.device-row[data-device="${kPhone.id}"] button:has-text("Rename")`).click();
  await page.waitForSelector('.dialog h2:has-text("Rename this phone")');
  const hint = page.locator('.dialog .rename-folder p[aria-live]');
  const folder = '.dialog .rename-folder input';

  const long = 'Ada phone from the summer of twenty twenty-six';
  assert.equal(long.length, 46);
  const asked45 = long.slice(0, 45);
  await page.fill(folder, asked45);
  assert.equal(
    await hint.textContent(),
    `The folder will be called "${asked45.slice(0, 40)}". A folder name has 40 characters at most. The end is cut off.`,
  );
  await page.fill(folder, '. . .');
  assert.equal(await hint.textContent(), 'A folder cannot be called this. Type another name.');
  assert.equal(await page.isDisabled('.dialog button:has-text("Rename folder ...")'), true);

  await page.fill(folder, asked45);
  await page.click('.dialog button:has-text("Rename folder ...")');
  const cut = asked45.slice(0, 40).trimEnd();
  await page.waitForSelector(`.dialog h2:has-text('Rename the folder "Pixel 8" to "${cut}"?')`);
  assert.equal(await page.locator('.dialog .confirm-points li').count(), 4);
  await screenshots(page, 'devices-rename-confirm');
  await checkAccessibility(page);
  await page.click('.dialog button:has-text("Rename folder")');
  await page.waitForSelector('.dialog [role="status"]:has-text("The folder is still called")');
  assert.equal(
    await page.textContent('.dialog [role="status"]'),
    `The folder is still called "Pixel 8". The new name "${cut}" is saved for the family. This computer renames the folder when no file in it is in use, and tries again by itself every 30 seconds.`,
  );
  assert.deepEqual(asked, [{ folder_name: asked45 }]);
  assert.equal(await page.inputValue(folder), cut, 'the field keeps the asked name');
  assert.match((await page.textContent('.dialog .rename-folder p')) ?? '', /^Photos from this phone are stored in the folder "Pixel 8"/);
  await screenshots(page, 'devices-rename-phone');
  await checkAccessibility(page);
  await p.done();
});
