import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { advance, FakeEngine, refusal } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { renderContinueFamily } from './continue-family';

const SUGGESTED = '/media/usb/Family Photos';
const OLD = '/media/old/Family Photos';
const twelve = 'apple brick cloud dream eagle fancy giant hover image judge kite lemon'.split(' ');
let clock: ManualClock;
let engine: FakeEngine;
let host: HTMLElement;
let finished: number;
let stop: () => void = () => {};

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  finished = 0;
  host = document.createElement('main');
  document.body.replaceChildren(host);
  engine.answers['GET /setup/drives'] = { drives: [{ id: '/media/usb', recommended: true, suggested_folder: SUGGESTED }] };
  engine.answers['POST /setup/folder-check'] = (body: { path: string }) =>
    body.path === OLD
      ? { writable: true, existing_family: { family_name: 'Smith', devices: 3 } }
      : { writable: true, existing_family: null };
  engine.answers['GET /reconnect-code'] = { qr_svg: '<svg xmlns="http://www.w3.org/2000/svg"/>' };
  engine.answers['POST /setup/finish'] = { step: 'done' };
});
afterEach(() => stop());

async function open(found?: { folder: string; family: { family_name: string; devices: number } }) {
  stop = renderContinueFamily(host, engine.client(), { onBack: () => {}, onFinished: () => finished++, ...(found ? { found } : {}) });
  await advance(clock, 0);
}
const buttonNamed = (label: string) => [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);
const press = async (label: string) => {
  const b = buttonNamed(label);
  if (!b) throw new Error(`no button ${label}`);
  b.click();
  await advance(clock, 0);
};
const folderField = () => host.querySelector<HTMLInputElement>('#cf-folder') as HTMLInputElement;
const wordFields = () => [...host.querySelectorAll<HTMLInputElement>('.word-grid input')];
const hint = () => host.querySelector('.cf-words-hint')?.textContent;
function type(field: HTMLInputElement, text: string) {
  field.value = text;
  field.dispatchEvent(new Event('input'));
}
async function toWords() {
  await open({ folder: OLD, family: { family_name: 'Smith', devices: 3 } });
}

describe('the folder step', () => {
  it('looks at the suggested folder by itself without blaming it, and blames only a folder the person looked at', async () => {
    await open();
    expect(folderField().value).toBe(SUGGESTED);
    expect(engine.bodies('POST /setup/folder-check')).toEqual([{ path: SUGGESTED }]);
    expect(host.querySelector('.cf-empty')).not.toBeNull();
    expect(host.querySelector('.cf-no-family')).toBeNull();
    expect(buttonNamed('Continue this family')?.disabled).toBe(true);

    await press('Look in this folder');
    expect(host.querySelector('.cf-no-family')?.textContent).toBe(
      `${SUGGESTED} has no family's photos. Choose the folder or drive that holds them.`,
    );
  });

  it('looks 400 ms after the last keystroke, drops a stale answer and enables the button for a family', async () => {
    await open();
    const before = engine.calls('POST /setup/folder-check').length;
    type(folderField(), '/media/ol');
    await advance(clock, 300);
    type(folderField(), `${OLD} `);
    expect(host.querySelector('.cf-empty')).toBeNull();
    await advance(clock, 399);
    expect(engine.calls('POST /setup/folder-check')).toHaveLength(before);
    await advance(clock, 1);
    expect(engine.bodies('POST /setup/folder-check').slice(before)).toEqual([{ path: OLD }]);
    expect(host.querySelector('.cf-found')?.textContent).toBe(`${OLD} holds the Smith family3 phones and computers wrote to it.`);
    expect(buttonNamed('Continue this family')?.disabled).toBe(false);
  });
});

describe('the words', () => {
  it('fills the fields from a printed key pasted into field 1, and 5 words without a note', async () => {
    await toWords();
    type(wordFields()[0] as HTMLInputElement, twelve.map((w, i) => `${i + 1}. ${w}`).join(' '));
    expect(wordFields().map((f) => f.value)).toEqual(twelve);
    expect(hint()).toBe('12 of 12 words. The first 4 letters of a word are enough.');
    expect(buttonNamed('Continue')?.disabled).toBe(false);

    await press('My key has 24 words');
    await press('My key has 12 words');
    type(wordFields()[0] as HTMLInputElement, 'one two three four five');
    expect(wordFields().map((f) => f.value)).toEqual(['one', 'two', 'three', 'four', 'five', ...twelve.slice(5)]);
    expect(document.activeElement).toBe(wordFields()[5]);
    expect(hint()).toBe('12 of 12 words. The first 4 letters of a word are enough.');
  });

  it('shows 24 fields and the note for 13 pasted words; back to 12 empties 13 to 24', async () => {
    await toWords();
    const thirteen = [...twelve, 'extra'];
    type(wordFields()[0] as HTMLInputElement, thirteen.join(' '));
    expect(wordFields().map((f) => f.value)).toEqual([...thirteen, ...new Array<string>(11).fill('')]);
    expect(hint()).toBe('You pasted 13 words. A recovery key has 12 words, or 24 words for an older family. Check your paper.');
    expect(buttonNamed('Continue')?.disabled).toBe(true);

    await press('My key has 12 words');
    expect(wordFields()).toHaveLength(12);
    expect(hint()).toBe('12 of 12 words. The first 4 letters of a word are enough.');
    await press('My key has 24 words');
    expect(wordFields().map((f) => f.value)).toEqual([...twelve, ...new Array<string>(12).fill('')]);
  });

  it('brings a wrong word 7 back marked, with the focus, and the other words and the code kept', async () => {
    engine.answers['POST /setup/restore'] = refusal(422, 'validation_failed', { reason: 'word_not_in_list', index: 6 });
    await toWords();
    type(wordFields()[0] as HTMLInputElement, twelve.join(' '));
    type(host.querySelector<HTMLInputElement>('#cf-family-code') as HTMLInputElement, ' ');
    await press('Continue');
    await press('Continue this family');
    expect(engine.bodies('POST /setup/restore')).toEqual([
      { folder: OLD, recovery_words: twelve, removal_reason: 'lost_or_stolen' },
    ]);
    const fields = wordFields();
    expect(fields.map((f) => f.value)).toEqual(twelve);
    expect(fields.map((f) => f.classList.contains('bad'))).toEqual(twelve.map((_, i) => i === 6));
    expect(document.activeElement).toBe(fields[6]);
    expect(host.querySelector('.banner.prob')?.textContent).toBe('Word 7, "giant", is not in the list. Check it.');
  });

  it('sends a Family code problem to the code field and the reason kept', async () => {
    engine.answers['POST /setup/restore'] = refusal(422, 'validation_failed', { reason: 'checksum_failed', field: 'family_code' });
    await toWords();
    type(wordFields()[0] as HTMLInputElement, twelve.join(' '));
    type(host.querySelector<HTMLInputElement>('#cf-family-code') as HTMLInputElement, 'ABCDE-FGHJK');
    await press('Continue');
    (host.querySelector('#cf-reason-sold_or_replaced') as HTMLInputElement).click();
    await press('Continue this family');
    expect(engine.bodies('POST /setup/restore')).toEqual([
      { folder: OLD, recovery_words: twelve, removal_reason: 'sold_or_replaced', family_code: 'ABCDE-FGHJK' },
    ]);
    const code = host.querySelector<HTMLInputElement>('#cf-family-code') as HTMLInputElement;
    expect(document.activeElement).toBe(code);
    expect(host.querySelector('#cf-family-code-problem')?.textContent).toBe(
      'The Family code has a mistake in it. Check each letter and number.',
    );
    await press('Continue');
    expect((host.querySelector('#cf-reason-sold_or_replaced') as HTMLInputElement).checked).toBe(true);
  });
});

describe('after the words', () => {
  it('opens the app from the last step even when finishing fails', async () => {
    engine.answers['POST /setup/restore'] = { job: { id: 'j1', result: { removed_devices: ['Study'] } } };
    engine.answers['POST /setup/finish'] = refusal(500, 'internal');
    await toWords();
    type(wordFields()[0] as HTMLInputElement, twelve.join(' '));
    await press('Continue');
    await press('Continue this family');
    expect(host.querySelector('h1')?.textContent).toBe("This computer keeps the Smith family's photos now");
    expect(host.querySelector('.pc-sub')?.textContent).toBe(`The old computer was removed from the family. The photos stay in ${OLD}.`);
    expect(host.querySelector('.reconnect-card img')).not.toBeNull();
    await press('Open Quorrel');
    expect(engine.calls('POST /setup/finish')).toHaveLength(1);
    expect(finished).toBe(1);
  });

  it('polls the family-phone wait every second; after Cancel one more look shows a phone that answered', async () => {
    engine.answers['POST /setup/folder-check'] = { writable: true, existing_family: null };
    engine.answers['POST /setup/restore'] = { restore: { restore_id: 'r1', state: 'waiting_for_phone', qr_svg: '<svg/>' } };
    engine.answers['GET /setup/restore'] = { state: 'waiting_for_phone' };
    engine.answers['DELETE /setup/restore'] = null;
    await open();
    await press('Look in this folder');
    await press('Continue the family in this folder');
    expect(host.querySelector('.step-count')?.textContent).toBe('Step 2 of 5');
    type(wordFields()[0] as HTMLInputElement, twelve.join(' '));
    await press('Continue');
    await press('Continue this family');
    expect(host.querySelector('h1')?.textContent).toBe('Now scan this code with a family phone');
    const start = clock.now();
    await advance(clock, 3_000);
    expect(engine.calls('GET /setup/restore').map((t) => t - start)).toEqual([1_000, 2_000, 3_000]);

    engine.answers['GET /setup/restore'] = { state: 'setting_up' };
    await advance(clock, 1_000);
    expect(host.querySelector('.cf-waiting')?.textContent).toBe('A phone has answered. Setting the family up on this computer…');

    engine.answers['GET /setup/restore'] = { state: 'done', family_name: 'Smith', removed_devices: ['Study'], phone_name: "Ada's phone" };
    await press('Cancel');
    expect(engine.calls('DELETE /setup/restore')).toHaveLength(1);
    expect(engine.calls('GET /setup/restore').at(-1)).toBe(clock.now());
    expect(host.querySelector('.pc-sub')?.textContent).toBe(
      `Study was removed from the family. Ada's phone is connected and sends its photos again. New photos go to ${SUGGESTED}.`,
    );
    const polls = engine.calls('GET /setup/restore').length;
    await advance(clock, 3_000);
    expect(engine.calls('GET /setup/restore')).toHaveLength(polls);
  });

  it('turns a cancelled wait into the reason step with its sentence', async () => {
    engine.answers['POST /setup/restore'] = { restore: { restore_id: 'r1', state: 'waiting_for_phone' } };
    engine.answers['GET /setup/restore'] = { state: 'failed', error: 'cancelled' };
    await toWords();
    type(wordFields()[0] as HTMLInputElement, twelve.join(' '));
    await press('Continue');
    await press('Continue this family');
    await advance(clock, 1_000);
    expect(host.querySelector('.banner.prob')?.textContent).toBe('Stopped. Nothing changed on this computer.');
    expect(buttonNamed('Continue this family')).toBeDefined();
  });
});
