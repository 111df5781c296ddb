import { beforeEach, describe, expect, it } from 'vitest';

import type { AppContext } from '../../context';
import { FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { openStartOver, START_OVER_LOAD_FAILED } from './start-over';

const WORDS = ['apple', 'brick', 'cloud', 'delta', 'eagle', 'fern', 'grape', 'house', 'iron', 'jazz', 'kite', 'lemon'];
const START_OVER = 'POST /setup/start-over';

let engine: FakeEngine;
let restarts: number;

beforeEach(() => {
  engine = new FakeEngine(new ManualClock());
  engine.answers['GET /engine'] = { family_name: 'Carter', this_device: { id: 'me', can_leave_family: false } };
  engine.answers['GET /status'] = { folder: '/home/ada/Photos', attention: [{ kind: 'recovery_key_not_saved' }] };
  engine.answers['GET /storage'] = { main_folder: '/elsewhere' };
  engine.answers['GET /devices'] = { items: [{ id: 'me', kind: 'computer', role: 'photo_home' }] };
  engine.answers['GET /setup/recovery-words'] = { words: WORDS };
  engine.answers['POST /setup/recovery-words/saved'] = {};
  document.body.replaceChildren();
  restarts = 0;
});

async function open(removed = false) {
  const ctx = { client: engine.client(), clock: engine.clock, restart: () => ++restarts } as unknown as AppContext;
  openStartOver(ctx, removed);
  await settle();
}

const dialog = () => document.querySelector<HTMLElement>('.dialog');
const buttonNamed = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.dialog button')].find((b) => b.textContent === label);
const field = () => document.querySelector<HTMLInputElement>('#start-over-name')!;
const type = (text: string) => {
  field().value = text;
  field().dispatchEvent(new Event('input'));
};
const banners = () => [...document.querySelectorAll('.dialog .banner')].map((b) => b.textContent);

describe('Start over', () => {
  it('says so in a small dialog when the facts cannot be read', async () => {
    engine.answers['GET /devices'] = 'fail';
    await open();
    expect(dialog()?.textContent).toBe(`Start over on this computer?${START_OVER_LOAD_FAILED}Close`);
    buttonNamed('Close')?.click();
    expect(dialog()).toBeNull();
  });

  it('needs the name, sends it trimmed, and starts the app again', async () => {
    engine.answers[START_OVER] = {};
    await open();
    expect(document.activeElement).toBe(field());
    expect(banners()).toEqual([
      'The recovery key is not saved yet, and this is the only computer of the family. If you start over now, the family cannot be continued any more. The phones would have to join a new family from zero.',
    ]);
    const go = buttonNamed('Start over')!;
    for (const typed of ['', '   ', 'Carte', 'Carter family']) {
      type(typed);
      expect(go.disabled, typed).toBe(true);
    }
    type('  cARTER ');
    expect(go.disabled).toBe(false);
    go.click();
    expect(go.textContent).toBe('Starting over…');
    expect([...document.querySelectorAll<HTMLButtonElement | HTMLInputElement>('.dialog button, .dialog input')].every((c) => c.disabled)).toBe(true);
    await settle();
    expect(engine.bodies(START_OVER)).toEqual([{ confirm_family_name: 'cARTER' }]);
    expect(dialog()).toBeNull();
    expect(restarts).toBe(1);
  });

  it('shows a refusal in its line and can be tried again', async () => {
    engine.answers[START_OVER] = refusal(409, 'conflict', { reason: 'move_running' });
    await open();
    type('Carter');
    buttonNamed('Start over')?.click();
    await settle();
    expect(document.querySelector('#start-over-error')?.textContent).toBe(
      'A "Move to a new computer" is not finished. Finish it or stop it first, then start over.',
    );
    expect(buttonNamed('Start over')?.disabled).toBe(false);
    expect(field().disabled).toBe(false);
    expect(restarts).toBe(0);
  });

  it('saves the key inside the dialog, then shows the saved line and still needs the name', async () => {
    await open();
    type('Car');
    buttonNamed('Save the recovery key first')?.click();
    await settle();
    buttonNamed('I have my copy: check it')?.click();
    const asked = [...document.querySelectorAll('.dialog .check-row label')].map((l) => Number(l.textContent?.slice(5)));
    asked.forEach((n, i) => {
      document.querySelector<HTMLInputElement>(`#recovery-word-${i}`)!.value = WORDS[n - 1] ?? '';
    });
    buttonNamed('Check and continue')?.click();
    await settle();
    buttonNamed('Continue')?.click();
    expect(banners()).toEqual([]);
    expect(document.querySelector('.dialog p.muted')?.textContent).toBe(
      'The recovery key is saved. With its words you can continue the family later, on this or another computer.',
    );
    expect(buttonNamed('Save the recovery key first')).toBeUndefined();
    expect(field().value).toBe('Car');
    expect(buttonNamed('Start over')?.disabled).toBe(true);
  });

  it('comes back unchanged from the words with Not now', async () => {
    await open();
    buttonNamed('Save the recovery key first')?.click();
    await settle();
    buttonNamed('Not now')?.click();
    expect(banners()).toHaveLength(1);
    expect(buttonNamed('Save the recovery key first')).toBeDefined();
  });

  it.each([
    [true, [{ kind: 'recovery_key_lost' }], 0, false],
    [false, [{ kind: 'recovery_key_lost' }], 1, false],
    [false, [], 0, false],
  ])('removed %s with attention %j: %i banners, a save button %s', async (removed, attention, count, save) => {
    engine.answers['GET /status'] = { folder: '/home/ada/Photos', attention };
    await open(removed);
    expect(banners()).toHaveLength(count);
    expect(buttonNamed('Save the recovery key first') !== undefined).toBe(save);
  });
});
