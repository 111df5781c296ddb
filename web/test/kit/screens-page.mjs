// @ts-check
// Builds the test page that mounts the parts no screen holds yet (see
// test/screens-page) into a folder of its own, beside and never inside the
// program's built page.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { build } from 'vite';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

/**
 * @returns {Promise<{root: string, path: string, remove: () => void}>} the
 *   built folder and the page's path in it
 */
export async function buildScreensPage() {
  const root = mkdtempSync(join(tmpdir(), 'qor-screens-page-'));
  await build({
    root: web,
    configFile: false,
    base: './',
    logLevel: 'warn',
    build: {
      outDir: root,
      emptyOutDir: true,
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      rollupOptions: { input: join(web, 'test', 'screens-page', 'index.html') },
    },
  });
  return { root, path: '/test/screens-page/index.html', remove: () => rmSync(root, { recursive: true, force: true }) };
}
