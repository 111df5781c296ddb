// @ts-check
// The browser test kit itself, on small pages of its own.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { browserForFile, checkAccessibility, screenshots, setView } from '../kit/browser.mjs';
import { servePage } from '../kit/server.mjs';
import { startEngine } from '../kit/engine.mjs';
import { makeFamily, waitUntilListed, writePhotos } from '../kit/fixture.mjs';

const pages = join(dirname(fileURLToPath(import.meta.url)), '..', 'pages');
const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
before(async () => {
  server = await servePage(pages);
  server.answer('/conflict', 409, '{"error":{"code":"conflict","message":"provoked"}}');
});
after(() => server.close());

/** A loopback port nobody listens on. */
async function freePort() {
  const s = createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = s.address();
  await new Promise((resolve) => s.close(resolve));
  return typeof address === 'object' && address ? address.port : 0;
}

/**
 * Opens `name` and waits until its scripts have run.
 * @param {string} name
 * @param {string} [query]
 */
async function visit(name, query = '') {
  const p = await kit.open();
  await p.page.goto(`${server.origin}/${name}.html${query}`);
  await p.page.waitForLoadState('load');
  return p;
}

test('a thrown error, a logged error and a refusal by the policy each fail the page', async (t) => {
  for (const [name, kind] of [
    ['throws', 'error'],
    ['logs', 'logged'],
    ['violation', 'policy'],
  ]) {
    await t.test(name, async () => {
      const p = await visit(name);
      assert.equal((await p.firstProblem()).kind, kind);
      await assert.rejects(p.done(), /the page had problems/);
    });
  }
});

test('a provoked 409 and a refused WebSocket are not the page failing', async () => {
  const p = await visit('provoked', `?port=${await freePort()}`);
  await p.page.waitForFunction(() => document.getElementById('out')?.textContent?.startsWith('done'));
  assert.equal(await p.page.textContent('#out'), 'done 409');
  await p.done();
});

test('the served document carries the shell policy and unknown files are 404', async () => {
  const p = await kit.open();
  const answer = await p.page.goto(`${server.origin}/plain.html`);
  const policy = answer?.headers()['content-security-policy'] ?? '';
  assert.match(policy, /^default-src 'self'; script-src 'self'/);
  assert.equal(answer?.headers()['x-content-type-options'], 'nosniff');
  const missing = await fetch(`${server.origin}/nothing.js`);
  assert.equal(missing.status, 404);
  assert.equal((await fetch(`${server.origin}/favicon.ico`)).status, 204);
  assert.equal((await fetch(`${server.origin}/..%2f..%2fetc/passwd`)).status, 404);
  await p.done();
});

test('an unnamed button fails the accessibility check; a named one passes', async () => {
  const bad = await visit('unnamed');
  await assert.rejects(checkAccessibility(bad.page), /button-name \(critical\)/);
  await bad.done();
  const good = await visit('named');
  await checkAccessibility(good.page);
  await good.done();
});

test('the view helper hides, shows, sends to the back and brings to the front', async () => {
  const p = await visit('plain');
  await p.page.waitForFunction(() => document.getElementById('out')?.textContent === 'ready');
  const state = () =>
    p.page.evaluate(() => ({
      hidden: document.hidden,
      visibility: document.visibilityState,
      focus: document.hasFocus(),
      seen: { .../** @type {any} */ (window).seen },
    }));
  /** @type {[{hidden?: boolean, behind?: boolean}, [boolean, string, boolean, number, number, number]][]} */
  const steps = [
    [{ hidden: true }, [true, 'hidden', true, 1, 0, 0]],
    [{ hidden: true, behind: true }, [true, 'hidden', false, 1, 1, 0]],
    [{ hidden: false, behind: false }, [false, 'visible', true, 2, 1, 1]],
  ];
  for (const [how, [hidden, visibility, focus, changes, blurs, focuses]] of steps) {
    await setView(p.page, how);
    assert.deepEqual(await state(), {
      hidden,
      visibility,
      focus,
      seen: { visibilitychange: changes, blur: blurs, focus: focuses },
    });
  }
  await p.done();
});

test('the descriptor is there, frozen, and never among the window keys', async () => {
  const descriptor = { base: 'http://127.0.0.1:9/api/v1', token: 't', media_token: 'm' };
  const p = await kit.open({ descriptor });
  await p.page.goto(`${server.origin}/plain.html`);
  const seen = await p.page.evaluate(() => {
    const d = Object.getOwnPropertyDescriptor(window, '__QOR_ENGINE__');
    return {
      value: d?.value,
      frozen: Object.isFrozen(d?.value),
      enumerable: d?.enumerable,
      writable: d?.writable,
      listed: Object.keys(window).includes('__QOR_ENGINE__'),
    };
  });
  assert.deepEqual(seen, { value: descriptor, frozen: true, enumerable: false, writable: false, listed: false });
  await screenshots(p.page, 'kit-plain');
  await p.done();
});

test('fixture photos carry their dates and places', () => {
  const folder = mkdtempSync(join(tmpdir(), 'qor-kit-photos-'));
  try {
    writePhotos(folder, [
      { name: 'north.jpg', taken: '2024:07:14 09:30:05', gps: { lat: 48.858222, lon: 2.2945 } },
      { name: 'south.jpg', taken: '2023:01:02 23:59:59', gps: { lat: -33.856784, lon: -151.215297 } },
      { name: 'undated.jpg' },
    ]);
    const read = JSON.parse(
      execFileSync(
        'exiftool',
        ['-json', '-n', '-DateTimeOriginal', '-GPSLatitude', '-GPSLongitude', '-FileName', folder],
        { encoding: 'utf8' },
      ),
    );
    /** @type {Record<string, any>} */
    const byName = Object.fromEntries(read.map((/** @type {any} */ r) => [r.FileName, r]));
    assert.equal(byName['north.jpg'].DateTimeOriginal, '2024:07:14 09:30:05');
    assert.ok(Math.abs(byName['north.jpg'].GPSLatitude - 48.858222) < 1e-6);
    assert.ok(Math.abs(byName['north.jpg'].GPSLongitude - 2.2945) < 1e-6);
    assert.equal(byName['south.jpg'].DateTimeOriginal, '2023:01:02 23:59:59');
    assert.ok(Math.abs(byName['south.jpg'].GPSLatitude + 33.856784) < 1e-6);
    assert.ok(Math.abs(byName['south.jpg'].GPSLongitude + 151.215297) < 1e-6);
    assert.equal(byName['undated.jpg'].DateTimeOriginal, undefined);
    assert.equal(byName['undated.jpg'].GPSLatitude, undefined);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test('photos written as soon as a family is made are listed as from no phone', async () => {
  // The engine is held while they are written, so that it takes its next
  // look only once all are there: had its first scan of the new folder not
  // ended, that scan would take them in by itself.
  const engine = await startEngine({ origin: server.origin });
  const folder = mkdtempSync(join(tmpdir(), 'qor-kit-family-'));
  try {
    const family = join(folder, 'Family Photos');
    const made = await makeFamily(engine, { folder: family });
    assert.ok('family' in made);
    const people = await (await engine.call('/people')).json();
    await engine.pause();
    try {
      writePhotos(join(family, people.items[0].folder_name), [{ name: 'a.jpg' }, { name: 'b.jpg' }, { name: 'c.jpg' }]);
    } finally {
      engine.resume();
    }
    await waitUntilListed(engine, 3);
    const photos = await (await engine.call('/photos')).json();
    assert.equal(photos.items.length, 0);
  } finally {
    await engine.stop();
    rmSync(folder, { recursive: true, force: true });
  }
});
