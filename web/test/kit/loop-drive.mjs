// @ts-check
// A drive a test can plug in and pull out: an ext4 image on a loop device,
// mounted on a fresh folder. It needs root and the system's loop devices,
// as CI has; `loopDriveMissing` says why it cannot be made elsewhere.
//
// An engine that takes `--usb-drive DIR` lists the mount as a USB drive;
// one that does not only sees drives under /mnt and the media folders, and
// lists them as disks inside the computer, behind "Show other disks". The
// mount point then lies under /mnt, under a name of its own.

import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** @returns {string | undefined} why this machine cannot make a loop drive */
export function loopDriveMissing() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return 'mounting a test drive needs root';
  for (const tool of ['mkfs.ext4', 'mount', 'umount', 'losetup', 'b3sum']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} is not installed`;
  }
  if (!existsSync('/dev/loop-control')) return 'this machine has no loop devices';
  return undefined;
}

/** @returns {boolean} whether the engine lists a named folder as a USB drive */
export function engineTakesUsbDrive() {
  const bin = process.env.QOR_ENGINE_BIN;
  if (!bin) return false;
  // An unknown option is named in the refusal: once this one is known the
  // refusal names the next.
  const run = spawnSync(bin, ['--usb-drive', tmpdir(), '--no-such-option'], { encoding: 'utf8', timeout: 60_000 });
  return !`${run.stderr}${run.stdout}`.includes('unknown option --usb-drive');
}

/**
 * @typedef {object} LoopDrive
 * @property {string} mount where the drive is mounted
 * @property {boolean} usb the engine is told it is a USB drive
 * @property {string[]} engineArgs what the engine needs to see it so
 * @property {() => void} pull a lazy unmount, as a drive pulled out while in use
 * @property {() => void} plug mounts it again
 * @property {() => void} remove unmounts it, frees its loop device and
 *   removes its folders; safe to call more than once
 */

/**
 * Makes and mounts the drive. The image is sparse: large enough that the
 * room the engine keeps free on any disk leaves space for the photos, yet it
 * takes a few megabytes of the real disk.
 * @param {{label: string, usb: boolean}} how
 * @returns {LoopDrive}
 */
export function makeLoopDrive({ label, usb }) {
  const folder = mkdtempSync(join(tmpdir(), 'qor-loop-drive-'));
  const image = join(folder, 'drive.img');
  // The engine names a drive by its mount folder, as the system names
  // that folder by the drive's label.
  const mount = usb ? join(folder, label) : mkdtempSync(join('/mnt', 'qor-test-drive-'));
  /** @type {LoopDrive} */
  const drive = {
    mount,
    usb,
    engineArgs: usb ? ['--usb-drive', mount] : [],
    pull: () => run('umount', ['-l', mount]),
    plug: () => run('mount', ['-o', 'loop', image, mount]),
    remove: () => {
      unmountAll(mount);
      detachLoops(image);
      rmSync(folder, { recursive: true, force: true });
      if (!usb) rmSync(mount, { recursive: true, force: true });
    },
  };
  try {
    run('truncate', ['-s', '40G', image]);
    // No blocks kept for root, and the journal and inode tables left to be
    // written lazily, so that the image stays sparse.
    run('mkfs.ext4', ['-q', '-m', '0', '-E', 'lazy_itable_init=1,lazy_journal_init=1', '-L', label, image]);
    if (usb) run('mkdir', [mount]);
    drive.plug();
  } catch (e) {
    drive.remove();
    throw e;
  }
  return drive;
}

/**
 * @param {string} program
 * @param {string[]} args
 */
function run(program, args) {
  execFileSync(program, args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

/** @param {string} mount unmounts every mount stacked on it, lazily when busy */
function unmountAll(mount) {
  for (let i = 0; i < 8 && isMounted(mount); i += 1) {
    if (spawnSync('umount', [mount]).status !== 0) spawnSync('umount', ['-l', mount]);
  }
}

/** @param {string} mount */
function isMounted(mount) {
  return spawnSync('mountpoint', ['-q', mount]).status === 0;
}

/** @param {string} image frees the loop devices still backed by the image */
function detachLoops(image) {
  const listed = spawnSync('losetup', ['-j', image], { encoding: 'utf8' });
  for (const line of (listed.stdout ?? '').split('\n')) {
    const device = line.split(':')[0];
    if (device) spawnSync('losetup', ['-d', device]);
  }
}

/**
 * The b3sum of every file under `root`, by its path there, leaving out the
 * hidden `.qor` folders the program keeps beside the photos.
 * @param {string} root
 * @returns {Map<string, string>}
 */
export function contentByPath(root) {
  const listed = execFileSync('find', [root, '-name', '.qor', '-prune', '-o', '-type', 'f', '-print0'], { encoding: 'utf8' });
  const files = listed.split('\0').filter((f) => f !== '');
  /** @type {Map<string, string>} */
  const out = new Map();
  if (files.length === 0) return out;
  const sums = execFileSync('b3sum', ['--', ...files], { encoding: 'utf8', maxBuffer: 1 << 26 });
  for (const line of sums.split('\n')) {
    const at = line.indexOf('  ');
    if (at > 0) out.set(line.slice(at + 2).slice(root.length + 1), line.slice(0, at));
  }
  return out;
}

/**
 * A drive for a whole test file: made before the engine starts, which is
 * told of it through `engineArgs` (hand it to `pageWithEngine`), and removed
 * after the engine stopped. Register it before `pageWithEngine`, so that
 * its `before` runs first; its removal is registered by `removeAfter`,
 * called after `pageWithEngine`, so that it runs last.
 * @param {{before: (fn: () => void) => void, after: (fn: () => void) => void}} hooks
 * @param {string} label
 */
export function driveForFile(hooks, label) {
  const missing = loopDriveMissing() ?? (engineTakesUsbDrive() ? undefined : 'the engine cannot be told of a USB drive (--usb-drive)');
  /** @type {LoopDrive | undefined} */
  let drive;
  /** @type {string[]} */
  const engineArgs = [];
  hooks.before(() => {
    if (missing) return;
    drive = makeLoopDrive({ label, usb: true });
    engineArgs.push(...drive.engineArgs);
  });
  return {
    missing,
    engineArgs,
    get drive() {
      if (!drive) throw new Error('the drive is made in `before`: use it from a test');
      return drive;
    },
    removeAfter() {
      hooks.after(() => drive?.remove());
    },
  };
}

/**
 * Makes the drive at `mount` a mirror through the engine's route, and waits
 * until its first copy is complete.
 * @param {import('./engine.mjs').Engine} engine
 * @param {string} mount
 * @returns {Promise<string>} the mirror's id
 */
export async function mirrorOf(engine, mount) {
  const made = await engine.call('/mirrors', { method: 'POST', body: JSON.stringify({ drive_id: mount }) });
  if (!made.ok) throw new Error(`POST /mirrors answered ${made.status}: ${await made.text()}`);
  const { mirror_id: id } = await made.json();
  await mirrorState(engine, id, 'up_to_date');
  return id;
}

/**
 * Waits until the engine lists the mirror `id` in `state`.
 * @param {import('./engine.mjs').Engine} engine
 * @param {string} id
 * @param {string} state
 * @returns {Promise<any>} the mirror's entry
 */
export async function mirrorState(engine, id, state) {
  const end = Date.now() + 120_000;
  for (;;) {
    const { items } = await (await engine.call('/mirrors')).json();
    const mirror = items.find((/** @type {any} */ m) => m.id === id);
    if (mirror?.state === state) return mirror;
    if (Date.now() > end) throw new Error(`the mirror is ${JSON.stringify(mirror)}, not ${state}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/**
 * Asks for copies of the mirror `id` until one ends as `outcome`: changes
 * made by hand in the library reach the copy once the library has seen
 * them.
 * @param {import('./engine.mjs').Engine} engine
 * @param {string} id
 * @param {string} outcome
 * @returns {Promise<any>} the job's result
 */
export async function copyUntil(engine, id, outcome) {
  const end = Date.now() + 120_000;
  for (;;) {
    const asked = await engine.call(`/mirrors/${id}/copy-now`, { method: 'POST', body: '{}' });
    // The engine's own look at the drives may have started one.
    if (asked.status === 409 && Date.now() < end) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      continue;
    }
    if (asked.status !== 202) throw new Error(`copy-now answered ${asked.status}: ${await asked.text()}`);
    const { job } = await asked.json();
    let state = job;
    while (state.state === 'running') {
      await new Promise((resolve) => setTimeout(resolve, 100));
      state = await (await engine.call(`/jobs/${job.id}`)).json();
    }
    if (state.result?.outcome === outcome) return state.result;
    if (Date.now() > end) throw new Error(`the copies ended ${JSON.stringify(state)}, not ${outcome}`);
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}
