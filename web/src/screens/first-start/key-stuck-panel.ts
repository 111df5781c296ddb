// The panel of a computer whose family key cannot be used: no family can be
// opened, and only starting over helps. The button asks for the words
// "start over" typed, so that it is never pressed by chance.

import type { QorClient } from '../../api/client';
import { el } from '../../ui/dom';
import { banner, button } from '../../ui/pieces';
import { START_OVER_WORDS, keyStuckText } from './key-store-text';

export const START_OVER_FAILED_TEXT = 'Starting over did not finish. Try again.';

export function keyStuckPanel(client: QorClient, problem: unknown, onStartedOver: () => void): HTMLElement {
  let running = false;
  const field = el('input', {
    type: 'text',
    id: 'start-over-words',
    placeholder: START_OVER_WORDS,
    autocomplete: 'off',
    autocapitalize: 'off',
    spellcheck: 'false',
  });
  const status = el('p', { class: 'prob-text', role: 'status' });
  const typedRight = () => field.value.trim().toLowerCase() === START_OVER_WORDS;
  const press = button('Start over on this computer', { kind: 'danger', disabled: true });
  const update = () => {
    press.disabled = running || !typedRight();
  };
  field.addEventListener('input', update);
  press.addEventListener('click', () => {
    if (running || !typedRight()) return;
    running = true;
    update();
    status.textContent = '';
    client.setupStartOver(START_OVER_WORDS).then(
      () => {
        running = false;
        if (panel.isConnected) onStartedOver();
      },
      () => {
        running = false;
        update();
        status.textContent = START_OVER_FAILED_TEXT;
      },
    );
  });
  const panel = el(
    'div',
    { class: 'key-stuck' },
    banner('prob', 'stop', keyStuckText(problem)),
    el('label', { for: 'start-over-words' }, `Type "${START_OVER_WORDS}" to confirm.`),
    el('div', { class: 'row' }, field, press),
    status,
  );
  return panel;
}
