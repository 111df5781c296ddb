import { beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { copiedText, linkCountdownText, MOVE_POLL_MS, renderMoveComputer } from './move-computer';

const MOVE = 'GET /move';
const OPEN = 'POST /move';
const CANCEL = 'DELETE /move';
const REJECT = 'POST /pairing/s1/reject';
const OFFER = { pairing_id: 's1', link: 'qor://move/abc', qr_svg: '<svg xmlns="http://www.w3.org/2000/svg"/>', expires_ms: 0 };

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let went: Route[];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers['GET /status'] = { attention: [] };
  engine.answers['GET /engine'] = { platform: 'macos' };
  engine.answers[OPEN] = { ...OFFER, expires_ms: clock.now() + 600_000 };
  engine.answers[CANCEL] = { state: 'none' };
  engine.answers[REJECT] = {};
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  went = [];
});

async function open() {
  const ctx = { client: engine.client(), clock, navigate: (r: Route) => went.push(r) } as unknown as AppContext;
  const stop = renderMoveComputer(host, ctx);
  await settle();
  return stop;
}

const texts = (selector: string) => [...host.querySelectorAll(selector)].map((e) => e.textContent);
const buttonNamed = (label: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);

describe('the move words', () => {
  it.each([
    [0, 'Ben PC is starting to copy'],
    [1, '1 photo copied so far'],
    [12_345, '12,345 photos copied so far'],
    [2.7, '2 photos copied so far'],
    [-4, 'Ben PC is starting to copy'],
    [Number.NaN, 'Ben PC is starting to copy'],
    ['40', 'Ben PC is starting to copy'],
  ])('copied %j reads %j', (copied, line) => {
    expect(copiedText(copied, 'Ben PC')).toBe(line);
  });

  it.each([
    [600_000, 'This link works for 10 more minutes'],
    [61_000, 'This link works for 2 more minutes'],
    [60_000, 'This link works for 1 more minute'],
    [600, 'This link works for 1 more minute'],
    // Seconds are rounded: less than half of one left is none.
    [400, 'This link has expired'],
    [0, 'This link has expired'],
    [-90_000, 'This link has expired'],
  ])('%j ms left reads %j', (left, line) => {
    expect(linkCountdownText(1_000_000 + left, 1_000_000)).toBe(line);
  });
});

describe('the move screen', () => {
  it('draws a running copy at once, makes no link, redraws only a new count, and leaving leaves the copy alone', async () => {
    engine.answers[MOVE] = [
      { state: 'copying', to_name: 'Ben PC', copied: 0 },
      { state: 'copying', to_name: 'Ben PC', copied: 0 },
      { state: 'copying', to_name: 'Ben PC', copied: 3 },
    ];
    const stop = await open();
    expect(texts('h1')).toEqual(['Move to a new computer']);
    expect(host.querySelector('.move-copy')?.textContent).toBe('Ben PC is starting to copy');
    expect(engine.calls(OPEN)).toEqual([]);
    const first = host.querySelector('.move-copy');
    await advance(clock, MOVE_POLL_MS);
    expect(host.querySelector('.move-copy')).toBe(first);
    await advance(clock, MOVE_POLL_MS);
    expect(host.querySelector('.move-copy')?.textContent).toBe('3 photos copied so far');
    expect(engine.calls(MOVE)).toHaveLength(3);
    stop();
    await advance(clock, MOVE_POLL_MS * 3);
    expect(engine.calls(MOVE)).toHaveLength(3);
    expect(engine.calls(CANCEL)).toEqual([]);
  });

  it('draws a finished move once and stops asking', async () => {
    engine.answers[MOVE] = { state: 'done', to_name: '  ', done_ms: new Date(2026, 5, 3, 12).getTime() };
    await open();
    expect(host.querySelector('.move-done h1')?.textContent).toBe('Your family moved to the new computer');
    expect(host.querySelector('.move-done p')?.textContent).toMatch(
      /^This computer left the family on .*2026\. Its photos stay in its folder\. The phones now back up to the new computer\.$/,
    );
    await advance(clock, MOVE_POLL_MS * 4);
    expect(engine.calls(MOVE)).toHaveLength(1);
  });

  it.each([[{ state: 'sideways' }], [{ state: 7 }], [{}], [null], ['copying']])(
    'takes the move state %j as no move yet: it makes a link, and leaving cancels it',
    async (answer) => {
      engine.answers[MOVE] = answer;
      const stop = await open();
      expect(engine.calls(OPEN)).toHaveLength(1);
      expect(host.querySelector<HTMLInputElement>('.link-box')?.value).toBe(OFFER.link);
      expect(host.querySelector('.countdown')?.textContent).toBe(' This link works for 10 more minutes');
      stop();
      await settle();
      expect(engine.calls(CANCEL)).toHaveLength(1);
    },
  );

  it('turns a phone away from the link and offers a new one', async () => {
    const phoneAsks = { state: 'none', pairing: { pairing_id: 's1', state: 'waiting_for_user', code: '0421', device: { kind: 'phone', device_name: 'Pixel' } } };
    engine.answers[MOVE] = [{ state: 'none' }, phoneAsks];
    const stop = await open();
    await advance(clock, MOVE_POLL_MS);
    expect(engine.calls(REJECT)).toHaveLength(1);
    expect(texts('main p')).toEqual([
      'A phone used this link. Phones join with Add a phone; a move is for a computer. Show a new link for the new computer.',
    ]);
    // The countdown and the polls end with the link.
    await advance(clock, MOVE_POLL_MS * 3);
    expect(engine.calls(MOVE)).toHaveLength(2);
    buttonNamed('Show a new link')?.click();
    await settle();
    expect(engine.calls(OPEN)).toHaveLength(2);
    expect(host.querySelector('.link-box')).not.toBeNull();
    stop();
    await settle();
    expect(engine.calls(CANCEL)).toHaveLength(1);
  });

  it('asks about a computer once per code, and a refused yes says why', async () => {
    const asks = (code: string) => ({
      state: 'none',
      pairing: { pairing_id: 's1', state: 'waiting_for_user', code, device: { kind: 'computer', device_name: 'Ben PC' } },
    });
    engine.answers[MOVE] = [{ state: 'none' }, asks('1234'), asks('1234'), asks('5678')];
    engine.answers['POST /pairing/s1/confirm'] = refusal(409, 'conflict', { reason: 'clock_skew' });
    await open();
    await advance(clock, MOVE_POLL_MS);
    expect(host.querySelector('.digits')?.textContent).toBe('1234');
    const question = host.querySelector('.move-question');
    await advance(clock, MOVE_POLL_MS);
    expect(host.querySelector('.move-question')).toBe(question);
    buttonNamed('Yes, move to Ben PC')?.click();
    await settle();
    expect(engine.bodies('POST /pairing/s1/confirm')).toEqual([{ code_matches: true }]);
    expect(host.querySelector('.move-question [role=alert]')?.textContent).toBe(
      'Nothing was added. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.',
    );
    await advance(clock, MOVE_POLL_MS);
    expect(host.querySelector('.digits')?.textContent).toBe('5678');
  });

  it('leads to the save-key-first page when the key is not saved, and says so when no link can be made', async () => {
    engine.answers[MOVE] = { state: 'none' };
    engine.answers[OPEN] = refusal(409, 'conflict', { reason: 'recovery_key_not_saved' });
    await open();
    expect(buttonNamed('Save it now')).toBeDefined();
    host.replaceChildren();
    engine.answers[OPEN] = refusal(503, 'unavailable');
    await open();
    expect(host.querySelector('.banner')?.textContent).toBe(
      'The link could not be made. Check that this computer is connected to your home network.',
    );
    host.replaceChildren();
    engine.answers[MOVE] = 'fail';
    await open();
    expect(host.textContent).toBe('The move could not be loaded. Try again.');
  });
});
