// @ts-check
// The Globe on a computer that draws it slowly: Chromium's processor slowed
// down until the 3D globe draws well below 12 frames in 2 s. A count made
// while the window is hidden offers nothing; the next globe's count offers
// the flat map once, and saves "globe" at once so that it is never offered
// again; "Yes" shows the flat map and saves "flat"; after a reload the flat
// map comes at once, and going back to the 3D globe offers nothing. The
// family has no photo with a place: the empty journey is drawn too.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots, setView } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'globe-slow');
const kOffer = 'The globe draws slowly on this computer. Show the flat map instead?';
const kChoice = 'qor-globe-view';

/** @typedef {import('playwright-core').Page} Page */

/**
 * The page's animation frames over `ms` of its time: how many, and the
 * longest gap between two.
 * @param {Page} page
 * @param {number} ms
 */
function frames(page, ms) {
  return page.evaluate(
    (span) =>
      new Promise((done) => {
        const start = performance.now();
        let count = 0;
        let last = start;
        let gap = 0;
        /** @param {number} at */
        const tick = (at) => {
          count += 1;
          gap = Math.max(gap, at - last);
          last = at;
          if (at - start >= span) done({ count, gap, each: (at - start) / count });
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    ms,
  );
}

/**
 * How much to slow the page's processor for the shown 3D globe to take
 * about 400 ms a frame: well below 12 frames in 2 s, and well clear of the
 * 2.5 s gap that would spoil a count. It depends on the machine and its
 * load, so it is measured, from about what a quiet machine needs.
 * @param {Page} page
 * @param {import('playwright-core').CDPSession} cdp
 */
async function slowRate(page, cdp) {
  let rate = 100;
  for (let round = 0; ; round++) {
    await cdp.send('Emulation.setCPUThrottlingRate', { rate });
    const seen = /** @type {{count: number, gap: number, each: number}} */ (await frames(page, 1_500));
    console.log(`slowed ${rate}×: a frame every ${Math.round(seen.each)} ms, the longest gap ${Math.round(seen.gap)} ms`);
    if ((seen.each >= 280 && seen.each <= 700 && seen.gap <= 1_200) || round === 3) break;
    rate = Math.min(600, Math.max(1, Math.round((rate * 400) / seen.each)));
  }
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
  return rate;
}

// Tells the test as soon as the page has made a 3D globe (and started its
// count), so that only the globe's frames are slowed, not the building of
// the screens before it; and again once the globe has drawn for 3 s, more
// than a count takes. The slowed page is not asked anything in between.
function reportGlobes() {
  const w = /** @type {any} */ (window);
  new MutationObserver((changes) => {
    for (const c of changes) {
      for (const n of c.addedNodes) {
        if (!(n instanceof HTMLElement) || !n.classList.contains('globe-3d')) continue;
        w.__qorTestGlobeMade();
        const start = performance.now();
        /** @param {number} at */
        const tick = (at) => (at - start >= 3_000 ? w.__qorTestGlobeSeen() : requestAnimationFrame(tick));
        requestAnimationFrame(tick);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

/** @param {Page} page */
const storedChoice = (page) => page.evaluate((key) => localStorage.getItem(key), kChoice);

/** @param {Page} page */
async function openGlobe(page) {
  await page.click('.nav:has-text("Home")');
  await page.click('.nav:has-text("Globe")');
  await page.waitForSelector('.globe-3d canvas, .flat-map');
}

test('a slow globe offers the flat map once, not after a hidden count, and never again', async () => {
  const family = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in family, 'missing' in family ? family.missing : '');
  const p = await world.open();
  const { page } = p;
  const cdp = await page.context().newCDPSession(page);
  const normal = () => cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
  // The next 3D globe is slowed as soon as it is made.
  /** @type {{rate: number, made: () => void, seen: () => void} | undefined} */
  let slowNext;
  /**
   * @param {number} rate
   * @returns {{made: Promise<unknown>, seen: Promise<unknown>}}
   */
  const slowTheNextGlobe = (rate) => {
    /** @type {() => void} */
    let made = () => {};
    /** @type {() => void} */
    let seen = () => {};
    const promises = { made: new Promise((r) => (made = () => r(undefined))), seen: new Promise((r) => (seen = () => r(undefined))) };
    slowNext = { rate, made, seen };
    return promises;
  };
  /** @type {(() => void) | undefined} */
  let seenNow;
  await page.exposeBinding('__qorTestGlobeMade', async () => {
    const next = slowNext;
    slowNext = undefined;
    seenNow = next?.seen;
    if (!next) return;
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: next.rate });
    next.made();
  });
  await page.exposeBinding('__qorTestGlobeSeen', () => seenNow?.());
  await page.addInitScript(reportGlobes);
  await page.goto(world.start);
  // The globe, chosen, counts nothing: it is measured here.
  await page.evaluate((key) => localStorage.setItem(key, 'globe'), kChoice);
  await openGlobe(page);
  await page.waitForSelector('.globe-message:has-text("No photos with a place yet.")');
  assert.equal(await page.locator('.globe-play').isDisabled(), true, 'no replay without stops');
  await screenshots(page, 'globe-empty');
  await checkAccessibility(page);
  const rate = await slowRate(page, cdp);
  await page.evaluate((key) => localStorage.removeItem(key), kChoice);

  // A count while the window is hidden gives no offer, though the globe is
  // slow.
  await page.click('.nav:has-text("Home")');
  await setView(page, { hidden: true });
  let slowed = slowTheNextGlobe(rate);
  await page.click('.nav:has-text("Globe")');
  await slowed.made;
  await setView(page, { hidden: false });
  await slowed.seen;
  await normal();
  assert.equal(await page.locator('.globe-offer').isVisible(), false, 'no offer after a hidden count');
  assert.equal(await storedChoice(page), null);

  // The next globe counts again and offers, once; the offer is stored at
  // once, whatever the answer.
  await page.click('.nav:has-text("Home")');
  slowed = slowTheNextGlobe(rate);
  await page.click('.nav:has-text("Globe")');
  await slowed.seen;
  await normal();
  await page.waitForSelector(`.globe-offer:has-text("${kOffer}")`);
  assert.equal(await storedChoice(page), 'globe');
  await screenshots(page, 'globe-offer');
  await checkAccessibility(page);
  await page.click('.globe-offer button:has-text("Yes")');
  const flat = page.getByRole('img', { name: 'Flat map of the places in your photos' });
  await flat.waitFor();
  assert.equal(await page.locator('.globe-3d').count(), 0);
  assert.equal(await page.locator('.globe-offer').isVisible(), false);
  assert.equal(await storedChoice(page), 'flat');

  // A reload shows the flat map at once; the 3D globe, chosen again, is
  // never offered the flat map again however slowly it draws.
  await page.reload();
  await openGlobe(page);
  await flat.waitFor();
  assert.equal(await page.locator('.globe-offer').isVisible(), false);
  slowed = slowTheNextGlobe(rate);
  await page.click('.globe-switch');
  await slowed.seen;
  await normal();
  assert.equal(await storedChoice(page), 'globe');
  assert.equal(await page.locator('.globe-3d canvas').count(), 1);
  assert.equal(await page.locator('.globe-offer').isVisible(), false, 'never offered twice');
  await p.done();
});
