// @ts-check
// Diagnostics and a new recovery key, in Chromium with the real engine and a fresh Photo home whose words
// the test keeps.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'settings-key');

/** @type {Promise<string[]> | undefined} */
let made;
// The family's first words, read before anything saves them.
const firstWords = () => (made ??= makeFamilyKeepingWords());
async function makeFamilyKeepingWords() {
  const done = await makeFamily(world.engine, { familyName: 'Carter', yourName: 'Ada', folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in done, 'missing' in done ? done.missing : '');
  const answer = /** @type {{words: string[]}} */ (await (await world.engine.call('/setup/recovery-words')).json());
  assert.equal(answer.words.length, 12);
  return answer.words;
}

/** @param {import('playwright-core').Page} page */
async function shell(page) {
  await page.goto(world.start);
  await page.waitForSelector('nav[aria-label="Main menu"]');
}

// The words flow shown in a dialog: the words it shows, checked, saved.
/** @param {import('playwright-core').Page} page */
async function saveShownWords(page) {
  await page.waitForSelector('.dialog .word-list li');
  const words = await page.$$eval('.dialog .word-list .w', (all) => all.map((w) => w.textContent ?? ''));
  await page.click('.dialog button:has-text("I have my copy: check it")');
  const asked = await page.$$eval('.dialog .check-row label', (all) => all.map((l) => Number(l.textContent?.slice(5))));
  for (const [i, n] of asked.entries()) await page.fill(`#recovery-word-${i}`, words[n - 1] ?? '');
  await page.click('.dialog button:has-text("Check and continue")');
  await page.waitForSelector('.dialog h2:has-text("Saved")');
  await page.click('.dialog button:has-text("Continue")');
  return words;
}

test('Diagnostics of a fresh family: no problems, and a report without words or names', async () => {
  const words = await firstWords();
  const p = await world.open();
  const { page } = p;
  await shell(page);
  await page.click('.nav:has-text("Diagnostics")');
  await page.waitForSelector('main h1:has-text("Diagnostics")');
  assert.equal(await page.textContent('.diag-record'), 'No problems in the family record.');
  assert.equal(await page.textContent('main h2 + p.muted'), 'No files yet.');
  await screenshots(page, 'diagnostics');
  await checkAccessibility(page);

  await page.click('button:has-text("Send diagnostics")');
  await page.waitForSelector('.dialog pre.diag-report');
  const report = (await page.textContent('.dialog pre.diag-report')) ?? '';
  assert.match(report, /^Quorrel /);
  // The log's own vocabulary may hold a list word ("remove", "setup"): what
  // must never be there is the key, or any two of its words in a row.
  const said = report.toLowerCase().split(/[^a-z]+/);
  for (let i = 0; i + 1 < words.length; ++i) {
    const pair = `${words[i]} ${words[i + 1]}`;
    assert.equal(said.some((w, k) => `${w} ${said[k + 1]}` === pair), false, pair);
  }
  for (const name of ['Carter', 'Ada']) assert.equal(new RegExp(`\\b${name}\\b`, 'i').test(report), false, name);
  await screenshots(page, 'diagnostics-report');
  await checkAccessibility(page);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.dialog', { state: 'detached' });

  // An own record that waits: declining the confirmation sends nothing.
  await page.route('**/api/v1/diagnostics', (route) =>
    route.request().method() === 'GET'
      ? route.fulfill({
          contentType: 'application/json',
          body: JSON.stringify({ record: { own_log: { state: 'waiting_for_lost_entries' }, forks: [], held: [], not_applied: [], rejected: [] }, transfers: [] }),
        })
      : route.fallback(),
  );
  /** @type {string[]} */
  const continued = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/diagnostics/own-log/continue')) continued.push(r.method());
  });
  await page.click('.nav:has-text("Home")');
  await page.click('.nav:has-text("Diagnostics")');
  await page.waitForSelector('button:has-text("Continue without them")');
  page.once('dialog', (d) => void d.dismiss());
  await page.click('button:has-text("Continue without them")');
  await page.waitForSelector('button:has-text("Continue without them")');
  assert.deepEqual(continued, []);
  await p.done();
});

test('a new recovery key: a wrong word 5 comes back marked, the pasted words make a new key, and Cancel leaves no word', async () => {
  const words = await firstWords();
  const saved = await world.engine.call('/setup/recovery-words/saved', { method: 'POST', body: JSON.stringify({ how: 'written' }) });
  assert.equal(saved.status, 200);
  const p = await world.open();
  const { page } = p;
  await shell(page);
  await page.click('.nav:has-text("Settings")');
  await page.click('button:has-text("Make a new recovery key…")');
  await page.waitForSelector('#new-key-word-1');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'new-key-word-1');
  const go = '.dialog button:has-text("Make a new key")';
  assert.equal(await page.isDisabled(go), true);

  const typed = words.map((w, i) => (i === 4 ? 'zzzzq' : w));
  for (const [i, w] of typed.entries()) await page.fill(`#new-key-word-${i + 1}`, w);
  await page.press('#new-key-word-12', 'Enter');
  await page.waitForSelector('#new-key-word-5.bad');
  assert.equal(await page.textContent('.dialog [role=alert]'), 'Word 5, "zzzzq", is not in the list. Check it.');
  assert.deepEqual(await page.$$eval('.word-grid input', (all) => all.map((f) => /** @type {HTMLInputElement} */ (f).value)), typed);
  await screenshots(page, 'new-key-wrong-word');
  await checkAccessibility(page);

  // Cancel wipes what was typed: no word stays anywhere on the page.
  await page.click('.dialog button:has-text("Cancel")');
  await page.waitForSelector('.dialog', { state: 'detached' });
  const values = await page.$$eval('input', (all) => all.map((f) => /** @type {HTMLInputElement} */ (f).value.toLowerCase()));
  assert.deepEqual(values.filter((v) => words.includes(v)), []);
  // The page's own words may hold a list word ("family"); two in a row of
  // the key would be the key itself.
  const shown = (await page.evaluate(() => document.body.innerText)).toLowerCase().split(/[^a-z]+/);
  for (let i = 0; i + 1 < words.length; ++i) {
    assert.equal(shown.some((w, k) => w === words[i] && shown[k + 1] === words[i + 1]), false, `${words[i]} ${words[i + 1]}`);
  }

  await page.click('button:has-text("Make a new recovery key…")');
  await page.waitForSelector('#new-key-word-1');
  await page.fill('#new-key-word-1', words.map((w, i) => `${i + 1}. ${w}`).join('\n'));
  assert.deepEqual(await page.$$eval('.word-grid input', (all) => all.map((f) => /** @type {HTMLInputElement} */ (f).value)), words);
  await page.click(go);
  const fresh = await saveShownWords(page);
  assert.notDeepEqual(fresh, words);
  await page.waitForSelector('.dialog', { state: 'detached' });
  await page.waitForSelector('.new-key p.muted');
  assert.match((await page.textContent('.new-key p.muted')) ?? '', /^The family recovery key was replaced on \w{3} \d{1,2} \w{3} \d{4}( on .+)?\.$/);
  assert.deepEqual(
    await page.$$eval('.settings-row', (all) => all.map((r) => r.lastElementChild?.textContent)).then((v) => v[2]),
    'Saved',
  );
  await p.done();
});
