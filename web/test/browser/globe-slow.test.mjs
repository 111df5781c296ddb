// @ts-check
// The Globe on a computer that draws it slowly: the 3D globe's frames held
// until it draws well below 12 frames in 2 s. A count made while the window is
// hidden offers nothing; the next globe's count offers the flat map once, and
// saves "globe" at once so that it is never offered again; "Yes" shows the flat
// map and saves "flat"; after a reload the flat map comes at once, and going
// back to the 3D globe offers nothing. The family has no photo with a place:
// the empty journey is drawn too.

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
/** @typedef {{slow: boolean, count: number, gap: number}} Drawn */

// How long each frame of a slowed 3D globe is held, and how long the test
// lets such a globe draw before it looks: more than a count takes.
const kFrameMs = 400;
const kSeenMs = 3_000;
// The page gives up a count in which two frames are further apart than this,
// as a stall it cannot tell from a hidden window.
const kStallMs = 2_500;

// Tells the test as soon as the page has made a 3D globe (and started its
// count), and again once the globe has drawn for kSeenMs. A globe made after
// the test armed it is slowed: every one of its frames is held for kFrameMs
// by a busy loop, so that no two frames are closer than that however fast or
// busy the machine is, and a count over 2 s sees at most 6 frames, well below
// 12. Holding the frames in the page, rather than slowing Chromium's
// processor by a rate measured once, keeps the count's result the same
// whatever the machine's load does between the measuring and the count.
// The slowed page is not asked anything in between; the globe's frames, and
// the longest gap between two, come with the second report.
function reportGlobes(/** @type {{frameMs: number, seenMs: number}} */ { frameMs, seenMs }) {
  const w = /** @type {any} */ (window);
  let armed = false;
  w.__qorTestSlowNextGlobe = () => {
    armed = true;
  };
  new MutationObserver((changes) => {
    for (const c of changes) {
      for (const n of c.addedNodes) {
        if (!(n instanceof HTMLElement) || !n.classList.contains('globe-3d')) continue;
        const slow = armed;
        armed = false;
        w.__qorTestGlobeMade();
        const start = performance.now();
        let last = start;
        let gap = 0;
        let count = 0;
        /** @param {number} at */
        const tick = (at) => {
          gap = Math.max(gap, at - last);
          last = at;
          count += 1;
          if (at - start >= seenMs) {
            w.__qorTestGlobeSeen({ slow, count, gap });
            return;
          }
          if (slow) {
            const until = performance.now() + frameMs;
            while (performance.now() < until);
          }
          requestAnimationFrame(tick);
        };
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
  // The next 3D globe is slowed as soon as it is made.
  /** @type {{made: () => void, seen: (drawn: Drawn) => void} | undefined} */
  let slowNext;
  /** @returns {Promise<{made: Promise<unknown>, seen: Promise<Drawn>}>} */
  const slowTheNextGlobe = async () => {
    /** @type {() => void} */
    let made = () => {};
    /** @type {(drawn: Drawn) => void} */
    let seen = () => {};
    /** @type {Promise<Drawn>} */
    const drawn = new Promise((r) => (seen = r));
    const promises = { made: new Promise((r) => (made = () => r(undefined))), seen: drawn };
    slowNext = { made, seen };
    await page.evaluate(() => /** @type {any} */ (window).__qorTestSlowNextGlobe());
    return promises;
  };
  /** @type {((drawn: Drawn) => void) | undefined} */
  let seenNow;
  await page.exposeBinding('__qorTestGlobeMade', () => {
    const next = slowNext;
    slowNext = undefined;
    seenNow = next?.seen;
    next?.made();
  });
  await page.exposeBinding('__qorTestGlobeSeen', (_, /** @type {Drawn} */ drawn) => {
    const kind = drawn.slow ? 'slowed' : 'normal';
    console.log(`a ${kind} globe: ${drawn.count} frames in 3 s, the longest gap ${Math.round(drawn.gap)} ms`);
    seenNow?.(drawn);
  });
  await page.addInitScript(reportGlobes, { frameMs: kFrameMs, seenMs: kSeenMs });
  await page.goto(world.start);
  // The globe, chosen, counts nothing: it is measured here.
  await page.evaluate((key) => localStorage.setItem(key, 'globe'), kChoice);
  await openGlobe(page);
  await page.waitForSelector('.globe-message:has-text("No photos with a place yet.")');
  assert.equal(await page.locator('.globe-play').isDisabled(), true, 'no replay without stops');
  await screenshots(page, 'globe-empty');
  await checkAccessibility(page);
  await page.evaluate((key) => localStorage.removeItem(key), kChoice);

  // A count while the window is hidden gives no offer, though the globe is
  // slow.
  await page.click('.nav:has-text("Home")');
  await setView(page, { hidden: true });
  let slowed = await slowTheNextGlobe();
  await page.click('.nav:has-text("Globe")');
  await slowed.made;
  await setView(page, { hidden: false });
  await slowed.seen;
  assert.equal(await page.locator('.globe-offer').isVisible(), false, 'no offer after a hidden count');
  assert.equal(await storedChoice(page), null);

  // The next globe counts again and offers, once; the offer is stored at
  // once, whatever the answer. A count that a busy machine stalled is given
  // up by the page and made again at the next globe, as it is here.
  for (let tries = 1; ; tries++) {
    await page.click('.nav:has-text("Home")');
    slowed = await slowTheNextGlobe();
    await page.click('.nav:has-text("Globe")');
    const drawn = await slowed.seen;
    if (drawn.gap < kStallMs || (await page.locator('.globe-offer').isVisible())) break;
    assert.equal(await storedChoice(page), null, 'a stalled count stores nothing');
    assert.ok(tries < 5, 'every count stalled');
  }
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
  slowed = await slowTheNextGlobe();
  await page.click('.globe-switch');
  await slowed.seen;
  assert.equal(await storedChoice(page), 'globe');
  assert.equal(await page.locator('.globe-3d canvas').count(), 1);
  assert.equal(await page.locator('.globe-offer').isVisible(), false, 'never offered twice');
  await p.done();
});
