// @ts-check
// The phone simulator (qor-phone-sim) as a child process of a browser
// test: it joins a family by a pairing link from 127.0.0.1 and backs up a
// folder, told one command per line; every line it prints is an event the
// test can wait for.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

/**
 * @typedef {{event: string, [key: string]: unknown}} PhoneEvent
 * @typedef {object} Phone
 * @property {string} deviceId
 * @property {PhoneEvent[]} events every event so far, in order
 * @property {(link: string) => void} join
 * @property {() => void} differ says the four digits differ
 * @property {() => void} leave gives the join up
 * @property {(folder: string, gapMs?: number) => void} backup
 * @property {(event: string, test?: (e: PhoneEvent) => boolean, limitMs?: number) => Promise<PhoneEvent>} next
 *   the first event of that name from the last one taken on, waiting for it
 * @property {() => Promise<void>} stop
 */

/** Whether this run has the simulator; ctest sets QOR_PHONE_SIM. */
export function phoneMissing() {
  return process.env.QOR_PHONE_SIM ? '' : 'QOR_PHONE_SIM names no program (ctest sets it)';
}

/**
 * @param {{name?: string, model?: string, maker?: string, owner?: string, platform?: 'android' | 'ios'}} [how]
 * @returns {Promise<Phone>}
 */
export async function startPhone(how = {}) {
  const bin = process.env.QOR_PHONE_SIM;
  if (!bin) throw new Error(phoneMissing());
  const args = [];
  for (const [k, v] of Object.entries(how)) if (v !== undefined) args.push(`--${k}`, v);
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk;
  });
  /** @type {PhoneEvent[]} */
  const events = [];
  /** @type {(() => void)[]} */
  let waiters = [];
  let ended = false;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  void exited.then(() => {
    ended = true;
    for (const w of waiters) w();
  });
  createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      events.push(JSON.parse(line));
    } catch {
      log += `not an event: ${line}\n`;
    }
    const now = waiters;
    waiters = [];
    for (const w of now) w();
  });
  let taken = 0;
  /** @param {string} line */
  const say = (line) => child.stdin.write(`${line}\n`);
  /** @type {Phone['next']} */
  const next = async (event, test = () => true, limitMs = 120_000) => {
    const deadline = Date.now() + limitMs;
    for (;;) {
      for (let i = taken; i < events.length; i += 1) {
        if (events[i].event === event && test(events[i])) {
          taken = i + 1;
          return events[i];
        }
      }
      if (ended) throw new Error(`the phone ended before "${event}":\n${log}`);
      if (Date.now() > deadline) throw new Error(`no "${event}" from the phone; it said ${JSON.stringify(events)}\n${log}`);
      await new Promise((resolve) => {
        waiters.push(() => resolve(undefined));
        setTimeout(resolve, 1000);
      });
    }
  };
  const ready = await next('ready');
  return {
    deviceId: /** @type {string} */ (ready.device_id),
    events,
    join: (link) => say(`join ${link}`),
    differ: () => say('differ'),
    leave: () => say('leave'),
    backup: (folder, gapMs = 0) => say(`backup ${folder} ${gapMs}`),
    next,
    async stop() {
      if (!ended) {
        say('quit');
        child.stdin.end();
        const killer = setTimeout(() => child.kill('SIGKILL'), 10_000);
        await exited;
        clearTimeout(killer);
      }
    },
  };
}

/**
 * A phone of the family's first person, paired through the engine's own
 * pairing routes as the page would confirm it: the test that needs a
 * phone, not the pairing, starts here.
 * @param {import('./engine.mjs').Engine} engine
 * @param {Parameters<typeof startPhone>[0]} [how]
 * @returns {Promise<{phone: Phone, device: any}>} the phone and its entry of the device list
 */
export async function pairPhone(engine, how = {}) {
  const opened = await engine.call('/pairing', { method: 'POST', body: '{}' });
  if (!opened.ok) throw new Error(`POST /pairing answered ${opened.status}`);
  const session = await opened.json();
  const phone = await startPhone(how);
  try {
    phone.join(session.link);
    await phone.next('code');
    const people = await (await engine.call('/people')).json();
    const confirmed = await engine.call(`/pairing/${session.pairing_id}/confirm`, {
      method: 'POST',
      body: JSON.stringify({ person_id: people.items[0].id, code_matches: true }),
    });
    if (!confirmed.ok) throw new Error(`the confirmation answered ${confirmed.status}: ${await confirmed.text()}`);
    await phone.next('joined');
    await engine.call(`/pairing/${session.pairing_id}`, { method: 'DELETE' });
    const devices = await (await engine.call('/devices')).json();
    const device = devices.items.find((/** @type {{id: string}} */ d) => d.id === phone.deviceId);
    if (!device) throw new Error(`the paired phone is not listed: ${JSON.stringify(devices.items)}`);
    return { phone, device };
  } catch (e) {
    await phone.stop();
    throw e;
  }
}
