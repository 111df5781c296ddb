// @ts-check
// Banners keep the page's gap from the cards and banners above and below
// them, in Chromium with the real engine: Home of a family whose recovery
// key is not saved yet and whose photo was removed by hand shows two
// banners one above the other over its "No phones yet" card; the Library,
// whose photos cannot be read, shows its failure banner under the card of
// files not from a phone.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { browserForFile, checkAccessibility, kLarge, kSmall, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { familyWithPhotos, until, waitUntilListed, writePhotos } from '../kit/fixture.mjs';
import { proxyEngine } from '../kit/proxy.mjs';
import { servePage } from '../kit/server.mjs';

// The space the page keeps between boxes that stand one above the other.
const kPageGap = 14;

const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {import('../kit/engine.mjs').Engine | undefined} */
let engine;
const folder = mkdtempSync(join(tmpdir(), 'qor-banner-gap-'));
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
});
after(async () => {
  try {
    await engine?.stop();
  } finally {
    await server?.close();
    rmSync(folder, { recursive: true, force: true });
  }
});

/**
 * Each banner on the screen with the nearest card, banner or panel above
 * and below it (one that it does not hold and that is not beside it), and
 * the space between their boxes.
 * @param {import('playwright-core').Page} page
 * @returns {Promise<{banner: string, other: string, gap: number}[]>}
 */
const bannerNeighbours = (page) =>
  page.evaluate(() => {
    const boxes = [...document.querySelectorAll('main .banner, main .card, main .hero')].filter((e) => e.getClientRects().length > 0);
    const name = (/** @type {Element} */ e) => (e.textContent ?? '').trim().slice(0, 40);
    const found = [];
    for (const b of boxes.filter((e) => e.classList.contains('banner'))) {
      const r = b.getBoundingClientRect();
      /** @type {{other: Element, gap: number} | undefined} */
      let above;
      /** @type {{other: Element, gap: number} | undefined} */
      let below;
      for (const o of boxes) {
        if (o === b || o.contains(b) || b.contains(o)) continue;
        const q = o.getBoundingClientRect();
        if (q.right <= r.left || q.left >= r.right) continue;
        if (q.bottom <= r.top + 1) {
          const gap = r.top - q.bottom;
          if (!above || gap < above.gap) above = { other: o, gap };
        } else if (q.top >= r.bottom - 1) {
          const gap = q.top - r.bottom;
          if (!below || gap < below.gap) below = { other: o, gap };
        }
      }
      for (const n of [above, below]) if (n) found.push({ banner: name(b), other: name(n.other), gap: n.gap });
    }
    return found;
  });

/**
 * At the window's largest and smallest size: each pair of `facing` (a
 * banner's words and its neighbour's, as they begin) stands one above the
 * other, and every banner keeps the page gap from its neighbours.
 * @param {import('playwright-core').Page} page
 * @param {[string, string][]} facing
 */
async function assertGaps(page, facing) {
  for (const size of [kLarge, kSmall]) {
    await page.setViewportSize(size);
    const found = await bannerNeighbours(page);
    const at = `at ${size.width} by ${size.height}`;
    for (const [banner, other] of facing) {
      assert.ok(found.some((n) => n.banner.startsWith(banner) && n.other.startsWith(other)), `${at}: ${JSON.stringify(found)}`);
    }
    for (const n of found) assert.ok(n.gap >= kPageGap, `${at}: "${n.banner}" and "${n.other}" are ${n.gap} pixels apart`);
  }
}

test('Home: two banners one above the other and the card under them keep the page gap', async () => {
  const appData = join(folder, 'app');
  engine = await startEngine({ origin: server.origin, appData });
  const photos = Array.from({ length: 3 }, (_, i) => ({ name: `p${i}.jpg`, taken: `2026:05:${String(i + 1).padStart(2, '0')} 10:00:00` }));
  await familyWithPhotos(engine, join(folder, 'photos'), photos);
  const family = join(folder, 'photos', 'Family Photos');
  const people = await (await engine.call('/people')).json();
  // The family's settings count a file gone as missing at once; they are
  // read when the engine opens the library.
  await engine.stop();
  engine = undefined;
  const settingsFile = join(family, '.qor', 'settings.json');
  writeFileSync(settingsFile, JSON.stringify({ ...JSON.parse(readFileSync(settingsFile, 'utf8')), missing_after_min: 0 }));
  rmSync(join(family, people.items[0].folder_name, 'p0.jpg'));
  engine = await startEngine({ origin: server.origin, appData });
  const running = engine;
  await until(async () => {
    const r = await running.call('/status');
    const item = r.ok ? (await r.json()).attention?.find((/** @type {any} */ a) => a.kind === 'missing_files') : undefined;
    return item?.count === 1 ? item : undefined;
  }, 'missing files alert of 1');

  const p = await kit.open({ descriptor: running.descriptor });
  const { page } = p;
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector('.home-banners .banner:has-text("The family recovery key is not saved yet.")');
  await page.waitForSelector('.home-banners #missing-banner');
  await page.waitForSelector('.home-empty');
  // The two banners face each other, and the lower one faces the card.
  await assertGaps(page, [
    ['1 photo is missing', 'The family recovery key'],
    ['The family recovery key', 'No phones yet'],
  ]);
  await screenshots(page, 'banner-gap-home');
  await checkAccessibility(page);
  await p.done();
});

test('Library: the failure banner under the line of files not from a phone keeps the page gap', async () => {
  const running = engine;
  assert.ok(running, 'the engine of the first test runs');
  writePhotos(join(folder, 'photos', 'Family Photos'), [{ name: 'loose.jpg', taken: '2025:05:05 10:00:00' }]);
  await waitUntilListed(running, 1);
  // The photos' calendar fails as when the engine does not answer it.
  const proxy = await proxyEngine(running.descriptor, server.origin);
  try {
    proxy.stand('GET', '/photos/calendar', { status: 500, body: { code: 'internal' } });
    const p = await kit.open({ descriptor: { ...running.descriptor, base: proxy.base } });
    const { page } = p;
    await page.goto(`${server.origin}/index.html`);
    await page.click('.nav:has-text("Library")');
    await page.waitForSelector('.lib-body .banner.prob:has-text("The photos could not be loaded")');
    await page.waitForSelector('.nfp-line:has-text("1 file in the photo folder did not come from a family phone.")');
    await assertGaps(page, [['The photos could not be loaded', '1 file in the photo folder']]);
    await screenshots(page, 'banner-gap-library');
    await checkAccessibility(page);
    await p.done();
  } finally {
    await proxy.close();
  }
});
