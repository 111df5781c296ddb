// @ts-check
// "Add a computer" in Chromium with the real engine and a fresh family:
// Devices opens it on the Photo home, the link shows with its copy warning
// and countdown, copying falls back to Ctrl+C where the clipboard refuses,
// and leaving the screen cancels the session in the engine.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'add-computer');

test('the link shows with its warning and countdown, copies or says Ctrl+C, and leaving cancels it', async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('.home .hero');
  await page.click('.nav:has-text("Devices")');

  const opened = page.waitForResponse((r) => r.url().endsWith('/api/v1/pairing') && r.request().method() === 'POST');
  await page.click('button:has-text("Add a computer")');
  const session = await (await opened).json();
  const id = session.pairing_id;
  await page.waitForSelector('.add-computer-link .link-box');
  assert.equal(await page.textContent('main h1'), 'Add a computer');
  assert.equal(await page.inputValue('.link-box'), session.link);
  assert.match(session.link, /^qor:\/\/pair\?/i);
  assert.equal(
    await page.textContent('.copy-warning'),
    'The link can stay in the clipboard history of this computer. Share it only with the other computer, then clear the history.',
  );
  assert.equal(await page.textContent('.countdown-text'), 'This link works for 10 more minutes');
  assert.equal(await page.isVisible('.add-computer-link img.qr'), Boolean(session.qr_svg));

  // A web view whose clipboard refuses (a policy, another program holding
  // it) stands in here by a write that fails; the link stays selected for
  // Ctrl+C.
  const write = await page.evaluate(() => {
    const own = navigator.clipboard.writeText;
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
    return typeof own;
  });
  assert.equal(write, 'function');
  await page.click('button:has-text("Copy the link")');
  await page.waitForSelector('.copy-result:has-text("Press Ctrl+C to copy it.")');
  const selected = await page.evaluate(() => {
    const box = /** @type {HTMLInputElement} */ (document.querySelector('.link-box'));
    return box.value.slice(box.selectionStart ?? 0, box.selectionEnd ?? 0);
  });
  assert.equal(selected, session.link);
  await page.evaluate(() => {
    // The page's own clipboard again.
    delete (/** @type {any} */ (navigator.clipboard).writeText);
  });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(world.start).origin });
  await page.click('button:has-text("Copy the link")');
  await page.waitForSelector('.copy-result:has-text("Copied.")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), session.link);

  await screenshots(page, 'add-computer-link');
  await checkAccessibility(page);

  const cancelled = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/v1/pairing/${id}` && r.request().method() === 'DELETE');
  await page.click('.nav:has-text("Devices")');
  assert.equal((await cancelled).status(), 204);
  const left = await world.engine.call(`/pairing/${id}`);
  assert.equal(left.status, 200);
  assert.equal((await left.json()).state, 'cancelled');
  await p.done();
});
