// @ts-check
// "Add a phone" in Chromium with the real engine and a fresh family: the
// code and its countdown, the session asked every 1,500 ms on the page's
// clock, and leaving the screen cancels the session in the engine. (A phone
// that scans the code needs the phone simulator: not here.)

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, pauseClock, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'add-phone');

test('the code shows with its countdown, is asked every 1,500 ms, and leaving cancels it', async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const p = await world.open();
  const { page } = p;
  await page.clock.install();
  await page.goto(world.start);
  await page.waitForSelector('.home .hero');

  const opened = page.waitForResponse((r) => r.url().endsWith('/api/v1/pairing') && r.request().method() === 'POST');
  await page.click('.home-head button:has-text("Add a phone")');
  const session = await (await opened).json();
  const id = session.pairing_id;
  assert.match(id, /^pr_/);
  await page.waitForSelector('.add-phone-code img.qr');
  assert.equal(await page.textContent('main h1'), 'Add a phone');
  assert.equal(await page.textContent('.countdown-text'), 'This code works for 10 more minutes');

  // From here the page's clock moves only when the test moves it.
  await pauseClock(page);
  /** @type {number[]} */
  const asked = [];
  const isPoll = (/** @type {import('playwright-core').Request} */ r) =>
    r.method() === 'GET' && new URL(r.url()).pathname === `/api/v1/pairing/${id}`;
  page.on('request', (r) => {
    if (isPoll(r)) asked.push(asked.length);
  });
  // A poll is due within the next 1,500 ms; the one after it exactly
  // 1,500 ms after its answer. The first answer is held until the clock
  // stands, so that it is read at a known time however many timers of the
  // page run beside the poll's.
  /** @type {import('playwright-core').Route | undefined} */
  let held;
  const route = `**/api/v1/pairing/${id}`;
  await page.route(route, async (r) => {
    if (!held && r.request().method() === 'GET') held = r;
    else await r.continue();
  });
  for (let i = 0; i < 30 && !held; i++) await page.clock.runFor(100);
  assert.ok(held, 'the session is asked for');
  const first = page.waitForResponse((r) => isPoll(r.request()));
  await /** @type {import('playwright-core').Route} */ (held).continue();
  const answer = await (await first).json();
  await page.unroute(route);
  assert.equal(answer.state, 'open');
  // The answer is read and the next poll set while the clock stands.
  await page.evaluate(() => 0);
  const count = asked.length;
  await page.clock.runFor(1_499);
  await page.evaluate(() => 0);
  assert.equal(asked.length, count, 'no poll before 1,500 ms');
  const next = page.waitForRequest(isPoll);
  await page.clock.runFor(1);
  await next;
  assert.equal(asked.length, count + 1);

  // axe waits on timers of its own.
  await page.clock.resume();
  await screenshots(page, 'add-phone-code');
  await checkAccessibility(page);

  const cancelled = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/v1/pairing/${id}` && r.request().method() === 'DELETE');
  await page.click('.nav:has-text("Devices")');
  assert.equal((await cancelled).status(), 204);
  const left = await world.engine.call(`/pairing/${id}`);
  assert.equal(left.status, 200);
  assert.equal((await left.json()).state, 'cancelled');
  await p.done();
});
