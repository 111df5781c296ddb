import { beforeEach, describe, expect, it } from 'vitest';

import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { firewalldAnswer, UNREADABLE_ANSWER } from '../../testing/network-answers';
import {
  CHECKING_TEXT,
  NO_ANSWER_TEXT,
  REACHABLE_TEXT,
  SETTINGS_DID_NOT_OPEN_TEXT,
  STILL_NOT_WORKING_TEXT,
  networkProblemCard,
  startNetworkCheck,
} from './network-check';
import { firewallUnreadable, homeWords, networkProblem, problemWords, unreadableText } from './network-check-model';

const GET = 'GET /network/diagnostics';
const RECHECK = 'POST /network/recheck';
const OK = { firewall: { kind: 'none', blocks_now: false }, local_network_permission: 'granted' };
const DENIED = { firewall: { kind: 'none', blocks_now: false }, local_network_permission: 'denied' };
const FIREWALL = {
  firewall: { kind: 'macos', blocks_now: true, mac_block: 'all' },
  local_network_permission: 'denied',
};

const BLOCKED = firewalldAnswer('public', true);
const UNREADABLE = UNREADABLE_ANSWER;

let clock: ManualClock;
let engine: FakeEngine;
let place: HTMLElement;

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  document.body.replaceChildren();
  place = document.createElement('div');
  document.body.append(place);
});

const card = () => place.querySelector('.network-problem');
const text = () => place.textContent ?? '';

describe('the problem and its words', () => {
  it.each([
    [OK, undefined],
    [{ firewall: { kind: 'none', blocks_now: true } }, undefined],
    [{ firewall: { kind: 'macos', blocks_now: true } }, { kind: 'mac_firewall', block: 'app' }],
    [FIREWALL, { kind: 'mac_firewall', block: 'all' }],
    [DENIED, { kind: 'mac_local_network' }],
    [{ local_network_permission: 'not_determined' }, undefined],
    [null, undefined],
    ['denied', undefined],
    [BLOCKED, { kind: 'linux_firewall', port: 47801, zone: 'public' }],
    [firewalldAnswer('home', false), undefined],
    [{ ...BLOCKED, listening: { port: 0, addresses: [] } }, undefined],
    [UNREADABLE, undefined],
  ])('%j is %j', (answer, problem) => {
    expect(networkProblem(answer)).toEqual(problem);
  });

  it('words each problem', () => {
    expect(problemWords({ kind: 'mac_firewall', block: 'all' }).text).toContain(
      'Turn off Block all incoming connections, and click OK. Then press Check again.',
    );
    expect(problemWords({ kind: 'mac_firewall', block: 'app' }).page).toBe('firewall');
    expect(homeWords({ kind: 'mac_local_network' })).toBe(
      'This Mac does not let Quorrel use your home network. Phones cannot find or reach this computer.',
    );
  });
});

describe("this computer's firewall", () => {
  it('a blocking zone is worded with the port, the zone and the command that opens it', () => {
    const words = problemWords({ kind: 'linux_firewall', port: 47801, zone: 'public' });
    expect(words.title).toBe("This computer's firewall blocks Quorrel");
    expect(words.text).toBe(
      'So your phones cannot reach this computer: the firewall keeps UDP port 47801 closed in its zone "public". To let it in, run this command in a terminal, then press Check again:',
    );
    expect(words.command).toBe(
      'sudo firewall-cmd --zone=public --add-port=47801/udp --permanent && sudo firewall-cmd --reload',
    );
    expect(words.page).toBeUndefined();
    expect(homeWords({ kind: 'linux_firewall', port: 47801, zone: 'public' })).toBe(
      "This computer's firewall blocks Quorrel. Phones cannot reach this computer until its firewall lets UDP port 47801 in.",
    );
    expect(problemWords({ kind: 'linux_firewall', port: 1, zone: "it's" }).command).toBe(
      "sudo firewall-cmd --zone='it'\\''s' --add-port=1/udp --permanent && sudo firewall-cmd --reload",
    );
  });

  it("Home's link card names the port and opens Network help", () => {
    let opened = 0;
    const link = networkProblemCard(networkProblem(BLOCKED)!, { form: 'link', onFix: () => ++opened });
    expect(link.textContent).toBe(
      "This computer's firewall blocks Quorrel Phones cannot reach this computer until its firewall lets UDP port 47801 in.Fix it",
    );
    link.querySelector('button')!.click();
    expect(opened).toBe(1);
  });

  it('an unreadable firewall gives its port, and only then', () => {
    expect(firewallUnreadable(UNREADABLE)).toBe(47801);
    expect(firewallUnreadable(BLOCKED)).toBeUndefined();
    expect(firewallUnreadable(OK)).toBeUndefined();
    expect(firewallUnreadable({ firewall: { kind: 'unreadable' } })).toBeUndefined();
  });

  it('the blocking card has the command and "Check again", and no System Settings', async () => {
    engine.answers[GET] = BLOCKED;
    engine.answers[RECHECK] = firewalldAnswer('public', false);
    startNetworkCheck(place, engine.client(), { show: 'quiet' });
    await settle();
    expect(card()?.querySelector('.firewall-command')?.textContent).toBe(
      'sudo firewall-cmd --zone=public --add-port=47801/udp --permanent && sudo firewall-cmd --reload',
    );
    expect([...(card()?.querySelectorAll('button') ?? [])].map((b) => b.textContent)).toEqual(['Check again']);
    expect(text()).not.toContain('System Settings');
    card()!.querySelector('button')!.click();
    await settle();
    expect(card()).toBeNull();
    expect(engine.calls(RECHECK)).toHaveLength(1);
  });

  it('first start says the firewall could not be read instead of the calm line', async () => {
    engine.answers[GET] = UNREADABLE;
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    await settle();
    expect(card()).toBeNull();
    expect(text()).toBe(unreadableText(47801));
    expect(text()).not.toContain(REACHABLE_TEXT);
  });

  it('Add a phone says nothing of an unreadable firewall', async () => {
    engine.answers[GET] = UNREADABLE;
    startNetworkCheck(place, engine.client(), { show: 'quiet' });
    await settle();
    expect(text()).toBe('');
  });
});

describe('the check in first start', () => {
  it('with no firewall and no denial, shows no card and ends with the calm line', async () => {
    engine.answers[GET] = OK;
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    expect(text()).toBe(CHECKING_TEXT);
    await settle();
    expect(card()).toBeNull();
    expect(text()).toBe(REACHABLE_TEXT);
    expect(engine.seen.map((s) => s.key)).toEqual([GET]);
  });

  it('a "denied" that turns "granted" within the quiet asks never shows a card', async () => {
    engine.answers[GET] = DENIED;
    engine.answers[RECHECK] = [DENIED, DENIED, DENIED, DENIED, DENIED, DENIED, DENIED, OK];
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    const cards: boolean[] = [];
    new MutationObserver(() => cards.push(card() !== null)).observe(place, { childList: true, subtree: true });
    await settle();
    await advance(clock, 15_000);
    expect(cards).not.toContain(true);
    expect(text()).toBe(REACHABLE_TEXT);
    expect(engine.calls(RECHECK)).toEqual([1, 2, 3, 4, 5, 6, 7, 8].map((i) => clock.now() - 15_000 + i * 1_500));
  });

  it('a card shows after 8 quiet denials; the watch asks every 3 s and replaces it once allowed', async () => {
    engine.answers[GET] = DENIED;
    engine.answers[RECHECK] = [...Array(8 + 4).fill(DENIED), OK];
    const start = clock.now();
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    await advance(clock, 8 * 1_500 - 100);
    expect(card()).toBeNull();
    await advance(clock, 100);
    expect(card()?.textContent).toContain('This Mac does not let Quorrel use your home network');
    expect(text()).not.toContain(STILL_NOT_WORKING_TEXT);
    await advance(clock, 5 * 3_000);
    expect(card()).toBeNull();
    expect(text()).toBe(REACHABLE_TEXT);
    const asks = engine.calls(RECHECK).map((at) => at - start);
    expect(asks.slice(8)).toEqual([15_000, 18_000, 21_000, 24_000, 27_000]);
  });

  it('the watch gives up after 40 asks, skipping failed ones', async () => {
    engine.answers[GET] = DENIED;
    engine.answers[RECHECK] = [...Array(8).fill(DENIED), 'fail', DENIED];
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    await advance(clock, 12_000 + 200 * 3_000);
    expect(engine.calls(RECHECK)).toHaveLength(8 + 40);
    expect(card()).not.toBeNull();
  });

  it('a first ask that fails at once is repeated every 2 s until 120 s, then says it did not answer', async () => {
    engine.answers[GET] = 'fail';
    const start = clock.now();
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    await advance(clock, 120_000 - 100);
    expect(text()).toBe(CHECKING_TEXT);
    await advance(clock, 100);
    expect(text()).toBe(NO_ANSWER_TEXT);
    expect(engine.calls(GET).map((at) => at - start)).toEqual(Array.from({ length: 60 }, (_, i) => i * 2_000));
    await advance(clock, 10_000);
    expect(engine.calls(GET)).toHaveLength(60);
  });

  it('a refusal counts as a failed ask too', async () => {
    engine.answers[GET] = [refusal(500, 'internal'), OK];
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    await advance(clock, 2_000);
    expect(text()).toBe(REACHABLE_TEXT);
  });

  it('an ask that never answers is ended by the 120 s budget', async () => {
    engine.answers[GET] = 'hold';
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    await advance(clock, 119_900);
    expect(text()).toBe(CHECKING_TEXT);
    await advance(clock, 100);
    expect(text()).toBe(NO_ANSWER_TEXT);
    expect(engine.calls(GET)).toHaveLength(1);
  });

  it('quiet mode says nothing unless something blocks', async () => {
    engine.answers[GET] = 'fail';
    startNetworkCheck(place, engine.client(), { show: 'quiet' });
    await advance(clock, 121_000);
    expect(text()).toBe('');
    engine.answers[GET] = FIREWALL;
    startNetworkCheck(place, engine.client(), { show: 'quiet' });
    await settle();
    expect(card()?.textContent).toContain("This Mac's firewall blocks Quorrel");
  });
});

describe('the card', () => {
  it('"Check again" rechecks, ends the watch of the older check, and adds the still-not-working line', async () => {
    engine.answers[GET] = DENIED;
    engine.answers[RECHECK] = DENIED;
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    await advance(clock, 12_000);
    const buttons = () => [...place.querySelectorAll('button')].map((b) => b.textContent);
    expect(buttons()).toEqual(['Open System Settings', 'Check again']);
    expect(text()).not.toContain(STILL_NOT_WORKING_TEXT);
    engine.answers[RECHECK] = 'hold';
    const before = engine.calls(RECHECK).length;
    [...place.querySelectorAll('button')][1]!.click();
    await advance(clock, 10_000);
    expect(text()).toBe(CHECKING_TEXT);
    expect(engine.calls(RECHECK)).toHaveLength(before + 1);
    engine.release(RECHECK, FIREWALL);
    await settle();
    expect(card()?.textContent).toContain("This Mac's firewall blocks Quorrel");
    expect(text()).toContain(STILL_NOT_WORKING_TEXT);
    await advance(clock, 30_000);
    expect(engine.calls(RECHECK)).toHaveLength(before + 1);
  });

  it('says when System Settings did not open', async () => {
    engine.answers[GET] = FIREWALL;
    engine.answers['POST /network/open-system-settings'] = refusal(501, 'not_supported');
    startNetworkCheck(place, engine.client(), { show: 'setup' });
    await settle();
    place.querySelector('button')!.click();
    await settle();
    expect(text()).toContain(SETTINGS_DID_NOT_OPEN_TEXT);
    expect(engine.bodies('POST /network/open-system-settings')).toEqual([{ page: 'firewall' }]);
  });

  it('a denied local network is a link card when Network help can be opened', async () => {
    engine.answers[GET] = DENIED;
    engine.answers[RECHECK] = DENIED;
    let opened = 0;
    startNetworkCheck(place, engine.client(), { show: 'quiet', openHelp: () => ++opened, linkId: 'net-link' });
    await advance(clock, 12_000);
    const link = document.getElementById('net-link');
    expect(link?.textContent).toContain('Phones cannot find or reach this computer.');
    link?.querySelector('button')?.click();
    expect(opened).toBe(1);
  });

  it('nothing is drawn after the check was stopped', async () => {
    engine.answers[GET] = 'hold';
    const stop = startNetworkCheck(place, engine.client(), { show: 'setup' });
    await settle();
    stop();
    engine.release(GET, FIREWALL);
    await advance(clock, 30_000);
    expect(text()).toBe(CHECKING_TEXT);
    expect(engine.seen).toHaveLength(1);
  });
});
