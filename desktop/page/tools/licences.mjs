// Writes the list of free software the program carries, for About: the
// Debian packages owning the library files (and the foreign sources) the
// build resolved, each with its copyright file, then the page's own npm
// dependencies with their licence files, then the packages the page's
// committed pictures were made from. Test and build tools are not in the
// carried list, so they are not named here.
//
//   node licences.mjs OUT WEB_DIR CARRIED_LIST
//
// CARRIED_LIST holds one file a line, as CMake wrote it. A file no package
// owns is left out with a warning rather than guessed at.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [out, webDir, carriedList] = process.argv.slice(2);
if (!out || !webDir || !carriedList) {
  console.error('usage: node licences.mjs OUT WEB_DIR CARRIED_LIST');
  process.exit(2);
}

const BLOCK = '==== ';

/** @param {string} file */
function ownerOf(file) {
  let path = file;
  try {
    // The development link (libx.so) belongs to the -dev package; the file
    // it points at is the one the program loads.
    path = realpathSync(file);
  } catch {
    return undefined;
  }
  // A merged /usr keeps some packages' files under /lib in dpkg's books.
  for (const asked of [path, path.replace(/^\/usr\/lib\//, '/lib/')]) {
    try {
      const text = execFileSync('dpkg', ['-S', asked], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      const first = text.split('\n').find((l) => l.includes(': '));
      const pkg = first?.slice(0, first.indexOf(': ')).split(',')[0]?.trim().replace(/:.*$/, '');
      if (pkg) return pkg;
    } catch {
      // not this one
    }
  }
  return undefined;
}

/** @param {string} pkg */
function sourceOf(pkg) {
  const text = execFileSync('dpkg-query', ['-W', '-f=${source:Package}\t${source:Version}', pkg], { encoding: 'utf8' });
  const [name = pkg, version = ''] = text.split('\t');
  return { name, version };
}

// Lines beginning with the block mark would split a licence in two.
/** @param {string} text */
function body(text) {
  return text
    .replace(/\r\n/g, '\n')
    .split('\n')
    .map((l) => (l.startsWith(BLOCK) ? ` ${l}` : l))
    .join('\n')
    .trim();
}

const carried = readFileSync(carriedList, 'utf8')
  .split('\n')
  .map((l) => l.trim())
  .filter((l) => l.length > 0);

/** @type {Map<string, { version: string, packages: Set<string>, copyright: string }>} */
const sources = new Map();
for (const file of carried) {
  const pkg = ownerOf(file);
  if (!pkg) {
    console.warn(`licences: no package owns ${file}; left out`);
    continue;
  }
  const { name, version } = sourceOf(pkg);
  const copyright = join('/usr/share/doc', pkg, 'copyright');
  if (!existsSync(copyright)) {
    console.warn(`licences: ${pkg} has no copyright file; left out`);
    continue;
  }
  const entry = sources.get(name) ?? { version, packages: new Set(), copyright: readFileSync(copyright, 'utf8') };
  entry.packages.add(pkg);
  sources.set(name, entry);
}

const blocks = [];
for (const [name, entry] of [...sources.entries()].sort(([a], [b]) => a.localeCompare(b))) {
  const packages = [...entry.packages].sort().join(', ');
  blocks.push(`${BLOCK}${name} ${entry.version} (Debian packages: ${packages})\n${body(entry.copyright)}`);
}

const page = JSON.parse(readFileSync(join(webDir, 'package.json'), 'utf8'));
for (const name of Object.keys(page.dependencies ?? {}).sort()) {
  const dir = join(webDir, 'node_modules', name);
  const own = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const licenceFile = readdirSync(dir)
    .filter((f) => /^licen[cs]e/i.test(f))
    .sort()[0];
  if (!licenceFile) throw new Error(`the page's dependency ${name} ships no licence file`);
  blocks.push(`${BLOCK}${name} ${own.version} (npm package, ${own.license ?? 'see below'})\n${body(readFileSync(join(dir, licenceFile), 'utf8'))}`);
}

// Pictures among the page's static files that a script made once from an
// npm package and that were committed, so that no dependency names them:
// the script names the package and its version, and the folder keeps the
// package's licence beside the pictures. A page without the folder carries
// none of them.
const MADE = [{ folder: join('public', 'flags'), script: join('tools', 'make-flags.sh'), made: "the globe's flag pictures" }];
for (const { folder, script, made } of MADE) {
  const licence = join(webDir, folder, 'LICENSE.txt');
  if (!existsSync(licence)) continue;
  const maker = readFileSync(join(webDir, script), 'utf8');
  const version = /^version=(\S+)$/m.exec(maker)?.[1];
  const name = /npm pack "([^"@]+)@\$version"/.exec(maker)?.[1];
  if (!version || !name) throw new Error(`${script} names no npm package and version`);
  const text = readFileSync(licence, 'utf8');
  const kind = /\b(MIT|ISC|Apache|BSD)\b/.exec(text.split('\n')[0] ?? '')?.[1] ?? 'see below';
  blocks.push(`${BLOCK}${name} ${version} (npm package, ${kind}, made into ${made})\n${body(text)}`);
}

if (blocks.length === 0) throw new Error('no package was found for the carried files');

const head = [
  'Free software inside Quorrel',
  '',
  'Quorrel is built with the free software below, in the versions this build carries.',
  'Each part keeps its own copyright and licence, given in full.',
].join('\n');
writeFileSync(out, `${head}\n${blocks.join('\n')}\n`);
