// @ts-check
// The free-software list: made from the packages owning the files the build
// resolved and the page's own dependencies, and built into the page as a
// chunk of its own.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const tool = join(here, '..', 'tools', 'licences.mjs');

/** @param {string} text */
const titles = (text) =>
  text
    .split('\n')
    .filter((l) => l.startsWith('==== '))
    .map((l) => l.slice(5));

test('each owning source package once, the npm dependencies after, nothing unowned', () => {
  const work = mkdtempSync(join(tmpdir(), 'qor-licences-'));
  try {
    // A page with one dependency whose licence holds a line that looks
    // like the list's block mark.
    const web = join(work, 'web');
    mkdirSync(join(web, 'node_modules', 'tiny'), { recursive: true });
    writeFileSync(join(web, 'package.json'), JSON.stringify({ dependencies: { tiny: '^1.0.0' } }));
    writeFileSync(join(web, 'node_modules', 'tiny', 'package.json'), JSON.stringify({ version: '1.2.3', license: 'MIT' }));
    writeFileSync(join(web, 'node_modules', 'tiny', 'LICENSE'), 'MIT License\r\n==== not a block\r\n');
    const unowned = join(work, 'libmine.so');
    writeFileSync(unowned, '');
    const carried = join(work, 'carried.txt');
    // The development link and the library itself: one package, one block.
    writeFileSync(
      carried,
      ['/usr/lib/x86_64-linux-gnu/libsqlite3.so', '/usr/lib/x86_64-linux-gnu/libsqlite3.so.0', unowned, ''].join('\n'),
    );
    const out = join(work, 'list.txt');
    execFileSync(process.execPath, [tool, out, web, carried], { stdio: ['ignore', 'ignore', 'pipe'] });
    const text = readFileSync(out, 'utf8');
    const names = titles(text);
    assert.equal(names.length, 2, names.join(' | '));
    assert.match(names[0] ?? '', /^sqlite3 \S+ \(Debian packages: libsqlite3-0\)$/);
    assert.equal(names[1], 'tiny 1.2.3 (npm package, MIT)');
    assert.match(text, /\n {1}==== not a block\n?/);
    assert.ok(!text.includes('\r'));
    assert.match(text.slice(text.indexOf('==== sqlite3')), /public domain/i);
    assert.match(text.split('\n')[0] ?? '', /^Free software inside Quorrel$/);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('the pictures a script made from an npm package are listed with that package, its version and its licence', () => {
  const work = mkdtempSync(join(tmpdir(), 'qor-licences-'));
  try {
    const web = join(work, 'web');
    mkdirSync(join(web, 'public', 'flags'), { recursive: true });
    mkdirSync(join(web, 'tools'));
    writeFileSync(join(web, 'package.json'), JSON.stringify({}));
    writeFileSync(join(web, 'public', 'flags', 'LICENSE.txt'), 'The MIT License (MIT)\n\nCopyright (c) 2013 Someone\n');
    const script = join(web, 'tools', 'make-flags.sh');
    writeFileSync(script, 'set -e\nversion=7.5.0\n(cd "$work" && npm pack "flag-icons@$version" --silent)\n');
    const carried = join(work, 'carried.txt');
    writeFileSync(carried, '/usr/lib/x86_64-linux-gnu/libsqlite3.so.0\n');
    const out = join(work, 'list.txt');
    execFileSync(process.execPath, [tool, out, web, carried], { stdio: ['ignore', 'ignore', 'pipe'] });
    const text = readFileSync(out, 'utf8');
    assert.equal(titles(text)[1], "flag-icons 7.5.0 (npm package, MIT, made into the globe's flag pictures)");
    assert.match(text, /made into the globe's flag pictures\)\nThe MIT License \(MIT\)\n\nCopyright \(c\) 2013 Someone\n$/);

    // A script that no longer names its package is an error, not a gap.
    writeFileSync(script, 'set -e\nnpm pack flag-icons\n');
    assert.throws(() => execFileSync(process.execPath, [tool, out, web, carried], { stdio: ['ignore', 'ignore', 'pipe'] }));
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('the built page carries the list the build made, without test tools', { skip: !process.env.QOR_PAGE_DIST }, () => {
  const assets = join(process.env.QOR_PAGE_DIST ?? '', 'assets');
  const chunk = readdirSync(assets).find((f) => /^licences-computer-.*\.js$/.test(f));
  assert.ok(chunk, 'no licences-computer chunk in the page');
  const text = readFileSync(join(assets, chunk), 'utf8');
  for (const name of ['sqlite3', 'libsodium', 'ngtcp2', 'gnutls28', 'rust-blake3', 'nlohmann-json3', 'webkit2gtk', 'three', 'flag-icons']) {
    assert.ok(text.includes(`==== ${name} `), `${name} is missing from the list`);
  }
  for (const tool of ['googletest', 'benchmark', 'playwright', 'vitest']) {
    assert.ok(!text.includes(`==== ${tool} `), `${tool} is a test tool, not carried`);
  }
});
