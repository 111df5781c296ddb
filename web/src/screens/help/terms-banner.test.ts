import { describe, expect, it } from 'vitest';

import { settle } from '../../testing/fake-engine';
import { TERMS_OK_FAILED_TEXT, termsChangedBanner, termsChangedText } from './terms';

describe('the line about changed terms', () => {
  it('says what changed; a failed "OK" says so, also in a line drawn again, until one works', async () => {
    expect(termsChangedText()).toBe(
      'The terms of use changed on 12 October 2026. By going on using Quorrel you accept them.',
    );
    const answers = [false, true];
    let asked = 0;
    const keep = async () => answers[asked++] ?? true;
    const first = termsChangedBanner(keep);
    const status = (b: HTMLElement) => b.querySelector('[role=status]')?.textContent;
    expect(first.querySelector('a')?.textContent).toBe('Read the terms');
    expect(status(first)).toBe('');
    first.querySelector('button')!.click();
    await settle();
    expect(status(first)).toBe(TERMS_OK_FAILED_TEXT);
    const again = termsChangedBanner(keep);
    expect(status(again)).toBe(TERMS_OK_FAILED_TEXT);
    again.querySelector('button')!.click();
    await settle();
    expect(status(again)).toBe('');
    expect(status(termsChangedBanner(keep))).toBe('');
    const throwing = termsChangedBanner(() => Promise.reject(new Error('x')));
    throwing.querySelector('button')!.click();
    await settle();
    expect(status(throwing)).toBe(TERMS_OK_FAILED_TEXT);
  });
});
