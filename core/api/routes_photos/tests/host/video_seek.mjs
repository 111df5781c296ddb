// Headless Chromium plays a video from the media route and seeks it to 3 s:
// the browser asks by byte ranges and every answer it gets is a 206.
// Arguments: the page folder (for playwright-core) and the video's address.
import { createRequire } from 'node:module';

const [web, url] = process.argv.slice(2);
const { chromium } = createRequire(`${web}/package.json`)('playwright-core');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  const statuses = [];
  page.on('response', (r) => {
    if (r.url() === url) statuses.push(r.status());
  });
  await page.setContent(`<video muted preload="auto" src="${url}"></video>`);
  const at = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const v = document.querySelector('video');
        v.onerror = () => reject(new Error(`the video failed: code ${v.error && v.error.code}`));
        const seek = () => {
          v.onseeked = () => resolve(v.currentTime);
          v.currentTime = 3;
        };
        if (v.readyState >= 1) seek();
        else v.onloadedmetadata = seek;
      }),
  );
  if (Math.abs(at - 3) > 0.5) throw new Error(`the video stands at ${at} s, not 3 s`);
  if (statuses.length === 0) throw new Error('the browser made no request for the video');
  if (statuses.some((s) => s !== 206)) throw new Error(`answers other than 206: ${statuses.join(' ')}`);
  console.log(`seeked to ${at} s over ${statuses.length} range requests`);
} finally {
  await browser.close();
}
