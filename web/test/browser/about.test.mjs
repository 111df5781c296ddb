// @ts-check
// About in Chromium with the real engine and a family whose terms were
// accepted: the version, the tray paragraph, and the terms' day in the
// zones 14 hours ahead of UTC and 9 behind it. The free-software list is
// asked for only when About opens.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { makeFamily } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'about');

test('About reads the terms day alike in every zone, and asks for the list only when opened', async () => {
  const made = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const accepted = await world.engine.call('/terms/accept', { method: 'POST', body: JSON.stringify({ version: '2026-10-12' }) });
  assert.ok(accepted.ok, `POST /terms/accept answered ${accepted.status}`);
  for (const timezoneId of ['Pacific/Kiritimati', 'America/Adak']) {
    const p = await world.open({ timezoneId });
    /** @type {string[]} */
    const lists = [];
    p.page.on('request', (r) => {
      if (r.url().endsWith('/licences-computer.txt')) lists.push(r.url());
    });
    await p.page.goto(world.start);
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
