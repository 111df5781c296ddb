// @ts-check
// A second computer joins in Chromium, both sides against real engines in
// a network of the test's own: Photo home A shows "Add a computer", B pastes
// its link as a second computer and keeps looking while A is stopped, both
// show the same four numbers, B asks to be a Viewer in its role dialog, and
// A adds it as one; B then opens Home.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

// Every node listens on every address of the test's network, each on a
// port of its own: a node bound to 127.0.0.1 alone puts no address into a
// pairing link, and the Photo home then cannot open one.
const world = pageWithEngine({ before, after }, 'join-second');
/** @type {import('../kit/engine.mjs').Engine | undefined} */
let second;
after(async () => {
  await second?.stop();
});

/** @param {import('playwright-core').Page} page */
const digitsOf = (page) => page.getAttribute('.dialog .digits-row, .join-numbers .digits-row', 'aria-label');

test('B joins A as a Viewer: the link, the same numbers, its choice on both sides, then Home', async () => {
  const made = await makeFamily(world.engine, { familyName: 'Smith', folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  second = await startEngine({ origin: world.server.origin });
  const bFolder = join(world.folder, 'Second');
  mkdirSync(bFolder);

  const a = await world.open();
  await a.page.goto(world.start);
  await a.page.waitForSelector('.home .hero');
  await a.page.click('.nav:has-text("Devices")');
  await a.page.click('button:has-text("Add a computer")');
  await a.page.waitForSelector('.add-computer-link .link-box');
  const link = await a.page.inputValue('.link-box');
  // Run in a network of its own, the link names only that network's address.
  const own = process.env.QOR_OWN_NETWORK;
  if (own) {
    const named = (new URL(link).searchParams.get('a') ?? '').split(',').map((a) => a.replace(/:\d+$/, ''));
    assert.deepEqual(named, [own], link);
  }

  const b = await world.open({ descriptor: second.descriptor });
  const bp = b.page;
  await bp.goto(world.start);
  await bp.click('button:has-text("Continue a family that already exists")');
  await screenshots(bp, 'join-choice');
  await bp.click('.join-option:has-text("Add this computer as a second computer")');
  await bp.fill('.join-link', link);
  await bp.fill('.join-folder', bFolder);
  await screenshots(bp, 'join-page');
  await checkAccessibility(bp);
  // A stopped while B looks for it: B keeps looking through polls that
  // bring nothing new, and goes on once A answers again.
  await world.engine.pause();
  const isStatus = (/** @type {import('playwright-core').Response} */ r) =>
    r.request().method() === 'GET' && new URL(r.url()).pathname === '/api/v1/setup/join';
  try {
    await bp.click('button:text-is("Join")');
    await bp.waitForSelector('.join-finding:has-text("Finding the Photo home…")');
    for (let i = 0; i < 3; i++) await bp.waitForResponse(isStatus);
    assert.equal(await bp.textContent('.join-finding'), 'Finding the Photo home…');
  } finally {
    world.engine.resume();
  }

  const dialog = await bp.waitForSelector('.dialog[aria-label="Role of this computer"]');
  assert.equal(await bp.textContent('.dialog h2'), 'How should this computer help the family?');
  assert.match(await dialog.textContent() ?? '', /This computer has [\d.]+ [KMG]?B free\./);
  await screenshots(bp, 'join-role-dialog');
  await checkAccessibility(bp);

  // A's question comes with the same numbers.
  await a.page.waitForSelector('.dialog .digits-row');
  const name = ((await a.page.getAttribute('.dialog', 'aria-label')) ?? '').replace(/^Add /, '');
  assert.equal(await digitsOf(a.page), await digitsOf(bp));

  // The role cards take the arrow keys; B settles on Viewer.
  await bp.focus('.dialog input[type=radio]:checked');
  const firstRole = await bp.inputValue('.dialog input[type=radio]:checked');
  await bp.keyboard.press('ArrowDown');
  assert.notEqual(await bp.inputValue('.dialog input[type=radio]:checked'), firstRole);
  await bp.click('.dialog .role-card[data-role=viewer]');
  // Answers that bring nothing new keep the dialog and the choice.
  const shown = await bp.evaluateHandle(() => document.querySelector('.dialog'));
  for (let i = 0; i < 2; i++) await bp.waitForResponse(isStatus);
  assert.equal(await bp.evaluate((d) => d === document.querySelector('.dialog'), shown), true);
  assert.equal(await bp.inputValue('.dialog input[type=radio]:checked'), 'viewer');
  await bp.click('.dialog button:has-text("Make it a Viewer")');
  await bp.waitForSelector('.join-numbers');
  assert.match(await bp.textContent('.join-numbers') ?? '', /You asked to be a Viewer\./);
  await screenshots(bp, 'join-numbers');

  await a.page.waitForSelector(`.dialog :text("It asked to be a Viewer.")`);
  await screenshots(a.page, 'add-computer-question');
  await checkAccessibility(a.page);
  await a.page.click(`.dialog button:text-is("Yes, add ${name} as a Viewer")`);
  await a.page.waitForSelector(`.banner.safe:has-text("${name} was added as a Viewer. It shows the family's photos and keeps small previews.")`);
  await a.page.waitForSelector('main h1:text-is("Devices")');

  // B is a Viewer now: its Home says whose photos it shows.
  await bp.waitForSelector('.nav:has-text("Home")');
  await bp.waitForSelector('h2:has-text("This computer is a Viewer")');
  // Its first round learns the Photo home's name.
  await bp.waitForSelector('h2:text-matches("^This computer is a Viewer of \\\\S")', { timeout: 120_000 });
  const joined = await (await second.call('/engine')).json();
  assert.equal(joined.setup_done, true);
  await b.done();
  await a.done();
});
