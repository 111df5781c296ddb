// @ts-check
// "Add a phone" with a phone that really pairs: the phone simulator joins
// by the page's link from 127.0.0.1, and the page asks its question, adds
// the phone, withdraws the question when the phone goes away and asks
// again when it comes back, and says so when the numbers differ.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily, until } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { phoneMissing, startPhone } from '../kit/phone.mjs';

const world = pageWithEngine({ before, after }, 'add-phone-paired');

/** @type {import('../kit/phone.mjs').Phone[]} */
const phones = [];
after(async () => {
  for (const p of phones) await p.stop();
});

/** Opens "Add a phone" and gives the session the page asked for. */
async function openAddPhone(/** @type {import('playwright-core').Page} */ page) {
  const opened = page.waitForResponse((r) => r.url().endsWith('/api/v1/pairing') && r.request().method() === 'POST');
  await page.click('.home-head button:has-text("Add a phone")');
  const session = await (await opened).json();
  await page.waitForSelector('.add-phone-code img.qr');
  return /** @type {{pairing_id: string, link: string}} */ (session);
}

/** The four digits the question shows. */
async function shownDigits(/** @type {import('playwright-core').Page} */ page) {
  await page.waitForSelector('.dialog h2:has-text("Does the phone show these numbers?")');
  return (await page.locator('.dialog .digits-row .digit').allTextContents()).join('');
}

test('a phone pairs: its numbers, the one person chosen, added into her folder, then Home', { skip: phoneMissing() || undefined }, async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos'), yourName: 'Ada' });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('.home .hero');
  const session = await openAddPhone(page);

  const phone = await startPhone({ name: "Ada's Pixel", model: 'Pixel 8', maker: 'Google' });
  phones.push(phone);
  // A one-person family's first phone is hers: the folder preview is asked
  // as soon as the question opens, without a click.
  const previewed = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/v1/people/folder-preview');
  phone.join(session.link);
  const code = /** @type {string} */ ((await phone.next('code')).code);
  assert.equal(await shownDigits(page), code);
  const asked = new URL((await previewed).url());
  assert.ok(asked.searchParams.get('person_id'), 'the preview names the chosen person');
  assert.equal(await page.getAttribute('.dialog .chip:has-text("Ada")', 'aria-pressed'), 'true');
  await until(async () => !(await page.isDisabled('.dialog .row.end button:last-child')), 'the add button is enabled');
  await screenshots(page, 'add-phone-question');
  await checkAccessibility(page);

  await page.click('.dialog .row.end button:last-child');
  await page.waitForSelector('main :text("The phone was added. Photos will go to")');
  const added = await page.textContent('main .banner');
  assert.match(added ?? '', /^The phone was added\. Photos will go to .+\.$/);
  const joined = await phone.next('joined');
  assert.equal(joined.person_name, 'Ada');
  // Home follows on its own.
  await page.waitForSelector('.home .hero', { timeout: 30_000 });

  const devices = await (await world.engine.call('/devices')).json();
  const listed = devices.items.find((/** @type {{id: string}} */ d) => d.id === phone.deviceId);
  assert.ok(listed, `the phone is listed: ${JSON.stringify(devices.items)}`);
  assert.equal(listed.kind, 'phone');
  assert.equal(listed.person_id, asked.searchParams.get('person_id'));
  // The list gives "person/device"; the page names the device's folder.
  assert.equal(added, `The phone was added. Photos will go to ${listed.folder_name.split('/').pop()}.`);
  await p.done();
});

test('the phone going away withdraws the question, coming back asks again, and different numbers add nothing', { skip: phoneMissing() || undefined }, async () => {
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('.home .hero');
  const session = await openAddPhone(page);

  const phone = await startPhone({ name: 'Tablet', model: 'Galaxy Tab', maker: 'Samsung' });
  phones.push(phone);
  phone.join(session.link);
  assert.equal(await shownDigits(page), (await phone.next('code')).code);

  phone.leave();
  await phone.next('join_ended');
  await page.waitForSelector('.dialog', { state: 'detached', timeout: 30_000 });
  await page.waitForSelector('.add-phone-code img.qr');

  phone.join(session.link);
  assert.equal(await shownDigits(page), (await phone.next('code')).code);
  await page.click('.dialog button:has-text("No, they are different")');
  await page.waitForSelector('main :text("The numbers were different, so nothing was added.")');
  const ended = await phone.next('join_ended');
  assert.ok(ended.error, 'the phone is told it was not added');
  const devices = await (await world.engine.call('/devices')).json();
  assert.equal(
    devices.items.some((/** @type {{id: string}} */ d) => d.id === phone.deviceId),
    false,
    'the phone was not added',
  );
  await screenshots(page, 'add-phone-rejected');
  await p.done();
});

test('a phone that reads the link for a computer is told so, and "Show a new link" opens a fresh one', { skip: phoneMissing() || undefined }, async () => {
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Devices")');
  const opened = page.waitForResponse((r) => r.url().endsWith('/api/v1/pairing') && r.request().method() === 'POST');
  await page.click('button:has-text("Add a computer")');
  const session = await (await opened).json();
  await page.waitForSelector('.add-computer-link .link-box');

  const phone = await startPhone({ name: 'Kitchen tablet', model: 'Tab S9', maker: 'Samsung' });
  phones.push(phone);
  phone.join(session.link);
  await phone.next('code');
  await page.waitForSelector('.dialog h2:text-is("A phone connected")');
  assert.equal(
    await page.textContent('.dialog p'),
    'Kitchen tablet is a phone. This page adds computers. Use "Add a phone" for a phone.',
  );
  await screenshots(page, 'add-computer-phone');
  await checkAccessibility(page);

  const fresh = page.waitForResponse((r) => r.url().endsWith('/api/v1/pairing') && r.request().method() === 'POST');
  await page.click('.dialog button:has-text("Show a new link")');
  const next = await (await fresh).json();
  assert.notEqual(next.pairing_id, session.pairing_id);
  await page.waitForSelector('.add-computer-link .link-box');
  assert.equal(await page.inputValue('.link-box'), next.link);
  await phone.next('join_ended');
  const devices = await (await world.engine.call('/devices')).json();
  assert.equal(devices.items.some((/** @type {{id: string}} */ d) => d.id === phone.deviceId), false, 'the phone was not added');
  await p.done();
});
