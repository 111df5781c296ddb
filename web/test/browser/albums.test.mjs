// @ts-check
// The album screens in Chromium with the real engine: photos taken at home
// and on a trip to Paphos, one of them on a trip day without GPS, make a
// trip album; the list shows it, the album page shows its days, and its
// rename (with Undo), select and split modes, the merge dialog and the
// delete (with Undo from the list) work against the engine. Escape in the
// name field keeps the page, in view mode it goes back to the list, which
// is asked with its ETag and drawn the same from the engine's 304.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { familyWithTrip } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'albums');

/** @param {string} path */
async function json(path) {
  const r = await world.engine.call(path);
  assert.ok(r.ok, `GET ${path} answered ${r.status}`);
  return r.json();
}

test('a trip album is listed, shows its days, is renamed, chosen from, split, merged and deleted, and Escape and the held list work', async () => {
  const trip = await familyWithTrip(world.engine, world.folder);

  const p = await world.open();
  const { page } = p;
  await page.goto(world.start);
  await page.click('.nav:has-text("Albums")');
  await page.waitForSelector(`.album-card[data-album="${trip.id}"]`);
  await screenshots(page, 'albums-list');
  await checkAccessibility(page);

  await page.click(`.album-card[data-album="${trip.id}"]`);
  await page.waitForSelector('.album-tile');
  assert.equal(await page.textContent('.album h1'), trip.name);
  const days = await page.locator('.day-title').allTextContents();
  assert.equal(days.length, 2);
  assert.match(days[0] ?? '', /^Fri 10 Jul/);
  assert.match(days[1] ?? '', /^Sat 11 Jul/);
  // The photo without GPS joined the trip by its date.
  assert.equal(await page.locator('button.by-date-mark').count(), 1);
  await page.click('.why-head');
  const why = await page.locator('.why-body p').allTextContents();
  assert.equal(why[0], 'Trip of Ada, 10 to 11 Jul 2026, 4 photos');
  assert.ok(why.includes('It started when photos were taken more than 70 km from home (London).'), why.join('\n'));
  assert.ok(why.includes('1 photo or video has no place. It was taken on a day of this trip, so it was added by its date.'));
  await screenshots(page, 'album-view');
  await checkAccessibility(page);

  // Escape with the menu open closes only the menu.
  await page.click('button:has-text("Change album")');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);
  assert.equal(await page.textContent('.album h1'), trip.name);

  await page.click('button:has-text("Change album")');
  await page.click('.menu-item:has-text("Rename")');
  await screenshots(page, 'album-rename');
  await checkAccessibility(page);
  // Escape in the name field leaves the album page where it is.
  await page.press('input.album-name', 'Escape');
  assert.equal(await page.locator('.albums').count(), 0);
  assert.equal(await page.textContent('.album h1'), trip.name);
  if (!(await page.isVisible('input.album-name'))) {
    await page.click('button:has-text("Change album")');
    await page.click('.menu-item:has-text("Rename")');
  }
  await page.fill('input.album-name', 'Paphos in July');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast:has-text("Renamed to Paphos in July.")');
  await page.waitForSelector('.album h1:has-text("Paphos in July")');
  await page.click('.toast button:has-text("Undo")');
  await page.waitForSelector('.toast:has-text("Undone.")');
  await page.waitForSelector(`.album h1:has-text("${trip.name}")`);

  await page.click('button:has-text("Select photos")');
  await page.click('.album-tile >> nth=0');
  assert.match((await page.textContent('.select-bar p')) ?? '', /^1 photo chosen · /);
  await screenshots(page, 'album-select');
  await checkAccessibility(page);
  await page.click('.select-bar button:has-text("Cancel")');

  await page.click('button:has-text("Change album")');
  await page.click('.menu-item:has-text("Split into two albums")');
  await page.waitForSelector('.banner:has-text("Choose the day the second album starts.")');
  await screenshots(page, 'album-split');
  await checkAccessibility(page);
  await page.click('button:has-text("Start the new album here: Sat 11 Jul")');
  await page.waitForSelector('.toast:has-text("Split into two albums. The second one starts on Sat 11 Jul.")');
  const trips = (await json('/albums?limit=500&kind=trip')).items;
  assert.deepEqual(
    trips.map((/** @type {any} */ a) => [a.start_date, a.photo_count]).sort(),
    [
      ['2026-07-10', 2],
      ['2026-07-11', 2],
    ],
  );

  // The second part merged back by the dialog, then the album deleted.
  const second = trips.find((/** @type {any} */ a) => a.start_date === '2026-07-11');
  // The album as it is after the split: its first day only.
  await page.waitForSelector('.album .pc-sub:has-text("10 Jul 2026 · 2 photos")');
  await page.click('button:has-text("Change album")');
  await page.click('.menu-item:has-text("Merge another album into this one")');
  await page.check(`.dialog input[value="${second.id}"]`);
  await screenshots(page, 'album-merge');
  await checkAccessibility(page);
  await page.click('.dialog button:has-text("Merge")');
  await page.waitForSelector(`.toast:has-text("${second.name} is now part of ${trip.name}.")`);
  assert.equal((await json('/albums?limit=500&kind=trip')).items.length, 1);
  await page.waitForSelector('.album .pc-sub:has-text("4 photos")');

  await page.click('button:has-text("Change album")');
  await page.click('.menu-item:has-text("Delete album")');
  await page.click('.dialog button:has-text("Delete album")');
  await page.waitForSelector(`.toast:has-text("${trip.name} was deleted. Its photos stay in Library.")`);
  await page.waitForSelector('.albums h1');
  assert.equal((await json('/albums?limit=500&kind=trip')).items.length, 0);
  await page.click('.toast button:has-text("Undo")');
  await page.waitForSelector('.toast:has-text("Undone.")');
  assert.equal((await json('/albums?limit=500&kind=trip')).items.length, 1);

  // Escape in view mode goes back to the list, which is asked again with
  // the ETag held; the engine's 304 draws the same cards.
  /** @type {{held: string | undefined, status: number}[]} */
  const lists = [];
  page.on('response', (r) => {
    const url = new URL(r.url());
    if (r.request().method() === 'GET' && url.pathname.endsWith('/albums') && url.searchParams.get('kind') === 'trip') {
      lists.push({ held: r.request().headers()['if-none-match'], status: r.status() });
    }
  });
  await page.waitForSelector(`.album-card[data-album="${trip.id}"]`);
  const shown = await page.locator('.album-card').allTextContents();
  for (let visit = 0; visit < 2; ++visit) {
    await page.click(`.album-card[data-album="${trip.id}"]`);
    await page.waitForSelector('.album-tile');
    await page.keyboard.press('Escape');
    await page.waitForSelector(`.albums .album-card[data-album="${trip.id}"]`);
  }
  const cards = await page.locator('.album-card').allTextContents();
  const last = lists.at(-1);
  assert.ok(last?.held, 'the list is asked with the ETag it holds');
  assert.equal(last?.status, 304);
  assert.deepEqual(cards, shown);

  // A trip opens the globe with its days.
  await page.click(`.album-card[data-album="${trip.id}"]`);
  await page.click('button:has-text("Replay on the globe")');
  await page.waitForSelector('.globe-screen');
  await p.done();
});
