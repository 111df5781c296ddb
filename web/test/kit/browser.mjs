// @ts-check
// Chromium for the page's browser tests: one browser per test file, a fresh
// context per test, the engine descriptor the shell would inject, and a
// record of every problem the page itself has: an uncaught error, an error
// its own scripts log, or a refusal by the content security policy.
// Chromium's own console lines (a 4xx/5xx answer, a refused WebSocket) are
// not the page's and are not counted.

import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const kChromium = '/usr/bin/chromium';
export const kLarge = { width: 1280, height: 800 };
export const kSmall = { width: 900, height: 600 };

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {{kind: 'error' | 'logged' | 'policy', text: string}} Problem */
/**
 * @typedef {object} KitPage
 * @property {Page} page
 * @property {Problem[]} problems
 * @property {() => void} check throws when the page had a problem
 * @property {() => Promise<void>} close
 * @property {() => Promise<void>} done check, then close
 * @property {() => Promise<Problem>} firstProblem the first problem, once there is one
 */

/**
 * @param {{args?: string[]}} [options] more switches for Chromium (a fake camera, say)
 * @returns {Promise<Browser>}
 */
export async function launchBrowser(options = {}) {
  const browser = await chromium.launch({
    executablePath: kChromium,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(options.args ?? []),
    ],
  });
  console.log(`browser: Chromium ${browser.version()}`);
  return browser;
}

// Runs in the page before its own scripts. Whatever it adds to the window
// is keyed by symbols, so the page's own view of the window is unchanged.
/** @param {{descriptor: unknown}} given */
function pageSetup(given) {
  /** @type {(kind: string, text: string) => void} */
  const report = (kind, text) => /** @type {any} */ (window).__qorKitReport(kind, text);
  if (given.descriptor !== undefined) {
    Object.defineProperty(window, '__QOR_ENGINE__', {
      value: Object.freeze(given.descriptor),
      writable: false,
      configurable: false,
      enumerable: false,
    });
  }
  const original = console.error.bind(console);
  console.error = (...args) => {
    report('logged', args.map((a) => (a instanceof Error ? a.stack ?? a.message : String(a))).join(' '));
    original(...args);
  };
  window.addEventListener('securitypolicyviolation', (e) => {
    report('policy', `${e.violatedDirective} refused ${e.blockedURI || 'inline'} at ${e.sourceFile}:${e.lineNumber}`);
  });
  // Headless Chromium never hides a page or takes its focus: the tests do.
  const view = { hidden: false, focused: true };
  const doc = Document.prototype;
  Object.defineProperty(doc, 'visibilityState', { configurable: true, get: () => (view.hidden ? 'hidden' : 'visible') });
  Object.defineProperty(doc, 'hidden', { configurable: true, get: () => view.hidden });
  Object.defineProperty(doc, 'hasFocus', { configurable: true, writable: true, value: () => view.focused });
  Object.defineProperty(window, Symbol.for('qor-kit-view'), {
    enumerable: false,
    /** @param {{hidden?: boolean, focused?: boolean}} next */
    value(next) {
      if (next.hidden !== undefined && next.hidden !== view.hidden) {
        view.hidden = next.hidden;
        document.dispatchEvent(new Event('visibilitychange'));
      }
      if (next.focused !== undefined && next.focused !== view.focused) {
        view.focused = next.focused;
        window.dispatchEvent(new FocusEvent(view.focused ? 'focus' : 'blur'));
      }
    },
  });
}

/**
 * A fresh context and page, with the descriptor when given.
 * @param {Browser} browser
 * @param {{descriptor?: unknown, viewport?: {width: number, height: number}, timezoneId?: string, permissions?: string[]}} [options]
 *   `permissions` the page has without asking ("camera", say)
 * @returns {Promise<KitPage>}
 */
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? kLarge,
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
    ...(options.permissions ? { permissions: options.permissions } : {}),
  });
  /** @type {Problem[]} */
  const problems = [];
  /** @type {((p: Problem) => void)[]} */
  const waiting = [];
  /** @param {Problem} p */
  const add = (p) => {
    problems.push(p);
    for (const w of waiting.splice(0)) w(p);
  };
  await context.exposeBinding('__qorKitReport', (_source, kind, text) => add({ kind, text }));
  await context.addInitScript(pageSetup, { descriptor: options.descriptor });
  const page = await context.newPage();
  // Every wait is on a condition, never on a time; the deadline only bounds
  // a page that never gets there. A loaded two-core machine running several
  // sanitized engines beside Chromium takes far longer than the library's
  // default 30 s for steps a quiet one does at once.
  page.setDefaultTimeout(120_000);
  page.on('pageerror', (e) => add({ kind: 'error', text: e.stack ?? e.message }));
  /** @type {KitPage} */
  const kitPage = {
    page,
    problems,
    check() {
      if (problems.length > 0) {
        throw new Error(`the page had problems:\n${problems.map((p) => `  ${p.kind}: ${p.text}`).join('\n')}`);
      }
    },
    close: () => context.close(),
    firstProblem() {
      const first = problems[0];
      return first ? Promise.resolve(first) : new Promise((resolve) => waiting.push(resolve));
    },
    async done() {
      try {
        kitPage.check();
      } finally {
        await context.close();
      }
    },
  };
  return kitPage;
}

/**
 * One browser for the test file that calls it: launched before its first
 * test and closed after its last.
 * @param {{before: (fn: () => Promise<void>) => void, after: (fn: () => Promise<void>) => void}} hooks
 *   node:test's `before` and `after`
 * @param {{args?: string[]}} [options] more switches for Chromium
 */
export function browserForFile(hooks, options = {}) {
  /** @type {Browser | undefined} */
  let browser;
  hooks.before(async () => {
    browser = await launchBrowser(options);
  });
  hooks.after(async () => {
    await browser?.close();
  });
  return {
    /** @param {Parameters<typeof openPage>[1]} [options] */
    open(options) {
      if (!browser) throw new Error('the browser is not running yet');
      return openPage(browser, options);
    },
  };
}

/**
 * The page hidden or shown, behind other windows or in front, as the window
 * would make it: one `visibilitychange` per change of `hidden`, `blur` or
 * `focus` per change of focus.
 * @param {Page} page
 * @param {{hidden?: boolean, behind?: boolean}} how
 */
export async function setView(page, how) {
  const next = {
    hidden: how.hidden,
    focused: how.behind === undefined ? undefined : !how.behind,
  };
  await page.evaluate((n) => /** @type {any} */ (window)[Symbol.for('qor-kit-view')](n), next);
}

/**
 * Screenshots at the window's largest and smallest size, kept as artefacts.
 * @param {Page} page
 * @param {string} name
 */
export async function screenshots(page, name) {
  const dir = process.env.QOR_ARTEFACT_DIR ?? join(tmpdir(), 'qor-artefacts');
  mkdirSync(dir, { recursive: true });
  const before = page.viewportSize();
  for (const size of [kLarge, kSmall]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: join(dir, `${name}-${size.width}x${size.height}.png`) });
  }
  if (before) await page.setViewportSize(before);
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/**
 * Runs axe-core in the page (evaluated: the policy refuses added script
 * elements) and fails on serious or critical findings.
 * @param {Page} page
 */
export async function checkAccessibility(page) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const axe = /** @type {any} */ (window).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((/** @type {any} */ v) => v.impact === 'serious' || v.impact === 'critical')
      .map((/** @type {any} */ v) => `${v.id} (${v.impact}): ${v.nodes.map((/** @type {any} */ n) => n.target.join(' ')).join(', ')}`);
  });
  if (found.length > 0) throw new Error(`accessibility problems:\n  ${found.join('\n  ')}`);
}

/**
 * Stops the page's clock `ahead` ms past the page's own time and returns
 * that time. The installed clock runs on in real time until it is stopped,
 * and Playwright cannot stop it in its past: on a loaded machine the step
 * from reading the page's time to stopping the clock can take longer than
 * `ahead`. A stop that came too late has stopped the clock all the same
 * (where it was), so asking again from the time it now reads holds.
 * @param {Page} page
 * @param {number} [ahead]
 * @returns {Promise<number>} the page's time once stopped
 */
export async function pauseClock(page, ahead = 1_000) {
  for (let tries = 1; ; ++tries) {
    const at = (await page.evaluate(() => Date.now())) + ahead;
    try {
      await page.clock.pauseAt(at);
      return at;
    } catch (e) {
      if (tries >= 3 || !String(e).includes('Cannot fast-forward to the past')) throw e;
    }
  }
}
