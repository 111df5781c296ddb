// @ts-check
// The real engine, qor-engine-headless, on a temporary app-data folder.

import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

/**
 * @typedef {{base: string, token: string, media_token: string}} Descriptor
 * @typedef {object} Engine
 * @property {Descriptor} descriptor
 * @property {string} appData
 * @property {number} pid
 * @property {(path: string, init?: RequestInit) => Promise<Response>} call
 *   an API call with the token, `path` under the base
 * @property {() => Promise<void>} pause SIGSTOP, once every thread has stopped
 * @property {() => void} resume SIGCONT
 * @property {() => Promise<void>} stop
 */

// Where the default ports lie: the engine's node binds 47801 or one of the
// 20 after it, and the endpoint tests hold those while they run.
const DEFAULT_PORTS = { first: 47801, last: 47821 };

/**
 * A UDP port the system hands out now, whose next 20 stay clear of the
 * default ports: a page test's engine that made a family then never keeps
 * a port an endpoint test beside it waits for.
 * @returns {Promise<number>}
 */
async function freeNodePort() {
  for (;;) {
    const sock = createSocket('udp4');
    const port = await new Promise((resolve, reject) => {
      sock.once('error', reject);
      sock.bind(0, () => resolve(sock.address().port));
    });
    await new Promise((resolve) => sock.close(() => resolve(undefined)));
    if (port + 20 < DEFAULT_PORTS.first || port > DEFAULT_PORTS.last) return port;
  }
}

/**
 * The state of each thread of `pid` ("R" running, "S" sleeping, "T"
 * stopped, …) by thread id, from /proc; a thread that ends while it is read
 * is left out.
 * @param {number} pid
 * @returns {Map<string, string>}
 */
export function threadStates(pid) {
  /** @type {Map<string, string>} */
  const states = new Map();
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    let stat;
    try {
      stat = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
    } catch {
      continue;
    }
    states.set(t, stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  }
  return states;
}

/**
 * Waits until every thread of `pid` has stopped. A stop signal is taken by
 * one thread, which stops the others when it next runs: on a loaded machine
 * that can be tens of milliseconds after the signal was sent, and meanwhile
 * the engine's other threads go on answering.
 * @param {number} pid
 */
async function allStopped(pid) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const running = [...threadStates(pid)].filter(([, state]) => !'TtZX'.includes(state));
    if (running.length === 0) return;
    if (Date.now() > deadline) {
      throw new Error(`the engine's threads did not all stop: ${running.map(([t, state]) => `${t} ${state}`).join(', ')}`);
    }
    await sleep(5);
  }
}

/**
 * Starts the engine for pages served from `origin`, on a fresh app-data
 * folder, or on `appData` when given: a benchmark's library kept between
 * runs, which the engine's stop leaves in place. `args` go to the engine
 * after the ones given here; `env` adds to the engine's environment (a
 * session bus of the test's own, say).
 * @param {{origin: string, appData?: string, args?: string[], env?: Record<string, string>}} options
 * @returns {Promise<Engine>}
 */
export async function startEngine({ origin, appData: kept, args = [], env = {} }) {
  const bin = process.env.QOR_ENGINE_BIN;
  if (!bin) throw new Error('QOR_ENGINE_BIN names no program (ctest sets it)');
  const folder = await mkdtemp(join(tmpdir(), 'qor-page-engine-'));
  const run = join(folder, 'run');
  const appData = kept ?? join(folder, 'app');
  await mkdir(run);
  const port = args.includes('--node-port') ? [] : ['--node-port', String(await freeNodePort())];
  const child = spawn(bin, ['--descriptor-dir', run, '--app-data', appData, '--origin', origin, ...port, ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, HOME: folder, ...env },
  });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk;
  });
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let exited = false;
  void ended.then(() => {
    exited = true;
  });
  /** @type {Descriptor | undefined} */
  let descriptor;
  // Waits for the engine's own sign that it serves, however slow a
  // sanitized build starts; a program that ends first is an error at once.
  for (;;) {
    if (exited) throw new Error(`the engine ended before it served:\n${log}`);
    try {
      descriptor = JSON.parse(await readFile(join(run, 'engine.json'), 'utf8'));
      break;
    } catch {
      await sleep(20);
    }
  }
  const d = /** @type {Descriptor} */ (descriptor);
  const pid = /** @type {number} */ (child.pid);
  return {
    descriptor: d,
    appData,
    pid,
    call(path, init = {}) {
      const headers = new Headers(init.headers);
      headers.set('Authorization', `Bearer ${d.token}`);
      headers.set('Origin', origin);
      if (init.body !== undefined) headers.set('Content-Type', 'application/json');
      return fetch(d.base + path, { ...init, headers });
    },
    async pause() {
      process.kill(pid, 'SIGSTOP');
      await allStopped(pid);
    },
    resume() {
      process.kill(pid, 'SIGCONT');
    },
    async stop() {
      if (!exited) {
        process.kill(pid, 'SIGCONT');
        process.kill(pid, 'SIGTERM');
      }
      const { code, signal } = /** @type {{code: number | null, signal: string | null}} */ (await ended);
      await rm(folder, { recursive: true, force: true });
      if (code !== 0) throw new Error(`the engine ended with ${code ?? signal}:\n${log}`);
    },
  };
}
