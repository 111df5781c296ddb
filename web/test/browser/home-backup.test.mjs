// @ts-check
// Home follows a real phone's first backup: the simulated phone joins a
// fresh family and sends 100 photos while the page's clock stands and the
// engine's events reach the page through a gate, so that the test decides
// which events came during which load and counts the loads by the clock.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, pauseClock, screenshots } from '../kit/browser.mjs';
import { gateEvents } from '../kit/event-gate.mjs';
import { makeFamily, threeYears, until, writePhotos } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { pairPhone, phoneMissing } from '../kit/phone.mjs';

const world = pageWithEngine({ before, after }, 'home-backup');

/** @type {import('../kit/phone.mjs').Phone[]} */
const phones = [];
after(async () => {
  for (const p of phones) await p.stop();
});

const kPhotos = 100;
const kGapMs = 50;
const kMark = 'qor-test-kept';
// A family that has no photo yet has no album either: the newest album is
// answered by the test, so that Home has an album card to keep.
const kAlbum = { id: 'a-summer', name: 'Summer', is_new: false, start_date: '2026-07-10', end_date: '2026-07-11', photo_count: 4 };

test('a fresh family, its phone waiting for the first backup, then 100 photos followed by the card, the row and exactly timed loads', { skip: phoneMissing() || undefined }, async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos'), yourName: 'Ada' });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const p = await world.open();
  const { page } = p;
  const gate = await gateEvents(page);
  await page.route('**/api/v1/albums?*', async (route) => {
    const asked = new URL(route.request().url()).searchParams;
    if (asked.get('sort') !== 'newest') return route.fallback();
    await route.fulfill({ json: { items: [kAlbum] } });
  });
  /** @type {any[]} */
  const heldStatus = [];
  let holdStatus = false;
  await page.route('**/api/v1/status', async (route) => {
    if (!holdStatus) return route.fallback();
    const response = await route.fetch();
    const answer = await response.json();
    heldStatus.push(answer);
    // Released by the test through `answerStatus`.
    await new Promise((resolve) => statusReleases.push(() => resolve(route.fulfill({ response, json: answer }))));
  });
  /** @type {(() => void)[]} */
  const statusReleases = [];
  await page.clock.install();

  await page.goto(world.start);
  const big = page.locator('.home .hero .big');
  await page.waitForSelector('.home .hero');
  assert.equal(await big.textContent(), 'Ready. Add a phone to start backing up.');
  await page.waitForSelector('.home-empty');

  const { phone, device } = await pairPhone(world.engine, { name: "Ada's Pixel", model: 'Pixel 8', maker: 'Google' });
  phones.push(phone);
  const camera = join(world.folder, 'phone-camera');
  writePhotos(camera, threeYears(kPhotos));
  // The engine counts the library again after a phone joined; Home is
  // opened anew once it is done.
  await until(async () => ((await (await world.engine.call('/status')).json()).counting === false ? true : undefined), 'the engine done counting');
  await page.click('.nav:has-text("Devices")');
  await page.waitForSelector('main h1:has-text("Devices")');
  const networkChecked = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/network/diagnostics');
  await page.click('.nav:has-text("Home")');
  const row = page.locator(`.home-row.phone[data-device="${device.id}"]`);
  await row.waitFor();
  assert.equal(await big.textContent(), 'Waiting for the first backup');
  assert.equal(await row.locator('.tag').textContent(), 'Waiting for the first backup');
  assert.equal(await row.locator('.when').textContent(), 'Not backed up yet');
  assert.equal((await page.textContent('main'))?.includes('All 0 photos are safe'), false);
  await page.waitForSelector('.home-album .album-card-home');
  await networkChecked;

  // From here the page's clock moves only when the test moves it, and the
  // engine's events wait at the gate.
  await pauseClock(page);
  await page.clock.runFor(2_000);
  await page.evaluate(() => 0);
  gate.hold();
  // Everything of Home but the status card and the phone's row is marked.
  await page.evaluate(
    ({ id, kept }) => {
      const home = /** @type {HTMLElement} */ (document.querySelector('.home'));
      const mine = [home.querySelector('.hero'), home.querySelector(`.home-row.phone[data-device="${id}"]`)];
      const marked = [...home.querySelectorAll('*')].filter((e) => !mine.some((m) => m?.contains(e)));
      for (const e of marked) /** @type {any} */ (e)[Symbol.for(kept)] = true;
      /** @type {any} */ (window)[Symbol.for(kept)] = marked;
    },
    { id: device.id, kept: kMark },
  );
  const unmarkedGone = () =>
    page.evaluate((kept) => /** @type {Element[]} */ (/** @type {any} */ (window)[Symbol.for(kept)]).filter((e) => !e.isConnected).length, kMark);
  const album = await page.evaluateHandle(() => document.querySelector('.home-album .album-card-home'));

  /** @type {number[]} */
  const asked = [];
  page.on('request', (r) => {
    if (r.method() === 'GET' && new URL(r.url()).pathname === '/api/v1/status') asked.push(asked.length);
  });
  const isProgress = (/** @type {import('../kit/event-gate.mjs').EventMessage} */ m) => m.type === 'backup.progress' && m.data?.device_id === device.id;
  /** Lets the next progress event through and waits until the row shows it. */
  const passProgress = async () => {
    const m = await gate.passUntil(isProgress);
    const line = `Backing up ${m.data.done_items} of ${m.data.total_items}`;
    await page.waitForFunction(
      ({ id, line }) => {
        const shown = document.querySelector(`.home-row.phone[data-device="${id}"] .backing-up .line`)?.textContent ?? '';
        return shown === line || shown.startsWith(`${line}. `);
      },
      { id: device.id, line },
    );
    return m;
  };
  /** Runs the clock to the next load, held at its status answer. */
  const loadAfter = async (/** @type {number} */ ms, /** @type {string} */ what) => {
    const before = asked.length;
    await page.clock.runFor(ms - 1);
    await page.evaluate(() => 0);
    assert.equal(asked.length, before, `no load before ${ms} ms (${what})`);
    const next = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/v1/status');
    await page.clock.runFor(1);
    await next;
    assert.equal(asked.length, before + 1, what);
    await until(async () => (statusReleases.length > 0 ? true : undefined), 'the status answer held');
  };
  /** Gives the held status answer and waits until Home drew it. */
  const answerLoad = async () => {
    await page.evaluate((kept) => {
      /** @type {any} */ (document.querySelector('.home-head'))[Symbol.for(kept + '-head')] = true;
    }, kMark);
    const answer = heldStatus.shift();
    /** @type {() => void} */ (statusReleases.shift())();
    await page.waitForFunction((kept) => !(/** @type {any} */ (document.querySelector('.home-head')))?.[Symbol.for(kept + '-head')], kMark);
    return answer;
  };

  holdStatus = true;
  phone.backup(camera, kGapMs);
  await gate.passUntil((m) => m.type === 'backup.started' && m.data?.device_id === device.id);
  // The first progress moves the card and that row only; the album card
  // keeps its element. The phone's first backup counts on the card from
  // its first event, before the phone sent its counts and before a load.
  /** @param {import('../kit/event-gate.mjs').EventMessage} m */
  const cardOf = (m) => `Backing up: ${m.data.stats?.stored ?? m.data.done_items} of ${kPhotos} photos are safe`;
  const first = await passProgress();
  assert.equal(await big.textContent(), cardOf(first));
  assert.equal(await unmarkedGone(), 0, 'a progress event replaces the status card and the phone row only');
  assert.equal(await album.evaluate((a) => a?.isConnected), true);
  const second = await passProgress();
  assert.equal(await big.textContent(), cardOf(second));
  assert.equal(await unmarkedGone(), 0);
  await screenshots(page, 'home-backing-up');
  const settled = asked.length;
  assert.equal(settled, 0, 'the started backup asks for one load, not yet due');

  // The load that the start asked for sees progress; then 3 more loads come
  // 800 ms apart, then one 10 s later, each seeing progress, and one more
  // 10 s later that sees none ends them.
  const steps = [
    [800, 'the load after the backup started'],
    [800, 'the 1st follow-up'],
    [800, 'the 2nd follow-up'],
    [800, 'the 3rd follow-up'],
    [10_000, 'a slow follow-up'],
  ];
  for (const [ms, what] of /** @type {[number, string][]} */ (steps)) {
    await loadAfter(ms, what);
    await passProgress();
    const answer = await answerLoad();
    const total = answer.photos_total;
    assert.equal(
      await big.textContent(),
      `Backing up: ${answer.photos_safe} of ${total} ${total === 1 ? 'photo is' : 'photos are'} safe`,
      `${what}: the card keeps the answer's numbers`,
    );
  }
  // The backup ends while the next slow load travels: that load's answers
  // are dropped, and the load that the end asks for draws it and, seeing
  // no progress, ends the follow-ups.
  await loadAfter(10_000, 'the last slow follow-up');
  const isMine = (/** @type {string} */ type) => (/** @type {import('../kit/event-gate.mjs').EventMessage} */ m) =>
    m.type === type && m.data?.device_id === device.id;
  await gate.passUntil(isMine('backup.finished'));
  await gate.passUntil(isMine('device.offline'));
  await page.evaluate(() => 0);
  const before = await big.textContent();
  await page.evaluate((kept) => {
    /** @type {any} */ (document.querySelector('.home-head'))[Symbol.for(kept + '-head')] = true;
  }, kMark);
  const dropped = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/status');
  holdStatus = false;
  /** @type {() => void} */ (statusReleases.shift())();
  await dropped;
  for (let i = 0; i < 3; i++) await page.evaluate(() => 0);
  assert.equal(
    await page.evaluate((kept) => /** @type {any} */ (document.querySelector('.home-head'))?.[Symbol.for(kept + '-head')] === true, kMark),
    true,
    'the answers of a load that a finish overtook are not drawn',
  );
  assert.equal(await big.textContent(), before);
  const ending = asked.length;
  await page.clock.runFor(799);
  await page.evaluate(() => 0);
  assert.equal(asked.length, ending, 'the end loads after 800 ms');
  await page.clock.runFor(1);
  await page.locator('.home .hero .big', { hasText: /^All \d+ photos are safe$/ }).waitFor();
  const quiet = asked.length;
  assert.equal(quiet, ending + 1);
  await page.clock.runFor(20_000);
  await page.evaluate(() => 0);
  assert.equal(asked.length, quiet, 'a load that saw no progress ends the follow-ups');

  const done = await phone.next('backup_done');
  assert.equal(done.stored, kPhotos);
  // Whatever the engine still says of the new photos now reaches the page.
  gate.open();
  for (let i = 0; i < 60 && (await big.textContent()) !== `All ${kPhotos} photos are safe`; i++) await page.clock.runFor(1_000);
  assert.equal(await big.textContent(), `All ${kPhotos} photos are safe`);
  assert.equal(await page.textContent('.home .hero .small'), 'Last backup just now.');
  assert.equal(await row.locator('.tag').textContent(), 'Up to date');
  await page.clock.resume();
  await screenshots(page, 'home-all-safe');
  await checkAccessibility(page);
  await p.done();
});
