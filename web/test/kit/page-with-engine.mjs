// @ts-check
// What a browser test file against the real engine sets up before its
// first test and takes down after its last: Chromium, the built page on a
// loopback server, the engine for that page's origin, and a temporary
// folder for the family's photos.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { browserForFile } from './browser.mjs';
import { startEngine } from './engine.mjs';
import { servePage } from './server.mjs';

/** @typedef {import('./browser.mjs').KitPage} KitPage */
/** @typedef {import('./engine.mjs').Engine} Engine */
/** @typedef {import('./server.mjs').PageServer} PageServer */
/** @typedef {NonNullable<Parameters<ReturnType<typeof browserForFile>['open']>[0]>} OpenOptions */

/**
 * @typedef {object} PageWithEngine
 * @property {Engine} engine
 * @property {PageServer} server
 * @property {string} folder a fresh temporary folder, removed after the file
 * @property {string} start the page's start document, "http://127.0.0.1:PORT/index.html"
 * @property {(options?: OpenOptions) => Promise<KitPage>} open a fresh page
 *   with the engine's descriptor unless told otherwise
 */

/**
 * Registers the set-up with the file's `before` and `after` hooks; what it
 * answers can be read from the first test on.
 * @param {{before: (fn: () => Promise<void>) => void, after: (fn: () => Promise<void>) => void}} hooks
 *   node:test's `before` and `after`
 * @param {string} name a word for the temporary folder's name
 * @param {{built?: () => Promise<{root: string, path: string, remove: () => void}>, engineArgs?: string[], browserArgs?: string[]}} [options]
 *   a page of the test's own to serve instead of the program's built page;
 *   more options for the engine; more switches for Chromium
 * @returns {PageWithEngine}
 */
export function pageWithEngine(hooks, name, options = {}) {
  const kit = browserForFile(hooks, { args: options.browserArgs ?? [] });
  /** @type {PageServer | undefined} */
  let server;
  /** @type {Engine | undefined} */
  let engine;
  /** @type {string | undefined} */
  let folder;
  /** @type {{root: string, path: string, remove: () => void} | undefined} */
  let built;
  hooks.before(async () => {
    built = options.built ? await options.built() : undefined;
    const dist = built?.root ?? process.env.QOR_PAGE_DIST;
    if (!dist) throw new Error('QOR_PAGE_DIST names no folder (ctest sets it)');
    server = await servePage(dist);
    engine = await startEngine({ origin: server.origin, args: options.engineArgs ?? [] });
    folder = mkdtempSync(join(tmpdir(), `qor-${name}-`));
  });
  hooks.after(async () => {
    try {
      await engine?.stop();
    } finally {
      await server?.close();
      if (folder) rmSync(folder, { recursive: true, force: true });
      built?.remove();
    }
  });
  /**
   * @template T
   * @param {T | undefined} value
   * @returns {T}
   */
  const ready = (value) => {
    if (value === undefined) throw new Error('the page and engine are set up in `before`: use them from a test');
    return value;
  };
  return {
    get engine() {
      return ready(engine);
    },
    get server() {
      return ready(server);
    },
    get folder() {
      return ready(folder);
    },
    get start() {
      return `${ready(server).origin}${built?.path ?? '/index.html'}`;
    },
    open(options = {}) {
      return kit.open({ descriptor: ready(engine).descriptor, ...options });
    },
  };
}
