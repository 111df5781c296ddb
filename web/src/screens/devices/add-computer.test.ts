import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { advance, FakeEngine, refusal } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderAddComputer } from './add-computer';
import { ADDED_STAYS_MS, POLL_MS } from './add-computer-model';

const NOW = 1_700_000_000_000;
const ID = 'pr_1';
const SESSION = `GET /pairing/${ID}`;
const GB = 1_000_000_000;

let clock: ManualClock;
let engine: FakeEngine;
let host: HTMLElement;
let went: Route[];
let stop: () => void = () => {};

const options = (mirrorFits: boolean) => ({
  free_bytes: 200 * GB,
  library_bytes: 10 * GB,
  options: [
    { role: 'photo_home', fits: true, needs_bytes: 11 * GB, suggested: false },
    { role: 'mirror', fits: mirrorFits, needs_bytes: 11 * GB, suggested: mirrorFits },
    { role: 'viewer', fits: true, needs_bytes: 50_000_000, suggested: !mirrorFits },
  ],
});
const waiting = (code: string, device: Record<string, unknown>) => ({ state: 'waiting_for_user', code, device });
const attic = (proposed: string | null, roleOptions: unknown = options(true)) => ({
  kind: 'computer',
  device_name: 'Attic',
  proposed_role: proposed,
  role_options: roleOptions,
});

beforeEach(() => {
  clock = new ManualClock(NOW);
  engine = new FakeEngine(clock);
  went = [];
  host = document.createElement('main');
  document.body.replaceChildren(host);
  engine.answers['GET /engine'] = { platform: 'linux' };
  engine.answers['POST /pairing'] = { pairing_id: ID, link: 'qor://pair?v=1&x=abc', qr_svg: '<svg/>', expires_ms: NOW + 600_000 };
  engine.answers[SESSION] = { state: 'open' };
  engine.answers[`DELETE /pairing/${ID}`] = {};
  engine.answers[`POST /pairing/${ID}/reject`] = {};
});

afterEach(() => stop());

async function open() {
  const ctx = { client: engine.client(), clock, navigate: (r: Route) => went.push(r) } as unknown as AppContext;
  stop = renderAddComputer(host, ctx);
  await advance(clock, 0);
}
const dialog = () => host.querySelector<HTMLElement>('.dialog');
const confirm = () => [...host.querySelectorAll<HTMLButtonElement>('.dialog button')].at(-1) as HTMLButtonElement;
const chosen = () => host.querySelector<HTMLInputElement>('.dialog input[type=radio]:checked')?.value;
const choose = (role: string) => {
  const radio = host.querySelector<HTMLInputElement>(`.dialog input[value=${role}]`) as HTMLInputElement;
  radio.checked = true;
  radio.dispatchEvent(new Event('change'));
};

describe('the link page', () => {
  it('shows the link, the copy warning of this system and the countdown, and asks every 1,500 ms', async () => {
    await open();
    expect(host.querySelector('h1')?.textContent).toBe('Add a computer');
    expect(host.querySelector<HTMLInputElement>('.link-box')?.value).toBe('qor://pair?v=1&x=abc');
    expect(host.querySelector('.copy-warning')?.textContent).toBe(
      'The link can stay in the clipboard history of this computer. Share it only with the other computer, then clear the history.',
    );
    expect(host.querySelector('.countdown-text')?.textContent).toBe('This link works for 10 more minutes');
    await advance(clock, POLL_MS * 3);
    expect(engine.calls(SESSION)).toEqual([NOW + POLL_MS, NOW + 2 * POLL_MS, NOW + 3 * POLL_MS]);
    await advance(clock, 600_000);
    expect(host.querySelector('.countdown-text')?.textContent).toBe('This link has expired');
    engine.answers[SESSION] = { state: 'expired' };
    await advance(clock, POLL_MS);
    expect(host.querySelector('.countdown-text')).toBeNull();
    expect(host.textContent).toContain('This link has expired. A link works for 10 minutes.');
  });

  it('says so when the link cannot be made', async () => {
    engine.answers['POST /pairing'] = 'fail';
    await open();
    expect(host.querySelector('.banner.prob')?.textContent).toBe('The link could not be made. Check that this computer is on your home network.');
  });

  it('cancels the session when the screen is left, and one opened after leaving', async () => {
    await open();
    stop();
    await advance(clock, 0);
    expect(engine.calls(`DELETE /pairing/${ID}`)).toHaveLength(1);

    engine.answers['POST /pairing'] = 'hold';
    await open();
    stop();
    engine.release('POST /pairing', { pairing_id: 'pr_2', link: 'qor://pair?x', expires_ms: NOW + 600_000 });
    await advance(clock, 0);
    expect(engine.calls('DELETE /pairing/pr_2')).toHaveLength(1);
    expect(host.querySelector('.link-box')).toBeNull();
  });
});

describe('the question', () => {
  it('keeps the dialog and the pick while the answer stays the same, and keeps the pick when the proposal changes', async () => {
    engine.answers[SESSION] = waiting('1234', attic('viewer'));
    await open();
    await advance(clock, POLL_MS);
    expect(dialog()?.getAttribute('aria-label')).toBe('Add Attic');
    expect(dialog()?.textContent).toContain('Attic has 200.0 GB free. The family photos take 10.0 GB, so a full copy fits. It asked to be a Viewer.');
    expect(chosen()).toBe('viewer');
    expect(confirm().textContent).toBe('Yes, add Attic as a Viewer');
    choose('mirror');
    expect(confirm().textContent).toBe('Yes, add Attic as a Mirror');
    const drawn = dialog();
    await advance(clock, POLL_MS * 2);
    expect(dialog()).toBe(drawn);
    expect(chosen()).toBe('mirror');

    engine.answers[SESSION] = waiting('1234', attic('photo_home'));
    await advance(clock, POLL_MS);
    expect(dialog()).not.toBe(drawn);
    expect(dialog()?.textContent).toContain('It asked to be a Photo home.');
    expect(chosen()).toBe('mirror');

    // The Mirror no longer fits: the pick goes, the proposal is chosen.
    engine.answers[SESSION] = waiting('1234', attic('photo_home', options(false)));
    await advance(clock, POLL_MS);
    expect(chosen()).toBe('photo_home');
  });

  it('forgets the pick when the other computer goes away or a new code comes', async () => {
    engine.answers[SESSION] = waiting('1234', attic('viewer'));
    await open();
    await advance(clock, POLL_MS);
    choose('mirror');
    engine.answers[SESSION] = { state: 'running' };
    await advance(clock, POLL_MS);
    expect(dialog()).toBeNull();
    engine.answers[SESSION] = waiting('1234', attic('viewer'));
    await advance(clock, POLL_MS);
    expect(chosen()).toBe('viewer');
    choose('mirror');
    engine.answers[SESSION] = waiting('5678', attic('viewer'));
    await advance(clock, POLL_MS);
    expect(chosen()).toBe('viewer');
  });

  it('cannot be confirmed without role options, and shows the banner when nothing fits yet keeps the proposal', async () => {
    engine.answers[SESSION] = waiting('1234', { kind: 'computer', device_name: 'Attic', proposed_role: 'viewer' });
    await open();
    await advance(clock, POLL_MS);
    expect(confirm().textContent).toBe('Choose a role');
    expect(confirm().disabled).toBe(true);

    const none = { free_bytes: GB, library_bytes: 10 * GB, options: [
      { role: 'mirror', fits: false, needs_bytes: 11 * GB, suggested: false },
      { role: 'viewer', fits: false, needs_bytes: 2 * GB, suggested: false },
    ] };
    engine.answers[SESSION] = waiting('1234', attic('viewer', none));
    await advance(clock, POLL_MS);
    expect(dialog()?.querySelector('.banner.att')?.textContent).toContain('There is not enough room on Attic for any role.');
    expect(chosen()).toBe('viewer');
    expect(host.querySelector<HTMLInputElement>('.dialog input[value=mirror]')?.disabled).toBe(true);
    expect(confirm().disabled).toBe(false);
  });

  it('adds the computer in the chosen role, then opens Devices', async () => {
    engine.answers[SESSION] = waiting('1234', attic('viewer'));
    engine.answers[`POST /pairing/${ID}/confirm`] = {};
    await open();
    await advance(clock, POLL_MS);
    confirm().click();
    await advance(clock, 0);
    expect(engine.bodies(`POST /pairing/${ID}/confirm`)).toEqual([{ role: 'viewer', code_matches: true }]);
    expect(host.querySelector('.banner.safe')?.textContent).toBe("Attic was added as a Viewer. It shows the family's photos and keeps small previews.");
    expect(engine.calls(`DELETE /pairing/${ID}`)).toHaveLength(1);
    await advance(clock, ADDED_STAYS_MS);
    expect(went).toEqual([{ name: 'devices' }]);
  });

  it('keeps the question with the reason when the Photo home cannot add it', async () => {
    engine.answers[SESSION] = waiting('1234', attic('mirror'));
    engine.answers[`POST /pairing/${ID}/confirm`] = refusal(422, 'validation_failed', { reason: 'does_not_fit' });
    await open();
    await advance(clock, POLL_MS);
    confirm().click();
    await advance(clock, 0);
    expect(dialog()?.querySelector('.prob-text')?.textContent).toBe('This computer does not have room for that role. Choose another one.');
    expect(confirm().disabled).toBe(false);
    choose('viewer');
    expect(dialog()?.querySelector('.prob-text')?.textContent).toBe('');
  });

  it('rejects different numbers and shows the rejected page', async () => {
    engine.answers[SESSION] = waiting('1234', attic('viewer'));
    await open();
    await advance(clock, POLL_MS);
    host.querySelector<HTMLButtonElement>('.dialog .btn.quiet')?.click();
    await advance(clock, 0);
    expect(engine.calls(`POST /pairing/${ID}/reject`)).toHaveLength(1);
    expect(host.textContent).toContain('The numbers were different, so nothing was added.');
    await advance(clock, POLL_MS * 2);
    expect(engine.calls(SESSION)).toHaveLength(1);
  });

  it('sends a phone to Add a phone and opens a new link', async () => {
    engine.answers[SESSION] = waiting('1234', { kind: 'phone', device_name: 'Pixel' });
    await open();
    await advance(clock, POLL_MS);
    expect(dialog()?.textContent).toContain('Pixel is a phone. This page adds computers. Use "Add a phone" for a phone.');
    dialog()?.querySelector('button')?.click();
    await advance(clock, 0);
    expect(engine.calls(`POST /pairing/${ID}/reject`)).toHaveLength(1);
    expect(engine.calls('POST /pairing')).toHaveLength(2);
  });
});
