// @ts-check
// Home in Chromium with the real engine: a fresh family's first steps, and
// a full disk with the screen that says what to do (the engine's storage answer marked full by a proxy: no
// disk here can be filled for a test).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { proxyEngine } from '../kit/proxy.mjs';

const world = pageWithEngine({ before, after }, 'home');

const kEmptyText =
  'Click "Add a phone" above. A square code appears; scan it with the phone. The first photos start to arrive a minute later.';
const kRefused = "This is the family's only Photo home. Another Photo home is needed first. Nothing was changed.";
const kOnlyHome =
  "Not possible now: this is the family's only Photo home. Another Photo home is needed first. Add one on another computer and let it copy the photos.";

/** @param {number} n bytes, in the page's decimal units */
const gb = (n) => `${(n / 1e9).toFixed(1)} GB`;

/** @param {import('playwright-core').Page} page */
async function openHome(page) {
  await page.goto(world.start);
  await page.waitForSelector('nav[aria-label="Main menu"]');
  await page.waitForSelector('.home .hero');
}

test('a fresh family: ready for its first phone, the empty state and the library folder', async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');

  const p = await world.open();
  await openHome(p.page);
  assert.equal(await p.page.textContent('.home .hero .big'), 'Ready. Add a phone to start backing up.');
  assert.equal(await p.page.textContent('.home .hero .small'), 'No phones yet.');
  assert.equal(await p.page.textContent('.home-empty h2'), 'No phones yet');
  assert.equal(await p.page.textContent('.home-empty p:not(.muted)'), kEmptyText);
  const storage = await (await world.engine.call('/storage')).json();
  assert.match((await p.page.textContent('.home-empty p.muted')) ?? '', new RegExp(`^${storage.main_folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} · \\d`));
  assert.equal(await p.page.$('.home-columns'), null);
  await p.page.click('.home-head button:has-text("Add a phone")');
  await p.page.waitForSelector('main h1:has-text("Add a phone")');
  await p.page.click('.nav:has-text("Home")');
  await p.page.waitForSelector('.home .hero');
  await screenshots(p.page, 'home-empty');
  await checkAccessibility(p.page);
  await p.done();
});

test('a full disk: the card in place of the status, and the disk guard screen with its steps', async () => {
  const proxy = await proxyEngine(world.engine.descriptor, world.server.origin);
  try {
    proxy.stand('GET', '/storage', { rewrite: (s) => ({ ...s, level: 'full' }) });
    const storage = await (await world.engine.call('/storage')).json();
    const status = await (await world.engine.call('/status')).json();
    const name = status.copies.find((/** @type {any} */ c) => c.this === true)?.name;
    const p = await world.open({ descriptor: { ...world.engine.descriptor, base: proxy.base } });
    await openHome(p.page);
    const full = p.page.locator('.home .hero.prob');
    await full.waitFor();
    assert.equal(await full.locator('.big').textContent(), `Backup paused: ${name ?? 'this computer'} is full`);
    assert.equal(
      await full.locator('.small').textContent(),
      `Nothing is lost. 0 new photos are waiting on the phones. Quorrel always leaves ${gb(storage.guard_bytes)} free on ${storage.drive}, so the computer keeps working.`,
    );
    await screenshots(p.page, 'home-disk-full');
    await checkAccessibility(p.page);

    await full.locator('button:has-text("What can I do?")').click();
    await p.page.waitForSelector('.disk-guard .guard-steps');
    assert.equal(await p.page.textContent('.disk-guard .hero .big'), `Backup paused: ${name ?? 'This computer'} is full`);
    assert.deepEqual(await p.page.locator('.guard-step').evaluateAll((s) => s.map((x) => x.querySelector('div > strong')?.textContent)), [
      `Free up space on ${storage.drive}`,
      'Move the photos to a bigger drive',
      'Make this computer a Viewer',
    ]);
    assert.equal(
      await p.page.textContent('.guard-step:nth-child(1) p'),
      'Empty the Trash, or move other files to another drive. Photos deleted in the file manager come back from another copy; to remove photos, use "Delete for good on this computer".',
    );
    // The family's only Photo home cannot become a Viewer, and says why.
    assert.equal(await p.page.textContent('.guard-step:nth-child(3) p'), kOnlyHome);
    assert.equal(await p.page.getAttribute('.guard-step:nth-child(3)', 'aria-disabled'), 'true');
    assert.equal(await p.page.locator('.guard-step button').count(), 0);
    // The free space at which the engine's guard lets backups run again.
    assert.equal(typeof storage.resume_bytes, 'number');
    assert.ok(storage.resume_bytes > storage.guard_bytes);
    assert.equal(await p.page.textContent('.resume-line'), `Backup starts again by itself when ${storage.drive} has ${gb(storage.resume_bytes)} free.`);
    await screenshots(p.page, 'disk-guard');
    await checkAccessibility(p.page);
    await p.page.click('button:has-text("Back to Home")');
    await p.page.waitForSelector('.home .hero.prob');
    await p.done();
  } finally {
    await proxy.close();
  }
});

test('a full disk in a family with a second Photo home: step 3 offers the Viewer, whose dialog asks the engine', async () => {
  const proxy = await proxyEngine(world.engine.descriptor, world.server.origin);
  try {
    proxy.stand('GET', '/storage', { rewrite: (s) => ({ ...s, level: 'full' }) });
    // The second Photo home stands in the device list only: the engine
    // itself knows none, so it refuses the change, as it must.
    const study = { id: 'AAAAAAAAAAAAAAAAAAAAAAAAAA', kind: 'computer', name: 'Study computer', status: 'online', online: true, role: 'photo_home', this: false };
    proxy.stand('GET', '/devices', { rewrite: (d) => ({ ...d, items: [...d.items, study] }) });
    const storage = await (await world.engine.call('/storage')).json();
    const p = await world.open({ descriptor: { ...world.engine.descriptor, base: proxy.base } });
    await openHome(p.page);
    await p.page.click('.home .hero.prob button:has-text("What can I do?")');
    await p.page.waitForSelector('.disk-guard .guard-steps');
    const third = p.page.locator('.guard-step:nth-child(3)');
    assert.equal(await third.getAttribute('aria-disabled'), null);
    assert.equal(
      await third.locator('p').textContent(),
      "This computer then shows small previews and keeps only the albums you choose. Nothing is deleted. The photos stay where they are, so no space is freed yet. Another Photo home keeps the family's photos safe.",
    );
    await screenshots(p.page, 'disk-guard-viewer');
    await checkAccessibility(p.page);
    await third.locator('button:text-is("Make this computer a Viewer…")').click();
    await p.page.waitForSelector('.dialog h2:text-is("Make this computer a Viewer?")');
    assert.match(
      (await p.page.textContent('.dialog')) ?? '',
      new RegExp(`The photos already on this computer stay in ${storage.main_folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}, so no space is freed yet\\.`),
    );
    await p.page.click('.dialog button:text-is("Make it a Viewer")');
    await p.page.waitForSelector('.dialog [role="alert"]:not(:empty)');
    assert.equal(await p.page.textContent('.dialog [role="alert"]'), kRefused);
    const info = await (await world.engine.call('/engine')).json();
    assert.equal(info.this_device.role, 'photo_home');
    await p.done();
  } finally {
    await proxy.close();
  }
});
