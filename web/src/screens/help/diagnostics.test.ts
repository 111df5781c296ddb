import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { AppContext } from '../../context';
import { FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderDiagnostics, REPORT_FAILED, REPORT_NOTICE } from './diagnostics';
import { CONTINUE_CONFIRM, OWN_LOG_DAMAGED } from './diagnostics-model';

const DIAG = 'GET /diagnostics';
const CONTINUE = 'POST /diagnostics/own-log/continue';
const REPORT = 'POST /diagnostics/report';
const healthy = { record: { own_log: { state: 'ok' }, forks: [], held: [], not_applied: [], rejected: [] }, transfers: [] };
const waiting = { ...healthy, record: { ...healthy.record, own_log: { state: 'waiting_for_lost_entries' } } };

let engine: FakeEngine;
let host: HTMLElement;
let stop: (() => void) | undefined;

beforeEach(() => {
  engine = new FakeEngine(new ManualClock());
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
});

afterEach(() => {
  stop?.();
  vi.unstubAllGlobals();
  delete (navigator as { clipboard?: unknown }).clipboard;
});

async function open() {
  const ctx = { client: engine.client(), clock: engine.clock } as unknown as AppContext;
  stop = renderDiagnostics(host, ctx);
  await settle();
}

const buttonNamed = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);

describe('Diagnostics', () => {
  it('shows only the banner when the diagnostics cannot be read', async () => {
    engine.answers[DIAG] = refusal(500, 'internal');
    await open();
    expect(host.textContent).toBe('The diagnostics could not be loaded. Try again.');
  });

  it('continues without the lost changes only after a yes, and a refusal leaves the screen', async () => {
    engine.answers[DIAG] = [waiting, waiting, healthy];
    const asked = vi.fn(() => false);
    vi.stubGlobal('confirm', asked);
    await open();
    buttonNamed('Continue without them')?.click();
    await settle();
    expect(asked).toHaveBeenCalledWith(CONTINUE_CONFIRM);
    expect(engine.calls(CONTINUE)).toEqual([]);

    asked.mockReturnValue(true);
    engine.answers[CONTINUE] = [refusal(500, 'internal'), {}];
    buttonNamed('Continue without them')?.click();
    await settle();
    expect(engine.bodies(CONTINUE)).toEqual([{ confirm: true }]);
    expect(host.querySelector('.diag-record')?.textContent).toBe(OWN_LOG_DAMAGED + 'Continue without them');
    expect(engine.calls(DIAG)).toHaveLength(1);

    buttonNamed('Continue without them')?.click();
    await settle();
    expect(engine.calls(DIAG)).toHaveLength(2);
  });

  it('shows a report of megabytes whole, and copies all of it', async () => {
    engine.answers[DIAG] = healthy;
    const text = `Quorrel 1.1.0\n${'12:00:00 backup stored 4 files\n'.repeat(100_000)}`;
    engine.answers[REPORT] = { text };
    const copied: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: (t: string) => (copied.push(t), Promise.resolve()) },
    });
    await open();
    buttonNamed('Send diagnostics')?.click();
    expect(document.querySelector('.dialog')?.textContent).toBe('Preparing the report…');
    await settle();
    expect(document.querySelector('.dialog h2 + p')?.textContent).toBe(REPORT_NOTICE);
    expect(document.querySelector('.dialog pre.diag-report')?.textContent).toBe(text);
    buttonNamed('Copy the text')?.click();
    expect(copied).toEqual([text]);
    buttonNamed('Close')?.click();
    expect(document.querySelector('.dialog')).toBeNull();
  });

  it.each([[refusal(503, 'unavailable')], ['fail'], [{}], [{ text: 42 }], [{ text: '' }], [null]])(
    'says the report is not ready when the engine answers %j',
    async (answer) => {
      engine.answers[DIAG] = healthy;
      engine.answers[REPORT] = answer;
      await open();
      buttonNamed('Send diagnostics')?.click();
      await settle();
      expect(document.querySelector('.dialog .banner')?.textContent).toBe(REPORT_FAILED);
      expect(document.querySelector('.dialog pre')).toBeNull();
      expect(buttonNamed('Copy the text')).toBeUndefined();
    },
  );
});
