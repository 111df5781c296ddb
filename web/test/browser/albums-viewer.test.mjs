// @ts-check
// The album screens as a Viewer computer draws them, in Chromium with the
// real engine's albums and free space. One engine cannot be a Viewer of
// itself, so the page is told it is one (its role in GET /engine) and the
// Viewer's own answers (GET /viewer, the kept albums and their changes)
// come from the test: the list says what is kept from where, the album's
// "Keep on this computer" switch keeps the trip, the list then tags its
// card "Kept here", and a refused release says the album is not known yet.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';
import { familyWithTrip } from '../kit/fixture.mjs';

const world = pageWithEngine({ before, after }, 'albums-viewer');
const kFrom = "Ada's Mac";

test('a Viewer keeps a trip by its switch, and the list tags it and says what is kept from where', async () => {
  const trip = await familyWithTrip(world.engine, world.folder);

  const p = await world.open();
  const { page } = p;
  /** @type {Map<string, {id: string, found: boolean, photos: number, copies_here: number}>} */
  const kept = new Map();
  const keptAnswer = () => ({ albums: [...kept.values()], kept_bytes: 0 });
  /** @type {string[][]} */
  const asked = [];
  await page.route(
    (url) => url.pathname.endsWith('/api/v1/engine'),
    async (route) => {
      const answer = await route.fetch();
      const body = await answer.json();
      body.this_device = { ...body.this_device, role: 'viewer' };
      await route.fulfill({ response: answer, json: body });
    },
  );
  await page.route(
    (url) => url.pathname.endsWith('/api/v1/viewer'),
    (route) => route.fulfill({ json: { from_name: kFrom, state: 'up_to_date', photos_known: 9, previews_missing: 0, kept_albums: kept.size } }),
  );
  await page.route(
    (url) => url.pathname.includes('/api/v1/viewer/kept'),
    async (route) => {
      const request = route.request();
      if (request.method() === 'GET') return route.fulfill({ json: keptAnswer() });
      const ids = request.postDataJSON().albums;
      asked.push([new URL(request.url()).pathname.replace(/.*\/api\/v1/, ''), ...ids]);
      if (request.url().endsWith('/remove')) {
        return route.fulfill({ status: 404, json: { error: { code: 'not_found', message: '', details: {} } } });
      }
      for (const id of ids) kept.set(id, { id, found: true, photos: trip.photo_count, copies_here: 0 });
      return route.fulfill({ json: keptAnswer() });
    },
  );
  const storage = await (await world.engine.call('/storage')).json();
  assert.equal(typeof storage.free_bytes, 'number');

  await page.goto(world.start);
  await page.click('.nav:has-text("Albums")');
  const card = page.locator(`.album-card[data-album="${trip.id}"]`);
  await card.waitFor();
  assert.equal(
    await page.textContent('.viewer-kept-line'),
    `No album is kept on this computer. The photos of every album show here as small previews. A photo that is not kept opens from ${kFrom} when you click it. Open an album to keep it.`,
  );
  assert.equal(await card.locator('.tag').count(), 0);

  await card.click();
  const row = page.locator('.keep-row');
  await row.waitFor();
  const toggle = row.getByRole('switch', { name: 'Keep on this computer' });
  assert.equal(await toggle.isChecked(), false);
  assert.match(
    (await row.locator('p').first().textContent()) ?? '',
    new RegExp(`^Copies 4 photos( \\(about [^)]+\\))? to the folder Albums on this computer\\. They stay here when ${kFrom} is off\\. Free space on this computer: .+\\.$`),
  );
  await screenshots(page, 'album-viewer-keep');
  await checkAccessibility(page);

  await toggle.click();
  await row.locator('p:text-is("Copying: 0 of 4 photos to the folder Albums on this computer.")').waitFor();
  assert.equal(await toggle.isChecked(), true);
  assert.deepEqual(asked, [['/viewer/kept', trip.id]]);

  // A release the engine does not know of yet leaves the album kept.
  await toggle.click();
  await row.locator('[role="alert"]:text-is("This album is not known on this computer yet. Try again in a moment.")').waitFor();
  assert.equal(await toggle.isChecked(), true);
  assert.deepEqual(asked.at(-1), ['/viewer/kept/remove', trip.id]);

  await page.click('.album .back-row button:has-text("Back")');
  await card.locator('.tag:has-text("Kept here")').waitFor();
  assert.match((await page.textContent('.viewer-kept-line')) ?? '', new RegExp(`^1 album · .+ kept on this computer\\. .+ opens from ${kFrom} when you click it\\.$`));
  await screenshots(page, 'albums-viewer-kept');
  await checkAccessibility(page);
  await p.done();
});
