// @ts-check
// About in Chromium with the real engine and a family whose terms were
// accepted: the version, the tray paragraph, and the terms' day in the
// zones 14 hours ahead of UTC and 9 behind it. The free-software list is
// asked for only when About opens.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { browserForFile, checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { servePage } from '../kit/server.mjs';

const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {import('../kit/engine.mjs').Engine} */
let engine;
/** @type {string} */
let folder;
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
  engine = await startEngine({ origin: server.origin });
  folder = mkdtempSync(join(tmpdir(), 'qor-about-'));
});
after(async () => {
  await engine?.stop();
  await server?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test('About reads the terms day alike in every zone, and asks for the list only when opened', async () => {
  const made = await makeFamily(engine, { folder: join(folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const accepted = await engine.call('/terms/accept', { method: 'POST', body: JSON.stringify({ version: '2026-10-12' }) });
  assert.ok(accepted.ok, `POST /terms/accept answered ${accepted.status}`);
  for (const timezoneId of ['Pacific/Kiritimati', 'America/Adak']) {
    const p = await kit.open({ descriptor: engine.descriptor, timezoneId });
    /** @type {string[]} */
    const lists = [];
    p.page.on('request', (r) => {
      if (r.url().endsWith('/licences-computer.txt')) lists.push(r.url());
    });
    await p.page.goto(`${server.origin}/index.html`);
    await p.page.waitForSelector('nav[aria-label="Main menu"]');
    assert.deepEqual(lists, []);
    await p.page.click('.nav:has-text("About")');
    await p.page.waitForSelector('.about h2');
    assert.equal(lists.length, 1);
    assert.equal(await p.page.textContent('.about .pc-sub'), 'Quorrel 1.1.0');
    assert.match((await p.page.textContent('.about')) ?? '', /\(version of 12 October 2026\)/);
    assert.match((await p.page.textContent('.about section p')) ?? '', /in the row of small icons at the edge of the screen/);
    if (timezoneId === 'America/Adak') {
      await screenshots(p.page, 'about');
      await checkAccessibility(p.page);
    }
    await p.done();
  }
});
