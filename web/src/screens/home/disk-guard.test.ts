import { beforeEach, describe, expect, it } from 'vitest';

import { setThisRole } from '../../ui/computer-role';
import type { AppContext } from '../../context';
import { FakeEngine, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderDiskGuard } from './disk-guard';

let engine: FakeEngine;
let host: HTMLElement;
let ctx: AppContext;

beforeEach(() => {
  const clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers['GET /status'] = { copies: [{ name: 'Study', this: true }], waiting_total: 3 };
  engine.answers['GET /storage'] = { level: 'full', drive: '/photos', main_folder: '/photos/Family', guard_bytes: 2_000_000_000 };
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  setThisRole(null);
  ctx = { client: engine.client(), clock } as unknown as AppContext;
});

const third = () => host.querySelector('.guard-step:nth-child(3)');

describe('the disk guard screen', () => {
  // The browser tests meet a Photo home; a computer with no make-a-Viewer
  // state at all is only reached here.
  it('with no make-a-Viewer state says that this computer holds the only full copy, dimmed', async () => {
    engine.answers['GET /engine'] = { this_device: { id: 'me', role: 'viewer' } };
    engine.answers['GET /this-computer/role-options'] = 'fail';
    engine.answers['GET /devices'] = 'fail';
    renderDiskGuard(host, ctx);
    await settle();
    expect(third()?.querySelector('p')?.textContent).toBe('Not possible now: Study holds the only full copy.');
    expect(third()?.getAttribute('aria-disabled')).toBe('true');
    expect(third()?.querySelector('button')).toBeNull();
  });

  it("without the engine's resume level names the guard and 5 GB more", async () => {
    engine.answers['GET /engine'] = 'fail';
    renderDiskGuard(host, ctx);
    await settle();
    expect(host.querySelector('.resume-line')?.textContent).toBe('Backup starts again by itself when /photos has 7.0 GB free.');
    expect(host.querySelector('.guard-step:nth-child(1) p')?.textContent).toMatch(/^Empty the Recycle Bin, .* File Explorer /);
  });
});
