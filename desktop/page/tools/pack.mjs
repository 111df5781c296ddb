// Packs the built page into the program: every file the page's build wrote
// (its own .vite/ book-keeping aside) is Brotli-compressed into one blob that
// an assembler file takes in with .incbin, and a small C++ table gives each
// file's place in the blob, its size, its Content-Type and a perfect hash over
// the paths, so that a look-up costs one hash and one comparison.
//
//   node pack.mjs <built page folder> <output folder>
//
// Writes page.bin, page_blob.S, page_table.inc and page_files.tsv; a file
// whose content is unchanged is left alone, so that nothing downstream is
// built again for nothing.

import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const kTypes = new Map([
  ['.html', 'text/html; charset=utf-8'],
  ['.js', 'text/javascript; charset=utf-8'],
  ['.mjs', 'text/javascript; charset=utf-8'],
  ['.css', 'text/css; charset=utf-8'],
  ['.map', 'application/json; charset=utf-8'],
  ['.json', 'application/json; charset=utf-8'],
  ['.txt', 'text/plain; charset=utf-8'],
  ['.svg', 'image/svg+xml'],
  ['.webp', 'image/webp'],
  ['.png', 'image/png'],
  ['.jpg', 'image/jpeg'],
  ['.ico', 'image/x-icon'],
  ['.woff2', 'font/woff2'],
  ['.wasm', 'application/wasm'],
]);

// FNV-1a over the path's UTF-8 bytes, started from the seed; the same steps
// as page_hash() in the C++ look-up.
export function pageHash(bytes, seed) {
  let h = (0x811c9dc5 ^ seed) >>> 0;
  for (const b of bytes) {
    h = Math.imul(h ^ b, 0x01000193) >>> 0;
  }
  return h;
}

function walk(folder, root, out) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const full = join(folder, entry.name);
    const rel = relative(root, full).split(sep).join('/');
    if (rel === '.vite' || rel.startsWith('.vite/')) continue;
    if (entry.isDirectory()) walk(full, root, out);
    else if (entry.isFile()) out.push({ full, path: '/' + rel });
    else throw new Error(`pack: ${full} is neither a file nor a folder`);
  }
  return out;
}

function typeOf(path) {
  const dot = path.lastIndexOf('.');
  const type = dot > path.lastIndexOf('/') ? kTypes.get(path.slice(dot).toLowerCase()) : undefined;
  if (!type) throw new Error(`pack: no Content-Type known for ${path}`);
  return type;
}

// The smallest power-of-two table (at least twice the files) and the first
// seed that puts every path into a slot of its own.
export function perfectHash(keys) {
  for (let size = 2; ; size *= 2) {
    if (size < keys.length * 2) continue;
    for (let seed = 0; seed < 1 << 20; ++seed) {
      const taken = new Set();
      let ok = true;
      for (const k of keys) {
        const slot = pageHash(k, seed) & (size - 1);
        if (taken.has(slot)) {
          ok = false;
          break;
        }
        taken.add(slot);
      }
      if (ok) return { seed, size };
    }
  }
}

function cString(text) {
  let out = '"';
  for (const b of Buffer.from(text, 'utf8')) {
    if (b === 0x22 || b === 0x5c) out += '\\' + String.fromCharCode(b);
    else if (b >= 0x20 && b < 0x7f && b !== 0x3f) out += String.fromCharCode(b);
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

function writeIfChanged(file, content) {
  const bytes = Buffer.isBuffer(content) ? content : Buffer.from(content, 'utf8');
  if (existsSync(file) && readFileSync(file).equals(bytes)) return;
  writeFileSync(file, bytes);
}

export function pack(pageFolder, outFolder) {
  const files = walk(pageFolder, pageFolder, []).sort((a, b) => (a.path < b.path ? -1 : 1));
  if (!files.some((f) => f.path === '/index.html')) throw new Error(`pack: ${pageFolder} holds no index.html`);
  const chunks = [];
  let offset = 0;
  const entries = files.map((f) => {
    const raw = readFileSync(f.full);
    const stored = brotliCompressSync(raw, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: 11,
        [constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
      },
    });
    chunks.push(stored);
    const e = { path: f.path, type: typeOf(f.path), offset, stored: stored.length, size: raw.length };
    offset += stored.length;
    return e;
  });
  if (offset >= 2 ** 32) throw new Error('pack: the page is too large');
  const blob = Buffer.concat(chunks);
  const keys = entries.map((e) => Buffer.from(e.path, 'utf8'));
  const { seed, size } = perfectHash(keys);
  const slots = new Array(size).fill(-1);
  keys.forEach((k, i) => {
    slots[pageHash(k, seed) & (size - 1)] = i;
  });

  mkdirSync(outFolder, { recursive: true });
  const blobFile = join(outFolder, 'page.bin');
  writeIfChanged(blobFile, blob);
  const digest = createHash('sha256').update(blob).digest('hex');
  // The digest makes the assembler source change whenever the blob does, so
  // no compiler cache can hand back an object with an older blob in it.
  writeIfChanged(
    join(outFolder, 'page_blob.S'),
    `/* Generated by pack.mjs: the built page, compressed. blob sha256 ${digest} */\n` +
      '  .section .rodata\n' +
      '  .balign 16\n' +
      '  .global qor_page_blob\n' +
      '  .hidden qor_page_blob\n' +
      '  .type qor_page_blob, @object\n' +
      'qor_page_blob:\n' +
      `  .incbin ${JSON.stringify(blobFile)}\n` +
      '  .global qor_page_blob_end\n' +
      '  .hidden qor_page_blob_end\n' +
      'qor_page_blob_end:\n' +
      '  .byte 0\n' +
      '  .section .note.GNU-stack,"",%progbits\n',
  );
  const lines = [
    '// Generated by pack.mjs from the built page; not edited by hand.',
    `inline constexpr std::uint32_t kSeed = ${seed}u;`,
    `inline constexpr std::uint32_t kBlobSize = ${blob.length}u;`,
    `inline constexpr std::array<Entry, ${entries.length}> kEntries{{`,
    ...entries.map(
      (e) => `    {${cString(e.path)}, ${cString(e.type)}, ${e.offset}u, ${e.stored}u, ${e.size}u},`,
    ),
    '}};',
    `inline constexpr std::array<std::int32_t, ${size}> kSlots{{`,
    ...Array.from({ length: Math.ceil(size / 16) }, (_, r) => '    ' + slots.slice(r * 16, r * 16 + 16).join(', ') + ','),
    '}};',
    '',
  ];
  writeIfChanged(join(outFolder, 'page_table.inc'), lines.join('\n'));
  writeIfChanged(
    join(outFolder, 'page_files.tsv'),
    entries.map((e) => `${e.path}\t${e.offset}\t${e.stored}\t${e.size}\n`).join(''),
  );
  return entries;
}

if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  const [pageFolder, outFolder] = process.argv.slice(2);
  if (!pageFolder || !outFolder) {
    console.error('usage: node pack.mjs <built page folder> <output folder>');
    process.exit(2);
  }
  try {
    const entries = pack(pageFolder, outFolder);
    const raw = entries.reduce((n, e) => n + e.size, 0);
    const stored = entries.reduce((n, e) => n + e.stored, 0);
    console.log(`pack: ${entries.length} files, ${raw} bytes, ${stored} stored`);
  } catch (e) {
    console.error(e instanceof Error ? e.message : String(e));
    process.exit(1);
  }
}
