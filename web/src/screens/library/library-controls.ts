// The Library's controls above the grid that choose what it shows: the
// person chips, the search box with its one line, and the filters. Each
// control carries a `data-key`, so that the screen can give the focus back
// to the same one after drawing them again.

import { el } from '../../ui/dom';
import { button } from '../../ui/pieces';
import { PHOTO_FILTERS, anyChoice, type FilterId, type FilterState, type FilterValue } from './library-filters';
import { SEARCH_HINT, type Named } from './library-search-model';

export const EVERYONE = 'Everyone';

export function personChips(people: readonly Named[], chosen: string | undefined, choose: (id: string | undefined) => void): HTMLElement {
  const chip = (id: string | undefined, label: string) =>
    el(
      'button',
      {
        type: 'button',
        class: 'chip',
        'data-key': `person:${id ?? ''}`,
        'aria-pressed': String(id === chosen),
        onclick: () => choose(id),
      },
      label,
    );
  return el(
    'div',
    { class: 'chips lib-people', role: 'group', 'aria-label': 'Whose photos' },
    chip(undefined, EVERYONE),
    people.map((p) => chip(p.id, p.name)),
  );
}

export type FilterChoices = Partial<Record<FilterId, readonly Named[]>>;

function choiceField(id: FilterId, label: string, help: string, value: FilterValue, list: readonly Named[], change: (v: FilterValue) => void) {
  const select = el(
    'select',
    { id: `lib-filter-${id}`, title: help, 'data-key': `filter:${id}` },
    el('option', { value: '' }, anyChoice(label)),
    list.map((c) => el('option', { value: c.id }, c.name)),
  );
  select.value = typeof value === 'string' && list.some((c) => c.id === value) ? value : '';
  select.addEventListener('change', () => change(select.value));
  return el('div', { class: 'lib-filter' }, el('label', { for: select.id, title: help }, label), select);
}

function daysField(label: string, help: string, value: FilterValue, change: (v: FilterValue) => void) {
  const range = typeof value === 'object' && value !== null ? value : { from: '', to: '' };
  const day = (end: 'from' | 'to', name: string) => {
    const input = el('input', { type: 'date', 'aria-label': name, title: help, 'data-key': `filter:dates:${end}` });
    input.value = range[end];
    input.addEventListener('change', () => change({ ...range, [end]: input.value }));
    return input;
  };
  return el(
    'div',
    { class: 'lib-filter', role: 'group', 'aria-label': label, title: help },
    el('span', null, label),
    day('from', 'Taken from'),
    el('span', null, 'to'),
    day('to', 'Taken to'),
  );
}

function switchField(id: FilterId, label: string, help: string, value: FilterValue, change: (v: FilterValue) => void) {
  const box = el('input', { type: 'checkbox', 'data-key': `filter:${id}` });
  box.checked = value === true;
  box.addEventListener('change', () => change(box.checked));
  return el('label', { class: 'lib-filter lib-switch-filter', title: help }, box, label);
}

// The filters in their table's order; a choice with nothing to choose is
// left out.
export function filterFields(state: FilterState, choices: FilterChoices, change: (id: FilterId, value: FilterValue) => void): HTMLElement {
  const fields = PHOTO_FILTERS.flatMap((f): HTMLElement[] => {
    const set = (v: FilterValue) => change(f.id, v);
    if (f.kind === 'choice') {
      const list = choices[f.id] ?? [];
      return list.length === 0 ? [] : [choiceField(f.id, f.label, f.help, state[f.id], list, set)];
    }
    if (f.kind === 'days') return [daysField(f.label, f.help, state[f.id], set)];
    return [switchField(f.id, f.label, f.help, state[f.id], set)];
  });
  return el('div', { class: 'lib-filters' }, fields);
}

export type SearchBox = {
  node: HTMLElement;
  input: HTMLInputElement;
  // The line under the box: a problem in the attention colour, what the
  // search shows, or nothing; "Clear search" while a search is on.
  show: (line: { problem?: string; showing?: string }, on: boolean) => void;
};

export function searchBox(hooks: { search: (text: string) => void; clear: () => void }): SearchBox {
  const input = el('input', {
    type: 'text',
    class: 'lib-search-text',
    'aria-label': 'Search the library',
    placeholder: SEARCH_HINT,
    title: SEARCH_HINT,
    'data-key': 'search',
    autocomplete: 'off',
    spellcheck: 'false',
  });
  const clear = button('Clear search', { kind: 'quiet', onclick: () => hooks.clear() });
  clear.hidden = true;
  const line = el('p', { class: 'lib-search-line', 'aria-live': 'polite' });
  const form = el(
    'form',
    { class: 'lib-search', role: 'search' },
    el('div', { class: 'row' }, input, el('button', { type: 'submit', class: 'btn secondary' }, 'Search'), clear),
    line,
  );
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    hooks.search(input.value);
  });
  return {
    node: form,
    input,
    show(next, on) {
      clear.hidden = !on;
      line.className = `lib-search-line${next.problem ? ' att-text' : ' muted'}`;
      line.textContent = next.problem ?? (next.showing ? `Showing: ${next.showing}` : '');
    },
  };
}

// The control of `scope` that has the keyboard focus, by its key, and the
// focus given back to the control of that key once drawn again.
export function focusedKey(scope: HTMLElement): string | null {
  const active = document.activeElement;
  return active instanceof HTMLElement && scope.contains(active) ? active.getAttribute('data-key') : null;
}

export function refocus(scope: HTMLElement, key: string | null) {
  if (key === null) return;
  const node = scope.querySelector(`[data-key="${CSS.escape(key)}"]`);
  if (node instanceof HTMLElement) node.focus();
}
