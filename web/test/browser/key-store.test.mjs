// @ts-check
// The key store's screens in Chromium against the real engine, whose family
// key lies in gnome-keyring on a session bus of the test's own: a keyring
// locked before the engine starts shows the wait screen until it is
// unlocked and the family is open again; a key removed from the keyring
// leaves a family that cannot be opened, and the stuck panel, from which
// starting over leads to the first start.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { browserForFile, checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { keyringMissing, startKeyring } from '../kit/keyring.mjs';
import { servePage } from '../kit/server.mjs';

const missing = keyringMissing();
const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {string} */
let folders;
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
  folders = mkdtempSync(join(tmpdir(), 'qor-key-store-'));
});
after(async () => {
  await server?.close();
  if (folders) rmSync(folders, { recursive: true, force: true });
});

/**
 * A family made by an engine whose keys go to the keyring; the engine is
 * stopped again, and its app-data folder kept for the next one.
 * @param {import('../kit/keyring.mjs').Keyring} keyring
 * @param {string} name
 */
async function familyInKeyring(keyring, name) {
  const appData = join(folders, name, 'app');
  const env = { DBUS_SESSION_BUS_ADDRESS: keyring.env.DBUS_SESSION_BUS_ADDRESS };
  const first = await startEngine({ origin: server.origin, appData, env });
  try {
    const made = await makeFamily(first, { folder: join(folders, name, 'Family Photos') });
    assert.ok('family' in made, 'missing' in made ? made.missing : '');
    const info = /** @type {{key_store?: string}} */ (made.family);
    assert.equal(info.key_store, 'secret_service');
    assert.ok((await keyring.keyCount()) > 0, 'the engine kept no key in the keyring');
  } finally {
    await first.stop();
  }
  return {
    /** @param {string[]} [args] */
    again: (args = []) => startEngine({ origin: server.origin, appData, env, args }),
  };
}

test('a family key in a locked keyring: the wait screen until the keyring is unlocked and the family is open', { skip: missing }, async () => {
  const keyring = await startKeyring();
  try {
    const family = await familyInKeyring(keyring, 'locked');
    await keyring.lock();
    // The engine asks the keyring again often, so that the unlock is met soon.
    const engine = await family.again(['--key-store-retry-ms', '300']);
    try {
      const p = await kit.open({ descriptor: engine.descriptor });
      /** @type {Record<string, unknown>[]} */
      const answers = [];
      // The page asks often, so an answer can still be on its way when the
      // context closes at the end; its body is then unreadable, and it came
      // after everything asserted here.
      p.page.on('response', (r) => {
        if (r.url() !== `${engine.descriptor.base}/engine` || !r.ok()) return;
        r.json().then(
          (a) => answers.push(a),
          () => {},
        );
      });
      // The form for a new family must never be offered meanwhile.
      await p.page.context().addInitScript(() => {
        const seen = { form: false };
        Object.defineProperty(window, Symbol.for('qor-test-form-seen'), { value: seen });
        new MutationObserver(() => {
          if (document.getElementById('family-name')) seen.form = true;
        }).observe(document, { childList: true, subtree: true });
      });
      await p.page.goto(`${server.origin}/index.html`);
      await p.page.waitForSelector('.key-store-wait h1');
      assert.equal(await p.page.textContent('main h1'), "Waiting for this computer's key store");
      assert.equal(
        await p.page.textContent('.key-store-wait .panel p'),
        'The keyring (the safe where your desktop keeps passwords) is locked. Unlock it (open Passwords and Keys, or KDE Wallet). ' +
          'Nothing was made and nothing was changed. If this computer already has a family, the family and its photos are still here. ' +
          'This screen goes on by itself when it is ready.',
      );
      await p.page.click('button:has-text("Check again")');
      await p.page.waitForFunction(() => document.querySelector('.key-store-wait [role=status]')?.textContent !== '');
      assert.equal(
        await p.page.textContent('.key-store-wait [role=status]'),
        'Still waiting for the key store. This screen goes on by itself when it is ready.',
      );
      await screenshots(p.page, 'key-store-wait');
      await checkAccessibility(p.page);

      // Unlocked, the engine opens the family at its next try; the page's
      // next question finds it and hands over to Home.
      await keyring.unlock();
      await p.page.waitForSelector('nav[aria-label="Main menu"]');
      assert.equal(await p.page.evaluate(() => /** @type {any} */ (window)[Symbol.for('qor-test-form-seen')].form), false);
      const ready = answers.findIndex((a) => a.setup_done === true);
      assert.ok(ready > 0, JSON.stringify(answers));
      // Every answer before it still waited (a try of the engine's while the
      // keyring restarts may wait for a store that is not running).
      assert.ok(answers.slice(0, ready).every((a) => typeof a.key_store_wait === 'string'), JSON.stringify(answers.slice(0, ready)));
      await p.done();
    } finally {
      await engine.stop();
    }
  } finally {
    await keyring.stop();
  }
});

test('a family whose key was removed from the keyring shows the stuck panel, whose button needs "start over" typed and starts over', { skip: missing }, async () => {
  const keyring = await startKeyring();
  try {
    const family = await familyInKeyring(keyring, 'lost');
    await keyring.removeKeys();
    // As the windowed program's, which starts over in place.
    const engine = await family.again(['--no-headless']);
    try {
      const info = /** @type {{key_store_problem?: string, setup_done?: boolean}} */ (await (await engine.call('/engine')).json());
      assert.equal(info.key_store_problem, 'lost');
      assert.equal(info.setup_done, false);
      const p = await kit.open({ descriptor: engine.descriptor });
      await p.page.goto(`${server.origin}/index.html`);
      await p.page.waitForSelector('.key-stuck');
      assert.match((await p.page.textContent('.key-stuck .banner')) ?? '', /is not in the keyring or keychain any more/);
      const go = 'button:has-text("Start over on this computer")';
      assert.equal(await p.page.isDisabled(go), true);
      for (const [typed, enabled] of /** @type {const} */ ([
        ['startover', false],
        ['  START OVER ', true],
        ['start over please', false],
        ['Start Over', true],
      ])) {
        await p.page.fill('#start-over-words', typed);
        assert.equal(await p.page.isEnabled(go), enabled, typed);
      }
      await p.page.fill('#start-over-words', '  START OVER ');
      await screenshots(p.page, 'key-stuck-panel');
      await checkAccessibility(p.page);

      // Starting over is the way out: the first start again, with the
      // keyring's note in place of the panel.
      const sent = p.page.waitForRequest((r) => r.url() === `${engine.descriptor.base}/setup/start-over`);
      await p.page.click(go);
      assert.deepEqual((await sent).postDataJSON(), { confirm_family_name: 'start over' });
      await p.page.waitForFunction(() => !document.querySelector('.key-stuck') && document.querySelector('.names-step .key-note .banner'));
      assert.match((await p.page.textContent('.names-step .key-note .banner')) ?? '', /^This computer keeps the family's secret key in the keyring/);
      assert.equal(await p.page.inputValue('#family-name'), '');
      const after = /** @type {{key_store_problem?: string, setup_done?: boolean}} */ (await (await engine.call('/engine')).json());
      assert.equal(after.key_store_problem, undefined);
      assert.equal(after.setup_done, false);
      await p.done();
    } finally {
      await engine.stop();
    }
  } finally {
    await keyring.stop();
  }
});
