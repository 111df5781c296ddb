// @ts-check
// The album list in Chromium with the real engine and a family of albums
// made by hand, more than a window holds: coming back from an album lands
// on that album's card even when a row of albums was added above it
// meanwhile, and at the same height when that album was deleted. A list
// answer naming album files that could not be made (routed: the engine's
// disk does not refuse on request) shows the notice with its list.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, kSmall, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { familyWithPhotos } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'albums-return');

// One photo a day: each album of one photo sorts by its day, newest first.
const kDays = 24;
const kPhotos = Array.from({ length: kDays }, (_, i) => ({
  name: `d${i + 1}.jpg`,
  taken: `2026:05:${String(i + 1).padStart(2, '0')} 10:00:00`,
  colour: /** @type {[number, number, number]} */ ([(30 + i * 9) % 256, 120, Math.max(0, 220 - i * 8)]),
}));

/** @param {string} path @param {RequestInit} [init] */
async function call(path, init) {
  const r = await world.engine.call(path, init);
  assert.ok(r.ok, `${init?.method ?? 'GET'} ${path} answered ${r.status}`);
  return r.json();
}

/** @type {Map<string, string>} the hash of each photo's day, "d1" … */
const byDay = new Map();
let made = 0;

/** @param {string} day "d1" … @returns {Promise<string>} the album's id */
async function albumOf(day) {
  const hash = byDay.get(day);
  assert.ok(hash, `no photo of ${day}`);
  const album = await call('/albums', {
    method: 'POST',
    body: JSON.stringify({ name: `Day ${day.slice(1)}`, hashes: [hash] }),
    headers: { 'Idempotency-Key': `albums-return-${++made}` },
  });
  return album.id;
}

/** @type {Promise<void> | undefined} */
let family;
// The family is made by the first test that runs, for both.
const familyMade = () =>
  (family ??= (async () => {
    await familyWithPhotos(world.engine, world.folder, kPhotos);
    const items = (await call('/photos?limit=500')).items;
    for (const p of items) byDay.set(`d${Number(p.local_date.slice(8))}`, p.hash);
    assert.equal(byDay.size, kDays);
  })());

/** @param {import('playwright-core').Page} page @param {string} id */
const cardBox = (page, id) =>
  page.evaluate((album) => {
    const host = /** @type {HTMLElement} */ (document.querySelector('.albums')?.parentElement);
    const card = /** @type {HTMLElement} */ (document.querySelector(`.album-card[data-album="${album}"]`));
    const inView = card.getBoundingClientRect().top - host.getBoundingClientRect().top;
    return { scrollTop: host.scrollTop, inView, inList: inView + host.scrollTop };
  }, id);

test('coming back to the list lands on the album left, or at the same height once it is gone', async () => {
  await familyMade();
  // The oldest days go first, so that the later ones sort above them.
  const early = [];
  for (let d = 1; d <= 15; ++d) early.push(await albumOf(`d${d}`));

  const p = await world.open({ viewport: kSmall });
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Albums")');
  await page.waitForSelector(`.album-card[data-album="${early[0]}"]`);
  const columns = await page
    .locator('.albums .album-grid')
    .evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
  assert.ok(columns >= 2, `${columns} columns`);

  /** @type {{why: string, meanwhile: (left: string) => Promise<unknown>, gone: boolean}[]} */
  const cases = [
    {
      why: 'a row of albums added above it',
      meanwhile: async () => {
        for (let d = 16; d < 16 + columns; ++d) await albumOf(`d${d}`);
      },
      gone: false,
    },
    {
      why: 'the album deleted',
      meanwhile: async (left) => {
        const { version } = await call(`/albums/${encodeURIComponent(left)}`);
        await call(`/albums/${encodeURIComponent(left)}/ops`, {
          method: 'POST',
          body: JSON.stringify({ op: 'delete', version }),
          headers: { 'Idempotency-Key': `albums-return-delete-${left}` },
        });
      },
      gone: true,
    },
  ];
  for (const c of cases) {
    // The card of the second row's first album, scrolled 10 px under the top.
    const ids = await page.locator('.album-card').evaluateAll((cards) => cards.map((e) => e.getAttribute('data-album') ?? ''));
    const left = /** @type {string} */ (ids[columns]);
    const at = await cardBox(page, left);
    await page.evaluate((top) => {
      /** @type {HTMLElement} */ (document.querySelector('.albums')?.parentElement).scrollTop = top;
    }, at.inList + 10);
    const before = await cardBox(page, left);
    assert.equal(Math.round(before.inView), -10, `${c.why}: the list scrolls that far`);
    await page.click(`.album-card[data-album="${left}"]`, { position: { x: 20, y: 40 } });
    await page.waitForSelector('.album h1');
    await c.meanwhile(left);
    // A deleted album's page goes back to the list by itself.
    if (!c.gone) await page.click('.album .back-row button:has-text("Back")');
    await page.waitForSelector('.albums .album-card');
    if (c.gone) {
      await page.waitForFunction((id) => !document.querySelector(`.album-card[data-album="${id}"]`), left);
      const scrollTop = await page.evaluate(() => document.querySelector('.albums')?.parentElement?.scrollTop);
      assert.equal(scrollTop, before.scrollTop, c.why);
    } else {
      await page.waitForFunction((n) => document.querySelectorAll('.album-card').length === n, ids.length + columns);
      const after = await cardBox(page, left);
      assert.ok(after.inList > before.inList, `${c.why}: the card moved down the list`);
      assert.equal(Math.round(after.inView), -10, c.why);
    }
  }
  await p.done();
});

test('album files that could not be made are named in a notice whose list opens', async () => {
  await familyMade();
  const p = await world.open();
  const { page } = p;
  // The engine's own answer with the failures it would report.
  await page.route(
    (url) => url.pathname.endsWith('/api/v1/albums') && url.searchParams.get('kind') === 'trip',
    async (route) => {
      const answer = await route.fetch();
      if (answer.status() !== 200) return route.fulfill({ response: answer });
      const body = await answer.json();
      body.folders_failed = {
        count: 3,
        items: ['Albums/Day 3/d3.jpg: The disk is full.', 'Albums/Day 4/d4.jpg'],
      };
      return route.fulfill({ response: answer, json: body });
    },
  );
  await page.goto(world.start);
  await page.click('.nav:has-text("Albums")');
  const notice = page.locator('.albums .banner:has-text("3 photos could not be put into album folders")');
  await notice.waitFor();
  assert.match(
    (await notice.textContent()) ?? '',
    /They are only missing from the Albums folder on this computer's disk\. Quorrel tries again each time the albums change\./,
  );
  assert.equal(await notice.locator('.folders-list').isHidden(), true);
  await notice.locator('button:text-is("Show the list")').click();
  assert.deepEqual(
    await notice.locator('.folders-list li').evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.textContent))),
    [['Albums/Day 3/d3.jpg', 'The disk is full.'], ['Albums/Day 4/d4.jpg'], []],
  );
  assert.equal(await notice.locator('.folders-list li').last().textContent(), 'and 1 more');
  await screenshots(page, 'albums-folders-failed');
  await checkAccessibility(page);
  await notice.locator('button:text-is("Hide the list")').click();
  assert.equal(await notice.locator('.folders-list').isHidden(), true);
  await p.done();
});
