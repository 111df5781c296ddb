import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { el } from '../../ui/dom';
import { advance, FakeEngine } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { ADDED_STAYS_MS, pairingScreen, POLL_MS, TICK_MS, type Pairing, type PairingRules } from './pairing-parts';

const NOW = 1_700_000_000_000;
const ID = 'pr_1';
const SESSION = `GET /pairing/${ID}`;
const offer = (id: string) => ({ pairing_id: id, expires_ms: NOW + 600_000 });

let clock: ManualClock;
let engine: FakeEngine;
let host: HTMLElement;
let went: Route[];
let asked: { code: string; device: unknown; fresh: boolean }[];
let reopened: number;
let pairing: Pairing;

beforeEach(() => {
  clock = new ManualClock(NOW);
  engine = new FakeEngine(clock);
  host = document.createElement('main');
  document.body.replaceChildren(host);
  went = [];
  asked = [];
  reopened = 0;
  engine.answers['POST /pairing'] = offer(ID);
  engine.answers[SESSION] = { state: 'open' };
  engine.answers[`DELETE /pairing/${ID}`] = {};
  engine.answers[`POST /pairing/${ID}/reject`] = {};
});

afterEach(() => pairing?.leave());

// A screen as small as the pairing screens' own: a page with a countdown,
// and a dialog with the digits for each question.
function screen(rules: Partial<PairingRules> = {}): Pairing {
  const ctx = { client: engine.client(), clock, navigate: (r: Route) => went.push(r) } as unknown as AppContext;
  pairing = pairingScreen(host, ctx, {
    title: 'Add a thing',
    newSessionLabel: 'Show a new code',
    reopen: () => ++reopened,
    expiredLine: 'This code has expired.',
    ask: (_id, code, device, fresh) => {
      asked.push({ code, device, fresh });
      pairing.showDialog(600, `Question ${code}`, [el('p', null, code)]);
    },
    ...rules,
  });
  return pairing;
}

async function opened(rules: Partial<PairingRules> = {}): Promise<Pairing> {
  const p = screen(rules);
  void p.open('Opening…', () => engine.client().openPairing().then((o) => ({ offer: o as Record<string, unknown> })), (made) => {
    const countdown = el('span', { class: 'countdown' });
    p.page(p.heading(), made ? countdown : 'no session');
    if (made) p.follow(countdown, () => `left ${NOW + 600_000 - clock.now()}`);
  });
  await advance(clock, 0);
  return p;
}

const waiting = (code: string, device: Record<string, unknown> = { kind: 'phone' }) => ({ state: 'waiting_for_user', code, device });
const dialogLabel = () => host.querySelector('.dialog')?.getAttribute('aria-label');

describe('asking the session', () => {
  it('asks every 1,500 ms, goes on after a failed ask, and ticks the countdown every second', async () => {
    engine.answers[SESSION] = [{ state: 'open' }, 'fail', { state: 'running' }];
    await opened();
    expect(host.querySelector('h1')?.textContent).toBe('Add a thing');
    await advance(clock, 3 * POLL_MS);
    expect(engine.calls(SESSION)).toEqual([1, 2, 3].map((n) => NOW + n * POLL_MS));
    expect(host.querySelector('.countdown')?.textContent).toBe(`left ${600_000 - 4 * TICK_MS}`);
  });

  it('asks the question once per code, takes it away when the device goes, and asks it afresh when it comes back', async () => {
    await opened();
    engine.answers[SESSION] = waiting('1234');
    await advance(clock, 3 * POLL_MS);
    expect(asked.map((a) => [a.code, a.fresh])).toEqual([['1234', true]]);
    expect(dialogLabel()).toBe('Question 1234');
    expect(pairing.stillAsking(ID, '1234')).toBe(true);

    // Without a view the screen is not asked again for a changed device.
    engine.answers[SESSION] = waiting('1234', { kind: 'phone', device_name: 'Other' });
    await advance(clock, POLL_MS);
    expect(asked).toHaveLength(1);

    engine.answers[SESSION] = { state: 'running' };
    await advance(clock, POLL_MS);
    expect(dialogLabel()).toBeUndefined();
    expect(pairing.stillAsking(ID, '1234')).toBe(false);
    engine.answers[SESSION] = waiting('1234');
    await advance(clock, POLL_MS);
    engine.answers[SESSION] = waiting('5678');
    await advance(clock, POLL_MS);
    expect(asked.map((a) => [a.code, a.fresh])).toEqual([
      ['1234', true],
      ['1234', true],
      ['5678', true],
    ]);
    expect(dialogLabel()).toBe('Question 5678');
    expect(pairing.stillAsking(ID, '1234')).toBe(false);
  });

  it('asks again, not afresh, when the device changes as the screen sees it', async () => {
    await opened({ view: (d) => JSON.stringify(d) });
    engine.answers[SESSION] = waiting('1234', { role: 'viewer' });
    await advance(clock, 2 * POLL_MS);
    engine.answers[SESSION] = waiting('1234', { role: 'mirror' });
    await advance(clock, 2 * POLL_MS);
    expect(asked.map((a) => [a.device, a.fresh])).toEqual([
      [{ role: 'viewer' }, true],
      [{ role: 'mirror' }, false],
    ]);
  });

  it.each([
    ['expired', true],
    ['burned', false],
    ['cancelled', false],
  ])('stops asking once the session is %s', async (state, endPage) => {
    let stopped = 0;
    const p = await opened();
    p.untilStopped(() => ++stopped);
    engine.answers[SESSION] = waiting('1234');
    await advance(clock, POLL_MS);
    engine.answers[SESSION] = { state };
    await advance(clock, 4 * POLL_MS);
    expect(engine.calls(SESSION)).toHaveLength(2);
    expect(stopped).toBe(1);
    const before = host.querySelector('.countdown')?.textContent;
    await advance(clock, 3 * TICK_MS);
    expect(host.querySelector('.countdown')?.textContent ?? null).toBe(endPage ? null : before);
    if (!endPage) return;
    expect(dialogLabel()).toBeUndefined();
    expect(host.querySelector('.card p')?.textContent).toBe('This code has expired.');
    host.querySelector<HTMLButtonElement>('.card button')?.click();
    expect(reopened).toBe(1);
    // The session is over: leaving cancels nothing.
    p.leave();
    await advance(clock, 0);
    expect(engine.calls(`DELETE /pairing/${ID}`)).toHaveLength(0);
  });
});

describe('the dialog', () => {
  it('runs its own stop when replaced, when a page is drawn and when the screen is left', async () => {
    const p = await opened();
    const closed: string[] = [];
    p.showDialog(600, 'one', ['one'], () => closed.push('one'));
    p.showDialog(600, 'two', ['two'], () => closed.push('two'));
    expect(host.querySelectorAll('.dialog')).toHaveLength(1);
    expect(closed).toEqual(['one']);
    p.page('a page');
    expect(closed).toEqual(['one', 'two']);
    p.showDialog(600, 'three', ['three'], () => closed.push('three'));
    p.leave();
    expect(closed).toEqual(['one', 'two', 'three']);
    expect(host.querySelector('.dialog')).toBeNull();
  });
});

describe('the session', () => {
  it('is cancelled when the screen is left, and one that opens only after leaving too', async () => {
    let p = await opened();
    p.leave();
    await advance(clock, 0);
    expect(engine.calls(`DELETE /pairing/${ID}`)).toHaveLength(1);
    await advance(clock, 2 * POLL_MS);
    expect(engine.calls(SESSION)).toHaveLength(0);

    engine.answers['POST /pairing'] = 'hold';
    p = await opened();
    p.leave();
    engine.release('POST /pairing', offer('pr_2'));
    await advance(clock, 0);
    expect(engine.calls('DELETE /pairing/pr_2')).toHaveLength(1);
    expect(host.querySelector('.countdown')).toBeNull();
  });

  it('opened twice at once keeps only the newer one and cancels the other', async () => {
    engine.answers['POST /pairing'] = 'hold';
    const drawn: unknown[] = [];
    const p = screen();
    const open = () =>
      p.open('Opening…', () => engine.client().openPairing().then((o) => ({ offer: o as Record<string, unknown> })), (made) => {
        drawn.push(made?.offer.pairing_id);
        const countdown = el('span');
        p.page(countdown);
        p.follow(countdown, () => '');
      });
    void open();
    void open();
    await advance(clock, 0);
    engine.release('POST /pairing', offer('pr_1'));
    engine.release('POST /pairing', offer('pr_2'));
    engine.answers['GET /pairing/pr_2'] = { state: 'open' };
    await advance(clock, POLL_MS);
    expect(drawn).toEqual(['pr_2']);
    expect(engine.calls(`DELETE /pairing/${ID}`)).toHaveLength(1);
    expect(engine.calls(SESSION)).toHaveLength(0);
    expect(engine.calls('GET /pairing/pr_2')).toHaveLength(1);
  });

  it('that could not be opened is drawn as such, and asked about never', async () => {
    engine.answers['POST /pairing'] = 'fail';
    await opened();
    expect(host.textContent).toContain('no session');
    await advance(clock, 2 * POLL_MS);
    expect(engine.seen.filter((s) => s.key.startsWith('GET /pairing'))).toEqual([]);
  });

  it('refused stops the asking and then goes on whatever the engine answers', async () => {
    engine.answers[`POST /pairing/${ID}/reject`] = 'fail';
    const p = await opened();
    let then = 0;
    p.reject(ID, () => ++then);
    await advance(clock, 2 * POLL_MS);
    expect(then).toBe(1);
    expect(engine.calls(SESSION)).toHaveLength(0);
    p.leave();
    await advance(clock, 0);
    expect(engine.calls(`DELETE /pairing/${ID}`)).toHaveLength(0);
  });

  it('confirmed is closed, says so, and opens the next screen unless the screen was left', async () => {
    let p = await opened();
    p.added(ID, 'It was added.', { name: 'devices' });
    await advance(clock, 0);
    expect(engine.calls(`DELETE /pairing/${ID}`)).toHaveLength(1);
    expect(host.querySelector('.banner.safe')?.textContent).toBe('It was added.');
    await advance(clock, ADDED_STAYS_MS - 1);
    expect(went).toEqual([]);
    await advance(clock, 1);
    expect(went).toEqual([{ name: 'devices' }]);
    expect(engine.calls(SESSION)).toHaveLength(0);

    went = [];
    p = await opened();
    p.added(ID, 'It was added.', { name: 'devices' });
    await advance(clock, ADDED_STAYS_MS - 1);
    p.leave();
    await advance(clock, 1);
    expect(went).toEqual([]);
  });
});
