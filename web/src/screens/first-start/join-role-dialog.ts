// The joining computer's role dialog: the room it measured, the cards with
// its suggestion chosen, and the role sent to the Photo home, which decides
// in the end. When not even a Viewer fits, the only way on is back.

import { el } from '../../ui/dom';
import { openModal } from '../../ui/modal';
import { banner, button } from '../../ui/pieces';
import type { JoinStatus } from './join-family-model';
import { digitsRow } from '../devices/pairing-parts';
import { renderRoleCards } from '../devices/role-cards';
import {
  aboutBytes,
  firstChoice,
  makeItText,
  nothingFits,
  roleCards,
  roleNote,
  roomSentence,
  smallestNeed,
  type ComputerRole,
} from '../devices/role-choice-model';

export type JoinRoleHandlers = {
  // Resolves with a plain-word problem, or nothing when the role went to
  // the Photo home.
  onChoose: (role: ComputerRole) => Promise<string | undefined>;
  onCancel: () => void;
};

const WHO = 'This computer';

// "the Photo home" opens a sentence as "The Photo home".
const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export function renderJoinRoleDialog(container: HTMLElement, status: JoinStatus, handlers: JoinRoleHandlers): HTMLElement | undefined {
  for (const old of container.querySelectorAll('.overlay')) old.remove();
  const options = status.options;
  if (!options) return undefined;
  const home = status.homeName ?? 'the Photo home';
  const lead = status.homeName ?? 'The Photo home';
  const cards = roleCards(options, WHO, status.proposed);
  let body: (Node | null)[];
  if (nothingFits(cards)) {
    const need = smallestNeed(options);
    body = [
      el('h2', { class: 'pc-h2' }, 'This drive is too small'),
      el('p', null, roomSentence(options, WHO) + (need !== undefined ? ` Even a Viewer needs ${aboutBytes(need)} free.` : '')),
      renderRoleCards(cards, undefined, () => {}).element,
      banner('att', 'attn', 'Choose a folder on a drive with more free space, then try again. Nothing was changed.'),
      el('div', { class: 'row end' }, button('Back', { onclick: handlers.onCancel })),
    ];
  } else {
    let chosen = firstChoice(cards, status.proposed);
    let sending = false;
    const noteBox = el('div');
    const errorLine = el('p', { class: 'prob-text', role: 'alert' });
    const cancel = button('Cancel', { kind: 'quiet', onclick: handlers.onCancel });
    const choose = button('Choose a role', { large: true });
    const update = () => {
      choose.textContent = chosen === undefined ? 'Choose a role' : makeItText(chosen);
      choose.disabled = sending || chosen === undefined;
      const note = roleNote(chosen, 'joining', status.homeName);
      noteBox.replaceChildren(...(note ? [banner(note.kind, note.icon, note.bold ? [el('strong', null, note.bold), ' '] : null, note.text)] : []));
    };
    choose.onclick = () => {
      const role = chosen;
      if (role === undefined || sending) return;
      sending = true;
      errorLine.textContent = '';
      update();
      void handlers.onChoose(role).then((problem) => {
        sending = false;
        if (problem !== undefined) errorLine.textContent = problem;
        update();
      });
    };
    const code = status.code;
    body = [
      el('h2', { class: 'pc-h2' }, 'How should this computer help the family?'),
      el('p', null, roomSentence(options, WHO)),
      code
        ? [
            el('p', null, `${lead} shows these numbers too:`),
            digitsRow(code),
          ]
        : null,
      renderRoleCards(cards, chosen, (role) => {
        chosen = role;
        errorLine.textContent = '';
        update();
      }).element,
      noteBox,
      el('p', { class: 'muted' }, `This choice deletes no photo. ${capitalised(home)} decides in the end.`),
      errorLine,
      el('div', { class: 'row end' }, cancel, choose),
    ].flat() as (Node | null)[];
    update();
  }
  const modal = openModal({ width: 600, label: 'Role of this computer', host: container });
  modal.show(...body);
  return modal.dialog;
}
