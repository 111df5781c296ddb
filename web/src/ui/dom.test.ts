import { afterEach, describe, expect, it } from 'vitest';

import { el, mount } from './dom';

afterEach(() => {
  document.body.replaceChildren();
});

function screen(...buttons: string[]): HTMLElement {
  return el('div', null, ...buttons.map((b) => el('button', { class: 'btn primary' }, b)));
}

describe('a redraw by mount', () => {
  it('hands the focus to the control drawn in place of the focused one', () => {
    const host = el('div');
    document.body.append(host);
    mount(host, screen('Not now', 'Save it now'));
    const old = [...host.querySelectorAll('button')][1];
    old.focus();

    mount(host, screen('Not now', 'Save it now'));

    expect(old.isConnected).toBe(false);
    expect(document.activeElement).toBe([...host.querySelectorAll('button')][1]);
  });

  it('moves no focus when the control is gone or the focus was elsewhere', () => {
    const host = el('div');
    const outside = el('button', null, 'Outside');
    document.body.append(outside, host);
    mount(host, screen('Save it now'));
    host.querySelector('button')?.focus();
    mount(host, screen('Show the words'));
    expect(document.activeElement).toBe(document.body);

    outside.focus();
    mount(host, screen('Show the words'));
    expect(document.activeElement).toBe(outside);
  });
});
