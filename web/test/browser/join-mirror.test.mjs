// @ts-check
// A second computer joins as a Mirror in Chromium, both sides against real
// engines in a network of the test's own: B copies Photo home A's photos,
// its Home names A and the day of its last copy, and A's Devices shows the
// Mirror up to date; then B is made a Viewer from its Settings.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { makeFamily, takeIn, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'join-mirror');
/** @type {import('../kit/engine.mjs').Engine | undefined} */
let mirror;
after(async () => {
  await mirror?.stop();
});

test('B joins A as a Mirror, copies its photos and says so, A shows it up to date, and B becomes a Viewer', async () => {
  const made = await makeFamily(world.engine, { familyName: 'Smith', folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const people = await (await world.engine.call('/people')).json();
  writePhotos(join(world.folder, 'Family Photos', people.items[0].folder_name), [
    { name: 'm1.jpg', taken: '2026:03:01 10:00:00' },
    { name: 'm2.jpg', taken: '2026:03:02 10:00:00', colour: [20, 90, 200] },
    { name: 'm3.jpg', taken: '2026:03:03 10:00:00', colour: [90, 200, 20] },
  ]);
  await waitUntilListed(world.engine, 3);
  const taken = await takeIn(world.engine);
  assert.ok('taken' in taken, 'missing' in taken ? taken.missing : '');

  mirror = await startEngine({ origin: world.server.origin });
  const mirrorFolder = join(world.folder, 'Mirror');
  mkdirSync(mirrorFolder);
  const a = await world.open();
  await a.page.goto(world.start);
  await a.page.click('.nav:has-text("Devices")');
  await a.page.click('button:has-text("Add a computer")');
  await a.page.waitForSelector('.add-computer-link .link-box');
  const link = await a.page.inputValue('.link-box');

  const b = await world.open({ descriptor: mirror.descriptor });
  const bp = b.page;
  await bp.goto(world.start);
  await bp.click('button:has-text("Continue a family that already exists")');
  await bp.click('.join-option:has-text("Add this computer as a second computer")');
  await bp.fill('.join-link', link);
  await bp.fill('.join-folder', mirrorFolder);
  await bp.click('button:text-is("Join")');
  await bp.waitForSelector('.dialog[aria-label="Role of this computer"]');
  await bp.click('.dialog .role-card[data-role=mirror]');
  await bp.click('.dialog button:has-text("Make it a Mirror")');
  await a.page.waitForSelector('.dialog :text("It asked to be a Mirror.")');
  const name = ((await a.page.getAttribute('.dialog', 'aria-label')) ?? '').replace(/^Add /, '');
  await a.page.click(`.dialog button:text-is("Yes, add ${name} as a Mirror")`);

  // B's Home names the Photo home it mirrors and, once its first copy is
  // whole, the day of it.
  await bp.waitForSelector('.nav:has-text("Home")');
  await bp.waitForSelector('h2:has-text("This computer is a Mirror")');
  await bp.waitForSelector(':text("Last mirror copy: today")', { timeout: 120_000 });
  await bp.waitForSelector('h2:text-matches("^This computer is a Mirror of \\\\S")');
  await screenshots(bp, 'mirror-home');

  // On A, the Mirror's card says so.
  await a.page.click('.nav:has-text("Home")');
  await a.page.click('.nav:has-text("Devices")');
  await a.page.waitForSelector(`:text("Up to date")`, { timeout: 120_000 });
  await screenshots(a.page, 'devices-with-mirror');

  // The Mirror made a Viewer from its Settings: the Photo home holds every
  // photo it has, and the page comes back on the Viewer's Home.
  await bp.click('.nav:has-text("Settings")');
  const go = 'button:has-text("Make this computer a Viewer…")';
  await bp.waitForSelector(`${go}:not([disabled])`);
  await bp.click(go);
  await bp.click('.dialog button:has-text("Make it a Viewer")');
  await bp.waitForSelector('.dialog :text("This computer is a Viewer now.")', { timeout: 120_000 });
  await screenshots(bp, 'make-viewer-done');
  await bp.waitForSelector('h2:has-text("This computer is a Viewer")', { timeout: 120_000 });
  const lowered = await (await mirror.call('/engine')).json();
  assert.equal(lowered.this_device.role, 'viewer');
  await b.done();
  await a.done();
});
