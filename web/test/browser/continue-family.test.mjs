// @ts-check
// A family continues on a new computer in Chromium, against real engines:
// the old engine makes the Smith family and stops; a new engine on an
// app-data folder of its own is shown that family's folder, takes the
// printed recovery key pasted with its numbers, marks the wrong word the
// engine refuses, and with the right words keeps the family's photos.
// A third engine, refused five times, says how long to wait.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'continue-family');
/** @type {import('../kit/engine.mjs').Engine[]} */
const others = [];
after(async () => {
  for (const e of others) await e.stop();
});

/** @type {{folder: string, words: string[]} | undefined} */
let old;
// The old computer's family, made once; its engine stops so that another
// may take the folder over.
async function oldFamily() {
  if (old) return old;
  const folder = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { familyName: 'Smith', folder });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const answer = /** @type {{words: string[]}} */ (await (await world.engine.call('/setup/recovery-words')).json());
  assert.equal(answer.words.length, 12);
  await world.engine.stop();
  old = { folder, words: answer.words };
  return old;
}

async function newComputer() {
  const engine = await startEngine({ origin: world.server.origin });
  others.push(engine);
  const p = await world.open({ descriptor: engine.descriptor });
  await p.page.goto(world.start);
  await p.page.click('button:has-text("Continue a family that already exists")');
  await p.page.click('.join-option:has-text("My old computer is lost or broken")');
  await p.page.waitForSelector('h1:text-is("Where are the family\'s photos?")');
  return { engine, p };
}

/** @param {import('playwright-core').Page} page @param {string} folder */
async function lookAt(page, folder) {
  await page.fill('#cf-folder', folder);
  await page.press('#cf-folder', 'Enter');
  await page.waitForSelector(`.cf-found:has-text("${folder} holds the Smith family")`);
}

/** @param {import('playwright-core').Page} page */
const wordsIn = (page) => page.$$eval('.word-grid input', (fields) => fields.map((f) => /** @type {HTMLInputElement} */ (f).value));

test('the printed key with a wrong word 7, then the right words, continue the Smith family here', async () => {
  const { folder, words } = await oldFamily();
  const { engine, p } = await newComputer();
  const { page } = p;
  await lookAt(page, folder);
  const check = await (await engine.call('/setup/folder-check', { method: 'POST', body: JSON.stringify({ path: folder }) })).json();
  assert.equal(await page.textContent('.cf-found p'), `${check.existing_family.devices} phones and computers wrote to it.`);
  await screenshots(page, 'continue-folder');
  await checkAccessibility(page);
  await page.click('button:text-is("Continue this family")');

  // A printed key carries a number before each word.
  const typed = words.map((w, i) => (i === 6 ? 'qqqq' : w));
  await page.fill('#cf-word-1', typed.map((w, i) => `${i + 1}. ${w}`).join(' '));
  assert.deepEqual(await wordsIn(page), typed);
  assert.equal(await page.textContent('.cf-words-hint'), '12 of 12 words. The first 4 letters of a word are enough.');
  await screenshots(page, 'continue-words');
  await checkAccessibility(page);
  await page.click('button:text-is("Continue")');
  await page.click('button:text-is("Continue this family")');

  // The engine's own refusal of word 7.
  await page.waitForSelector('#cf-word-7.bad');
  assert.equal(await page.textContent('.banner.prob'), 'Word 7, "qqqq", is not in the list. Check it.');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'cf-word-7');
  assert.deepEqual(await wordsIn(page), typed);
  assert.equal(await page.$$eval('.word-grid input.bad', (f) => f.length), 1);
  await screenshots(page, 'continue-wrong-word');

  await page.fill('#cf-word-7', words[6] ?? '');
  await page.click('button:text-is("Continue")');
  await page.click('label:has-text("It was sold or replaced")');
  await page.click('button:text-is("Continue this family")');
  await page.waitForSelector('h1:text-is("This computer keeps the Smith family\'s photos now")');
  assert.equal(await page.textContent('.continue-family .pc-sub'), `The old computer was removed from the family. The photos stay in ${folder}.`);
  await page.waitForSelector('.reconnect-card .reconnect-qr:not(:has-text("Loading the code…"))');
  await screenshots(page, 'continue-ready');
  await checkAccessibility(page);

  await page.click('button:text-is("Open Quorrel")');
  await page.waitForSelector('.nav:has-text("Home")');
  const info = await (await engine.call('/engine')).json();
  assert.equal(info.family_name, 'Smith');
  assert.equal(info.setup_done, true);
  await p.done();
});

test('after five wrong tries the engine asks for 10 minutes, and the page says so at the words', async () => {
  const { folder, words } = await oldFamily();
  const { engine, p } = await newComputer();
  const { page } = p;
  const wrong = [...words.slice(0, 11), words[0] === 'abandon' ? 'ability' : 'abandon'];
  for (let i = 0; i < 5; i++) {
    const r = await engine.call('/setup/restore', {
      method: 'POST',
      body: JSON.stringify({ folder, recovery_words: wrong, removal_reason: 'lost_or_stolen' }),
    });
    assert.ok(r.status === 403 || r.status === 422, `try ${i + 1} answered ${r.status}`);
  }
  await lookAt(page, folder);
  await page.click('button:text-is("Continue this family")');
  await page.fill('#cf-word-1', words.join(' '));
  await page.click('button:text-is("Continue")');
  await page.click('button:text-is("Continue this family")');
  await page.waitForSelector('.banner.prob:has-text("Too many wrong tries.")');
  assert.equal(await page.textContent('.banner.prob'), 'Too many wrong tries. Try again in 10 minutes.');
  assert.deepEqual(await wordsIn(page), words);
  await p.done();
});
