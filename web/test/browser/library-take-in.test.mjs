// @ts-check
// A take-in of 2,000 files from the line about files not from a phone, in
// Chromium with the real engine: the working line counts the seconds on the
// page's clock, then shows the share the engine reports, never going back;
// a take-in asked from another page meanwhile gets the engine's refusal.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { pauseClock } from '../kit/browser.mjs';
import { makeFamily, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'library-take-in');

const kWorking = 'Taking in 2,000 files. This can take a while with many files; please keep this window open.';

/**
 * Opens the Library's list of files not from a phone and asks to take
 * them in; answers the question's confirming button.
 * @param {import('playwright-core').Page} page
 */
async function askToTakeIn(page) {
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.nfp-line:has-text("2,000 files in the photo folder did not come from a family phone.")');
  await page.click('.nfp-line button:has-text("Show")');
  await page.waitForSelector('.nfp-row');
  await page.click('.nfp-dialog button:has-text("Take them in")');
  const ask = page.locator('[aria-labelledby="nfp-ask"]');
  await ask.waitFor();
  assert.equal(await ask.locator('h2').textContent(), 'Take 2,000 files in as photos?');
  return ask.locator('button:has-text("Take them in")');
}

// Every text the working line shows, in order (run in the page).
function recordLine() {
  /** @type {string[]} */
  const seen = [];
  Object.defineProperty(window, '__lineTexts', { value: seen });
  new MutationObserver(() => {
    const text = document.querySelector('.nfp-result')?.textContent ?? '';
    if (text && text !== seen[seen.length - 1]) seen.push(text);
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
}

/** @param {import('playwright-core').Page} page */
const lineTexts = (page) => page.evaluate(() => /** @type {string[]} */ (/** @type {any} */ (window).__lineTexts));

test('2,000 files taken in: the seconds, then the share done never going back, and a second take-in refused', async () => {
  const family = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: family });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const people = await (await world.engine.call('/people')).json();
  writePhotos(
    join(family, people.items[0].folder_name),
    Array.from({ length: 2_000 }, (_, i) => ({
      name: `t${i}.jpg`,
      taken: `2025:${String(1 + (i % 12)).padStart(2, '0')}:${String(1 + (i % 28)).padStart(2, '0')} 10:00:00`,
      colour: /** @type {[number, number, number]} */ ([i % 256, Math.floor(i / 256), 60]),
    })),
  );
  await waitUntilListed(world.engine, 2_000);

  const first = await world.open();
  const other = await world.open();
  const { page } = first;
  // The take-in reaches the engine only once the test lets it, so that the
  // seconds are counted before any share is reported.
  /** @type {() => void} */
  let letGo = () => {};
  const held = new Promise((resolve) => (letGo = () => resolve(undefined)));
  await page.route(
    (url) => url.pathname.endsWith('/files/not-from-a-phone/take-in'),
    async (route) => {
      if (route.request().method() === 'POST') await held;
      await route.continue();
    },
  );
  await page.clock.install();
  const confirm = await askToTakeIn(page);
  const confirmOther = await askToTakeIn(other.page);
  await pauseClock(page);
  await page.evaluate(recordLine);

  await confirm.click();
  await page.waitForSelector(`.nfp-result:text-is("${kWorking}")`);
  await page.clock.runFor(2_000);
  await page.waitForSelector(`.nfp-result:text-is("${kWorking} 2 seconds so far.")`);

  letGo();
  const share = /^Taking in: ([\d,]+) of 2,000 files \((\d+) %\)\. Please keep this window open\. 2 seconds so far\.$/;
  await until(async () => {
    const texts = await lineTexts(page);
    return texts.some((t) => {
      const m = share.exec(t);
      return m && Number(m[1]?.replace(/,/g, '')) < 2_000;
    }) || undefined;
  }, 'a share of the take-in');
  // The engine is still taking the first ones in.
  await confirmOther.click();
  await other.page.waitForSelector('.nfp-result:has-text("Files are being taken in already. Try again in a moment.")');

  await until(async () => ((await lineTexts(page)).includes('2,000 files were taken in.') || undefined), 'the result of the take-in');
  const texts = await lineTexts(page);
  const firstShare = texts.findIndex((t) => share.test(t));
  assert.deepEqual(texts.slice(0, 2), [kWorking, `${kWorking} 2 seconds so far.`]);
  const shares = texts.slice(firstShare, texts.indexOf('2,000 files were taken in.')).map((t) => {
    const m = share.exec(t);
    assert.ok(m, `a line that is not a share: ${t}`);
    return { done: Number(m[1]?.replace(/,/g, '')), percent: Number(m[2]) };
  });
  assert.ok(shares.length >= 2, JSON.stringify(texts));
  for (let i = 1; i < shares.length; i++) {
    const [was, now] = [shares[i - 1], shares[i]];
    assert.ok(was && now && now.done >= was.done && now.percent >= was.percent, JSON.stringify(shares));
  }
  await other.done();
  await first.done();
});
