import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { LOADING_TEXT, renderRecoveryWordsFlow, wrongWordText, type RecoveryWordsFlowOptions } from './recovery-words';

const WORDS = ['apple', 'brick', 'cloud', 'delta', 'eagle', 'fern', 'grape', 'house', 'iron', 'jazz', 'kite', 'lemon'];
const LOAD = 'GET /setup/recovery-words';
const SAVED = 'POST /setup/recovery-words/saved';
const LATER = 'POST /setup/recovery-words/later';

let engine: FakeEngine;
let container: HTMLElement;
let outcome: string[];
let printed: number;

beforeEach(() => {
  engine = new FakeEngine(new ManualClock());
  engine.answers[LOAD] = { words: WORDS };
  engine.answers[SAVED] = {};
  engine.answers[LATER] = {};
  document.body.replaceChildren();
  container = document.createElement('div');
  document.body.append(container);
  outcome = [];
  printed = 0;
  vi.stubGlobal('print', () => void ++printed);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

async function start(given: Partial<RecoveryWordsFlowOptions> = {}) {
  const stop = renderRecoveryWordsFlow(container, engine.client(), {
    allowLater: true,
    onSaved: () => outcome.push('saved'),
    onLater: () => outcome.push('later'),
    ...given,
  });
  await settle();
  return stop;
}

const buttons = () => [...container.querySelectorAll('button')].map((b) => b.textContent);
async function press(label: string) {
  const b = [...container.querySelectorAll('button')].find((x) => x.textContent === label);
  if (!b) throw new Error(`no button "${label}" among ${JSON.stringify(buttons())}`);
  b.click();
  await settle();
}
const asked = () => [...container.querySelectorAll('.check-row label')].map((l) => Number(l.textContent?.slice(5)));
const fields = () => [...container.querySelectorAll<HTMLInputElement>('.check-row input')];
function type(texts: readonly string[]) {
  fields().forEach((f, i) => (f.value = texts[i] ?? ''));
}
const escape = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));

describe('the words flow', () => {
  it('shows the words, prints them, asks one word per third typed in capitals, and sends "printed"', async () => {
    engine.answers['GET /engine'] = { family_name: '  Carter family ' };
    renderRecoveryWordsFlow(container, engine.client(), {
      allowLater: true,
      onSaved: () => outcome.push('saved'),
      onLater: () => outcome.push('later'),
    });
    expect(container.textContent).toBe(LOADING_TEXT);
    await settle();
    expect(container.querySelector('h1')?.textContent).toBe('Save your family recovery key');
    expect([...container.querySelectorAll('.word-list li')].map((li) => li.textContent)).toEqual(
      WORDS.map((w, i) => `${i + 1} ${w}`),
    );
    expect(buttons()).toEqual(['Print it', 'I have my copy: check it', 'Later']);

    await press('Print it');
    expect(printed).toBe(1);
    const sheet = document.querySelector('.print-sheet');
    expect(sheet?.parentElement).toBe(document.body);
    expect(sheet?.querySelector('.print-family')?.textContent).toBe('The Carter family');
    expect(sheet?.querySelector('h1')?.textContent).toBe('Family recovery key');
    expect([...(sheet?.querySelectorAll('li') ?? [])].map((li) => li.textContent)).toEqual(WORDS);

    await press('I have my copy: check it');
    expect(document.querySelector('.print-sheet')).toBeNull();
    expect(container.querySelector('h1')?.textContent).toBe('Check your copy');
    const [a, b, c] = asked();
    expect([a! >= 1 && a! <= 4, b! >= 5 && b! <= 8, c! >= 9 && c! <= 12]).toEqual([true, true, true]);
    type(asked().map((p) => `  ${WORDS[p - 1]!.toUpperCase()} `));
    await press('Check and continue');
    expect(engine.bodies(SAVED)).toEqual([{ how: 'printed' }]);
    expect(container.querySelector('h1')?.textContent).toBe('Saved');
    await press('Continue');
    expect(outcome).toEqual(['saved']);
  });

  it('without "Print it" sends "written"', async () => {
    await start();
    await press('I have my copy: check it');
    type(asked().map((p) => WORDS[p - 1]!));
    await press('Check and continue');
    expect(engine.bodies(SAVED)).toEqual([{ how: 'written' }]);
  });

  it.each([
    [refusal(500, 'internal'), 'Smith', 'The Smith family'],
    [{ family_name: '   ' }, ' Carter family ', 'The Carter family'],
    [{ family_name: 'Jones' }, 'Smith', 'The Jones family'],
    [{}, undefined, undefined],
  ])('the sheet names the family from %j, else from %j: %j', async (engineAnswer, given, line) => {
    engine.answers['GET /engine'] = engineAnswer;
    await start(given === undefined ? {} : { familyName: given });
    await press('Print it');
    expect(document.querySelector('.print-family')?.textContent).toBe(line);
    expect(document.querySelectorAll('.print-sheet li')).toHaveLength(12);
  });

  it('marks only the rows that do not match and keeps what was typed; the right word in another row is wrong', async () => {
    await start();
    await press('I have my copy: check it');
    const [a, b, c] = asked() as [number, number, number];
    type([WORDS[a - 1]!, WORDS[c - 1]!, WORDS[c - 1]!]);
    await press('Check and continue');
    expect(engine.bodies(SAVED)).toEqual([]);
    expect(asked()).toEqual([a, b, c]);
    expect(fields().map((f) => f.value)).toEqual([WORDS[a - 1], WORDS[c - 1], WORDS[c - 1]]);
    expect(fields().map((f) => f.getAttribute('aria-invalid'))).toEqual([null, 'true', null]);
    expect([...container.querySelectorAll('.check-row [role=alert]')].map((p) => p.textContent)).toEqual([
      wrongWordText(b),
    ]);
    expect(wrongWordText(7)).toBe('Word 7 does not match. Look at word 7 on your paper again.');
    expect(document.activeElement).toBe(fields()[1]);
  });

  it('draws new positions each time the check opens from the words', async () => {
    const random = vi.spyOn(Math, 'random').mockReturnValue(0);
    await start();
    await press('I have my copy: check it');
    expect(asked()).toEqual([1, 5, 9]);
    await press('Back to the words');
    random.mockReturnValue(0.99);
    await press('I have my copy: check it');
    expect(asked()).toEqual([4, 8, 12]);
  });

  it('with 24 words asks from 1–8, 9–16 and 17–24', async () => {
    const many = [...WORDS, ...WORDS.map((w) => `${w}s`)];
    engine.answers[LOAD] = { words: many };
    vi.spyOn(Math, 'random').mockReturnValue(0.99);
    await start();
    await press('I have my copy: check it');
    expect(asked()).toEqual([8, 16, 24]);
  });

  it('a failed save draws the check again with the typed words and no marks', async () => {
    engine.answers[SAVED] = refusal(500, 'internal');
    await start();
    await press('I have my copy: check it');
    const words = asked().map((p) => WORDS[p - 1]!);
    type(words);
    await press('Check and continue');
    expect(container.querySelector('h1')?.textContent).toBe('Check your copy');
    expect(fields().map((f) => f.value)).toEqual(words);
    expect(container.querySelectorAll('[aria-invalid]')).toHaveLength(0);
    expect(outcome).toEqual([]);
  });

  it('"Later" tells the engine and leaves; a failure leaves the words on screen', async () => {
    engine.answers[LATER] = [refusal(503, 'busy'), {}];
    await start();
    await press('Later');
    expect(outcome).toEqual([]);
    expect(container.querySelector('.word-list')).not.toBeNull();
    await press('Later');
    expect(outcome).toEqual(['later']);
    expect(engine.calls(LATER)).toHaveLength(2);
  });
});

describe('words that cannot be shown', () => {
  it.each([
    [{ words: WORDS.slice(0, 11) }],
    [{ words: [...WORDS, ...WORDS, 'extra'] }],
    [{ words: [...WORDS.slice(0, 11), 7] }],
    [{ words: [...WORDS.slice(0, 11), 'two words'] }],
    [{ words: [...WORDS.slice(0, 11), ''] }],
    [{}],
    [null],
  ])('%j is a load problem with "Try again"', async (answer) => {
    engine.answers[LOAD] = [answer, { words: WORDS }];
    await start();
    expect(container.querySelector('.banner.prob')?.textContent).toBe('The recovery words could not be loaded. Try again.');
    expect(container.querySelector('.word-list')).toBeNull();
    expect(buttons()).toEqual(['Try again', 'Later']);
    await press('Try again');
    expect(container.querySelectorAll('.word-list li')).toHaveLength(12);
  });

  it.each([
    ['key_store_lost', {}, 'The recovery words are not kept on this computer any more', ['Later']],
    ['key_store_locked', { store: 'keychain' }, 'Unlock the login keychain (the safe where your Mac keeps passwords; open Keychain Access), then press Try again.', ['Try again', 'Later']],
    ['key_store_locked', { reason: 'not_available' }, "The program that keeps this computer's family key is not running now.", ['Try again', 'Later']],
    ['key_store_refused', {}, "The recovery words cannot be read from this computer's key store now.", ['Try again', 'Later']],
  ])('%s %j says so, with %j', async (code, details, words, shown) => {
    engine.answers[LOAD] = refusal(409, code, details);
    await start();
    expect(container.querySelector('.banner.prob')?.textContent).toContain(words);
    expect(buttons()).toEqual(shown);
  });

  it('"Later" on the problem tells the engine and leaves', async () => {
    engine.answers[LOAD] = refusal(409, 'key_store_lost');
    await start();
    await press('Later');
    expect(engine.calls(LATER)).toHaveLength(1);
    expect(outcome).toEqual(['later']);
  });
});

describe('Escape', () => {
  it.each([
    ['the words', async () => {}],
    ['the check', () => press('I have my copy: check it')],
  ])('in a dialog on %s leaves through onCancelled and tells the engine nothing', async (_view, go) => {
    await start({ allowLater: false, onCancelled: () => outcome.push('cancelled') });
    await go();
    // A dialog's heading sits under the page's own first-level one.
    expect(container.querySelector('h1')).toBeNull();
    expect(container.querySelector('h2')?.textContent).toMatch(/^(Save your family recovery key|Check your copy)$/);
    expect(buttons()).toContain('Not now');
    expect(buttons()).not.toContain('Later');
    escape();
    expect(outcome).toEqual(['cancelled']);
    expect(engine.seen.map((s) => s.key)).toEqual([LOAD]);
    escape();
    expect(outcome).toEqual(['cancelled']);
  });

  it('inside the wizard does nothing', async () => {
    await start();
    escape();
    await press('I have my copy: check it');
    escape();
    expect(outcome).toEqual([]);
    expect(container.querySelector('h1')?.textContent).toBe('Check your copy');
  });

  it('in a dialog closes the load problem too, and nothing once the flow is no longer on screen', async () => {
    engine.answers[LOAD] = refusal(500, 'internal');
    await start({ allowLater: false });
    expect(buttons()).toEqual(['Try again', 'Close']);
    escape();
    expect(outcome).toEqual(['later']);

    outcome = [];
    engine.answers[LOAD] = { words: WORDS };
    await start({ allowLater: false });
    container.remove();
    escape();
    expect(outcome).toEqual([]);
  });

  it('an ended flow draws no late words and leaves no sheet', async () => {
    engine.answers[LOAD] = 'hold';
    const stop = await start();
    stop();
    engine.release(LOAD, { words: WORDS });
    await settle();
    expect(container.textContent).toBe(LOADING_TEXT);

    engine.answers[LOAD] = { words: WORDS };
    const stop2 = await start();
    await press('Print it');
    expect(document.querySelector('.print-sheet')).not.toBeNull();
    stop2();
    expect(document.querySelector('.print-sheet')).toBeNull();
  });
});
