// @ts-check
// What a person meets on a Linux computer, in Chromium with the real
// engine: the join page puts the focus in its link box, Enter in either name
// field of the first start acts as "Create the family", the recovery key
// step's heading is the page's first-level heading, and the words that name
// the system's things agree with one another: the Trash beside "Show in
// folder", and a copied link's warning that names the clipboard history
// without the keys of Windows.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { familyWithPhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'first-start-keys');
/** @type {import('../kit/engine.mjs').Engine | undefined} */
let second;
after(async () => {
  await second?.stop();
});

const LINUX_COPY_WARNING =
  'The link can stay in the clipboard history of this computer. Share it only with the other computer, then clear the history.';

/** @typedef {import('playwright-core').Page} Page */

/**
 * The focused element's id, else its classes.
 * @param {Page} page
 */
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return e instanceof HTMLElement && e !== document.body ? e.id || e.className : '';
  });

/** @param {Page} page */
const headingsOne = (page) => page.$$eval('h1', (hs) => hs.map((h) => h.textContent));

test('the join page takes the focus in its link box, Enter moves the names on, and the recovery step has its h1', async () => {
  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.waitForSelector('#family-name');

  // The join page, both ways in: the link box is where typing goes.
  await page.click('button:has-text("Continue a family that already exists")');
  for (const way of ['My old computer still works', 'Add this computer as a second computer']) {
    await page.click(`.join-option:has-text("${way}")`);
    await page.waitForSelector('.join-page .join-link');
    assert.equal(await focused(page), 'field join-link', way);
    // Still there once the suggested folder came and was checked.
    await page.waitForFunction(() => /** @type {HTMLInputElement | null} */ (document.querySelector('.join-folder'))?.value !== '');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
    assert.equal(await focused(page), 'field join-link', way);
    await page.keyboard.type('qor://pair?typed');
    assert.equal(await page.inputValue('.join-link'), 'qor://pair?typed');
    await page.click('.join-page button:text-is("Back")');
    await page.waitForSelector('.join-choice');
  }
  await page.click('.join-choice button:text-is("Back")');
  await page.waitForSelector('#family-name');

  // Enter acts as "Create the family": with a name missing it says so and
  // stays, with both it opens the folder step, from either field.
  assert.equal(await focused(page), 'family-name');
  await page.keyboard.type('Smith');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('.names-step [role=alert]'), 'Please fill in both names.');
  assert.equal(await page.textContent('.step-count'), 'Step 1 of 4');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'your-name');
  await page.keyboard.type('Ada');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#photo-folder');
  assert.equal(await page.textContent('.step-count'), 'Step 2 of 4');
  await page.click('button:text-is("Back")');
  await page.waitForSelector('#family-name');
  assert.equal(await page.inputValue('#family-name'), 'Smith');
  assert.equal(await page.inputValue('#your-name'), 'Ada');
  await page.focus('#family-name');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#photo-folder');

  const folder = join(world.folder, 'Family Photos');
  mkdirSync(folder, { recursive: true });
  await page.fill('#photo-folder', folder);
  await page.click('button:text-is("Continue")');
  await page.waitForSelector('.word-list li');
  assert.equal(await page.textContent('.step-count'), 'Step 3 of 4');

  // Each view of the recovery key step heads the page, as the other steps do.
  assert.deepEqual(await headingsOne(page), ['Save your family recovery key']);
  await screenshots(page, 'first-start-words-heading');
  await checkAccessibility(page);
  await page.click('button:has-text("I have my copy: check it")');
  await page.waitForSelector('.check-row input');
  assert.deepEqual(await headingsOne(page), ['Check your copy']);
  await page.click('button:has-text("Back to the words")');
  await page.waitForSelector('.word-list li');
  await page.click('button:text-is("Later")');
  await page.waitForSelector('.ready-step');
  assert.deepEqual(await headingsOne(page), ['The Smith family is ready']);
  await p.done();
});

test('on Linux the delete question names the Trash beside "Show in folder", and a copied link warns of the clipboard history', async () => {
  second = await startEngine({ origin: world.server.origin });
  const engine = second;
  await familyWithPhotos(engine, join(world.folder, 'Second'), [{ name: 'one.jpg', taken: '2026:06:01 10:00:00' }]);
  const info = /** @type {{platform?: string}} */ (await (await engine.call('/engine')).json());
  assert.equal(info.platform, 'linux');

  const p = await world.open({ descriptor: engine.descriptor });
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("1 photo")');
  await page.locator('.lib-tile .tile-check').first().click();
  await page.waitForSelector('.select-bar strong:text-is("1 selected")');
  assert.equal((await page.textContent('.select-bar button:has-text("Show in")'))?.trim(), 'Show in folder');
  await page.click('.select-bar button:has-text("Delete for good on this computer")');
  const question = page.locator('[role="dialog"]:has(h2:text-matches("^Delete 1 photo for good on .+\\\\?$"))');
  await question.waitFor();
  const asked = (await question.textContent()) ?? '';
  assert.match(asked, /They go to the Trash\. After that, /);
  assert.doesNotMatch(asked, /Recycle Bin|Finder|Explorer/);
  await question.locator('button:text-is("Cancel")').click();
  await question.waitFor({ state: 'detached' });

  await page.click('.nav:has-text("Devices")');
  await page.click('button:has-text("Add a computer")');
  await page.waitForSelector('.add-computer-link .link-box');
  assert.equal(await page.textContent('.copy-warning'), LINUX_COPY_WARNING);
  await screenshots(page, 'add-computer-linux');
  await p.done();
});
