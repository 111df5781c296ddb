// The network check inside other screens (first start, Add a phone): asks
// the engine whether phones can reach this computer, keeps its place of the
// screen current, and watches a denied local network until it is allowed.

import type { QorClient } from '../../api/client';
import { EngineTimeoutError } from '../../api/errors';
import type { TimerId } from '../../clock';
import { el, mount } from '../../ui/dom';
import { banner, button } from '../../ui/pieces';
import {
  firewallUnreadable,
  networkProblem,
  problemWords,
  unreadableText,
  type NetworkProblem,
} from './network-check-model';

export const CHECK_TIMEOUT_MS = 120_000;
export const RETRY_AFTER_FAILURE_MS = 2_000;
export const QUIET_ASKS = 8;
export const QUIET_ASK_MS = 1_500;
export const WATCH_MS = 3_000;
export const WATCH_ASKS = 40;

export const CHECKING_TEXT = 'Checking that phones can reach this computer…';
export const NO_ANSWER_TEXT = 'The network check did not answer. You can run it later from Network help.';
export const REACHABLE_TEXT = 'Phones on your home network can reach this computer.';
export const STILL_NOT_WORKING_TEXT =
  'It still does not work. You can try again, or use Network help later: it shows what to do by hand.';
export const SETTINGS_DID_NOT_OPEN_TEXT = 'System Settings did not open. Please open it yourself.';

export type NetworkCheckTimes = {
  timeoutMs: number;
  retryMs: number;
  quietAsks: number;
  quietMs: number;
  watchMs: number;
  watchAsks: number;
};

export type NetworkCheckOptions = {
  // "setup" says what it does; "quiet" says nothing unless something blocks.
  show: 'setup' | 'quiet';
  // When given, a denied local network is drawn as a card that opens Network help.
  openHelp?: () => void;
  linkId?: string;
  times?: Partial<NetworkCheckTimes>;
};

export type ProblemCardOptions =
  | { form: 'inline'; client: QorClient; onCheckAgain: () => void; stillNotWorking?: boolean; id?: string }
  | { form: 'link'; onFix: () => void; id?: string | undefined };

// The "Open System Settings" button with its note beside the buttons.
function settingsButton(client: QorClient, page: 'firewall' | 'local_network', note: HTMLElement): HTMLButtonElement {
  return button('Open System Settings', {
    onclick: () => {
      note.textContent = '';
      client.openSystemSettings(page).then(
        () => (note.textContent = ''),
        () => (note.textContent = SETTINGS_DID_NOT_OPEN_TEXT),
      );
    },
  });
}

// The command a person runs to fix a problem, shown whole to be copied.
export function commandBlock(command: string | undefined): HTMLElement | null {
  return command ? el('pre', { class: 'firewall-command' }, command) : null;
}

// The line that replaces "reachable" when the firewall could not be read.
export function unreadableLine(port: number): HTMLElement {
  const line = el('p', { class: 'network-line', role: 'status' }, unreadableText(port));
  line.id = 'firewall-unreadable';
  return line;
}

export function networkProblemCard(problem: NetworkProblem, options: ProblemCardOptions): HTMLElement {
  const words = problemWords(problem);
  let card: HTMLElement;
  if (options.form === 'link') {
    card = banner(
      'prob',
      'wifioff',
      el('strong', null, words.title),
      ' ',
      words.short,
      el('div', { class: 'row' }, button('Fix it', { kind: 'secondary', onclick: () => options.onFix() })),
    );
  } else {
    const note = el('span', { class: 'note muted', role: 'status' });
    card = banner(
      'att',
      'attn',
      el('strong', null, words.title),
      el('p', null, words.text),
      commandBlock(words.command),
      options.stillNotWorking ? el('p', null, STILL_NOT_WORKING_TEXT) : null,
      el(
        'div',
        { class: 'row' },
        words.page ? settingsButton(options.client, words.page, note) : null,
        button('Check again', { kind: 'secondary', onclick: () => options.onCheckAgain() }),
        note,
      ),
    );
  }
  card.classList.add('network-problem');
  if (options.id) card.id = options.id;
  return card;
}

// Runs the check in `place` and answers the function that stops it; nothing
// that arrives after a stop, or for an older check, is drawn.
export function startNetworkCheck(place: HTMLElement, client: QorClient, options: NetworkCheckOptions): () => void {
  const t: NetworkCheckTimes = {
    timeoutMs: CHECK_TIMEOUT_MS,
    retryMs: RETRY_AFTER_FAILURE_MS,
    quietAsks: QUIET_ASKS,
    quietMs: QUIET_ASK_MS,
    watchMs: WATCH_MS,
    watchAsks: WATCH_ASKS,
    ...options.times,
  };
  const clock = client.clock;
  const setup = options.show === 'setup';
  let newest = 0;
  let stopped = false;
  let timer: TimerId | undefined;

  const current = (n: number) => !stopped && n === newest && place.isConnected;
  // Only one wait runs at a time: a newer check or a stop clears it, and
  // its promise then never settles.
  const wait = (ms: number) =>
    new Promise<void>((resolve) => {
      clock.clearTimeout(timer);
      timer = clock.setTimeout(resolve, ms);
    });

  const line = (text: string, kind: 'quiet' | 'safe') =>
    kind === 'safe'
      ? banner('safe', 'check', text)
      : el('p', { class: 'muted network-line', role: 'status' }, text);

  const draw = (answer: unknown, n: number, again: boolean) => {
    const problem = networkProblem(answer);
    if (!problem) {
      const port = firewallUnreadable(answer);
      if (!setup) mount(place);
      else if (port !== undefined) mount(place, unreadableLine(port));
      else mount(place, line(REACHABLE_TEXT, 'safe'));
      return;
    }
    const card =
      problem.kind === 'mac_local_network' && options.openHelp
        ? networkProblemCard(problem, { form: 'link', onFix: options.openHelp, id: options.linkId })
        : networkProblemCard(problem, {
            form: 'inline',
            client,
            onCheckAgain: () => void run(true),
            stillNotWorking: again,
          });
    mount(place, card);
    if (problem.kind === 'mac_local_network') void watch(n);
  };

  // Asks every few seconds in the background while the local network stays
  // denied; failed asks are skipped.
  const watch = async (n: number) => {
    for (let asked = 0; asked < t.watchAsks; ++asked) {
      await wait(t.watchMs);
      if (!current(n)) return;
      let answer: unknown;
      try {
        answer = await client.networkRecheck();
      } catch {
        if (!current(n)) return;
        continue;
      }
      if (!current(n)) return;
      if (networkProblem(answer)?.kind !== 'mac_local_network') {
        draw(answer, n, true);
        return;
      }
    }
  };

  const run = async (recheck: boolean) => {
    const n = ++newest;
    clock.clearTimeout(timer);
    const started = clock.now();
    const left = () => t.timeoutMs - (clock.now() - started);
    const noAnswer = () => {
      if (setup) mount(place, line(NO_ANSWER_TEXT, 'quiet'));
      else mount(place);
    };
    if (setup) mount(place, line(CHECKING_TEXT, 'quiet'));
    else mount(place);

    let answer: unknown;
    for (;;) {
      const limit = left();
      if (limit <= 0) return noAnswer();
      try {
        answer = recheck
          ? await client.networkRecheck({ timeoutMs: limit })
          : await client.networkDiagnostics({ timeoutMs: limit });
        break;
      } catch (e) {
        if (!current(n)) return;
        if (e instanceof EngineTimeoutError || left() <= 0) return noAnswer();
        await wait(Math.min(t.retryMs, left()));
        if (!current(n)) return;
      }
    }
    if (!current(n)) return;

    // The Mac answers "denied" while its own question is still open and
    // records an "Allow" only a moment after the click: asked again quietly
    // before any card shows, so that none flashes after "Allow".
    for (let quiet = 0; quiet < t.quietAsks && networkProblem(answer)?.kind === 'mac_local_network'; ++quiet) {
      await wait(t.quietMs);
      if (!current(n)) return;
      const limit = left();
      if (limit <= 0) break;
      try {
        answer = await client.networkRecheck({ timeoutMs: limit });
      } catch {
        if (!current(n)) return;
        break;
      }
      if (!current(n)) return;
    }
    draw(answer, n, recheck);
  };

  void run(false);
  return () => {
    stopped = true;
    clock.clearTimeout(timer);
  };
}
