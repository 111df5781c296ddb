// @ts-check
// How long a start of the page takes: from navigation to the mark
// "qor-first-screen", over 20 loads in Chromium with the real engine,
// beside Chromium loading a static page of the same size (a document, a
// script and a style sheet of the built page's sizes, whose script marks the
// same name when it runs) in the same run, alternating.
//
//   QOR_ENGINE_BIN=… QOR_PAGE_DIST=… QOR_PAGE_POLICY=… node bench/first-screen.mjs [loads]

import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchBrowser, openPage } from '../test/kit/browser.mjs';
import { startEngine } from '../test/kit/engine.mjs';
import { servePage } from '../test/kit/server.mjs';

const loads = Number(process.argv[2] ?? 20);
const given = process.env.QOR_PAGE_DIST;
if (!given) throw new Error('QOR_PAGE_DIST names no folder');
const dist = given;

/** @param {string} ext */
function builtSize(ext) {
  return readdirSync(join(dist, 'assets'))
    .filter((f) => f.startsWith('index-') && f.endsWith(ext))
    .reduce((n, f) => n + statSync(join(dist, 'assets', f)).size, 0);
}

// The static page: the same three files, of the same sizes, nothing asked.
const still = mkdtempSync(join(tmpdir(), 'qor-static-page-'));
mkdirSync(join(still, 'assets'));
const mark = "performance.mark('qor-first-screen');\n";
const pad = (/** @type {number} */ n, /** @type {string} */ start) => start + '/*' + 'x'.repeat(Math.max(0, n - start.length - 4)) + '*/';
writeFileSync(join(still, 'assets', 'page.js'), pad(builtSize('.js'), mark));
writeFileSync(join(still, 'assets', 'page.css'), pad(builtSize('.css'), 'h1{font-size:26px}\n'));
const html = readFileSync(join(dist, 'index.html'), 'utf8')
  .replace(/\.\/assets\/index-[^"]+\.js/, './assets/page.js')
  .replace(/\.\/assets\/index-[^"]+\.css/, './assets/page.css')
  .replace('<div id="app">', '<div id="app"><h1>Quorrel</h1>');
writeFileSync(join(still, 'index.html'), html);

const pageServer = await servePage(dist);
const staticServer = await servePage(still);
const engine = await startEngine({ origin: pageServer.origin });
const browser = await launchBrowser();

/**
 * @param {string} url
 * @param {unknown} descriptor
 */
async function once(url, descriptor) {
  const p = await openPage(browser, { descriptor });
  await p.page.goto(url);
  await p.page.waitForFunction(() => performance.getEntriesByName('qor-first-screen').length > 0);
  const ms = await p.page.evaluate(() => performance.getEntriesByName('qor-first-screen')[0]?.startTime ?? NaN);
  p.check();
  await p.close();
  return ms;
}

/** @type {number[]} */
const page = [];
/** @type {number[]} */
const plain = [];
try {
  await once(`${pageServer.origin}/index.html`, engine.descriptor);
  await once(`${staticServer.origin}/index.html`, undefined);
  for (let i = 0; i < loads; ++i) {
    page.push(await once(`${pageServer.origin}/index.html`, engine.descriptor));
    plain.push(await once(`${staticServer.origin}/index.html`, undefined));
  }
} finally {
  await browser.close();
  await engine.stop();
  await pageServer.close();
  await staticServer.close();
  rmSync(still, { recursive: true, force: true });
}

/** @param {number[]} v */
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? /** @type {number} */ (s[m]) : (/** @type {number} */ (s[m - 1]) + /** @type {number} */ (s[m])) / 2;
};
const fmt = (/** @type {number} */ n) => n.toFixed(1);
console.log(`navigation to qor-first-screen over ${loads} loads (engine asked, first screen drawn):`);
console.log(`  page:          median ${fmt(median(page))} ms, worst ${fmt(Math.max(...page))} ms`);
console.log(`  static page:   median ${fmt(median(plain))} ms, worst ${fmt(Math.max(...plain))} ms (same sizes, no engine)`);
console.log(`  ratio page/static: median ${(median(page) / median(plain)).toFixed(2)}, worst ${(Math.max(...page) / Math.max(...plain)).toFixed(2)}`);
