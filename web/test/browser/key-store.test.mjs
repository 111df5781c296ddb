// @ts-check
// The key store's screens in Chromium: the wait screen and the stuck panel,
// with the real engine behind a proxy that says what its key store does.
// (A keyring really locked on a test session bus is still to come.)

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { browserForFile, checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { proxyEngine } from '../kit/proxy.mjs';
import { servePage } from '../kit/server.mjs';

const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {import('../kit/engine.mjs').Engine} */
let engine;
/** @type {import('../kit/proxy.mjs').EngineProxy} */
let proxy;
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
  engine = await startEngine({ origin: server.origin });
  proxy = await proxyEngine(engine.descriptor, server.origin);
  proxy.stand('POST', '/diagnostics/crash-notice', { body: { crashed: false } });
});
after(async () => {
  await proxy?.close();
  await engine?.stop();
  await server?.close();
});

test('a locked keyring shows the wait screen, which hands over once the engine is set up', async () => {
  proxy.stand('GET', '/engine', {
    rewrite: (info) => ({ ...info, setup_done: false, key_store_wait: 'locked', key_store: 'secret_service' }),
  });
  const p = await kit.open({ descriptor: { ...engine.descriptor, base: proxy.base } });
  await p.page.goto(`${server.origin}/index.html`);
  await p.page.waitForSelector('.key-store-wait h1');
  assert.equal(await p.page.textContent('main h1'), "Waiting for this computer's key store");
  assert.match((await p.page.textContent('.key-store-wait .panel p')) ?? '', /^The keyring \(the safe where your desktop keeps passwords\) is locked\./);
  await p.page.click('button:has-text("Check again")');
  await p.page.waitForFunction(() => document.querySelector('.key-store-wait [role=status]')?.textContent !== '');
  assert.equal(
    await p.page.textContent('.key-store-wait [role=status]'),
    'Still waiting for the key store. This screen goes on by itself when it is ready.',
  );
  await screenshots(p.page, 'key-store-wait');
  await checkAccessibility(p.page);

  // The next of its polls, 5 s apart, finds the engine set up.
  proxy.stand('GET', '/engine', { rewrite: (info) => ({ ...info, setup_done: true, this_device: { role: 'photo_home' } }) });
  await p.page.waitForSelector('nav[aria-label="Main menu"]', { timeout: 15_000 });
  await p.done();
});

test('a lost key shows the stuck panel, whose button needs "start over" typed', async () => {
  proxy.stand('GET', '/engine', { rewrite: (info) => ({ ...info, setup_done: false, key_store_problem: 'lost' }) });
  const p = await kit.open({ descriptor: { ...engine.descriptor, base: proxy.base } });
  await p.page.goto(`${server.origin}/index.html`);
  await p.page.waitForSelector('.key-stuck');
  assert.match((await p.page.textContent('.key-stuck .banner')) ?? '', /is not in the keyring or keychain any more/);
  const go = 'button:has-text("Start over on this computer")';
  assert.equal(await p.page.isDisabled(go), true);
  for (const [typed, enabled] of /** @type {const} */ ([
    ['startover', false],
    ['  START OVER ', true],
    ['start over please', false],
  ])) {
    await p.page.fill('#start-over-words', typed);
    assert.equal(await p.page.isEnabled(go), enabled, typed);
  }
  await p.page.fill('#start-over-words', '  START OVER ');
  await screenshots(p.page, 'key-stuck-panel');
  await checkAccessibility(p.page);
  await p.done();
});
