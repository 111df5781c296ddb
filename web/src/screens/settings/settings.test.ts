import { beforeEach, describe, expect, it } from 'vitest';

import type { AppContext } from '../../context';
import { FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { MAKE_VIEWER_TITLE } from './make-viewer-model';
import { renderSettings, SETTINGS_LOAD_FAILED } from './settings';
import { MOVE_NOT_OVER_TEXT } from './start-over-model';
import { SWITCH_FAILED } from './start-switch';

const ME = { id: 'me', kind: 'computer', role: 'photo_home' };
const OTHER = { id: 'o', kind: 'computer', role: 'photo_home' };

let engine: FakeEngine;
let host: HTMLElement;

beforeEach(() => {
  engine = new FakeEngine(new ManualClock());
  engine.answers['GET /engine'] = { family_name: 'Carter', platform: 'macos', this_device: { id: 'me', role: 'photo_home' } };
  engine.answers['GET /status'] = { folder: '/home/ada/Photos', attention: [], move: { state: 'none' }, copying: [] };
  engine.answers['GET /storage'] = { main_folder: '/elsewhere' };
  engine.answers['GET /settings'] = { start_with_computer: true };
  engine.answers['GET /settings/recovery-key'] = { replaced: { at_ms: 0 } };
  engine.answers['GET /this-computer/role-options'] = { current: 'photo_home', free_bytes: 5_000_000_000 };
  engine.answers['GET /devices'] = { items: [ME, OTHER] };
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
});

async function open() {
  const ctx = { client: engine.client(), clock: engine.clock } as unknown as AppContext;
  const stop = renderSettings(host, ctx);
  await settle();
  return stop;
}

const rows = () => [...host.querySelectorAll('.settings-row')].map((r) => [...r.children].map((c) => c.textContent));
const buttonNamed = (label: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);
const headings = () => [...host.querySelectorAll('h2')].map((h) => h.textContent);

describe('Settings', () => {
  it.each(['GET /engine', 'GET /status', 'GET /storage'])('shows only the banner when %s fails', async (failing) => {
    engine.answers[failing] = 'fail';
    await open();
    expect(host.textContent).toBe(SETTINGS_LOAD_FAILED);
  });

  it('draws every part for a Photo home whose key is saved, and no sign-in row here', async () => {
    await open();
    expect(rows()).toEqual([
      ['Family', 'Carter'],
      ['Photo folder', '/home/ada/Photos'],
      ['Recovery key', 'Saved'],
    ]);
    expect(headings()).toEqual(['This computer', 'Recovery key', MAKE_VIEWER_TITLE, 'Start when you sign in', 'Start over on this computer']);
    // A replacement time of 0 is none.
    expect(host.querySelector('.new-key p.muted')).toBeNull();
    expect(buttonNamed('Make a new recovery key…')?.disabled).toBe(false);
    expect(buttonNamed('Make this computer a Viewer…')?.disabled).toBe(false);
    expect(host.textContent).not.toContain(MOVE_NOT_OVER_TEXT);
  });

  it('says when and where the key was replaced', async () => {
    const at = new Date(2026, 5, 3, 12).getTime();
    engine.answers['GET /settings/recovery-key'] = { replaced: { at_ms: at, computer: '  Study PC ' } };
    await open();
    expect(host.querySelector('.new-key p.muted')?.textContent).toMatch(/^The family recovery key was replaced on .*2026 on Study PC\.$/);
  });

  it.each([
    ['mirror', [], 'Saved'],
    ['viewer', [], 'Saved'],
    ['photo_home', [{ kind: 'recovery_key_not_saved' }], 'Not saved yet'],
    ['photo_home', [{ kind: 'recovery_key_lost' }], 'No recovery key'],
  ])('a %s with attention %j shows the key as %j and no new-key section', async (role, attention, shown) => {
    engine.answers['GET /engine'] = { family_name: 'Carter', this_device: { id: 'me', role } };
    engine.answers['GET /this-computer/role-options'] = { current: role };
    engine.answers['GET /status'] = { folder: '/home/ada/Photos', attention };
    await open();
    expect(rows()[2]).toEqual(['Recovery key', shown]);
    expect(host.querySelector('.new-key')).toBeNull();
    expect(engine.calls('GET /settings/recovery-key')).toEqual([]);
    expect(host.querySelector('.make-viewer') !== null).toBe(role !== 'viewer');
  });

  it.each([
    [{ move: { state: 'waiting' } }],
    [{ move: { state: 'copying' } }],
    [{ move: { state: 'none' }, copying: [{ state: 'waiting' }] }],
  ])('greys both buttons with the move line while %j', async (more) => {
    engine.answers['GET /status'] = { folder: '/home/ada/Photos', attention: [], ...more };
    await open();
    expect(buttonNamed('Make a new recovery key…')?.disabled).toBe(true);
    expect(buttonNamed('Start over on this computer…')?.disabled).toBe(true);
    expect([...host.querySelectorAll('p')].filter((p) => p.textContent === MOVE_NOT_OVER_TEXT)).toHaveLength(2);
  });

  it('leaves out what later answers do not give, and takes the main folder when status has none', async () => {
    engine.answers['GET /status'] = { attention: [] };
    engine.answers['GET /settings'] = { start_with_computer: 'yes' };
    engine.answers['GET /settings/recovery-key'] = refusal(500, 'internal');
    engine.answers['GET /this-computer/role-options'] = 'fail';
    engine.answers['GET /devices'] = 'fail';
    await open();
    expect(rows()[1]).toEqual(['Photo folder', '/elsewhere']);
    expect(headings()).toEqual(['This computer', 'Recovery key', MAKE_VIEWER_TITLE, 'Start over on this computer']);
    // Without the device list the engine decides.
    expect(buttonNamed('Make this computer a Viewer…')?.disabled).toBe(false);
  });
});

describe('the sign-in switch', () => {
  const box = () => host.querySelector<HTMLInputElement>('#start-with-computer')!;
  const alertLine = () => host.querySelector<HTMLElement>('.start-switch [role=alert]')!;
  const flip = async () => {
    box().checked = !box().checked;
    box().dispatchEvent(new Event('change'));
    expect(box().disabled).toBe(true);
    await settle();
  };

  it('shows what the engine answered', async () => {
    engine.answers['PATCH /settings'] = { start_with_computer: false };
    await open();
    await flip();
    expect(engine.bodies('PATCH /settings')).toEqual([{ start_with_computer: false }]);
    expect([box().checked, box().disabled, alertLine().hidden]).toEqual([false, false, true]);
  });

  it.each([
    // The change was kept though its answer was lost.
    [{ start_with_computer: false }, false],
    [{ start_with_computer: true }, true],
    // Nothing is known: the opposite of the wish.
    ['fail', true],
    [{}, true],
  ])('after a failed change, GET /settings answering %j leaves the box %s with the alert line', async (reread, checked) => {
    await open();
    engine.answers['PATCH /settings'] = refusal(500, 'internal');
    engine.answers['GET /settings'] = reread;
    await flip();
    expect([box().checked, box().disabled, alertLine().hidden, alertLine().textContent]).toEqual([checked, false, false, SWITCH_FAILED]);
  });
});
