// The role cards as one radio group: native radios of one name, so the
// arrow keys move the choice among the cards that can be chosen.

import { el } from '../../ui/dom';
import { tag } from '../../ui/pieces';
import type { ComputerRole, RoleCardView } from './role-choice-model';

let groups = 0;

export type RoleCardList = { element: HTMLElement; selected: () => ComputerRole | undefined };

export function renderRoleCards(
  cards: readonly RoleCardView[],
  chosen: ComputerRole | undefined,
  onChoose: (role: ComputerRole) => void,
): RoleCardList {
  const group = `role-${++groups}`;
  let selected = cards.some((c) => c.role === chosen && c.selectable) ? chosen : undefined;
  const rows: { role: ComputerRole; row: HTMLElement; radio: HTMLInputElement }[] = [];
  const mark = () => {
    for (const r of rows) {
      r.row.classList.toggle('chosen', r.role === selected);
      r.radio.checked = r.role === selected;
    }
  };
  for (const c of cards) {
    const titleId = `${group}-${c.role}-title`;
    const sentenceId = `${group}-${c.role}-sentence`;
    const radio = el('input', {
      type: 'radio',
      name: group,
      value: c.role,
      disabled: !c.selectable,
      'aria-labelledby': titleId,
      'aria-describedby': sentenceId,
    });
    radio.addEventListener('change', () => {
      if (!radio.checked || selected === c.role) return;
      selected = c.role;
      mark();
      onChoose(c.role);
    });
    const row = el(
      'label',
      { class: `role-card${c.selectable ? '' : ' greyed'}`, 'data-role': c.role },
      radio,
      el(
        'span',
        { class: 'role-card-body' },
        el('span', { class: 'role-card-title' }, el('strong', { id: titleId }, c.title), c.suggested ? [' ', tag('safe', null, 'Suggested')] : null),
        el('span', { class: 'role-card-sentence', id: sentenceId }, c.sentence),
        c.need !== undefined ? el('span', { class: 'role-card-need muted' }, c.need) : null,
      ),
    );
    rows.push({ role: c.role, row, radio });
  }
  mark();
  const element = el('div', { class: 'role-cards', role: 'radiogroup', 'aria-label': 'Role' }, ...rows.map((r) => r.row));
  return { element, selected: () => selected };
}
