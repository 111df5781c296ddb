import { beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { firewalldAnswer, UNREADABLE_ANSWER } from '../../testing/network-answers';
import { SETTINGS_DID_NOT_OPEN_TEXT } from './network-check';
import { unreadableText } from './network-check-model';
import { CHECKING_AGAIN_TEXT, NOT_CHECKED_TEXT, REACHABLE_HELP_TEXT, renderNetworkHelp } from './network-help';

const GET = 'GET /network/diagnostics';
const RECHECK = 'POST /network/recheck';
const NONE = { firewall: { kind: 'none', blocks_now: false }, local_network_permission: 'granted' };
const BOTH = { firewall: { kind: 'macos', blocks_now: true, mac_block: 'all' }, local_network_permission: 'denied' };
const BLOCKED = firewalldAnswer('home', true);
const UNREADABLE = UNREADABLE_ANSWER;
const DENIED = { firewall: { kind: 'macos', blocks_now: false }, local_network_permission: 'denied' };

let engine: FakeEngine;
let host: HTMLElement;
let went: Route[];

beforeEach(() => {
  engine = new FakeEngine(new ManualClock());
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  went = [];
});

async function open() {
  const client = engine.client();
  const ctx = { client, clock: client.clock, navigate: (r: Route) => went.push(r) } as unknown as AppContext;
  const stop = renderNetworkHelp(host, ctx, { name: 'network-help' });
  await settle();
  return stop ?? (() => {});
}
const buttons = (within: Element | null) => [...(within?.querySelectorAll('button') ?? [])].map((b) => b.textContent);
const h1 = () => host.querySelector('h1')?.textContent;

describe('Network help', () => {
  it('a firewall that blocks the port says so, in which zone, with the command and "Check again"', async () => {
    engine.answers[GET] = BLOCKED;
    engine.answers[RECHECK] = firewalldAnswer('home', false);
    await open();
    expect(h1()).toBe('A phone cannot reach this computer');
    const card = document.getElementById('linux-firewall');
    expect(card?.textContent).toContain("This computer's firewall blocks Quorrel");
    expect(card?.textContent).toContain('UDP port 47801 closed in its zone "home"');
    expect(card?.querySelector('.firewall-command')?.textContent).toBe(
      'sudo firewall-cmd --zone=home --add-port=47801/udp --permanent && sudo firewall-cmd --reload',
    );
    expect(buttons(card)).toEqual(['Check again']);
    expect(host.textContent).not.toContain('System Settings');
    expect(document.getElementById('mac-firewall')).toBeNull();
    card!.querySelector('button')!.click();
    await settle();
    expect(document.getElementById('linux-firewall')).toBeNull();
    expect(host.textContent).toContain(REACHABLE_HELP_TEXT);
  });

  it('a firewall that cannot be read is said so with the port, instead of "reachable"', async () => {
    engine.answers[GET] = UNREADABLE;
    await open();
    expect(h1()).toBe('Network');
    expect(document.getElementById('firewall-unreadable')?.textContent).toBe(unreadableText(47801));
    expect(host.textContent).not.toContain(REACHABLE_HELP_TEXT);
    expect(host.querySelector('.network-problem, #linux-firewall, #mac-firewall')).toBeNull();
  });

  it('a blocking firewall and a denied network show the firewall card only', async () => {
    engine.answers[GET] = BOTH;
    await open();
    expect(h1()).toBe('A phone cannot reach this computer');
    const card = document.getElementById('mac-firewall');
    expect(card?.textContent).toContain('Turn off Block all incoming connections, and click OK.');
    expect(buttons(card)).toEqual(['Open System Settings', 'Check again']);
    expect(document.getElementById('mac-local-network')).toBeNull();
    expect([...host.querySelectorAll('.help-steps li strong')].map((s) => s.textContent)).toEqual([
      'Put the phone on the main Wi-Fi',
      'Turn off VPN on the phone',
      'Let the router show devices to each other',
    ]);
    expect(host.querySelector('.help-steps')?.textContent).toContain(
      'In the router app, look for "Client isolation" or "AP isolation" and turn it off.',
    );
  });

  it('a denied local network has its card without "Check again" in it', async () => {
    engine.answers[GET] = DENIED;
    await open();
    expect(h1()).toBe('Network');
    expect(buttons(document.getElementById('mac-local-network'))).toEqual(['Open System Settings']);
  });

  it('says when nothing is known to block, and when the check fails', async () => {
    engine.answers[GET] = NONE;
    await open();
    expect(host.querySelector('.banner.safe')?.textContent).toBe(REACHABLE_HELP_TEXT);
    host.replaceChildren();
    engine.answers[GET] = 'fail';
    await open();
    expect(host.textContent).toBe(NOT_CHECKED_TEXT);
  });

  it('"Check again" draws only the newest answer, and a failure keeps the last one', async () => {
    engine.answers[GET] = BOTH;
    engine.answers[RECHECK] = 'hold';
    await open();
    const again = () => [...host.querySelectorAll('button')].filter((b) => b.textContent === 'Check again').at(-1)!.click();
    again();
    again();
    await settle();
    expect(host.textContent).toContain(CHECKING_AGAIN_TEXT);
    engine.release(RECHECK, NONE);
    engine.release(RECHECK, DENIED);
    await settle();
    expect(document.getElementById('mac-local-network')).not.toBeNull();
    engine.answers[RECHECK] = 'fail';
    again();
    await settle();
    expect(document.getElementById('mac-local-network')).not.toBeNull();
    expect(host.textContent).not.toContain(CHECKING_AGAIN_TEXT);
  });

  it('draws nothing once left', async () => {
    engine.answers[GET] = 'hold';
    const stop = await open();
    stop();
    engine.release(GET, BOTH);
    await settle();
    expect(h1()).toBeUndefined();
  });

  it('says when System Settings did not open, and its back line goes Home', async () => {
    engine.answers[GET] = DENIED;
    engine.answers['POST /network/open-system-settings'] = refusal(501, 'not_supported');
    await open();
    document.getElementById('mac-local-network')!.querySelector('button')!.click();
    await settle();
    expect(host.textContent).toContain(SETTINGS_DID_NOT_OPEN_TEXT);
    expect(engine.bodies('POST /network/open-system-settings')).toEqual([{ page: 'local_network' }]);
    host.querySelector<HTMLButtonElement>('.back-line')!.click();
    expect(went).toEqual([{ name: 'home' }]);
  });
});
