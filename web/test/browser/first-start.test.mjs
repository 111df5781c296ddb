// @ts-check
// The first start in Chromium with the real engine: the four steps on a
// fresh engine, a reload on the recovery key and on Ready, the print sheet,
// the window shown again on Ready, the folder checks against late answers,
// and the pinned buttons on a low window.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { browserForFile, checkAccessibility, kSmall, screenshots, setView } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { servePage } from '../kit/server.mjs';

const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {string} */
let folders;
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
  folders = mkdtempSync(join(tmpdir(), 'qor-first-start-'));
});
after(async () => {
  await server?.close();
  if (folders) rmSync(folders, { recursive: true, force: true });
});

/** @typedef {import('playwright-core').Page} Page */

/**
 * Every field of the scrolling column, brought into view, is the element
 * a click at its centre reaches: none lies under the pinned buttons.
 * @param {Page} page
 */
async function fieldsClear(page) {
  const hidden = await page.evaluate(() =>
    [...document.querySelectorAll('.wizard-scroll input, .wizard-scroll button')]
      .filter((e) => e instanceof HTMLElement && e.offsetParent !== null)
      .flatMap((e) => {
        e.scrollIntoView({ block: 'nearest' });
        const r = e.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return hit && (hit === e || e.contains(hit)) ? [] : [`${e.tagName} ${e.id || e.textContent}`];
      }),
  );
  assert.deepEqual(hidden, []);
}

/**
 * Screenshots, the accessibility check, and the hit test at the low size.
 * @param {Page} page
 * @param {string} name
 */
async function look(page, name) {
  await screenshots(page, name);
  await checkAccessibility(page);
  const before = page.viewportSize();
  await page.setViewportSize(kSmall);
  await fieldsClear(page);
  if (before) await page.setViewportSize(before);
}

/** @param {Page} page */
const stepCount = (page) => page.textContent('.step-count');

test('a fresh engine: four steps make the family, the words are printed and checked, and the terms are kept', async () => {
  // A system bus that is not there, as on a computer without one: the
  // engine cannot read the firewall whatever runs on this machine.
  const engine = await startEngine({
    origin: server.origin,
    env: { DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(tmpdir(), `qor-no-bus-${process.pid}`)}` },
  });
  try {
    const p = await kit.open({ descriptor: engine.descriptor });
    // The print dialog would wait for a person; the sheet is looked at
    // under print media instead.
    await p.page.context().addInitScript(() => {
      window.print = () => {
        /** @type {any} */ (window).printed = (/** @type {any} */ (window).printed ?? 0) + 1;
      };
    });
    await p.page.goto(`${server.origin}/index.html`);
    await p.page.waitForSelector('#family-name');
    assert.equal(await p.page.evaluate(() => document.activeElement?.id), 'family-name');
    await p.page.keyboard.type('Smith');
    assert.equal(await p.page.textContent('#family-name-line'), 'The app will say "the Smith family".');
    await p.page.fill('#family-name', 'Carter family');
    assert.equal(await p.page.textContent('#family-name-line'), 'The app will say "the Carter family".');
    await p.page.fill('#family-name', '   ');
    await p.page.click('button:has-text("Create the family")');
    assert.equal(await p.page.textContent('.names-step [role=alert]'), 'Please fill in both names.');
    await look(p.page, 'first-start-names');

    await p.page.fill('#family-name', 'Smith');
    await p.page.fill('#your-name', 'Ada');
    await p.page.click('button:has-text("Create the family")');
    const platformAsked = p.page.waitForEvent('requestfinished', (r) => r.url() === `${engine.descriptor.base}/engine`);
    await p.page.waitForSelector('#photo-folder');
    assert.equal(await stepCount(p.page), 'Step 2 of 4');
    // The Mac's network question is never announced on this platform.
    const answered = await (await platformAsked).response();
    const platform = /** @type {{platform?: string}} */ (await answered?.json())?.platform;
    assert.equal(platform, 'linux');
    await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.equal(await p.page.$eval('.mac-note', (e) => e instanceof HTMLElement && e.hidden && e.textContent === ''), true);
    const drives = /** @type {{drives: {recommended: boolean}[]}} */ (await (await engine.call('/setup/drives')).json());
    const pressed = await p.page.$$eval('.drive-card', (c) => c.map((x) => x.getAttribute('aria-pressed')));
    assert.equal(pressed.length, drives.drives.length);
    const chosen = Math.max(0, drives.drives.findIndex((d) => d.recommended));
    assert.deepEqual(pressed, drives.drives.map((_, i) => String(i === chosen)));
    await look(p.page, 'first-start-folder');

    const folder = join(folders, 'Dropbox', 'Photos');
    mkdirSync(folder, { recursive: true });
    await p.page.fill('#photo-folder', folder);
    await p.page.click('button:has-text("Continue")');
    await p.page.waitForFunction(() => document.querySelector('.folder-status')?.textContent?.includes('Click Continue'));
    const warning = (await p.page.textContent('.folder-status')) ?? '';
    assert.match(warning, /inside a cloud-synced folder \(OneDrive, iCloud Drive or Dropbox\)/);
    assert.ok(warning.endsWith(' Click Continue again to use this folder anyway.'), warning);
    await screenshots(p.page, 'first-start-folder-warning');
    await p.page.click('button:has-text("Continue")');
    await p.page.waitForSelector('.word-list li');
    assert.equal(await stepCount(p.page), 'Step 3 of 4');
    assert.equal((await p.page.$$('.word-list li')).length, 12);

    // Loaded again, the page goes on at the recovery key.
    await p.page.reload();
    await p.page.waitForSelector('.word-list li');
    assert.equal(await stepCount(p.page), 'Step 3 of 4');
    const words = await p.page.$$eval('.word-list .w', (w) => w.map((x) => x.textContent ?? ''));
    assert.equal(words.length, 12);
    await look(p.page, 'first-start-words');

    await p.page.click('button:has-text("Print it")');
    await p.page.waitForSelector('.print-sheet li', { state: 'attached' });
    assert.equal(await p.page.evaluate(() => /** @type {any} */ (window).printed), 1);
    await p.page.emulateMedia({ media: 'print' });
    const printed = await p.page.evaluate(() => {
      const sheet = /** @type {HTMLElement} */ (document.querySelector('.print-sheet'));
      const style = getComputedStyle(sheet);
      return {
        app: getComputedStyle(/** @type {HTMLElement} */ (document.getElementById('app'))).display,
        sheet: style.display,
        colour: style.color,
        background: style.backgroundColor,
        family: sheet.querySelector('.print-family')?.textContent,
        words: [...sheet.querySelectorAll('li')].map((li) => li.textContent),
      };
    });
    assert.deepEqual(printed, {
      app: 'none',
      sheet: 'block',
      colour: 'rgb(0, 0, 0)',
      background: 'rgb(255, 255, 255)',
      family: 'The Smith family',
      words,
    });
    await screenshots(p.page, 'first-start-print-sheet');
    await p.page.emulateMedia({ media: 'screen' });

    await p.page.click('button:has-text("I have my copy: check it")');
    await p.page.waitForSelector('.check-row');
    const asked = await p.page.$$eval('.check-row label', (l) => l.map((x) => Number(x.textContent?.slice(5))));
    assert.ok(asked[0] >= 1 && asked[0] <= 4 && asked[1] >= 5 && asked[1] <= 8 && asked[2] >= 9 && asked[2] <= 12, String(asked));
    // A wrong word first: its row says so.
    const inputs = await p.page.$$('.check-row input');
    await inputs[0].fill(`  ${words[asked[0] - 1].toUpperCase()} `);
    await inputs[1].fill('wrong');
    await inputs[2].fill(words[asked[2] - 1]);
    await p.page.click('button:has-text("Check and continue")');
    await p.page.waitForSelector('.check-row [role=alert]');
    assert.equal(
      await p.page.textContent('.check-row [role=alert]'),
      `Word ${asked[1]} does not match. Look at word ${asked[1]} on your paper again.`,
    );
    await look(p.page, 'first-start-check');
    await (await p.page.$$('.check-row input'))[1].fill(` ${words[asked[1] - 1].toUpperCase()}  `);
    const saved = p.page.waitForRequest((r) => r.url().endsWith('/setup/recovery-words/saved'));
    await p.page.click('button:has-text("Check and continue")');
    assert.deepEqual((await saved).postDataJSON(), { how: 'printed' });
    await p.page.waitForSelector('h1:has-text("Saved")');
    await screenshots(p.page, 'first-start-saved');
    await checkAccessibility(p.page);
    await p.page.click('button:has-text("Continue")');

    await p.page.waitForSelector('.ready-step');
    assert.equal(await stepCount(p.page), 'Step 4 of 4');
    assert.equal(await p.page.textContent('main h1'), 'The Smith family is ready');
    // No firewall could be read: the port to let in, never "reachable".
    await p.page.waitForSelector('.network-place #firewall-unreadable');
    const port = /** @type {{listening: {port: number}}} */ (
      await (await engine.call('/network/diagnostics')).json()
    ).listening.port;
    assert.ok(port > 0);
    assert.equal(
      await p.page.textContent('.network-place'),
      `Quorrel cannot read this computer's firewall, so it cannot tell whether phones can reach it. If a firewall is on, let UDP port ${port} in.`,
    );
    assert.equal(await p.page.$('.network-problem, .network-place .banner.safe'), null);
    await look(p.page, 'first-start-ready');
    await p.page.click('button:has-text("Add the first phone")');
    await p.page.waitForSelector('nav[aria-label="Main menu"]');
    assert.equal(await p.page.textContent('main h1'), 'Add a phone');
    assert.deepEqual(await p.page.$$eval('.nav.on', (n) => n.length), 0);
    const info = /** @type {{terms?: {version?: string}, setup_done?: boolean}} */ (await (await engine.call('/engine')).json());
    assert.equal(info.terms?.version, '2026-10-12');
    assert.equal(info.setup_done, true);

    // This engine reads no firewall and no denial: Network help shows no
    // card and says the firewall could not be read, not that all is well.
    await p.page.click('.nav:has-text("Network help")');
    await p.page.waitForSelector('.network-help #firewall-unreadable');
    assert.equal(await p.page.textContent('main h1'), 'Network');
    assert.match((await p.page.textContent('#firewall-unreadable')) ?? '', new RegExp(`let UDP port ${port} in\\.$`));
    assert.equal(await p.page.$('.network-help .banner.safe'), null);
    assert.equal((await p.page.textContent('main'))?.includes('reachable on the home network'), false);
    assert.equal(await p.page.$('#mac-firewall, #mac-local-network, #linux-firewall'), null);
    assert.equal((await p.page.textContent('main'))?.includes('System Settings'), false);
    await screenshots(p.page, 'network-help');
    await checkAccessibility(p.page);
    await p.done();
  } finally {
    await engine.stop();
  }
});

test('"Later" on the words lands on Ready, also after a reload; the window shown again opens Home, once', async () => {
  const engine = await startEngine({ origin: server.origin });
  try {
    const folder = join(folders, 'later');
    mkdirSync(folder, { recursive: true });
    const made = await engine.call('/setup/create', {
      method: 'POST',
      body: JSON.stringify({ family_name: 'Jones', your_name: 'Bo', folder }),
    });
    assert.equal(made.status, 200, await made.text());
    const p = await kit.open({ descriptor: engine.descriptor });
    /** @type {string[]} */
    const finishes = [];
    p.page.on('request', (r) => {
      if (r.url() === `${engine.descriptor.base}/setup/finish`) finishes.push(r.method());
    });
    await p.page.goto(`${server.origin}/index.html`);
    await p.page.waitForSelector('.word-list li');
    assert.equal(await stepCount(p.page), 'Step 3 of 4');
    const later = p.page.waitForResponse((r) => r.url() === `${engine.descriptor.base}/setup/recovery-words/later`);
    await p.page.click('button:has-text("Later")');
    assert.equal((await later).status(), 200);
    await p.page.waitForSelector('.ready-step');

    await p.page.reload();
    await p.page.waitForSelector('.ready-step');
    assert.equal(await stepCount(p.page), 'Step 4 of 4');
    await p.page.waitForFunction(() => document.querySelector('main h1')?.textContent === 'The Jones family is ready');
    assert.deepEqual(finishes, []);

    // Closing the window only hides it; shown again, the setup is finished
    // and Home opens. Hidden and shown once more, nothing is sent again.
    await setView(p.page, { hidden: true });
    await setView(p.page, { hidden: false });
    await p.page.waitForSelector('nav[aria-label="Main menu"]');
    assert.deepEqual(await p.page.$$eval('.nav.on', (n) => n.map((x) => x.textContent)), ['Home']);
    const info = /** @type {{setup_done?: boolean}} */ (await (await engine.call('/engine')).json());
    assert.equal(info.setup_done, true);
    await setView(p.page, { hidden: true });
    await setView(p.page, { hidden: false });
    await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.deepEqual(finishes, ['POST']);
    await p.done();
  } finally {
    await engine.stop();
  }
});

test('a folder check answered after a new pick is never shown; a warned folder left and come back warns again', async () => {
  const engine = await startEngine({ origin: server.origin });
  try {
    const p = await kit.open({ descriptor: engine.descriptor });
    const picked = join(folders, 'picked');
    mkdirSync(picked, { recursive: true });
    // The shell's folder dialog, answered by the test.
    await p.page.context().addInitScript((chosen) => {
      Object.defineProperty(window, 'webkit', {
        value: {
          messageHandlers: {
            qor: { postMessage: async (/** @type {{cmd: string}} */ m) => (m.cmd === 'pick_folder' ? chosen : false) },
          },
        },
      });
    }, picked);
    const slow = join(folders, 'Dropbox', 'slow');
    mkdirSync(slow, { recursive: true });
    /** @type {() => void} */
    let letGo = () => {};
    const held = new Promise((resolve) => (letGo = () => resolve(undefined)));
    // The first check of the slow folder is held, and answers that the
    // folder holds a family, which would show a line if it were drawn.
    let slowChecks = 0;
    await p.page.route(`${engine.descriptor.base}/setup/folder-check`, async (route) => {
      const body = route.request().postDataJSON();
      if (body.path !== slow || ++slowChecks > 1) return route.continue();
      await held;
      const answer = await route.fetch();
      await route.fulfill({ response: answer, json: { ...(await answer.json()), existing_family: { family_name: 'Jones' } } });
    });
    await p.page.goto(`${server.origin}/index.html`);
    await p.page.waitForSelector('#family-name');
    await p.page.fill('#family-name', 'Smith');
    await p.page.fill('#your-name', 'Ada');
    await p.page.click('button:has-text("Create the family")');
    await p.page.waitForSelector('#photo-folder');

    const typedCheck = p.page.waitForRequest((r) => r.url().endsWith('/setup/folder-check'));
    await p.page.fill('#photo-folder', slow);
    await typedCheck;
    const pickCheck = p.page.waitForResponse((r) => r.url().endsWith('/setup/folder-check'));
    await p.page.click('button:has-text("Change folder")');
    await pickCheck;
    assert.equal(await p.page.inputValue('#photo-folder'), picked);
    const lateAnswer = p.page.waitForEvent('requestfinished', (r) => r.url().endsWith('/setup/folder-check'));
    letGo();
    await lateAnswer;
    // A frame and a turn of the page, for the answer's body to be read and drawn.
    await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.equal(await p.page.textContent('.folder-status'), '');
    assert.equal(slowChecks, 1);

    // Warned, left, and come back to: warned again.
    await p.page.fill('#photo-folder', slow);
    await p.page.click('button:has-text("Continue")');
    await p.page.waitForFunction(() => document.querySelector('.folder-status')?.textContent?.includes('Click Continue'));
    await p.page.fill('#photo-folder', picked);
    await p.page.fill('#photo-folder', slow);
    await p.page.click('button:has-text("Continue")');
    await p.page.waitForFunction(() => document.querySelector('.folder-status')?.textContent?.includes('Click Continue'));
    assert.equal(await p.page.$('.word-list'), null);
    await p.done();
  } finally {
    await engine.stop();
  }
});
