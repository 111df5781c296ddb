import { beforeEach, describe, expect, it } from 'vitest';

import { FakeEngine, advance, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { keyStoreWaitScreen, keyStoreWaitText, keyStuckText } from './key-store-text';
import {
  KEY_STORE_POLL_MS,
  NOT_REACHED_TEXT,
  SETTLE_STEP_MS,
  SETTLE_STEPS,
  STILL_WAITING_TEXT,
  renderKeyStoreWait,
  waitsForKeyStore,
} from './key-store-wait';

const ENGINE = 'GET /engine';
const WAITING = { setup_done: false, key_store_wait: 'locked', key_store: 'secret_service' };
const NO_FAMILY = { setup_done: false, key_store: 'secret_service' };
const READY = { setup_done: true };

let clock: ManualClock;
let engine: FakeEngine;
let container: HTMLElement;
let ready: number[];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  document.body.replaceChildren();
  container = document.createElement('div');
  document.body.append(container);
  ready = [];
});

function start(info: Record<string, unknown> = WAITING) {
  const t0 = clock.now();
  renderKeyStoreWait(container, engine.client(), info, () => ready.push(clock.now() - t0));
  return t0;
}
const status = () => container.querySelector('[role=status]')?.textContent;
const checkAgain = () => container.querySelector('button')!.click();

describe('whether the start waits for the key store', () => {
  it.each([
    [{ key_store_wait: 'locked' }, true],
    [{ key_store_wait: 'not_available' }, true],
    [{ key_store_wait: 'anything_new' }, true],
    [{ key_store_wait: 'marker_unreadable' }, false],
    [{ key_store_wait: 'locked', key_store_problem: 'lost' }, false],
    [{ key_store_wait: null }, false],
    [{}, false],
    [null, false],
  ])('%j: %s', (info, waits) => {
    expect(waitsForKeyStore(info)).toBe(waits);
  });
});

describe('the wait screen', () => {
  it.each([
    [
      'locked',
      'secret_service',
      "Waiting for this computer's key store",
      'The keyring (the safe where your desktop keeps passwords) is locked. Unlock it (open Passwords and Keys, or KDE Wallet). Nothing was made and nothing was changed. If this computer already has a family, the family and its photos are still here. This screen goes on by itself when it is ready.',
    ],
    [
      undefined,
      'keychain',
      "Waiting for this computer's key store",
      'The login keychain (the safe where your Mac keeps passwords) is locked. Unlock it (open Keychain Access). Nothing was made and nothing was changed. If this computer already has a family, the family and its photos are still here. This screen goes on by itself when it is ready.',
    ],
    [
      'not_available',
      'secret_service',
      "Waiting for this computer's key store",
      "The keyring (the safe where your desktop keeps passwords) holds this computer's family key, and it is not running now. Nothing was made and nothing was changed. If this computer already has a family, the family and its photos are still here. Sign out and sign in again, or start it. This screen goes on by itself when it is ready.",
    ],
    [
      'not_allowed',
      'keychain',
      'This program may not use the family key',
      "This computer's family key is in the login keychain (the safe where your Mac keeps passwords), and this copy of the program may not use it. Use the installed, signed app. Nothing was made and nothing was changed.",
    ],
  ])('%s in %s reads %j', (wait, store, title, body) => {
    start({ setup_done: false, key_store_wait: wait, key_store: store });
    expect(container.querySelector('h1')?.textContent).toBe(title);
    expect(container.querySelector('.panel p')?.textContent).toBe(body);
    expect(keyStoreWaitScreen(wait ?? 'locked', store)).toEqual({ title, body });
  });

  it('asks every 5 s while the store waits, one question at a time', async () => {
    engine.answers[ENGINE] = WAITING;
    const t0 = start();
    await advance(clock, 3 * KEY_STORE_POLL_MS);
    expect(engine.calls(ENGINE).map((t) => t - t0)).toEqual([5_000, 10_000, 15_000]);
    engine.answers[ENGINE] = 'hold';
    await advance(clock, KEY_STORE_POLL_MS);
    checkAgain();
    checkAgain();
    await advance(clock, 3 * KEY_STORE_POLL_MS);
    expect(engine.calls(ENGINE)).toHaveLength(4);
    engine.release(ENGINE, WAITING);
    await settle();
    expect(status()).toBe(STILL_WAITING_TEXT);
  });

  it('hands over at once when the engine says setup_done', async () => {
    engine.answers[ENGINE] = [WAITING, READY];
    start();
    await advance(clock, 10_000);
    expect(ready).toEqual([10_000]);
    await advance(clock, 60_000);
    expect(engine.calls(ENGINE)).toHaveLength(2);
  });

  it('without setup_done hands over only after 8 settle steps of 1 s', async () => {
    engine.answers[ENGINE] = NO_FAMILY;
    start();
    await advance(clock, KEY_STORE_POLL_MS + SETTLE_STEPS * SETTLE_STEP_MS - 1);
    expect(ready).toEqual([]);
    await advance(clock, 1);
    expect(ready).toEqual([13_000]);
    expect(engine.calls(ENGINE)).toHaveLength(1 + SETTLE_STEPS);
  });

  it('a store that waits again while settling counts the steps from zero', async () => {
    engine.answers[ENGINE] = [NO_FAMILY, NO_FAMILY, WAITING, ...Array(9).fill(NO_FAMILY)];
    start();
    // 5 s, two settle steps, back to waiting at 7 s, the next ask at 12 s,
    // then eight settle steps.
    await advance(clock, 12_000 + 8_000 - 1);
    expect(ready).toEqual([]);
    await advance(clock, 1);
    expect(ready).toEqual([20_000]);
  });

  it('a failed question says so only after "Check again"', async () => {
    engine.answers[ENGINE] = 'fail';
    start();
    await advance(clock, KEY_STORE_POLL_MS);
    expect(status()).toBe('');
    checkAgain();
    await settle();
    expect(status()).toBe(NOT_REACHED_TEXT);
    engine.answers[ENGINE] = WAITING;
    checkAgain();
    await settle();
    expect(status()).toBe(STILL_WAITING_TEXT);
  });

  it('stops asking once it is no longer on screen', async () => {
    engine.answers[ENGINE] = WAITING;
    start();
    await advance(clock, KEY_STORE_POLL_MS);
    container.remove();
    await advance(clock, 10 * KEY_STORE_POLL_MS);
    expect(engine.calls(ENGINE)).toHaveLength(1);
    expect(clock.pending()).toEqual([]);
  });
});

describe('key store sentences', () => {
  it('every stuck key but a new one that could not be stored names the way out', () => {
    for (const p of ['conflict', 'denied', 'marker', 'lost', 'unknown']) {
      expect(keyStuckText(p)).toContain(' The way out is "Start over on this computer", then "Continue this family"');
      expect(keyStuckText(p)).toMatch(/it does not overwrite the old key file first\.( The old key stays|$)/);
    }
    expect(keyStuckText('lost_new')).not.toContain('The way out');
    expect(keyStoreWaitText('marker_unreadable')).toContain('is damaged');
    expect(keyStoreWaitText(undefined)).toBe(
      "Waiting for this computer's key store to unlock. Unlock it, and this goes on by itself.",
    );
  });
});
