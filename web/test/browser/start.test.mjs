// @ts-check
// The page's start and its main shell in Chromium, with the real engine.
// The engine cannot make a family yet, so the shell's own tests reach it
// through a proxy that says set-up is done and answers the crash notice;
// every other call goes to the engine.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';

import { browserForFile, checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine, threadStates } from '../kit/engine.mjs';
import { engineLog } from '../kit/fixture.mjs';
import { proxyEngine } from '../kit/proxy.mjs';
import { servePage } from '../kit/server.mjs';

const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {import('../kit/engine.mjs').Engine} */
let engine;
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
  engine = await startEngine({ origin: server.origin });
});
after(async () => {
  await engine?.stop();
  await server?.close();
});

/** @param {import('playwright-core').Page} page */
const engineState = (page) => page.evaluate(() => document.documentElement.dataset.engine);
/** @param {import('playwright-core').Page} page */
const marks = (page) =>
  page.evaluate(() => performance.getEntriesByType('mark').map((m) => m.name).filter((n) => n.startsWith('qor-')));

/**
 * How many of a process's threads are in each state ("T" when stopped).
 * @param {number} pid
 */
function threadCounts(pid) {
  /** @type {Record<string, number>} */
  const counts = {};
  try {
    for (const state of threadStates(pid).values()) counts[state] = (counts[state] ?? 0) + 1;
  } catch (e) {
    counts[String(e)] = 1;
  }
  return JSON.stringify(counts);
}

/** @param {string} base */
const isEngineCall = (base) => (/** @type {import('playwright-core').Request} */ r) => r.url().startsWith(base);

test('the built page shows its start line, then its first screen from what the engine says', async () => {
  const p = await kit.open({ descriptor: engine.descriptor });
  const answer = await p.page.goto(`${server.origin}/index.html`);
  assert.match(await /** @type {NonNullable<typeof answer>} */ (answer).text(), /<div id="boot" class="boot">Starting Quorrel…<\/div>/);
  await p.page.waitForFunction(() => document.documentElement.dataset.engine === 'ready');
  // A new engine has no family yet: first start.
  await p.page.waitForSelector('main h1.pc-h1');
  assert.equal(await p.page.textContent('main h1'), 'Welcome to Quorrel');
  await screenshots(p.page, 'page-first-start');
  await checkAccessibility(p.page);
  await p.done();
});

test('a descriptor with a numeric media token: missing, and no request', async () => {
  const p = await kit.open({ descriptor: { ...engine.descriptor, media_token: 12345 } });
  /** @type {string[]} */
  const asked = [];
  p.page.on('request', (r) => {
    if (isEngineCall(engine.descriptor.base)(r)) asked.push(r.url());
  });
  await p.page.goto(`${server.origin}/index.html`);
  await p.page.waitForFunction(() => document.documentElement.dataset.engine === 'missing');
  assert.match(await p.page.textContent('.app-shell main.main .banner.prob') ?? '', /could not start its background part/);
  assert.deepEqual(asked, []);
  assert.deepEqual(await marks(p.page), ['qor-engine-missing']);
  await p.done();
});

test('an engine stopped during the start: a time-out on the page clock, one retry 5 s later, then ready', async () => {
  const p = await kit.open({ descriptor: engine.descriptor });
  // The page's clock moves only when the test moves it.
  await p.page.clock.install({ time: Date.UTC(2026, 0, 1) });
  await p.page.clock.pauseAt(Date.UTC(2026, 0, 1, 0, 0, 1));
  /** @type {string[]} */
  const asked = [];
  p.page.on('request', (r) => {
    if (r.url() === `${engine.descriptor.base}/engine`) asked.push(r.method());
  });
  await engine.pause();
  const atPause = threadCounts(engine.pid);
  try {
    const first = p.page.waitForRequest(`${engine.descriptor.base}/engine`);
    await p.page.goto(`${server.origin}/index.html`);
    await first;
    // Once seen answered by a held engine, when the hold did not yet wait
    // for each thread to stop: should it come again, what the engine and
    // the page saw. The message reads /proc and the engine's log, so only
    // on a failure.
    const state = await engineState(p.page);
    if (state !== 'starting') {
      assert.equal(
        state,
        'starting',
        `the page was ${state} with the engine held; its threads at the hold ${atPause}, now ${threadCounts(engine.pid)}; ` +
          `the page asked ${JSON.stringify(asked)}; the engine's requests:\n${engineLog(engine, /api\/v1\/engine\b/, { requests: true })}`,
      );
    }
    await p.page.clock.runFor(30_000);
    // The time-out is handled in the page's own turns; then the retry waits.
    await p.page.evaluate(() => Promise.resolve());
    assert.equal(await engineState(p.page), 'starting');
    assert.deepEqual(asked, ['GET'], JSON.stringify(asked));
    await p.page.clock.runFor(4_999);
    assert.equal(asked.length, 1);
    const second = p.page.waitForRequest(`${engine.descriptor.base}/engine`);
    await p.page.clock.runFor(1);
    await second;
  } finally {
    engine.resume();
  }
  // The start asks twice; the first start then asks once more for its
  // key note, and nothing else asks.
  const keyNote = p.page.waitForRequest(() => asked.length === 3);
  await p.page.waitForFunction(() => document.documentElement.dataset.engine === 'ready');
  await p.page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Welcome to Quorrel');
  await keyNote;
  assert.equal(asked.length, 3);
  await screenshots(p.page, 'start-first-screen');
  await p.done();
});

test('a refused connection is unreachable at once, without a retry', async () => {
  const s = createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = s.address();
  await new Promise((resolve) => s.close(resolve));
  const port = typeof address === 'object' && address ? address.port : 0;
  const base = `http://127.0.0.1:${port}/api/v1`;
  const p = await kit.open({ descriptor: { ...engine.descriptor, base } });
  await p.page.clock.install();
  let asked = 0;
  p.page.on('request', (r) => {
    if (r.url().startsWith(base)) asked += 1;
  });
  await p.page.goto(`${server.origin}/index.html`);
  await p.page.waitForFunction(() => document.documentElement.dataset.engine === 'unreachable');
  assert.equal(asked, 1);
  assert.match((await p.page.textContent('main .banner.prob')) ?? '', /restart the computer\.$/);
  await p.done();
});

test('the main shell: its menu in order and by Tab, one crash notice, a Globe left early, accessible', async () => {
  const proxy = await proxyEngine(engine.descriptor, server.origin);
  try {
    proxy.stand('GET', '/engine', {
      rewrite: (info) => ({ ...info, setup_done: true, this_device: { role: 'photo_home' } }),
    });
    proxy.stand('POST', '/diagnostics/crash-notice', { body: { crashed: true } });
    const p = await kit.open({ descriptor: { ...engine.descriptor, base: proxy.base } });
    let notices = 0;
    p.page.on('request', (r) => {
      if (r.url() === `${proxy.base}/diagnostics/crash-notice` && r.method() === 'POST') notices += 1;
    });
    // The Globe's script is held back until the test lets it through.
    /** @type {() => void} */
    let releaseGlobe = () => {};
    const globeHeld = new Promise((resolve) => (releaseGlobe = () => resolve(undefined)));
    let globeAsked = false;
    await p.page.route(/\/assets\/globe-[^/]+\.js$/, async (route) => {
      globeAsked = true;
      await globeHeld;
      await route.continue();
    });
    await p.page.goto(`${server.origin}/index.html`);
    await p.page.waitForSelector('nav[aria-label="Main menu"]');
    await p.page.waitForSelector('.crash-notice');
    await p.page.waitForFunction(() => performance.getEntriesByName('qor-first-screen').length === 1);
    assert.deepEqual(await marks(p.page), ['qor-engine-starting', 'qor-engine-ready', 'qor-first-screen']);

    const names = await p.page.$$eval('nav[aria-label="Main menu"] button', (b) =>
      b.map((x) => x.getAttribute('aria-label') ?? x.textContent),
    );
    const menu = ['Home', 'Devices', 'Library', 'Albums', 'Globe', 'No place', 'Settings', 'Network help', 'Diagnostics', 'About'];
    assert.match(names[0] ?? '', /^Open the globe(, .+)?$/);
    assert.deepEqual(names.slice(1), menu);
    assert.deepEqual(await p.page.$$eval('.nav.on', (n) => n.map((x) => x.textContent)), ['Home']);

    /** @type {string[]} */
    const reached = [];
    await p.page.focus('body');
    for (let i = 0; i < names.length; ++i) {
      await p.page.keyboard.press('Tab');
      reached.push(await p.page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? ''));
    }
    assert.deepEqual(reached, names);

    await screenshots(p.page, 'shell-home');
    await checkAccessibility(p.page);
    await p.page.click('.crash-notice button:has-text("Not now")');
    assert.equal(await p.page.$('.crash-notice'), null);
    assert.equal(notices, 1);

    // Every Globe drawn is written down with the menu item lit at the time.
    await p.page.evaluate(() => {
      const seen = /** @type {string[]} */ ([]);
      Object.defineProperty(window, Symbol.for('globes'), { value: seen });
      new MutationObserver((changes) => {
        for (const c of changes) {
          for (const n of c.addedNodes) {
            if (n instanceof HTMLElement && n.matches('.globe-screen')) seen.push(document.querySelector('.nav.on')?.textContent ?? '');
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    await p.page.click('.nav:has-text("Globe")');
    if (!globeAsked) await p.page.waitForRequest(/\/assets\/globe-[^/]+\.js$/);
    await p.page.click('.nav:has-text("Settings")');
    releaseGlobe();
    await p.page.waitForResponse(/\/assets\/globe-[^/]+\.js$/);
    // Opened again: this visit's drawing waits on the same load as the first.
    await p.page.click('.nav:has-text("Globe")');
    await p.page.waitForSelector('.globe-screen');
    assert.deepEqual(await p.page.evaluate(() => /** @type {any} */ (window)[Symbol.for('globes')]), ['Globe']);
    assert.deepEqual(await p.page.$$eval('.nav.on', (n) => n.map((x) => x.textContent)), ['Globe']);
    await screenshots(p.page, 'shell-globe');
    await p.done();
  } finally {
    await proxy.close();
  }
});
