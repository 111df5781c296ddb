// @ts-check
// Diagnostics, a new recovery key and Make a Viewer, in Chromium with the real engine and a fresh Photo
// home whose words the test keeps.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'settings-key');

const kOnlyHome =
  "Not possible now: this is the family's only Photo home. Another Photo home is needed first. Add one on another computer and let it copy the photos.";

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

test('Diagnostics of a fresh family: no problems, a report without words or names; then the last files, and a report of megabytes', async () => {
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
  let answer = { record: { own_log: { state: 'waiting_for_lost_entries' }, forks: [], held: [], not_applied: [], rejected: [] }, transfers: /** @type {unknown[]} */ ([]) };
  await page.route('**/api/v1/diagnostics', (route) =>
    route.request().method() === 'GET'
      ? route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) })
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

  // The last files as the engine would list them, and a report of
  // megabytes: it scrolls in its block, and the dialog's buttons stay in
  // reach at the window's smallest size.
  const at = new Date(2026, 4, 10, 9, 7).getTime();
  answer = {
    record: { ...answer.record, own_log: { state: 'ok' } },
    transfers: [
      { at_ms: at, direction: 'in', size_bytes: 2_345_678, verified: true, result: 'stored', hash: '7f3a9c01de' },
      { at_ms: at + 60_000, direction: 'out', size_bytes: 2_345_678, resumed_from_bytes: 1_600_000, verified: false, result: 'hash_mismatch', hash: '0b1c2d3e4f' },
    ],
  };
  await page.route('**/api/v1/diagnostics/report', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ text: `Quorrel 1.1.0\n${'09:07:00 backup stored 1 file\n'.repeat(100_000)}` }) }),
  );
  await page.click('.nav:has-text("Home")');
  await page.click('.nav:has-text("Diagnostics")');
  await page.waitForSelector('.diag-file');
  assert.deepEqual(await page.$$eval('.diag-file', (all) => all.map((r) => [...r.querySelectorAll('span, code')].map((e) => e.textContent))), [
    ['09:07', 'from a device · 2.3 MBcontent check OK, stored', 'from a device · 2.3 MB', 'content check OK, stored', '7f3a9c01…'],
    ['09:08', 'to a device · 2.3 MB, continued after 2 MBcontent check failed, hash_mismatch', 'to a device · 2.3 MB, continued after 2 MB', 'content check failed, hash_mismatch', '0b1c2d3e…'],
  ]);
  await screenshots(page, 'diagnostics-files');
  await checkAccessibility(page);
  await page.setViewportSize({ width: 900, height: 600 });
  await page.click('button:has-text("Send diagnostics")');
  await page.waitForSelector('.dialog pre.diag-report');
  const block = await page.$eval('.dialog pre.diag-report', (e) => ({ shown: e.clientHeight, all: e.scrollHeight }));
  assert.ok(block.shown <= 320 && block.all > block.shown * 100, JSON.stringify(block));
  const close = await page.locator('.dialog button:has-text("Close")').boundingBox();
  assert.ok(close && close.y >= 0 && close.y + close.height <= 600, JSON.stringify(close));
  await page.click('.dialog button:has-text("Close")');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await p.done();
});

test('a new recovery key: a wrong word 5 comes back marked, Cancel and Escape leave no word, and the pasted words make a new key', async () => {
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

  // Escape does as Cancel does.
  await page.click('button:has-text("Make a new recovery key…")');
  await page.waitForSelector('#new-key-word-1');
  await page.fill('#new-key-word-1', words.slice(0, 6).join(' '));
  assert.equal(await page.inputValue('#new-key-word-6'), words[5]);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.dialog', { state: 'detached' });
  const left = await page.$$eval('input', (all) => all.map((f) => /** @type {HTMLInputElement} */ (f).value.toLowerCase()));
  assert.deepEqual(left.filter((v) => words.some((w) => v.includes(w))), []);

  await page.click('button:has-text("Make a new recovery key…")');
  await page.waitForSelector('#new-key-word-1');
  assert.deepEqual(await page.$$eval('.word-grid input', (all) => all.map((f) => /** @type {HTMLInputElement} */ (f).value)), new Array(12).fill(''));
  await screenshots(page, 'new-key-old-words');
  await page.fill('#new-key-word-1', words.map((w, i) => `${i + 1}. ${w}`).join('\n'));
  assert.deepEqual(await page.$$eval('.word-grid input', (all) => all.map((f) => /** @type {HTMLInputElement} */ (f).value)), words);
  await page.click(go);
  await page.waitForSelector('.dialog .word-list li');
  await screenshots(page, 'new-key-new-words');
  await checkAccessibility(page);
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

test('Make a Viewer on the only Photo home: held back with its reason, or, when the device list cannot be read, refused by the engine', async () => {
  await firstWords();
  const p = await world.open();
  const { page } = p;
  await shell(page);
  await page.click('.nav:has-text("Settings")');
  const go = 'button:has-text("Make this computer a Viewer…")';
  await page.waitForSelector(go);
  assert.equal(await page.isDisabled(go), true);
  assert.equal(await page.textContent('.make-viewer p.muted:last-child'), kOnlyHome);

  // Without the device list the page cannot tell; the engine decides.
  await page.route('**/api/v1/devices', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":{"code":"internal","message":"x"}}' }),
  );
  await page.click('.nav:has-text("Home")');
  await page.click('.nav:has-text("Settings")');
  await page.waitForSelector(`${go}:not([disabled])`);
  assert.equal(await page.$('.make-viewer p.muted:last-child:has-text("Not possible now")'), null);
  await page.click(go);
  await page.waitForSelector('.dialog h2:has-text("Make this computer a Viewer?")');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.dialog', { state: 'detached' });

  await page.click(go);
  await page.waitForSelector('.dialog h2:has-text("Make this computer a Viewer?")');
  assert.deepEqual(await page.$$eval('.dialog p:not([role])', (all) => all.map((e) => e.textContent)), [
    'This computer will show every photo with a small preview and keep only the albums you choose.',
    `Nothing is deleted. The photos already on this computer stay in ${join(world.folder, 'Family Photos')}, so no space is freed yet.`,
    'Phones will not back up to this computer any more.',
    'First, Quorrel checks that another computer holds every photo that is on this one.',
  ]);
  await screenshots(page, 'make-viewer-dialog');
  await checkAccessibility(page);
  const asked = page.waitForResponse((r) => r.url().endsWith('/api/v1/this-computer/role'));
  await page.click('.dialog button:has-text("Make it a Viewer")');
  assert.equal((await asked).status(), 409);
  await page.waitForSelector('.dialog [role=alert]:has-text("Nothing was changed")');
  assert.equal(await page.textContent('.dialog [role=alert]'), "This is the family's only Photo home. Another Photo home is needed first. Nothing was changed.");
  assert.equal(await page.isEnabled('.dialog button:has-text("Make it a Viewer")'), true);
  await screenshots(page, 'make-viewer-refused');
  await checkAccessibility(page);
  await page.click('.dialog button:has-text("Cancel")');
  await page.waitForSelector('.dialog', { state: 'detached' });
  const engine = await (await world.engine.call('/engine')).json();
  assert.equal(engine.this_device.role, 'photo_home');
  await p.done();
});
