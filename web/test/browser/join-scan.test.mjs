// @ts-check
// The join page reads a link from a QR code held in front of the camera,
// in Chromium with its fake camera playing a picture made here: a code of
// other text is refused once and the camera keeps looking; the Photo
// home's own link fills the box, and every camera track ends. Chromium
// opens the camera's file at each start, so the test writes the next
// picture between two starts.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { checkAccessibility, screenshots } from '../kit/browser.mjs';
import { makeFamily } from '../kit/fixture.mjs';
import { pageWithEngine } from '../kit/page-with-engine.mjs';

const pictures = mkdtempSync(join(tmpdir(), 'qor-join-scan-'));
const camera = join(pictures, 'camera.y4m');
after(() => rmSync(pictures, { recursive: true, force: true }));

/** The fake camera's picture: `text` as a QR code on a white 640 by 480 frame. @param {string} text */
function showToCamera(text) {
  const png = join(pictures, 'code.png');
  execFileSync('qrencode', ['-o', png, '-s', '6', '-m', '4', text]);
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-y', '-loop', '1', '-i', png, '-t', '1', '-r', '10',
    '-vf', 'scale=440:440:flags=neighbor,pad=640:480:100:20:color=white,format=yuv420p',
    '-f', 'yuv4mpegpipe', camera,
  ]);
}
showToCamera('nothing yet');

const world = pageWithEngine({ before, after }, 'join-scan', {
  browserArgs: ['--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${camera}`],
});

test('a code of other text is refused once; the Photo home link fills the box and the camera goes out', async () => {
  const p = await world.open({ permissions: ['camera'] });
  const { page } = p;
  await page.goto(world.start);
  await page.click('button:has-text("Continue a family that already exists")');
  await page.click('.join-option:has-text("Add this computer as a second computer")');
  await page.waitForSelector('.join-link');
  // Every stream the page is given, to see its tracks end; and each time
  // the scan line is written.
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.kitStreams = [];
    w.kitLines = [];
    const media = navigator.mediaDevices;
    const ask = media.getUserMedia.bind(media);
    media.getUserMedia = async (c) => {
      const s = await ask(c);
      w.kitStreams.push(s);
      return s;
    };
    const line = /** @type {HTMLElement} */ (document.querySelector('.scan-line'));
    new MutationObserver(() => w.kitLines.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
  });

  showToCamera('https://example.org/not-a-join-code');
  await page.click('button:has-text("Scan the code with the camera")');
  await page.waitForSelector('.scan-caption:text-is("Hold the code inside the frame. The picture stays on this computer.")');
  const notJoin = 'This is not a join code of Quorrel. Hold the code that the other computer shows in front of the camera.';
  await page.waitForSelector(`.scan-line.prob-text:text-is("${notJoin}")`);
  await screenshots(page, 'join-scan-other-code');
  await checkAccessibility(page);
  // The code stays in view for many more looks: nothing is said again and
  // the camera keeps looking.
  await sleep(1_500);
  assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).kitLines.filter(Boolean)), [notJoin]);
  assert.equal(await page.isVisible('.scan-video'), true);
  assert.equal(await page.isVisible('.scan-button'), false);
  await page.click('.scan-view button:text-is("Stop")');
  await page.waitForSelector('.scan-button', { state: 'visible' });
  assert.equal(await page.evaluate(() => /** @type {any} */ (window).kitStreams[0].getTracks().every((/** @type {MediaStreamTrack} */ t) => t.readyState === 'ended')), true);

  // The Photo home is made now, on the same engine: the page stays on
  // its join page, and the link it hands out is held up to the camera.
  const made = await makeFamily(world.engine, { familyName: 'Smith', folder: join(world.folder, 'Family Photos') });
  assert.ok('family' in made, 'missing' in made ? made.missing : '');
  const opened = await world.engine.call('/pairing', { method: 'POST', body: '{}' });
  assert.equal(opened.status, 201);
  const link = /** @type {{link: string}} */ (await opened.json()).link;
  assert.match(link, /^qor:\/\/pair\?/);
  showToCamera(link);
  await page.click('button:has-text("Scan the code with the camera")');
  await page.waitForSelector('.scan-line:text-is("Code read. The link is in the box. Check the folder, then press Join.")');
  assert.equal(await page.inputValue('.join-link'), link);
  assert.equal(await page.evaluate(() => document.querySelector('.scan-line')?.classList.contains('prob-text')), false);
  await page.waitForSelector('.scan-view', { state: 'hidden' });
  const ended = await page.evaluate(() => {
    const streams = /** @type {MediaStream[]} */ (/** @type {any} */ (window).kitStreams);
    return streams.map((s) => s.getTracks().map((t) => t.readyState));
  });
  assert.deepEqual(ended, [['ended'], ['ended']]);
  assert.equal(await page.evaluate(() => /** @type {HTMLVideoElement} */ (document.querySelector('.scan-video')).srcObject), null);
  await screenshots(page, 'join-scan-read');
  await p.done();
});
