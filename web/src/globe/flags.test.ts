// @vitest-environment node
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import raw from 'qor-world';
import { flagCodeOf } from './pin-flags';
import type { WorldData } from './world';

// The committed flag pictures (made by web/tools/make-flags.sh), held to
// the hashes that script wrote beside it.
const web = fileURLToPath(new URL('../..', import.meta.url));
const flags = join(web, 'public', 'flags');
const manifest = readFileSync(join(web, 'tools', 'flags.sha256'), 'utf8')
  .trim()
  .split('\n')
  .map((line) => {
    const [hash = '', name = ''] = line.split(/\s+\*?/);
    return { hash, name };
  });
const data = raw as WorldData;
const ISO = '/usr/share/iso-codes/json/iso_3166-1.json';

function hasDwebp(): boolean {
  try {
    execFileSync('dwebp', ['-version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

describe('flag pictures', () => {
  it('are the files the script made, one per country of the world grid', () => {
    const files = readdirSync(flags).sort();
    expect(manifest.map((m) => m.name).sort()).toEqual(files);
    for (const { hash, name } of manifest) {
      expect(createHash('sha256').update(readFileSync(join(flags, name))).digest('hex'), name).toBe(hash);
    }
    const codes = data.countries.map((c) => c.code);
    expect(files.filter((f) => f.endsWith('.webp')).map((f) => f.slice(0, -'.webp'.length))).toEqual([...codes].sort());
    // Every code a pin can ask for has its picture.
    expect(codes.every((_, i) => existsSync(join(flags, `${flagCodeOf(data.countries, i)}.webp`)))).toBe(true);
    expect(readFileSync(join(flags, 'LICENSE.txt'), 'utf8')).toMatch(/^The MIT License/);
  });

  it.skipIf(!existsSync(ISO))('are named by the ISO country codes, plus Kosovo', () => {
    const iso = new Set<string>(JSON.parse(readFileSync(ISO, 'utf8'))['3166-1'].map((c: any) => String(c.alpha_2).toLowerCase()));
    iso.add('xk');
    const names = readdirSync(flags).filter((f) => f.endsWith('.webp'));
    expect(names).toHaveLength(236);
    expect(names.filter((f) => !iso.has(f.slice(0, 2)))).toEqual([]);
  });

  it.skipIf(!hasDwebp())('each decode as a 64 by 48 picture', () => {
    const out = mkdtempSync(join(tmpdir(), 'qor-flags-'));
    try {
      for (const name of readdirSync(flags).filter((f) => f.endsWith('.webp'))) {
        execFileSync('dwebp', ['-quiet', join(flags, name), '-ppm', '-o', join(out, 'flag.ppm')], { stdio: 'ignore' });
        // A binary PPM: "P6", the size, the largest value, then the pixels.
        const ppm = readFileSync(join(out, 'flag.ppm'));
        const head = ppm.subarray(0, 15).toString('latin1');
        expect(head, name).toMatch(/^P6\s+64\s+48\s+255\s/);
        expect(ppm.length, name).toBe(head.match(/^P6\s+64\s+48\s+255\s/)![0].length + 64 * 48 * 3);
      }
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  });
});
