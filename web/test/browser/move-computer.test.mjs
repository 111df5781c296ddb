// @ts-check
// The move screen in Chromium with the real engine and a fresh Photo home
// whose recovery key is not saved: the save-key-first page leads through
// the words to the link, and leaving the link page cancels its session.
// (A new computer taking the link needs a second engine: not here.)

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { buildScreensPage } from '../kit/screens-page.mjs';

const world = pageWithEngine({ before, after }, 'move', { built: buildScreensPage });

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
  await page.waitForSelector('input[aria-label="The link for the new computer"]');
  assert.equal(await page.$('.dialog'), null);
  const link = await page.inputValue('input[aria-label="The link for the new computer"]');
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
