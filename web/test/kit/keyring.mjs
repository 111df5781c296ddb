// @ts-check
// A session bus of a test's own with gnome-keyring as its Secret Service,
// in a home folder of its own: no desktop session is needed and none is
// touched. The keyring can be locked, unlocked again and emptied of the
// engine's items, as a person would with the desktop's tools.

import { execFile, spawn, spawnSync } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);

const kTools = ['dbus-daemon', 'dbus-send', 'gnome-keyring-daemon', 'secret-tool'];
const kPassword = 'qor-test-password';
const kService = 'org.freedesktop.secrets';
const kLogin = '/org/freedesktop/secrets/collection/login';
// The engine's items carry this schema (libsecret's "xdg:schema").
const kSchema = 'org.quorrel.Quorrel.device';

/**
 * Why a keyring cannot be had on this machine, or undefined when it can.
 * @returns {string | undefined}
 */
export function keyringMissing() {
  for (const tool of kTools) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} is not installed (scripts/setup installs it)`;
  }
  return undefined;
}

/**
 * @typedef {object} Keyring
 * @property {Record<string, string>} env what a program on this bus is given
 * @property {() => Promise<void>} lock locks the login keyring
 * @property {() => Promise<void>} unlock unlocks it, as signing in again does
 * @property {() => Promise<void>} removeKeys removes the engine's items
 * @property {() => Promise<number>} keyCount how many items the engine keeps there
 * @property {() => Promise<void>} stop ends the keyring and the bus and removes the folder
 */

/**
 * @param {import('node:child_process').ChildProcess} child
 * @returns {Promise<void>}
 */
function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', () => resolve()));
}

/** @returns {Promise<Keyring>} */
export async function startKeyring() {
  const home = await mkdtemp(join(tmpdir(), 'qor-keyring-'));
  const conf = join(home, 'bus.conf');
  // A bus that knows no services to start: the keyring is started here.
  await writeFile(
    conf,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${home}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawn('dbus-daemon', [`--config-file=${conf}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    bus.stdout?.on('data', (chunk) => {
      out += chunk;
      const line = out.indexOf('\n');
      if (line >= 0) resolve(out.slice(0, line).trim());
    });
    bus.once('exit', (code) => reject(new Error(`dbus-daemon ended with ${code} before it gave its address`)));
  });
  bus.stdout?.resume();
  /** @type {Record<string, string>} */
  const env = {
    HOME: home,
    XDG_RUNTIME_DIR: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    DBUS_SESSION_BUS_ADDRESS: String(address),
  };
  const runEnv = { ...process.env, ...env, DISPLAY: '', WAYLAND_DISPLAY: '' };

  const owned = async () => {
    try {
      const { stdout } = await run(
        'dbus-send',
        ['--session', '--print-reply=literal', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${kService}`],
        { env: runEnv },
      );
      return stdout.includes('true');
    } catch {
      return false;
    }
  };

  /** @type {import('node:child_process').ChildProcess | undefined} */
  let daemon;
  // With the password on its input the daemon makes or opens the login
  // keyring unlocked. It may take its bus name a while after it started.
  const startDaemon = async () => {
    const child = spawn('gnome-keyring-daemon', ['--foreground', '--replace', '--unlock', '--components=secrets'], {
      stdio: ['pipe', 'ignore', 'ignore'],
      env: runEnv,
    });
    child.stdin?.end(kPassword);
    daemon = child;
    for (let i = 0; i < 600 && !(await owned()); ++i) {
      if (child.exitCode !== null) throw new Error(`gnome-keyring-daemon ended with ${child.exitCode}`);
      await sleep(100);
    }
    if (!(await owned())) throw new Error('the keyring daemon did not take its bus name within a minute');
  };
  const stopDaemon = async () => {
    const child = daemon;
    daemon = undefined;
    if (!child) return;
    child.kill('SIGTERM');
    await ended(child);
    for (let i = 0; i < 600 && (await owned()); ++i) await sleep(100);
  };

  try {
    await startDaemon();
  } catch (e) {
    await stopDaemon().catch(() => {});
    bus.kill('SIGTERM');
    await ended(bus);
    await rm(home, { recursive: true, force: true });
    throw e;
  }

  return {
    env,
    async lock() {
      await run(
        'dbus-send',
        ['--session', '--print-reply', `--dest=${kService}`, '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock', `array:objpath:${kLogin}`],
        { env: runEnv },
      );
    },
    async unlock() {
      await stopDaemon();
      await startDaemon();
    },
    async removeKeys() {
      await run('secret-tool', ['clear', 'xdg:schema', kSchema], { env: runEnv });
    },
    async keyCount() {
      const { stdout } = await run('secret-tool', ['search', '--all', 'xdg:schema', kSchema], { env: runEnv }).catch(() => ({ stdout: '' }));
      return (stdout.match(/^\[/gm) ?? []).length;
    },
    async stop() {
      try {
        await stopDaemon();
      } finally {
        bus.kill('SIGTERM');
        await ended(bus);
        await rm(home, { recursive: true, force: true });
      }
    },
  };
}
