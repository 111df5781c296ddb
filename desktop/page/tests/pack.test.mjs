// @ts-check
// The page's build and packing: a rebuild into the same folder leaves no
// older hashed file behind, and the packed table holds what the build wrote.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { pack, pageHash, perfectHash } from '../tools/pack.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', '..', 'web');

/** @param {string} folder */
function tableOf(folder) {
  return readFileSync(join(folder, 'page_files.tsv'), 'utf8')
    .trim()
    .split('\n')
    .map((line) => line.split('\t')[0]);
}

test('a rebuild after a change embeds only the new hashed files', () => {
  const work = mkdtempSync(join(tmpdir(), 'qor-page-build-'));
  try {
    const source = join(work, 'web');
    mkdirSync(source);
    for (const item of ['index.html', 'src', 'vite.config.ts', 'package.json']) {
      cpSync(join(web, item), join(source, item), { recursive: true });
    }
    symlinkSync(join(web, 'node_modules'), join(source, 'node_modules'));
    // The world grid lies beside the page, in the album engine's data.
    const places = join('core', 'album', 'data', 'places');
    mkdirSync(join(work, places), { recursive: true });
    cpSync(join(web, '..', places, 'world.json'), join(work, places, 'world.json'));
    const out = join(work, 'dist');
    const packed = join(work, 'packed');
    const build = () => {
      execFileSync(process.execPath, [join(source, 'node_modules/vite/bin/vite.js'), 'build', '--logLevel', 'warn'], {
        cwd: source,
        env: { ...process.env, QOR_PAGE_OUT: out },
        stdio: ['ignore', 'ignore', 'inherit'],
      });
      pack(out, packed);
      return tableOf(packed);
    };
    // A hashed file an older build left must not be embedded.
    mkdirSync(join(out, 'assets'), { recursive: true });
    writeFileSync(join(out, 'assets', 'index-0ld0ld00.js'), 'old');
    const first = build();
    assert.ok(!first.includes('/assets/index-0ld0ld00.js'));
    assert.ok(first.includes('/index.html'));
    const firstScript = first.find((p) => /^\/assets\/index-.*\.js$/.test(p));
    assert.ok(firstScript);

    appendFileSync(join(source, 'src', 'main.ts'), '\nconsole.info("changed");\n');
    const second = build();
    const secondScript = second.find((p) => /^\/assets\/index-.*\.js$/.test(p));
    assert.ok(secondScript && secondScript !== firstScript);
    assert.ok(!second.includes(firstScript));
    assert.ok(!existsSync(join(out, firstScript)));
    // The style sheet did not change: the same name, once.
    const css = (/** @type {string[]} */ t) => t.filter((p) => p.endsWith('.css'));
    assert.deepEqual(css(second), css(first));
    assert.equal(second.length, first.length);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('the perfect hash gives every path of a large page a slot of its own', () => {
  const paths = [
    '/index.html',
    ...Array.from({ length: 250 }, (_, i) => `/flags/${String.fromCharCode(97 + (i % 26))}${String.fromCharCode(97 + Math.floor(i / 26))}.webp`),
    ...Array.from({ length: 12 }, (_, i) => `/assets/chunk${i}-AbC${i}xYz.js`),
  ];
  const keys = paths.map((p) => Buffer.from(p, 'utf8'));
  const { seed, size } = perfectHash(keys);
  assert.equal(size & (size - 1), 0);
  const slots = new Set(keys.map((k) => pageHash(k, seed) & (size - 1)));
  assert.equal(slots.size, keys.length);
});

test('packing refuses a file it cannot type and a folder without a document', () => {
  const work = mkdtempSync(join(tmpdir(), 'qor-page-pack-'));
  try {
    writeFileSync(join(work, 'index.html'), '<!doctype html>');
    writeFileSync(join(work, 'notes.xyz'), 'x');
    assert.throws(() => pack(work, join(work, 'out1')), /no Content-Type known for \/notes\.xyz/);
    rmSync(join(work, 'notes.xyz'));
    rmSync(join(work, 'index.html'));
    writeFileSync(join(work, 'a.js'), '1');
    assert.throws(() => pack(work, join(work, 'out2')), /holds no index\.html/);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
