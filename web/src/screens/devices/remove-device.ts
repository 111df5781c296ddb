// The dialog that removes a phone or computer from the family. The reason
// matters to the record: a lost device's late changes are ignored, a sold
// one's still count. Nothing is chosen for the person.

import type { AppContext } from '../../context';
import { el } from '../../ui/dom';
import { dialogHeading, openModal } from '../../ui/modal';
import { button } from '../../ui/pieces';
import { removeRefusal, whatStays, type RemoveReason } from './devices-model';
import type { Json } from '../../ui/json';

const REASONS: readonly { value: RemoveReason; title: string; text: string }[] = [
  {
    value: 'lost_or_stolen',
    title: 'Lost or stolen',
    text: 'Someone else may have it. Anything from it that this computer has not received yet is ignored, also if it arrives later.',
  },
  {
    value: 'sold_or_replaced',
    title: 'Sold or replaced',
    text: "It was the family's until now. Changes it made earlier still count when they arrive.",
  },
];

let dialogs = 0;

export function renderRemoveDeviceDialog(ctx: AppContext, device: Json, onRemoved: () => void): () => void {
  const what = device.kind === 'phone' ? 'phone' : 'computer';
  const name = typeof device.name === 'string' && device.name !== '' ? device.name : `this ${what}`;
  const group = `remove-reason-${++dialogs}`;
  let reason: RemoveReason | undefined;
  let saving = false;
  const modal = openModal({ width: 560, escapeCloses: () => !saving });

  const error = el('p', { class: 'prob-text', role: 'alert' });
  const remove = button(`Remove the ${what}`, { kind: 'danger', disabled: true, onclick: () => void send() });
  const cancel = button('Cancel', { kind: 'quiet', onclick: () => modal.close() });
  const radios = REASONS.map((r) => {
    const input = el('input', { type: 'radio', name: group, value: r.value });
    input.addEventListener('change', () => {
      if (!input.checked) return;
      reason = r.value;
      remove.disabled = saving;
    });
    return { input, row: el('label', { class: 'choice' }, input, el('span', null, el('strong', null, r.title), el('span', { class: 'muted' }, r.text))) };
  });

  const send = async () => {
    if (!reason || saving) return;
    saving = true;
    for (const b of [remove, cancel, ...radios.map((r) => r.input)]) b.disabled = true;
    error.textContent = '';
    try {
      await ctx.client.removeDevice(String(device.id ?? ''), reason);
    } catch (e) {
      saving = false;
      for (const b of [cancel, ...radios.map((r) => r.input)]) b.disabled = false;
      remove.disabled = false;
      error.textContent = removeRefusal(e, what);
      return;
    }
    saving = false;
    modal.close();
    onRemoved();
  };

  modal.show(
    dialogHeading(`Remove ${name}?`),
    el(
      'fieldset',
      { class: 'remove-reasons' },
      el('legend', null, 'Why are you removing it?'),
      radios.map((r) => r.row),
    ),
    el('p', { class: 'muted' }, whatStays(device)),
    error,
    el('div', { class: 'row' }, cancel, remove),
  );
  radios[0]?.input.focus();
  return () => modal.close();
}
