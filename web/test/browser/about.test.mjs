// @ts-check
// About in Chromium with the real engine and a family whose terms were
// accepted: the version, the tray paragraph, and the terms' day in the
// zones 14 hours ahead of UTC and 9 behind it. The free-software list is
// asked for only when About opens, and its blocks are built when its
// fold-out is first opened.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { makeFamily } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'about');

/** @type {Promise<void> | undefined} */
let made;
// The family with its terms accepted, made by the first test that asks.
const family = () =>
  (made ??= (async () => {
    const family = await makeFamily(world.engine, { folder: join(world.folder, 'Family Photos') });
    assert.ok('family' in family, 'missing' in family ? family.missing : '');
    const accepted = await world.engine.call('/terms/accept', { method: 'POST', body: JSON.stringify({ version: '2026-10-12' }) });
    assert.ok(accepted.ok, `POST /terms/accept answered ${accepted.status}`);
  })());

test('About reads the terms day alike in every zone, and asks for the list only when opened', async () => {
  await family();
  for (const timezoneId of ['Pacific/Kiritimati', 'America/Adak']) {
    const p = await world.open({ timezoneId });
    /** @type {string[]} */
    const lists = [];
    p.page.on('request', (r) => {
      if (/\/assets\/licences-computer-[^/]*\.js$/.test(r.url())) lists.push(r.url());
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

// The list is made when the program is built (its own test is the
// packing's); a short one of the same form, with Windows line ends, stands
// in for it here.
const kList = ['Free software inside Quorrel', '', 'This app is built with', 'the programs below.', '==== libone', 'Copyright 2020 One', '', 'Licence text one.', '==== three', 'MIT License', ''].join('\r\n');

test('the free-software list shows its introduction, and its blocks once the fold-out is opened', async () => {
  await family();
  const p = await world.open();
  await p.page.route(/\/assets\/licences-computer-[^/]*\.js$/, (route) =>
    route.fulfill({ contentType: 'text/javascript', body: `export default ${JSON.stringify(kList)};` }),
  );
  await p.page.goto(world.start);
  await p.page.waitForSelector('nav[aria-label="Main menu"]');
  await p.page.click('.nav:has-text("About")');
  await p.page.waitForSelector('.about .free-software');
  assert.equal(await p.page.textContent('.about .free-software .keep-lines'), 'This app is built with\nthe programs below.');
  assert.equal(await p.page.$$eval('.licence-block', (b) => b.length), 0);
  await p.page.click('.about .free-software summary');
  await p.page.waitForSelector('.licence-block');
  assert.deepEqual(await p.page.$$eval('.licence-block strong', (t) => t.map((x) => x.textContent)), ['libone', 'three']);
  // Closed and opened again: the blocks built the first time stay.
  await p.page.click('.about .free-software summary');
  await p.page.click('.about .free-software summary');
  await p.page.waitForFunction(() => document.querySelector('.about .free-software details')?.hasAttribute('open'));
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await p.page.$$eval('.licence-block', (b) => b.length), 2);
  await p.page.locator('.licence-block').first().scrollIntoViewIfNeeded();
  await screenshots(p.page, 'about-free-software');
  await checkAccessibility(p.page);
  await p.done();
});

test("the globe's flag pictures are credited, named in the MIT card, and listed with the licence the page carries", async () => {
  await family();
  // The licence the built page carries beside its flag pictures.
  const licence = readFileSync(join(process.env.QOR_PAGE_DIST ?? '', 'flags', 'LICENSE.txt'), 'utf8');
  const rights = /^Copyright .*$/m.exec(licence)?.[0];
  assert.ok(rights, licence);
  const p = await world.open();
  await p.page.goto(world.start);
  await p.page.waitForSelector('nav[aria-label="Main menu"]');
  await p.page.click('.nav:has-text("About")');
  await p.page.waitForSelector('.about .free-software');
  const credits = await p.page.$$eval('.about .credits p', (ps) => ps.map((x) => [x.querySelector('strong')?.textContent, x.lastChild?.textContent]));
  assert.deepEqual(
    credits.find(([title]) => title === 'Country flags on the large globe'),
    ['Country flags on the large globe', 'Flags from flag-icons, MIT licence, made smaller.'],
  );
  const mit = p.page.locator('.about .licence:has(h3:text-is("MIT licence")) .notice');
  assert.ok((await mit.allTextContents()).includes(`flag-icons: ${rights}`));
  await p.page.click('.about .free-software summary');
  const block = p.page.locator('.licence-block', { has: p.page.locator('strong', { hasText: /^flag-icons / }) });
  await block.waitFor();
  assert.match((await block.locator('strong').textContent()) ?? '', /^flag-icons \d+\.\d+\.\d+ \(npm package, MIT, made into the globe's flag pictures\)$/);
  assert.equal(await block.locator('pre').textContent(), licence.trim());
  await p.done();
});

test('a site page that neither the system browser nor the web view opens: a dialog with its address to copy', async () => {
  await family();
  const p = await world.open();
  // The desktop shell, as far as these links meet it: its browser does not
  // open the page, and its window makes no new window.
  await p.page.addInitScript(() => {
    const w = /** @type {any} */ (window);
    w.__asked = [];
    w.__opened = [];
    w.webkit = {
      messageHandlers: {
        qor: {
          postMessage: async (/** @type {{cmd: string}} */ m) => {
            w.__asked.push(m);
            return m.cmd === 'open_site_page' ? false : null;
          },
        },
      },
    };
    w.open = (/** @type {unknown[]} */ ...args) => {
      w.__opened.push(args);
      return null;
    };
  });
  await p.page.goto(world.start);
  await p.page.waitForSelector('nav[aria-label="Main menu"]');
  await p.page.click('.nav:has-text("About")');
  await p.page.click('.about a:text-is("Terms of use")');
  await p.page.waitForSelector('.dialog h2:text-is("The page did not open")');
  assert.equal(await p.page.textContent('.dialog p'), 'Quorrel could not open your browser. To read the page, copy its address into your browser.');
  assert.equal(await p.page.inputValue('.dialog .link-box'), 'https://quorrel.app/terms');
  assert.equal(await p.page.evaluate(() => document.activeElement?.classList.contains('link-box')), true);
  const asked = await p.page.evaluate(() => /** @type {any} */ (window).__asked.filter((/** @type {{cmd: string}} */ m) => m.cmd === 'open_site_page'));
  assert.deepEqual(asked, [{ cmd: 'open_site_page', args: { page: 'terms' } }]);
  assert.deepEqual(await p.page.evaluate(() => /** @type {any} */ (window).__opened), [['https://quorrel.app/terms', '_blank']]);
  await screenshots(p.page, 'site-page-not-opened');
  await checkAccessibility(p.page);
  await p.page.click('.dialog button:text-is("Close")');
  assert.equal(await p.page.locator('.dialog').count(), 0);
  assert.equal(await p.page.evaluate(() => document.activeElement?.textContent), 'Terms of use');
  await p.done();
});
