import { describe, expect, it, vi } from 'vitest';

import { FakeEngine, advance, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderFolderMissing } from './folder-conflict';

const conflict = { reason: 'folder_missing', main_folder: '/home/ada/Family Photos' };

describe('the missing folder page', () => {
  it('asks every 10 s, ignores failures, and goes on once the engine has the folder', async () => {
    const clock = new ManualClock();
    const engine = new FakeEngine(clock);
    engine.answers['GET /engine'] = [{ folder_conflict: conflict }, 'fail', {}];
    const onBack = vi.fn();
    const host = document.createElement('div');
    renderFolderMissing(host, engine.client(), conflict, { onBack, onStartNew: () => {} }, clock);
    expect(host.querySelector('h1')?.textContent).toBe('Your photo folder was not found');
    expect(host.textContent).toContain('in /home/ada/Family Photos, and that folder is not there.');
    await advance(clock, 29_000);
    expect(engine.calls('GET /engine').map((t) => t - engine.calls('GET /engine')[0]!)).toEqual([0, 10_000]);
    expect(onBack).not.toHaveBeenCalled();
    await advance(clock, 1_000);
    expect(onBack).toHaveBeenCalledTimes(1);
    await advance(clock, 60_000);
    expect(engine.calls('GET /engine')).toHaveLength(3);
  });

  it('"Start a new family" stops the poll, so an answer on its way never starts the app again', async () => {
    const clock = new ManualClock();
    const engine = new FakeEngine(clock);
    engine.answers['GET /engine'] = 'hold';
    const onBack = vi.fn();
    const onStartNew = vi.fn();
    const host = document.createElement('div');
    document.body.append(host);
    renderFolderMissing(host, engine.client(), conflict, { onBack, onStartNew }, clock);
    await advance(clock, 10_000);
    (host.querySelector('button') as HTMLButtonElement).click();
    const confirm = [...document.querySelectorAll('.dialog button')].find((b) => b.textContent === 'Start a new family') as HTMLButtonElement;
    confirm.click();
    expect(onStartNew).toHaveBeenCalledTimes(1);
    engine.release('GET /engine', {});
    await settle();
    await advance(clock, 30_000);
    expect(onBack).not.toHaveBeenCalled();
    expect(engine.calls('GET /engine')).toHaveLength(1);
    host.remove();
  });
});
