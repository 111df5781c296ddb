// Pieces the pairing screens share: the four numbers to compare, the
// button that copies a link, falling back to Ctrl+C where the clipboard
// refuses, and the session a screen that adds a device follows.

import { isRecord, type Json } from '../../ui/json';
import type { AppContext, Route } from '../../context';
import { el, mount, ownScreen, type Child } from '../../ui/dom';
import { openModal, type Modal } from '../../ui/modal';
import { banner, button, icon } from '../../ui/pieces';

export function digitsRow(code: string): HTMLElement {
  return el(
    'div',
    { class: 'digits-row', role: 'img', 'aria-label': `The numbers ${code.split('').join(' ')}` },
    ...code.split('').map((d) => el('span', { class: 'digit', 'aria-hidden': 'true' }, d)),
  );
}

export function copyLinkButton(label: string, box: HTMLInputElement, link: string, result: HTMLElement): HTMLButtonElement {
  return button([icon('copy'), ` ${label}`], {
    kind: 'secondary',
    onclick: () => {
      box.select();
      const done = () => (result.textContent = 'Copied.');
      const refused = () => (result.textContent = 'Press Ctrl+C to copy it.');
      if (!navigator.clipboard) return refused();
      navigator.clipboard.writeText(link).then(done, refused);
    },
  });
}

// The session behind a pairing screen ("Add a phone", "Add a computer"):
// asked every POLL_MS, its question drawn as a dialog over the page, taken
// away when the other device goes, drawn again when the screen says the
// device changed, and cancelled when the screen is left. Only one session
// belongs to a screen; a new one replaces the old.

export const POLL_MS = 1_500;
export const TICK_MS = 1_000;
export const ADDED_STAYS_MS = 1_500;

type Timer = ReturnType<AppContext['clock']['setTimeout']>;

export type PairingRules = {
  // The heading of each of the screen's pages.
  title: string;
  // The button that opens a new session, and what it does.
  newSessionLabel: string;
  reopen: () => void;
  expiredLine: string;
  // Draws the question about `code`; `fresh` when another code (or none)
  // was asked about before, so that what the person chose for the old one
  // no longer counts.
  ask: (id: string, code: string, device: unknown, fresh: boolean) => void;
  // The device as one value, where a change of it draws the question again.
  view?: (device: unknown) => string;
};

export type Pairing = {
  readonly own: HTMLElement;
  isLeft(): boolean;
  // Whether the question about `code` of session `id` is still the open one,
  // for a question that reads more before it is drawn.
  stillAsking(id: string, code: string): boolean;
  heading(): HTMLElement;
  page(...children: Child[]): void;
  // A page with one line and the button for a new session, for a session
  // that is over.
  endPage(line: string): void;
  // A dialog over the page in place of any other; `onClose` runs when it goes.
  showDialog(width: number, label: string, children: Child[], onClose?: () => void): void;
  closeDialog(): void;
  // Opens a new session: `made` is undefined when it could not be opened. An
  // opening overtaken by a newer one, or by leaving, is cancelled unseen.
  open<T extends { offer: Json }>(busy: string, make: () => Promise<T | undefined>, draw: (made: T | undefined) => void): Promise<void>;
  // Starts the countdown in `countdown` and the asking of the opened session.
  follow(countdown: HTMLElement, line: () => string): void;
  // Runs `stop` with the next stop of the session's timers.
  untilStopped(stop: () => void): void;
  stop(): void;
  // Refuses the session, then runs `then` whatever the engine answers.
  reject(id: string, then: () => void): void;
  // The session was confirmed: it is closed, `line` shows, then `route` opens.
  added(id: string, line: string, route: Route): void;
  leave(): void;
};

export function pairingScreen(host: HTMLElement, ctx: AppContext, rules: PairingRules): Pairing {
  const own = ownScreen(host);
  let left = false;
  let sessionId: string | undefined;
  // The open question: its four digits and, where the screen tells, the device.
  let askedCode: string | undefined;
  let askedView: string | undefined;
  let poll: Timer | undefined;
  let tick: Timer | undefined;
  let stops: (() => void)[] = [];
  let opening = 0;
  let dialog: Modal | undefined;
  let dialogClosed: (() => void) | undefined;

  const closeDialog = () => {
    const closed = dialogClosed;
    dialogClosed = undefined;
    closed?.();
    const shown = dialog;
    dialog = undefined;
    shown?.close();
  };
  const forgetQuestion = () => {
    askedCode = undefined;
    askedView = undefined;
    closeDialog();
  };
  const stop = () => {
    ctx.clock.clearTimeout(poll);
    ctx.clock.clearTimeout(tick);
    poll = undefined;
    tick = undefined;
    const now = stops;
    stops = [];
    for (const s of now) s();
  };
  const page = (...children: Child[]) => {
    closeDialog();
    mount(own, ...children);
  };
  const heading = () => el('h1', { class: 'pc-h1' }, rules.title);
  const endPage = (line: string) => {
    if (left) return;
    page(heading(), el('div', { class: 'card' }, el('p', null, line), button(rules.newSessionLabel, { onclick: () => rules.reopen() })));
  };

  const schedulePoll = () => {
    ctx.clock.clearTimeout(poll);
    poll = ctx.clock.setTimeout(() => void pollOnce(), POLL_MS);
  };
  const pollOnce = async () => {
    poll = undefined;
    const id = sessionId;
    if (id === undefined) return;
    let s: Json;
    try {
      const answer = await ctx.client.pairingSession(id);
      s = isRecord(answer) ? answer : {};
    } catch {
      if (!left && sessionId === id) schedulePoll();
      return;
    }
    if (left || sessionId !== id) return;
    const state = s.state;
    if (state === 'waiting_for_user' && typeof s.code === 'string') {
      const fresh = s.code !== askedCode;
      const view = rules.view?.(s.device);
      if (fresh || view !== askedView) {
        askedCode = s.code;
        askedView = view;
        rules.ask(id, s.code, s.device, fresh);
      }
    } else if (state === 'open' || state === 'running') {
      // The other device went away before an answer; the engine took the
      // session back, and the same code works again.
      if (askedCode !== undefined) forgetQuestion();
    } else if (state === 'expired') {
      stop();
      sessionId = undefined;
      return endPage(rules.expiredLine);
    } else if (state === 'burned' || state === 'cancelled') {
      stop();
      return;
    }
    schedulePoll();
  };

  const cancel = (id: string) => void ctx.client.cancelPairing(id).catch(() => {});

  return {
    own,
    isLeft: () => left,
    stillAsking: (id, code) => !left && sessionId === id && askedCode === code,
    heading,
    page,
    endPage,
    showDialog(width, label, children, onClose) {
      closeDialog();
      // The question waits for its answer: Escape does not take it away.
      dialog = openModal({ width, label, host: own });
      dialog.show(...children);
      dialogClosed = onClose;
    },
    closeDialog,
    async open(busy, make, draw) {
      stop();
      forgetQuestion();
      if (left) return;
      const mine = ++opening;
      page(el('p', { class: 'muted' }, busy));
      const made = await make().catch(() => undefined);
      const id = made && typeof made.offer.pairing_id === 'string' ? made.offer.pairing_id : '';
      if (left || mine !== opening) {
        if (id) cancel(id);
        return;
      }
      sessionId = id || undefined;
      draw(made);
    },
    follow(countdown, line) {
      const ticking = () => {
        if (left) return;
        countdown.textContent = line();
        tick = ctx.clock.setTimeout(ticking, TICK_MS);
      };
      ctx.clock.clearTimeout(tick);
      tick = ctx.clock.setTimeout(ticking, TICK_MS);
      schedulePoll();
    },
    untilStopped(s) {
      stops.push(s);
    },
    stop,
    reject(id, then) {
      stop();
      sessionId = undefined;
      ctx.client.rejectPairing(id).then(then, then);
    },
    added(id, line, route) {
      stop();
      sessionId = undefined;
      cancel(id);
      if (left) return;
      page(heading(), banner('safe', 'check', line));
      ctx.clock.setTimeout(() => {
        if (!left) ctx.navigate(route);
      }, ADDED_STAYS_MS);
    },
    leave() {
      left = true;
      stop();
      closeDialog();
      if (sessionId !== undefined) {
        const id = sessionId;
        sessionId = undefined;
        cancel(id);
      }
    },
  };
}
