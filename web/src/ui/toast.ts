// The page's one toast: a line at the foot of the window that says what
// just happened, with an action such as Undo, and goes by itself.

import { systemClock, type Clock, type TimerId } from '../clock';
import { el } from './dom';
import { button, icon } from './pieces';

export const TOAST_WITH_ACTION_MS = 10_000;
export const TOAST_PLAIN_MS = 6_000;

type ToastAction = { label: string; run: () => void };
let toastNode: HTMLElement | undefined;
let toastTimer: { clock: Clock; id: TimerId } | undefined;

export function hideToast(): void {
  if (toastTimer) toastTimer.clock.clearTimeout(toastTimer.id);
  toastTimer = undefined;
  toastNode?.remove();
  toastNode = undefined;
}

// One toast for the whole page: it outlasts the screen that showed it, so
// its Undo still works, and a newer one replaces it.
export type ToastOptions = {
  action?: ToastAction;
  failed?: boolean;
  clock?: Clock;
  // How long it stays, and the words of its close button, when not the usual.
  ms?: number;
  closeLabel?: string;
};

export function showToast(text: string, options: ToastOptions = {}): void {
  hideToast();
  const { action, failed } = options;
  const clock = options.clock ?? systemClock;
  const node = el(
    'div',
    { class: `toast${failed ? ' failed' : ''}`, role: 'status' },
    icon(failed ? 'stop' : 'check'),
    el('span', { class: 'toast-text' }, text),
    action
      ? button(action.label, {
          kind: 'quiet',
          onclick: () => {
            hideToast();
            action.run();
          },
        })
      : null,
    el('button', { type: 'button', class: 'btn quiet', 'aria-label': options.closeLabel ?? 'Close', onclick: () => hideToast() }, icon('x')),
  );
  document.body.append(node);
  toastNode = node;
  const ms = options.ms ?? (action ? TOAST_WITH_ACTION_MS : TOAST_PLAIN_MS);
  toastTimer = { clock, id: clock.setTimeout(() => node === toastNode && hideToast(), ms) };
}
