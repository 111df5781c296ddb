// @ts-check
// A memory card imported in Chromium with the real engine: an ext4 image
// with 90 JPEGs and 10 MP4s in DCIM (a browser file holds about 100 photos
// at most), loop-mounted directly under /mnt
// where the engine's look for cards finds it. The dialog asks whose card
// it is, the import runs with its card, the end says what is safe, and
// the imported files are the card's own bytes.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { engineLog, makeFamily, writePhotos } from '../kit/fixture.mjs';
import { contentByPath, loopDriveMissing, makeLoopDrive } from '../kit/loop-drive.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const kPhotos = 90;
const kVideos = 10;
const missing = loopDriveMissing() ?? (execFileSync('sh', ['-c', 'command -v ffmpeg || true']).length === 0 ? 'ffmpeg is not installed' : undefined);

/** @type {import('../kit/loop-drive.mjs').LoopDrive | undefined} */
let card;

// Before the engine starts, so that the card is whole when the family's
// library opens and the engine first looks at it.
before(() => {
  if (missing) return;
  card = makeLoopDrive({ label: 'EOS_DIGITAL', usb: false });
  const dcim = join(card.mount, 'DCIM', '100CANON');
  writePhotos(
    dcim,
    Array.from({ length: kPhotos }, (_, i) => ({
      name: `IMG_${String(i + 1).padStart(4, '0')}.JPG`,
      taken: `2026:03:${String((i % 28) + 1).padStart(2, '0')} 10:00:00`,
      colour: /** @type {[number, number, number]} */ ([i % 256, (i * 7) % 256, (i * 13) % 256]),
      size: /** @type {[number, number]} */ ([16, 12]),
    })),
  );
  // One tiny film, copied with a free box of its own at the end of each,
  // which players skip, so that no two have the same bytes.
  const scratch = mkdtempSync(join(tmpdir(), 'qor-camera-film-'));
  try {
    const film = join(scratch, 'film.mp4');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=blue:s=16x16:d=0.2', '-pix_fmt', 'yuv420p', film]);
    for (let i = 0; i < kVideos; i += 1) {
      const to = join(dcim, `MVI_${String(i + 1).padStart(4, '0')}.MP4`);
      copyFileSync(film, to);
      const box = Buffer.alloc(16);
      box.writeUInt32BE(16, 0);
      box.write('free', 4, 'latin1');
      box.writeUInt32BE(i, 8);
      appendFileSync(to, box);
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
  execFileSync('sync');
});

const world = pageWithEngine({ before, after }, 'camera-import', { engineArgs: ['--camera-watch'] });
after(() => card?.remove());

test('a card with 100 new items is imported whole', { skip: missing }, async () => {
  const drive = card;
  assert.ok(drive);
  const library = join(world.folder, 'Family Photos');
  const made = await makeFamily(world.engine, { folder: library, yourName: 'Jess' });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const p = await world.open();
  const { page } = p;
  /** @type {any[]} */
  const seen = [];
  page.on('response', async (r) => {
    if (r.url().endsWith('/api/v1/cameras') && r.request().method() === 'GET' && r.ok()) seen.push(await r.json().catch(() => null));
  });
  await page.goto(world.start);
  await page.waitForSelector('.camera-dialog h2:has-text("is connected")').catch((e) => {
    throw new Error(`${e.message}\nthe page read the cameras as ${JSON.stringify(seen.at(-1))}; the engine's log said:\n${engineLog(world.engine, /camera|card|mount|volume/i)}`);
  });
  const title = (await page.textContent('.camera-dialog h2'))?.trim() ?? '';
  const name = title.replace(/ is connected$/, '');
  assert.match(await page.textContent('.camera-dialog p') ?? '', /^90 new photos and 10 videos, .*\. Nothing is deleted from the camera\.$/);
  assert.equal(await page.getAttribute('.camera-dialog .chip:has-text("Jess")', 'aria-pressed'), 'true');
  const start = page.locator('.camera-dialog button:has-text("Import 100 items")');
  assert.equal(await start.evaluate((b) => b === document.activeElement), true, 'the import button has the focus');
  await screenshots(page, 'camera-ask');
  await checkAccessibility(page);

  const started = Date.now();
  await start.click();
  const done = page.locator(`.camera-card.done h2:has-text("100 items from ${name} are safe")`);
  // Tiny files may all be copied before the first read that finds it
  // running; when a read found it so, the card showed it with its graph.
  await done.or(page.locator('.camera-card.running .speed-graph')).first().waitFor();
  if (await page.locator('.camera-card.running').count()) {
    await screenshots(page, 'camera-running');
    await checkAccessibility(page);
  }
  await done.waitFor();
  console.log(`100 items imported in ${Date.now() - started} ms`);
  assert.match(await page.textContent('.camera-card.done p') ?? '', /^90 photos and 10 videos on this computer, in Jess' folder\./);
  assert.equal(await page.locator('.camera-card.done button:has-text("Show in folder")').count(), 1);
  const running = seen.flatMap((a) => a?.items ?? []).filter((c) => c.state === 'running');
  for (const c of running) assert.ok(Array.isArray(c.progress?.speed), 'a running answer carries its speeds');
  await screenshots(page, 'camera-done');
  await checkAccessibility(page);

  // The card's files, by their bytes, are the imported ones.
  const onCard = [...contentByPath(drive.mount).values()].sort();
  const imported = [...contentByPath(library).values()].sort();
  assert.equal(onCard.length, kPhotos + kVideos);
  assert.deepEqual(imported, onCard);

  await p.done();
});
