// The screen that stands in place of the first start while the engine waits
// for the system key store: a computer whose key is in a locked store must
// never be offered the form for a new family.

import type { QorClient } from '../../api/client';
import type { TimerId } from '../../clock';
import { el, mount } from '../../ui/dom';
import { button, icon } from '../../ui/pieces';
import { keyStoreWaitScreen } from './key-store-text';

export const KEY_STORE_POLL_MS = 5_000;
export const SETTLE_STEPS = 8;
export const SETTLE_STEP_MS = 1_000;

export const STILL_WAITING_TEXT = 'Still waiting for the key store. This screen goes on by itself when it is ready.';
export const NOT_REACHED_TEXT = 'The program could not be reached. Try again in a moment.';

const present = (v: unknown) => v !== undefined && v !== null;

// A damaged marker does not heal by itself, and a key store problem has its
// own panel on the first start: neither waits.
export function waitsForKeyStore(info: unknown): boolean {
  if (typeof info !== 'object' || info === null) return false;
  const i = info as Record<string, unknown>;
  return present(i.key_store_wait) && i.key_store_wait !== 'marker_unreadable' && !present(i.key_store_problem);
}

export function renderKeyStoreWait(
  container: HTMLElement,
  client: QorClient,
  info: Record<string, unknown>,
  onReady: () => void,
): void {
  const clock = client.clock;
  const title = el('h1', { class: 'pc-h1' });
  const body = el('p');
  const status = el('p', { class: 'muted', role: 'status' });
  const setWords = (answer: Record<string, unknown>) => {
    const words = keyStoreWaitScreen(answer.key_store_wait ?? 'locked', answer.key_store);
    title.textContent = words.title;
    body.textContent = words.body;
  };
  setWords(info);
  mount(
    container,
    el(
      'div',
      { class: 'key-store-wait' },
      el('div', { class: 'panel att' }, icon('shield', 'mark'), el('div', { class: 'body' }, title, body)),
      el('div', { class: 'row' }, button('Check again', { kind: 'secondary', onclick: () => ask(true) })),
      status,
    ),
  );

  let timer: TimerId | undefined;
  let asking = false;
  // A press while a timed question is out gets that question's answer.
  let byHand = false;
  let settled = 0;
  let done = false;

  const later = (ms: number) => {
    clock.clearTimeout(timer);
    timer = clock.setTimeout(() => ask(false), ms);
  };

  // An engine that stops waiting may still be opening a family; it is
  // asked a few more times before the start is shown again, so that a family
  // being opened is never taken for a new installation.
  const ask = (pressed: boolean) => {
    if (done) return;
    if (!container.isConnected) {
      done = true;
      clock.clearTimeout(timer);
      return;
    }
    if (pressed) byHand = true;
    if (asking) return;
    asking = true;
    clock.clearTimeout(timer);
    client.engine().then(
      (answer: unknown) => {
        asking = false;
        const told = byHand;
        byHand = false;
        if (done || !container.isConnected) return;
        const a = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
        if (waitsForKeyStore(a)) {
          settled = 0;
          setWords(a);
          status.textContent = told ? STILL_WAITING_TEXT : '';
          return later(KEY_STORE_POLL_MS);
        }
        if (a.setup_done === true || settled >= SETTLE_STEPS) {
          done = true;
          clock.clearTimeout(timer);
          return onReady();
        }
        ++settled;
        later(SETTLE_STEP_MS);
      },
      () => {
        asking = false;
        const told = byHand;
        byHand = false;
        if (done || !container.isConnected) return;
        if (told) status.textContent = NOT_REACHED_TEXT;
        later(settled > 0 ? SETTLE_STEP_MS : KEY_STORE_POLL_MS);
      },
    );
  };

  later(KEY_STORE_POLL_MS);
}
