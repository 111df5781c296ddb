// Network help: what stops phones from reaching this computer, the page of
// System Settings or the command that changes it, and the steps to try by
// hand.

import type { Screen } from '../../context';
import { el, mount } from '../../ui/dom';
import { banner, button } from '../../ui/pieces';
import { commandBlock, SETTINGS_DID_NOT_OPEN_TEXT, unreadableLine } from './network-check';
import { firewallUnreadable, networkProblem, problemWords, type NetworkProblem } from './network-check-model';

export const CHECKING_NETWORK_TEXT = 'Checking the network…';
export const CHECKING_AGAIN_TEXT = 'Checking again…';
export const NOT_CHECKED_TEXT = 'The network could not be checked. Try again.';
export const REACHABLE_HELP_TEXT = 'This computer is reachable on the home network. No problems are known right now.';

const STEPS: readonly [string, string][] = [
  [
    'Put the phone on the main Wi-Fi',
    'Guest Wi-Fi keeps devices apart. On the phone, choose the main Wi-Fi, not the guest one.',
  ],
  [
    'Turn off VPN on the phone',
    'A VPN (an app that hides your connection) sends the phone\'s traffic away from home. Turn it off at home.',
  ],
  [
    'Let the router show devices to each other',
    'Some routers keep devices apart. In the router app, look for "Client isolation" or "AP isolation" and turn it off.',
  ],
];

const CARD_IDS: Record<NetworkProblem['kind'], string> = {
  mac_firewall: 'mac-firewall',
  mac_local_network: 'mac-local-network',
  linux_firewall: 'linux-firewall',
};

export const renderNetworkHelp: Screen = (host, ctx) => {
  const { client } = ctx;
  const own = el('div', { class: 'network-help' });
  host.replaceChildren(own);
  let left = false;
  let newest = 0;
  const status = el('p', { class: 'muted', role: 'status' });

  const problemCard = (answer: unknown): HTMLElement => {
    const problem = networkProblem(answer);
    if (!problem) {
      const port = firewallUnreadable(answer);
      return port === undefined ? banner('safe', 'check', REACHABLE_HELP_TEXT) : unreadableLine(port);
    }
    const words = problemWords(problem);
    const page = words.page;
    const note = el('span', { class: 'note muted', role: 'status' });
    const open = page
      ? button('Open System Settings', {
          onclick: () => {
            note.textContent = '';
            client.openSystemSettings(page).then(
              () => (note.textContent = ''),
              () => (note.textContent = SETTINGS_DID_NOT_OPEN_TEXT),
            );
          },
        })
      : null;
    const card = banner(
      'att',
      'attn',
      el('strong', null, words.title),
      el('p', null, words.text),
      commandBlock(words.command),
      el(
        'div',
        { class: 'row' },
        open,
        problem.kind !== 'mac_local_network' ? button('Check again', { kind: 'secondary', onclick: checkAgain }) : null,
        page ? note : null,
      ),
    );
    card.id = CARD_IDS[problem.kind];
    return card;
  };

  const draw = (answer: unknown) => {
    const blocks = (answer as { firewall?: { blocks_now?: unknown } } | null)?.firewall?.blocks_now === true;
    status.textContent = '';
    mount(
      own,
      el(
        'button',
        { type: 'button', class: 'back-line', onclick: () => ctx.navigate({ name: 'home' }) },
        '‹ Home',
      ),
      el('h1', { class: 'pc-h1' }, blocks ? 'A phone cannot reach this computer' : 'Network'),
      el('p', { class: 'pc-sub' }, 'Photos are safe on the phone. They will come as soon as the connection works.'),
      problemCard(answer),
      el('h2', { class: 'pc-h2' }, 'Still not working? Try these, one at a time'),
      el('p', null, 'After each step, open Quorrel on the phone. It tries again by itself.'),
      el(
        'ol',
        { class: 'help-steps' },
        STEPS.map(([title, text]) => el('li', null, el('strong', null, title), el('div', null, text))),
      ),
      button('Check again', { kind: 'secondary', onclick: checkAgain }),
      status,
    );
  };

  // A failed recheck keeps the last answer on screen.
  function checkAgain(): void {
    const n = ++newest;
    status.textContent = CHECKING_AGAIN_TEXT;
    client.networkRecheck().then(
      (answer: unknown) => {
        if (!left && n === newest) draw(answer);
      },
      () => {
        if (!left && n === newest) status.textContent = '';
      },
    );
  }

  mount(own, el('p', { class: 'muted', role: 'status' }, CHECKING_NETWORK_TEXT));
  const first = ++newest;
  client.networkDiagnostics().then(
    (answer: unknown) => {
      if (!left && first === newest) draw(answer);
    },
    () => {
      if (!left && first === newest) mount(own, banner('prob', 'stop', NOT_CHECKED_TEXT));
    },
  );
  return () => {
    left = true;
  };
};
