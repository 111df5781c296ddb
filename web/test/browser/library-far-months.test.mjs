// @ts-check
// The Library's months far below what is read from the top, in Chromium
// with the real engine: a library of 1,260 photos, 1,250 of them in 2026
// and 10 in May 2023, so that a jump to 2023 lands more than 1,000 photos
// past the first page and May 2023 is read as a month by itself; its read
// failing once, and one of its tiles opened.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { kSmall, pauseClock } from '../kit/browser.mjs';
import { familyWithPhotos, until, untilAllDone } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const world = pageWithEngine({ before, after }, 'library-far');

const kOpening = 'Opening the photo… this can take a few seconds.';
const kOpenFailed = 'The photo could not be opened. Please try again.';

// Every photo of its own colour: files of the same bytes are one photo.
const kRecent = Array.from({ length: 1_250 }, (_, i) => ({
  name: `r${i}.jpg`,
  taken: `2026:0${1 + (i % 6)}:${String(1 + (i % 28)).padStart(2, '0')} 10:00:00`,
  colour: /** @type {[number, number, number]} */ ([i % 256, Math.floor(i / 256), 90]),
}));
const kOld = Array.from({ length: 10 }, (_, i) => ({
  name: `old${i}.jpg`,
  taken: `2023:05:${String(1 + i).padStart(2, '0')} 10:00:00`,
  colour: /** @type {[number, number, number]} */ ([20, 20 + i * 20, 200]),
}));

/** @type {Promise<void> | undefined} */
let made;
// Made once, by the first test that needs it. Previews made after the
// take-in are announced, and each announcement reads the grid again on the
// page's clock: they are waited out before a page opens.
const library = () =>
  (made ??= (async () => {
    await familyWithPhotos(world.engine, world.folder, [...kRecent, ...kOld]);
    const photos = kRecent.length + kOld.length;
    await untilAllDone(
      async () => {
        let previewed = 0;
        let cursor = '';
        do {
          const page = await (await world.engine.call(`/photos?limit=500${cursor && `&cursor=${cursor}`}`)).json();
          previewed += page.items.filter((/** @type {{local: string[]}} */ p) => p.local.includes('preview_320')).length;
          cursor = page.next_cursor ?? '';
        } while (cursor);
        return previewed;
      },
      photos,
      'photos with a small preview',
    );
  })());

/** @typedef {{url: string, at: number, failedAt?: number}} MonthRead */

// The page's own reads of single months, each with the page clock's time
// at its start and at its failure: the retry rule is about that clock.
function recordMonthReads() {
  /** @type {MonthRead[]} */
  const reads = [];
  Object.defineProperty(window, '__monthReads', { value: reads });
  const real = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = input instanceof Request ? input.url : String(input);
    if (!url.includes('from_date=')) return real(input, init);
    /** @type {MonthRead} */
    const read = { url, at: Date.now() };
    reads.push(read);
    return real(input, init).catch((e) => {
      read.failedAt = Date.now();
      throw e;
    });
  };
}

/**
 * @param {import('playwright-core').Page} page
 * @param {string} month "YYYY-MM"
 * @returns {Promise<MonthRead[]>}
 */
const readsOf = (page, month) =>
  page.evaluate((m) => /** @type {any} */ (window).__monthReads.filter((/** @type {MonthRead} */ r) => r.url.includes(`from_date=${m}-01`)), month);

/**
 * The tiles under a month's header, and how many of them are still grey.
 * @param {import('playwright-core').Page} page
 * @param {string} title the header, "May 2023"
 * @returns {Promise<{shown: number, waiting: number}>}
 */
const tilesOf = (page, title) =>
  page.evaluate((t) => {
    const rows = [...document.querySelectorAll('.lib-grid > *')];
    const from = rows.findIndex((r) => r.classList.contains('lib-header') && r.textContent === t);
    const to = rows.findIndex((r, i) => i > from && r.classList.contains('lib-header'));
    const tiles = rows.slice(from + 1, to < 0 ? undefined : to).flatMap((r) => [...r.querySelectorAll('.lib-tile')]);
    return { shown: tiles.length, waiting: tiles.filter((e) => e.classList.contains('waiting')).length };
  }, title);

/**
 * Opens the Library, stops the page's clock once its first tiles show (it
 * moves from then on only when the test moves it) and jumps to 2023.
 * @param {import('playwright-core').Page} page
 */
async function jumpTo2023(page) {
  await page.clock.install();
  await page.goto(world.start);
  await page.click('.nav:has-text("Library")');
  await page.waitForSelector('.lib-count:has-text("1,260 photos")');
  await page.waitForSelector('.lib-tile:not(.waiting)');
  await pauseClock(page);
  await page.click('.date-bar button[aria-label="Jump to 2023"]');
}

test('a month whose read failed is asked again only once 5 s of the page clock have passed', async () => {
  await library();
  const p = await world.open({ viewport: kSmall });
  const { page } = p;
  await page.addInitScript(recordMonthReads);
  // The first read of May 2023 fails as a lost connection would.
  let failNext = true;
  await page.route(
    (url) => url.searchParams.get('from_date') === '2023-05-01',
    (route) => {
      if (route.request().method() === 'GET' && failNext) {
        failNext = false;
        return route.abort('failed');
      }
      return route.continue();
    },
  );
  await jumpTo2023(page);
  await page.waitForSelector('.lib-header:has-text("May 2023")');
  await page.waitForSelector('.lib-tile.waiting');
  assert.deepEqual(await readsOf(page, '2023-05'), [], 'nothing is read before the scroll rests');
  await page.clock.runFor(150);
  const failedAt = await until(async () => (await readsOf(page, '2023-05'))[0]?.failedAt, 'failed read of May 2023');

  // Every scroll before the 5 s asks for the month, and is refused.
  for (const at of [1_000, 2_000, 3_000, 4_000, 4_800]) {
    await page.clock.runFor(failedAt + at - (await page.evaluate(() => Date.now())));
    await page.evaluate(() => {
      const panel = /** @type {HTMLElement} */ (document.querySelector('main.main'));
      panel.scrollTop -= 1;
      panel.dispatchEvent(new Event('scroll'));
    });
    await page.clock.runFor(150);
  }
  assert.equal((await readsOf(page, '2023-05')).length, 1);
  assert.deepEqual(await tilesOf(page, 'May 2023'), { shown: 10, waiting: 10 });

  // The rows are drawn again 5,050 ms after the failure and the month is
  // read once the scroll has rested. What the page does between those
  // timers (its layout, a frame) runs in real time, so on a busy machine
  // the rest's timer can start after the clock has passed 5,200 ms: the
  // clock goes on in small steps until the read is asked, up to 6 s after
  // the failure.
  await page.clock.runFor(failedAt + 5_200 - (await page.evaluate(() => Date.now())));
  const asked = async () => (await readsOf(page, '2023-05'))[1];
  for (let step = 0; !(await asked()) && step < 16; ++step) await page.clock.runFor(50);
  const retry = await until(asked, 'second read of May 2023');
  assert.ok(retry.at - failedAt >= 5_000, `asked again ${retry.at - failedAt} ms after the failure`);
  assert.ok(retry.at - failedAt <= 6_000, `asked again ${retry.at - failedAt} ms after the failure`);
  assert.equal(retry.failedAt, undefined);
  await until(async () => ((await tilesOf(page, 'May 2023')).waiting === 0 ? true : undefined), 'tiles of May 2023');
  assert.deepEqual(await tilesOf(page, 'May 2023'), { shown: 10, waiting: 0 });
  await p.done();
});

test("a far month's tile is opened by reading on from the top, and a second try after a failed page goes on from that page", async () => {
  await library();
  const [old] = (await (await world.engine.call('/photos?from_date=2023-05-01&to_date=2023-05-31&limit=500')).json()).items;
  const p = await world.open({ viewport: kSmall });
  const { page } = p;
  // The reads from the top once the tile is pressed: the second of them
  // fails once, and the last one has no page after it.
  let pressed = false;
  /** @type {(string | null)[]} */
  const fromTop = [];
  /** @type {string | null | undefined} */
  let failed;
  let reachedEnd = false;
  /** @param {URL} url */
  const isFromTop = (url) => url.pathname.endsWith('/photos') && !url.searchParams.has('from_date');
  await page.route(isFromTop, (route) => {
    if (route.request().method() !== 'GET' || !pressed) return route.continue();
    const cursor = new URL(route.request().url()).searchParams.get('cursor');
    fromTop.push(cursor);
    if (fromTop.length === 2 && failed === undefined) {
      failed = cursor;
      return route.abort('failed');
    }
    return route.continue();
  });
  page.on('response', async (r) => {
    if (pressed && r.request().method() === 'GET' && isFromTop(new URL(r.url())) && r.ok()) {
      // A body that cannot be read any more (the page closed) says nothing.
      const body = await r.json().catch(() => null);
      if (body && body.next_cursor == null) reachedEnd = true;
    }
  });
  await jumpTo2023(page);
  await page.clock.runFor(150);
  await page.waitForSelector(`.lib-tile[data-hash="${old.hash}"]:not(.waiting)`);

  // The toast is up as soon as the tile is pressed.
  const press = () =>
    page.evaluate((hash) => {
      /** @type {HTMLElement} */ (document.querySelector(`.lib-tile[data-hash="${hash}"] .photo-tile-open`)).click();
      return document.querySelector('.toast .toast-text')?.textContent;
    }, old.hash);
  pressed = true;
  assert.equal(await press(), kOpening);
  await page.waitForSelector(`.toast.failed:has-text("${kOpenFailed}")`);
  assert.equal(fromTop.length, 2);
  assert.equal(typeof failed, 'string');

  fromTop.length = 0;
  assert.equal(await press(), kOpening);
  await until(async () => reachedEnd || undefined, 'the last page from the top');
  assert.equal(fromTop[0], failed, 'the second try starts at the page that failed');
  await page.waitForSelector('.toast', { state: 'detached' });
  await page.locator('[role="dialog"][aria-label="Photo viewer"]').waitFor();
  await p.done();
});
