// The rows one album shows in its rename and select modes.

import { el } from '../../ui/dom';
import { formatCount } from '../../ui/format';
import { button } from '../../ui/pieces';
import { albumNameProblem, NAME_FIELD_MAX } from './album-change-model';

export const RENAME_NOTE = "The album's folder in Albums gets the new name too.";
export const SELECT_HINT = 'Choose the photos to take out of this album.';

// The name field takes the focus with its text selected once drawn; a
// problem turns Save off and takes the note's place. `save` gets the
// trimmed name.
export function renameRowFor(name: string, hasFolder: boolean, on: { save: (name: string) => void; cancel: () => void }): HTMLElement {
  const note = hasFolder ? RENAME_NOTE : '';
  const field = el('input', {
    class: 'album-name',
    type: 'text',
    maxlength: String(NAME_FIELD_MAX),
    'aria-label': 'Album name',
    'aria-describedby': 'album-name-note',
    value: name,
  });
  const line = el('p', { class: 'muted', id: 'album-name-note' }, note);
  const save = () => {
    if (albumNameProblem(field.value) === undefined) on.save(field.value.trim());
  };
  const saveButton = button('Save', { onclick: save });
  field.addEventListener('input', () => {
    const problem = albumNameProblem(field.value);
    saveButton.disabled = problem !== undefined;
    field.setAttribute('aria-invalid', String(problem !== undefined));
    line.textContent = problem ?? note;
    line.className = problem ? 'prob-text' : 'muted';
  });
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      save();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      on.cancel();
    }
  });
  return el(
    'div',
    { class: 'rename-row' },
    el('label', { class: 'field' }, el('span', null, 'Album name'), field),
    el('div', { class: 'row' }, button('Cancel', { kind: 'quiet', onclick: on.cancel }), saveButton),
    line,
  );
}

export function selectBarFor(count: number, on: { cancel: () => void; takeOut: () => void }): HTMLElement {
  return el(
    'div',
    { class: 'select-bar', role: 'region', 'aria-label': 'Chosen photos' },
    el(
      'p',
      { role: 'status' },
      count === 0
        ? SELECT_HINT
        : `${formatCount(count)} ${count === 1 ? 'photo' : 'photos'} chosen · They stay in Library; only this album leaves them out.`,
    ),
    el(
      'div',
      { class: 'row' },
      button('Cancel', { kind: 'quiet', onclick: on.cancel }),
      button('Take out of this album', { disabled: count === 0, onclick: on.takeOut }),
    ),
  );
}
