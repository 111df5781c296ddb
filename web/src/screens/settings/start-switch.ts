// The switch "Start Quorrel when I sign in". After a failed change the box
// shows what the engine kept, as far as it can be read: the answer may
// have been lost after the engine made the change.

import type { QorClient } from '../../api/client';
import { el } from '../../ui/dom';

export const SWITCH_FAILED = 'The setting could not be saved. Try again.';

export function startSwitch(client: QorClient, on: boolean): HTMLElement {
  const box = el('input', { type: 'checkbox', id: 'start-with-computer' });
  box.checked = on;
  const alert = el('p', { class: 'prob-text', role: 'alert' });
  alert.hidden = true;
  box.addEventListener('change', () => {
    const wanted = box.checked;
    box.disabled = true;
    alert.hidden = true;
    alert.textContent = '';
    const settle = (value: boolean) => {
      box.checked = value;
      box.disabled = false;
    };
    client.setStartWithComputer(wanted).then(
      (answer: unknown) => {
        const kept = (answer as { start_with_computer?: unknown } | undefined)?.start_with_computer;
        settle(typeof kept === 'boolean' ? kept : wanted);
      },
      () => {
        alert.hidden = false;
        alert.textContent = SWITCH_FAILED;
        client.settings().then(
          (answer: unknown) => {
            const kept = (answer as { start_with_computer?: unknown } | undefined)?.start_with_computer;
            settle(typeof kept === 'boolean' ? kept : !wanted);
          },
          () => settle(!wanted),
        );
      },
    );
  });
  return el(
    'section',
    { class: 'settings-section start-switch' },
    el('h2', { class: 'pc-h2' }, 'Start when you sign in'),
    el(
      'div',
      { class: 'card' },
      el('label', { class: 'check-line', for: box.id }, box, ' Start Quorrel when I sign in'),
      el(
        'p',
        { class: 'muted' },
        'When this is on, Quorrel starts by itself in the background when you sign in, so your phones can back up without you opening it. When it is off, it starts only when you open it, and your phones cannot back up while it is closed.',
      ),
      alert,
    ),
  );
}
