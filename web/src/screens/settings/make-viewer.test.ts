import { beforeEach, describe, expect, it } from 'vitest';

import { setThisRole } from '../../ui/computer-role';
import type { AppContext } from '../../context';
import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { loadMakeViewer, openMakeViewerDialog } from './make-viewer';
import { CHECKING, DONE_TEXT, NEEDS_ANOTHER_PHOTO_HOME, RESTART_AFTER_MS } from './make-viewer-model';

const LOWER = 'POST /this-computer/role';

let clock: ManualClock;
let engine: FakeEngine;
let restarts: number;
let ctx: AppContext;

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers['GET /engine'] = { this_device: { id: 'me', role: 'photo_home' } };
  engine.answers['GET /this-computer/role-options'] = { current: 'photo_home', free_bytes: 1 };
  engine.answers['GET /devices'] = { items: [{ id: 'me', kind: 'computer', role: 'photo_home' }] };
  document.body.replaceChildren();
  setThisRole(null);
  restarts = 0;
  ctx = { client: engine.client(), clock, restart: () => ++restarts } as unknown as AppContext;
});

const buttonNamed = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.dialog button')].find((b) => b.textContent === label);
const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));

describe('loadMakeViewer', () => {
  it('takes the role from the options, else the engine, else the remembered one', async () => {
    expect(await loadMakeViewer(ctx)).toMatchObject({ role: 'photo_home', availability: { enabled: false, reason: NEEDS_ANOTHER_PHOTO_HOME } });
    engine.answers['GET /this-computer/role-options'] = 'fail';
    engine.answers['GET /engine'] = { this_device: { id: 'me', role: 'mirror' } };
    expect(await loadMakeViewer(ctx)).toMatchObject({ role: 'mirror', options: undefined, availability: { enabled: true } });
    engine.answers['GET /engine'] = 'fail';
    setThisRole('viewer');
    expect(await loadMakeViewer(ctx)).toBeUndefined();
    setThisRole('mirror');
    expect((await loadMakeViewer(ctx))?.role).toBe('mirror');
    engine.answers['GET /this-computer/role-options'] = { current: 'sideways' };
    expect(await loadMakeViewer(ctx)).toBeUndefined();
  });
});

describe('the Viewer dialog', () => {
  const state = { role: 'mirror', options: undefined, availability: { enabled: true } };

  it('holds Escape while checking, words a refusal, and restarts 1.5 s after success', async () => {
    engine.answers[LOWER] = 'hold';
    openMakeViewerDialog(ctx, state, '/data/Photos');
    expect(document.activeElement?.textContent).toBe('Cancel');
    buttonNamed('Make it a Viewer')?.click();
    expect(engine.bodies(LOWER)).toEqual([{ role: 'viewer' }]);
    expect(document.querySelector('.dialog [role=status]')?.textContent).toBe(CHECKING);
    expect([buttonNamed('Cancel')?.disabled, buttonNamed('Make it a Viewer')?.disabled]).toEqual([true, true]);
    escape();
    expect(document.querySelector('.dialog')).not.toBeNull();
    engine.release(LOWER, refusal(409, 'conflict', { reason: 'only_copy', photos: 3 }));
    await settle();
    expect(document.querySelector('.dialog [role=alert]')?.textContent).toMatch(/^3 photos are only on this computer\./);
    expect(document.activeElement?.textContent).toBe('Cancel');

    engine.answers[LOWER] = {};
    buttonNamed('Make it a Viewer')?.click();
    await settle();
    expect(document.querySelector('.dialog [role=status]')?.textContent).toBe(DONE_TEXT);
    escape();
    expect(document.querySelector('.dialog')).not.toBeNull();
    await advance(clock, RESTART_AFTER_MS - 1);
    expect(restarts).toBe(0);
    await advance(clock, 1);
    expect(restarts).toBe(1);
    expect(document.querySelector('.dialog')).toBeNull();
  });

  it('closes with Escape while idle and changes nothing', async () => {
    openMakeViewerDialog(ctx, state, undefined);
    escape();
    expect(document.querySelector('.dialog')).toBeNull();
    await advance(clock, RESTART_AFTER_MS * 2);
    expect(engine.calls(LOWER)).toEqual([]);
    expect(restarts).toBe(0);
  });
});
