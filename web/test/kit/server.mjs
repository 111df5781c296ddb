// @ts-check
// A loopback server for a built page, with the headers the desktop shell
// gives the page's files: the Content-Type, nosniff, and on the document the
// shell's content security policy (read from the file the build generates
// from the shell's own constant).

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { extname, join, normalize, sep } from 'node:path';

/** @type {Record<string, string>} */
const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp',
  '.png': 'image/png',
};

/** The policy the shell serves the document under. */
export function shellPolicy() {
  const file = process.env.QOR_PAGE_POLICY;
  if (!file) throw new Error('QOR_PAGE_POLICY names no file (ctest sets it)');
  return readFileSync(file, 'utf8').trim();
}

/**
 * @typedef {object} PageServer
 * @property {string} origin "http://127.0.0.1:PORT"
 * @property {(path: string, status: number, body?: string) => void} answer
 *   a fixed answer for `path` (a provoked 409, say)
 * @property {() => Promise<void>} close
 */

/**
 * Serves `root` on 127.0.0.1 at a free port.
 * @param {string} root
 * @returns {Promise<PageServer>}
 */
export async function servePage(root) {
  const policy = shellPolicy();
  /** @type {Map<string, {status: number, body: string}>} */
  const fixed = new Map();
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const given = fixed.get(path);
    if (given) {
      res.writeHead(given.status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(given.body);
      return;
    }
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const rel = normalize(path === '/' ? '/index.html' : path);
    const file = join(root, rel);
    const type = kTypes[extname(rel).toLowerCase()];
    if (!file.startsWith(root + sep) || rel.includes('\0') || !type) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('not found\n');
      return;
    }
    try {
      const body = await readFile(file);
      /** @type {Record<string, string>} */
      const headers = { 'Content-Type': type, 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store' };
      if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policy;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('not found\n');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('the page server has no port');
  return {
    origin: `http://127.0.0.1:${address.port}`,
    answer(path, status, body = '{}') {
      fixed.set(path, { status, body });
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
