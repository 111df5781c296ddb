import { afterEach, describe, expect, it } from 'vitest';

import { openModal } from './modal';

afterEach(() => {
  document.body.replaceChildren();
});

function opener(text: string): HTMLButtonElement {
  const b = document.createElement('button');
  b.className = 'btn secondary';
  b.textContent = text;
  return b;
}

describe('the focus when a dialog closes', () => {
  it('goes back to the control the dialog was opened from', () => {
    const b = opener('Save it now');
    document.body.append(opener('Other'), b);
    b.focus();
    openModal({}).close();
    expect(document.activeElement).toBe(b);
  });

  it('goes to the control a redraw put in its place, and to no look-alike in another dialog', () => {
    const screen = document.createElement('div');
    const b = opener('Save it now');
    screen.append(opener('Not it'), b);
    document.body.append(screen);
    b.focus();
    const modal = openModal({});
    // Another dialog's control of the same kind and text comes first in the page.
    const other = openModal({});
    other.dialog.append(opener('Save it now'));
    const redrawn = opener('Save it now');
    screen.replaceChildren(opener('Not it'), redrawn);
    document.body.prepend(other.shade);
    modal.close();
    expect(document.activeElement).toBe(redrawn);
    other.close();
  });

  it('stays where it is when nothing like the control is drawn any more', () => {
    const b = opener('Save it now');
    document.body.append(b);
    b.focus();
    const modal = openModal({});
    b.remove();
    modal.close();
    expect(document.activeElement).toBe(document.body);
  });
});
