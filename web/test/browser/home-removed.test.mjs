// @ts-check
// A computer removed from its family, in Chromium against real engines in
// a network of the test's own: computer B joins Photo home A as a second
// Photo home, A removes it as sold or replaced, and B's Home, which then
// shows the removed view, offers Start over: the start-over dialog in its
// form for a removed computer, which starts over to the first start.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'home-removed');
/** @type {import('../kit/engine.mjs').Engine | undefined} */
let second;
after(async () => {
  await second?.stop();
});

test('Home on a removed computer: "Start over on this computer…" opens the start-over dialog in its form for a removed computer', async () => {
  const made = await makeFamily(world.engine, { familyName: 'Smith', folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  // Starting over needs the engine of a program with its window.
  second = await startEngine({ origin: world.server.origin, args: ['--no-headless'] });
  const folder = join(world.folder, 'Second');
  mkdirSync(folder);

  const a = await world.open();
  await a.page.goto(world.start);
  await a.page.waitForSelector('.home .hero');
  await a.page.click('.nav:has-text("Devices")');
  await a.page.click('button:has-text("Add a computer")');
  await a.page.waitForSelector('.add-computer-link .link-box');
  const link = await a.page.inputValue('.link-box');

  const b = await world.open({ descriptor: second.descriptor });
  const { page } = b;
  await page.goto(world.start);
  await page.click('button:has-text("Continue a family that already exists")');
  await page.click('.join-option:has-text("Add this computer as a second computer")');
  await page.fill('.join-link', link);
  await page.fill('.join-folder', folder);
  await page.click('button:text-is("Join")');
  await page.waitForSelector('.dialog[aria-label="Role of this computer"]');
  await page.click('.dialog .role-card[data-role=photo_home]');
  await page.click('.dialog button:text-is("Make it a Photo home")');
  await a.page.waitForSelector('.dialog :text("It asked to be a Photo home.")');
  await a.page.click('.dialog button:text-matches("^Yes, add .* as a Photo home$")');
  await page.waitForSelector('.nav:has-text("Home")');
  await page.waitForSelector('.home .hero');
  await a.done();

  const { this_device: me } = await (await second.call('/engine')).json();
  const removed = await world.engine.call(`/devices/${encodeURIComponent(me.id)}`, {
    method: 'DELETE',
    body: JSON.stringify({ reason: 'sold_or_replaced' }),
  });
  assert.ok(removed.ok, `DELETE /devices answered ${removed.status}: ${await removed.text()}`);

  // The removal reaches B with the family record; its Home then shows
  // only the removed view.
  await page.waitForSelector('.home .hero.away', { timeout: 60_000 });
  assert.equal(await page.textContent('.home .hero .big'), 'This computer was removed from the family');
  const open = page.locator('.home button:has-text("Start over on this computer…")');
  assert.equal(await open.isEnabled(), true);
  await screenshots(page, 'home-removed');
  await checkAccessibility(page);
  await open.click();

  await page.waitForSelector('.dialog #start-over-name');
  assert.equal(await page.textContent('.dialog h2'), 'Start over on this computer?');
  assert.deepEqual(await page.locator('.dialog li').allTextContents(), [
    'This computer forgets the family "Smith" and its key.',
    'The phones see this computer as away. They stop backing up to it.',
    'Quorrel shows the first start again.',
  ]);
  // A removed computer has no recovery note and no "Save the recovery key first".
  assert.equal(await page.locator('.dialog .banner').count(), 0);
  assert.equal(await page.locator('.dialog button:has-text("Save the recovery key first")').count(), 0);
  await checkAccessibility(page);

  // The copy it began from the first Photo home waits for good; the start
  // over goes through all the same, to the first start.
  await page.fill('.dialog #start-over-name', 'Smith');
  await page.click('.dialog button:text-is("Start over")');
  await page.waitForSelector('button:has-text("Continue a family that already exists")', { timeout: 60_000 });
  await b.done();
});
