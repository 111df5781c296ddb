// @ts-check
// The move screen in Chromium with the real engine and a fresh Photo home
// whose recovery key is not saved: the save-key-first page leads through
// the words to the link, and leaving the link page cancels its session; a
// phone (the phone simulator) that uses the link is turned away and a new
// link offered. (A new computer taking the link needs a second engine: not
// here.)

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { phoneMissing, startPhone } from '../kit/phone.mjs';
import { buildScreensPage } from '../kit/screens-page.mjs';

const world = pageWithEngine({ before, after }, 'move', { built: buildScreensPage });

/** @type {import('../kit/phone.mjs').Phone | undefined} */
let phone;
after(async () => {
  await phone?.stop();
});

const kLinkBox = 'input[aria-label="The link for the new computer"]';

test('the key unsaved: save it first, then the link; leaving the link page cancels it', async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForFunction(() => 'qorTest' in window);
  await page.evaluate(() => /** @type {any} */ (window).qorTest.move());
  await page.waitForSelector('button:has-text("Save it now")');
  assert.equal(await page.textContent('main h1'), 'Move to a new computer');
  assert.match((await page.textContent('main .banner')) ?? '', /^Save the recovery key first\./);
  await screenshots(page, 'move-save-key-first');
  await checkAccessibility(page);

  await page.click('button:has-text("Save it now")');
  await page.waitForSelector('.dialog .word-list li');
  const words = await page.$$eval('.dialog .word-list .w', (all) => all.map((w) => w.textContent ?? ''));
  await page.click('.dialog button:has-text("I have my copy: check it")');
  const asked = await page.$$eval('.dialog .check-row label', (all) => all.map((l) => Number(l.textContent?.slice(5))));
  for (const [i, n] of asked.entries()) await page.fill(`#recovery-word-${i}`, words[n - 1] ?? '');
  await page.click('.dialog button:has-text("Check and continue")');
  await page.click('.dialog button:has-text("Continue")');
  await page.waitForSelector(kLinkBox);
  assert.equal(await page.$('.dialog'), null);
  const link = await page.inputValue(kLinkBox);
  assert.notEqual(link, '');
  const move = /** @type {{state: string}} */ (await (await world.engine.call('/move')).json());
  assert.equal(move.state, 'waiting');
  assert.equal(await page.textContent('.countdown'), ' This link works for 10 more minutes');
  await screenshots(page, 'move-link');
  await checkAccessibility(page);

  const cancelled = page.waitForResponse((r) => r.url().endsWith('/api/v1/move') && r.request().method() === 'DELETE');
  await page.evaluate(() => /** @type {any} */ (window).qorTest.leaveMove());
  await cancelled;
  assert.equal(/** @type {{state: string}} */ (await (await world.engine.call('/move')).json()).state, 'none');
  await p.done();
});

test('a phone that uses the move\'s link is turned away, and a new link is offered', { skip: phoneMissing() || undefined }, async () => {
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForFunction(() => 'qorTest' in window);
  // The first test saved the key: the link comes at once.
  await page.evaluate(() => /** @type {any} */ (window).qorTest.move());
  await page.waitForSelector(kLinkBox);
  const link = await page.inputValue(kLinkBox);
  phone = await startPhone({ name: "Ada's Pixel" });
  const rejected = page.waitForRequest((r) => /\/api\/v1\/pairing\/[^/]+\/reject$/.test(r.url()));
  phone.join(link);
  await rejected;
  await page.waitForSelector('main p:has-text("A phone used this link.")');
  assert.equal(
    await page.textContent('main p'),
    'A phone used this link. Phones join with Add a phone; a move is for a computer. Show a new link for the new computer.',
  );
  const ended = await phone.next('join_ended');
  assert.ok(ended.error, 'the phone is told it was not added');
  const devices = await (await world.engine.call('/devices')).json();
  assert.equal(devices.items.some((/** @type {{id: string}} */ d) => d.id === phone?.deviceId), false, 'the phone was not added');
  await screenshots(page, 'move-phone-used-link');
  await checkAccessibility(page);

  await page.click('button:has-text("Show a new link")');
  await page.waitForSelector(kLinkBox);
  assert.notEqual(await page.inputValue(kLinkBox), link);
  const cancelled = page.waitForResponse((r) => r.url().endsWith('/api/v1/move') && r.request().method() === 'DELETE');
  await page.evaluate(() => /** @type {any} */ (window).qorTest.leaveMove());
  await cancelled;
  await p.done();
});

test('a copy that runs and a move that is done are drawn as the engine says, with no link made', async () => {
  const p = await world.open();
  const { page } = p;
  /** @type {Record<string, unknown>} */
  let move = { state: 'copying', to_name: 'Study PC', copied: 1234 };
  await page.route('**/api/v1/move', (route) =>
    route.request().method() === 'GET'
      ? route.fulfill({ contentType: 'application/json', body: JSON.stringify(move) })
      : route.fallback(),
  );
  /** @type {string[]} */
  const made = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/v1/move') && r.method() !== 'GET') made.push(r.method());
  });
  await page.goto(world.start);
  await page.waitForFunction(() => 'qorTest' in window);
  await page.evaluate(() => /** @type {any} */ (window).qorTest.move());
  await page.waitForSelector('.move-copy');
  assert.equal(await page.textContent('main .pc-sub'), 'Copying the photos to Study PC.');
  assert.equal(await page.textContent('.move-copy [role=status]'), '1,234 photos copied so far');
  await screenshots(page, 'move-copy');
  await checkAccessibility(page);

  move = { state: 'done', to_name: 'Study PC', copied: 5000, done_ms: new Date(2026, 5, 3, 12).getTime() };
  await page.waitForSelector('.move-done');
  assert.match((await page.textContent('.move-done p')) ?? '', /^This computer left the family on .+ 2026\. Its photos stay in its folder\. The phones now back up to Study PC\.$/);
  await screenshots(page, 'move-done');
  await checkAccessibility(page);
  // Leaving a running or finished move leaves it to the engine.
  await page.evaluate(() => /** @type {any} */ (window).qorTest.leaveMove());
  assert.deepEqual(made, []);
  await p.done();
});
