// @ts-check
// A photo deleted by hand while a backup drive holds its copy: Home's
// banner puts it back from the drive through the real engine, the file is
// back byte for byte, and the quiet line that says so goes after 60 s of
// the page's clock.
//
// The engine also copies missing photos back by itself at each look at the
// drives. So the engine looks only every ten minutes here, and the photo is
// deleted right after a look: the first look after a start copies to every
// plugged drive, and the end of that copy is seen in the drive list. Then
// the press has the drive to itself.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { browserForFile, checkAccessibility, pauseClock, screenshots } from '../kit/browser.mjs';
import { startEngine } from '../kit/engine.mjs';
import { gateEvents } from '../kit/event-gate.mjs';
import { familyWithPhotos, threeYears, until } from '../kit/fixture.mjs';
import { engineTakesUsbDrive, loopDriveMissing, makeLoopDrive, mirrorOf } from '../kit/loop-drive.mjs';
import { servePage } from '../kit/server.mjs';

/** @typedef {import('../kit/loop-drive.mjs').LoopDrive} LoopDrive */

const missing = loopDriveMissing() ?? (engineTakesUsbDrive() ? undefined : 'the engine cannot be told of a USB drive (--usb-drive)');
const kit = browserForFile({ before, after });
/** @type {import('../kit/server.mjs').PageServer} */
let server;
/** @type {import('../kit/engine.mjs').Engine | undefined} */
let engine;
/** @type {LoopDrive | undefined} */
let drive;
const folder = mkdtempSync(join(tmpdir(), 'qor-home-put-back-'));
before(async () => {
  const dist = process.env.QOR_PAGE_DIST;
  if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
  server = await servePage(dist);
  if (!missing) drive = makeLoopDrive({ label: 'BACKUP', usb: true });
});
after(async () => {
  try {
    await engine?.stop();
  } finally {
    drive?.remove();
    await server?.close();
    rmSync(folder, { recursive: true, force: true });
  }
});

/** @param {string} file */
const b3 = (file) => execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();

test('a photo deleted by hand comes back from the backup drive with "Put it back now", and the quiet line goes after 60 s', { skip: missing }, async () => {
  const mount = /** @type {LoopDrive} */ (drive).mount;
  const appData = join(folder, 'app');
  const args = [.../** @type {LoopDrive} */ (drive).engineArgs, '--drive-look-ms', '600000'];
  engine = await startEngine({ origin: server.origin, appData, args });
  await familyWithPhotos(engine, join(folder, 'photos'), threeYears(4));
  const family = join(folder, 'photos', 'Family Photos');
  const people = await (await engine.call('/people')).json();
  const gone = join(family, people.items[0].folder_name, 'p0.jpg');
  const sum = b3(gone);
  const mirrorId = await mirrorOf(engine, mount);
  // A file gone counts as missing at once; the setting is read when the
  // engine opens the library.
  await engine.stop();
  engine = undefined;
  const settingsFile = join(family, '.qor', 'settings.json');
  writeFileSync(settingsFile, JSON.stringify({ ...JSON.parse(readFileSync(settingsFile, 'utf8')), missing_after_min: 0 }));

  const started = Date.now();
  engine = await startEngine({ origin: server.origin, appData, args });
  const running = engine;
  // The page is open before the look ends, so that the press follows it
  // closely: the banner comes with the engine's event.
  const p = await kit.open({ descriptor: running.descriptor });
  const { page } = p;
  const gate = await gateEvents(page);
  await page.clock.install();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForSelector('.home .hero');
  await until(async () => {
    const { items } = await (await running.call('/mirrors')).json();
    const m = items.find((/** @type {any} */ d) => d.id === mirrorId);
    return m?.state === 'up_to_date' && m.last_complete_ms >= started ? m : undefined;
  }, "the first look's copy to the drive");
  rmSync(gone);
  const banner = page.locator('#missing-banner');
  await banner.waitFor();
  assert.equal(
    (await banner.locator('.body').textContent())?.split('Show the photo')[0],
    `1 photo is missing from ${family}. They were deleted or moved outside Quorrel. If you deleted them by mistake, you can also restore them from the Trash.`,
  );
  await screenshots(page, 'home-missing-one');
  await checkAccessibility(page);

  // From here the page's clock moves only when the test moves it, and the
  // engine's events wait at the gate until the photo is back on disk.
  await pauseClock(page);
  gate.hold();
  const asked = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/v1/missing/restore');
  await banner.locator('button:has-text("Put it back now")').click();
  const { job } = await (await asked).json();
  await banner.locator('button:has-text("Putting back ...")').waitFor();
  assert.equal(await banner.locator('button:has-text("Putting back ...")').isDisabled(), true);
  await gate.arrived((m) => m.type === 'missing.changed' && m.data?.restore === true);
  assert.ok(existsSync(gone), 'the photo is back in its folder');
  assert.equal(b3(gone), sum, 'the photo is back byte for byte');
  const { result } = await (await running.call(`/jobs/${job.id}`)).json();
  assert.deepEqual([result?.requested, result?.restored], [1, 1], 'the press put the photo back');

  // The engine's events reach the page: the quiet line counts the photo
  // once, though the drive's copy and the end of the restore both say it.
  await gate.passUntil((m) => m.type === 'missing.changed' && m.data?.restore === true);
  const line = page.locator('.put-back-line');
  await line.waitFor();
  const putBackAt = await page.evaluate(() => Date.now());
  const said = gate.passed.filter((m) => m.type === 'missing.changed' && m.data?.fetched_back === 1);
  assert.deepEqual(said.map((m) => m.data.restore === true), [false, true], "the drive's copy, then the end of the restore");
  // The press follows its job every 500 ms; once it ended, Home loads and
  // the banner goes.
  for (let i = 0; i < 240 && (await banner.count()) > 0; i++) await page.clock.runFor(500);
  assert.equal(await banner.count(), 0, 'the banner goes once the photo is back');
  gate.open();
  assert.equal(await line.textContent(), '1 photo was deleted or moved outside the app. It was put back. Close');
  await screenshots(page, 'home-put-back-line');
  // The accessibility check waits on timers of its own: the clock runs for
  // it, a second or two of the line's 60.
  await page.clock.resume();
  await checkAccessibility(page);
  await pauseClock(page);

  const now = await page.evaluate(() => Date.now());
  await page.clock.runFor(putBackAt + 60_000 - 1 - now);
  await page.evaluate(() => 0);
  assert.equal(await line.count(), 1, 'the quiet line stays for 60 s');
  await page.clock.runFor(1);
  await line.waitFor({ state: 'detached' });
  await p.done();
});
