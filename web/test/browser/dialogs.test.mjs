// @ts-check
// The page's dialogs hold the keyboard while they are open: each is named
// by its heading, Tab and Shift+Tab go round its own controls and never
// reach the menu behind it, and Escape closes a dialog only where it may
// (Home's question about the recovery words closes; the question of a
// pairing phone waits for its answer), with the focus back on what opened it.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { phoneMissing, startPhone } from '../kit/phone.mjs';

/** @typedef {import('playwright-core').Page} Page */

const world = pageWithEngine({ before, after }, 'dialogs');

/** @type {import('../kit/phone.mjs').Phone[]} */
const phones = [];
after(async () => {
  for (const p of phones) await p.stop();
});

/** @type {Promise<void> | undefined} */
let family;
/** Makes the one family both tests use, the recovery key not saved. */
function theFamily() {
  family ??= makeFamily(world.engine, { folder: join(world.folder, 'Family Photos'), yourName: 'Ada' }).then((made) => {
    assert.ok('family' in made, 'missing' in made ? made.missing : '');
  });
  return family;
}

/** What has the focus, as words for a failure, and whether it is in the open dialog. */
async function focusAt(/** @type {Page} */ page) {
  return page.evaluate(() => {
    const at = document.activeElement;
    const dialog = document.querySelector('.dialog');
    const what = at ? `${at.tagName.toLowerCase()} "${(at.textContent ?? '').trim().slice(0, 40)}"` : 'nothing';
    return { inside: !!dialog && !!at && dialog.contains(at), what };
  });
}

/**
 * Presses Tab, then Shift+Tab, more times than the dialog has controls, and
 * finds the focus in the dialog after each press; answers the controls the
 * focus stood on going forward.
 * @param {Page} page
 */
async function tabsStayInside(page) {
  const controls = await page.locator('.dialog').evaluate((d) => d.querySelectorAll('button, input, select, textarea, a[href]').length);
  assert.ok(controls > 0, 'the dialog has controls');
  /** @type {string[]} */
  const seen = [];
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < controls + 2; i++) {
      await page.keyboard.press(key);
      const at = await focusAt(page);
      assert.ok(at.inside, `after ${i + 1} × ${key} the focus is on ${at.what}, outside the dialog`);
      if (key === 'Tab') seen.push(at.what);
    }
  }
  return seen;
}

test('"Show the recovery words?" is named, keeps Tab inside, and Escape closes it back to "Save it now"', async () => {
  await theFamily();
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('.home .hero');
  await page.click('button:has-text("Save it now")');
  await page.waitForSelector('.dialog h2:text-is("Show the recovery words?")');
  assert.equal(await page.getByRole('dialog', { name: 'Show the recovery words?' }).count(), 1);
  await checkAccessibility(page);

  const seen = await tabsStayInside(page);
  // Both buttons are reached, and Tab comes round to the first again.
  assert.ok(seen.includes('button "Not now"') && seen.includes('button "Show the words"'), seen.join(', '));

  await page.keyboard.press('Escape');
  await page.waitForSelector('.dialog', { state: 'detached' });
  assert.equal((await focusAt(page)).what, 'button "Save it now"');

  // In the words flow Escape is "Not now": the dialog closes and the key
  // stays unsaved.
  await page.click('button:has-text("Save it now")');
  await page.click('.dialog button:has-text("Show the words")');
  await page.waitForSelector('.dialog .word-list li');
  assert.equal(await page.getByRole('dialog', { name: 'Save your family recovery key' }).count(), 1);
  await checkAccessibility(page);
  await tabsStayInside(page);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.dialog', { state: 'detached' });
  assert.equal((await focusAt(page)).what, 'button "Save it now"');
  const status = await (await world.engine.call('/status')).json();
  assert.ok(
    status.attention.some((/** @type {{kind: string}} */ a) => a.kind.startsWith('recovery_key')),
    'the recovery key is still not saved',
  );
  await p.done();
});

test('the question of a pairing phone is named, keeps Tab inside, and Escape leaves it open', { skip: phoneMissing() || undefined }, async () => {
  await theFamily();
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('.home .hero');
  const opened = page.waitForResponse((r) => r.url().endsWith('/api/v1/pairing') && r.request().method() === 'POST');
  await page.click('.home-head button:has-text("Add a phone")');
  const session = await (await opened).json();
  await page.waitForSelector('.add-phone-code img.qr');

  const phone = await startPhone({ name: 'Pixel', model: 'Pixel 8', maker: 'Google' });
  phones.push(phone);
  phone.join(session.link);
  await phone.next('code');
  await page.waitForSelector('.dialog h2:text-is("Does the phone show these numbers?")');
  assert.equal(await page.getByRole('dialog', { name: 'Does the phone show these numbers?' }).count(), 1);
  await checkAccessibility(page);

  await tabsStayInside(page);
  // Nothing in its Part lets Escape take the question away: the phone
  // waits for an answer.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.dialog h2:text-is("Does the phone show these numbers?")').count(), 1);
  assert.ok((await focusAt(page)).inside, 'the focus stays in the question');

  await page.click('.dialog button:has-text("No, they are different")');
  await page.waitForSelector('main :text("The numbers were different, so nothing was added.")');
  await p.done();
});
