// @ts-check
// Photos removed by hand with `rm` while the real engine runs: Home's banner
// counts them, shows them in the Library, and words the refusal when no
// other copy is known. The family's settings count a file gone as missing
// at once (they are read when the engine opens the library, so the engine
// is started again on the same app data).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { browserForFile, checkAccessibility, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { familyWithPhotos, until } from '../kit/fixture.mjs';
import { servePage } from '../kit/server.mjs';

const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {import('../kit/engine.mjs').Engine | undefined} */
let engine;
const folder = mkdtempSync(join(tmpdir(), 'qor-home-missing-'));
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
});
after(async () => {
  try {
    await engine?.stop();
  } finally {
    await server?.close();
    rmSync(folder, { recursive: true, force: true });
  }
});

test('12 photos removed with rm: the banner counts them, opens them in the Library, and says no copy is known', async () => {
  const appData = join(folder, 'app');
  engine = await startEngine({ origin: server.origin, appData });
  const photos = Array.from({ length: 14 }, (_, i) => ({ name: `p${i}.jpg`, taken: `2026:05:${String(i + 1).padStart(2, '0')} 10:00:00` }));
  await familyWithPhotos(engine, join(folder, 'photos'), photos);
  const family = join(folder, 'photos', 'Family Photos');
  const people = await (await engine.call('/people')).json();
  const files = photos.map((p) => join(family, people.items[0].folder_name, p.name));
  await engine.stop();
  engine = undefined;
  const settingsFile = join(family, '.qor', 'settings.json');
  writeFileSync(settingsFile, JSON.stringify({ ...JSON.parse(readFileSync(settingsFile, 'utf8')), missing_after_min: 0 }));
  for (const f of files.slice(0, 12)) rmSync(f);
  engine = await startEngine({ origin: server.origin, appData });
  const running = engine;
  await until(async () => {
    const r = await running.call('/status');
    const item = r.ok ? (await r.json()).attention?.find((/** @type {any} */ a) => a.kind === 'missing_files') : undefined;
    return item?.count === 12 ? item : undefined;
  }, 'missing files alert of 12');

  const p = await kit.open({ descriptor: running.descriptor });
  await p.page.goto(`${server.origin}/index.html`);
  const banner = p.page.locator('#missing-banner');
  await banner.waitFor();
  assert.equal(
    (await banner.locator('.body').textContent())?.split('Show the 12 photos')[0],
    `12 photos are missing from ${family}. They were deleted or moved outside Quorrel. If you deleted them by mistake, you can also restore them from the Trash.`,
  );
  // The banner's buttons are reached by Tab from the page's header, one
  // after the other.
  await p.page.focus('.home-head button');
  const focused = () => p.page.evaluate(() => document.activeElement?.textContent);
  for (let i = 0; i < 10 && (await focused()) !== 'Show the 12 photos'; ++i) await p.page.keyboard.press('Tab');
  assert.equal(await focused(), 'Show the 12 photos');
  await p.page.keyboard.press('Tab');
  assert.equal(await focused(), 'Put them back now');
  await screenshots(p.page, 'home-missing-banner');
  await checkAccessibility(p.page);

  // Nothing else holds a copy: the refusal in the page's own words.
  await banner.locator('button:has-text("Put them back now")').click();
  await banner.locator('.outcome').waitFor();
  assert.equal(await banner.locator('.outcome').textContent(), 'No other computer or backup drive holds a copy. The Trash may still have them.');

  await banner.locator('button:has-text("Show the 12 photos")').click();
  await p.page.waitForSelector('main h1:has-text("Your photos and videos")');
  await p.page.waitForFunction(() => document.querySelector('main')?.textContent?.includes('File missing on disk'));
  assert.equal(await p.page.getAttribute('.nav:has-text("Library")', 'aria-current'), 'page');
  await p.done();
});
