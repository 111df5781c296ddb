import { beforeEach, describe, expect, it } from 'vitest';

import type { AppContext } from '../../context';
import { FakeEngine, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { openNewRecoveryKey } from './new-recovery-key';

const REPLACE = 'POST /settings/recovery-key/replace';
const OLD = Array.from({ length: 24 }, (_, i) => `word${String.fromCharCode(97 + i)}`);

let engine: FakeEngine;
let finished: boolean[];

beforeEach(() => {
  engine = new FakeEngine(new ManualClock());
  document.body.replaceChildren();
  finished = [];
});

function open() {
  const ctx = { client: engine.client(), clock: engine.clock } as unknown as AppContext;
  openNewRecoveryKey(ctx, { familyName: 'Carter', onFinished: (saved) => finished.push(saved) });
}

const fields = () => [...document.querySelectorAll<HTMLInputElement>('.word-grid input')];
const values = () => fields().map((f) => f.value);
const buttonNamed = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.dialog button')].find((b) => b.textContent === label);
const put = (i: number, text: string) => {
  const f = fields()[i]!;
  f.value = text;
  f.dispatchEvent(new Event('input'));
};
const key = (target: EventTarget, k: string) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

describe('the new key dialog', () => {
  it('switches to 24 fields for a pasted key of 24 words, and back to 12 empties the rest', () => {
    open();
    expect(fields()).toHaveLength(12);
    // A field of one line: the paste arrives with its line breaks as spaces.
    put(0, OLD.map((w, i) => `${i + 1}. ${w}`).join(' '));
    expect(values()).toEqual(OLD);
    expect(document.querySelector('.dialog p.muted')?.textContent).toBe('24 of 24 words. The first 4 letters of a word are enough.');
    buttonNamed('My key has 12 words')?.click();
    expect(values()).toEqual(OLD.slice(0, 12));
    buttonNamed('My key has 24 words')?.click();
    expect(values()).toEqual([...OLD.slice(0, 12), ...new Array(12).fill('')]);
    expect(document.activeElement).toBe(fields()[12]);
  });

  it('sends on Enter only once every field holds a word, and holds Escape while the key is made', async () => {
    engine.answers[REPLACE] = 'hold';
    open();
    put(0, OLD.slice(0, 11).join(' '));
    key(fields()[10]!, 'Enter');
    expect(engine.calls(REPLACE)).toEqual([]);
    put(11, ' Wordl ');
    key(fields()[11]!, 'Enter');
    expect(engine.bodies(REPLACE)).toEqual([{ recovery_words: OLD.slice(0, 12) }]);
    expect(buttonNamed('Making a new key…')?.disabled).toBe(true);
    expect(fields().every((f) => f.disabled)).toBe(true);
    key(document, 'Escape');
    expect(document.querySelector('.dialog')).not.toBeNull();
    engine.release(REPLACE, refusal(409, 'conflict', { reason: 'clock_skew' }));
    await settle();
    expect(document.querySelector('.dialog [role=alert]')?.textContent).toBe(
      'The clock of this computer is wrong. Set the right date and time, then try again.',
    );
    expect(values()).toEqual(OLD.slice(0, 12));
    key(document, 'Escape');
    expect(document.querySelector('.dialog')).toBeNull();
    expect(finished).toEqual([false]);
  });
});
