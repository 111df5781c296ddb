// The panel "How this album was made" of one album: closed at first, its
// head opens and closes it, and its body says why the album is as it is and
// offers the changes that fit.

import type { Route } from '../../context';
import { el } from '../../ui/dom';
import { button } from '../../ui/pieces';
import {
  panelActions,
  panelLines,
  placeAlbums,
  splitByPlaceHelp,
  summaryLine,
} from './album-why-model';

export const WHY_TITLE = 'How this album was made';

export type WhyOptions = {
  album: any;
  names: readonly string[];
  mayChange: boolean;
  open: boolean;
  toggled: (open: boolean) => void;
  navigate: (route: Route) => void;
  splitByPlace: (count: number) => void;
  mergeParts: () => void;
};

function body(o: WhyOptions): HTMLElement {
  const a = o.album;
  const why = typeof a.why === 'object' && a.why !== null ? a.why : null;
  if (a.kind === 'hand') return el('div', { class: 'why-body' }, el('p', null, 'You made this album by hand.'));
  if (!why) {
    return el(
      'div',
      { class: 'why-body' },
      el('p', null, a.hand_edited === true ? 'You changed this album by hand.' : 'This version of the app does not say how this album was made.'),
    );
  }
  const count = typeof a.photo_count === 'number' ? a.photo_count : 0;
  const others = Array.isArray(why.other_parts) ? why.other_parts.filter((p: any) => typeof p?.id === 'string') : [];
  const actions = panelActions(a, o.mayChange);
  const places = placeAlbums(why);
  return el(
    'div',
    { class: 'why-body' },
    el('p', null, el('strong', null, summaryLine(why, o.names, count))),
    panelLines(why).map((line) => el('p', null, line)),
    others.length > 0
      ? [
          el('h3', { class: 'label-caps' }, 'The other albums of this trip'),
          el(
            'div',
            { class: 'row' },
            others.map((p: any) =>
              button(`${String(p.part ?? '')}. ${String(p.name ?? '')}`, {
                kind: 'secondary',
                onclick: () => o.navigate({ name: 'album', id: p.id }),
              }),
            ),
          ),
        ]
      : null,
    actions.length > 0
      ? el(
          'div',
          { class: 'row' },
          actions.map((action) =>
            action === 'rules'
              ? button('Change the trip rules', { kind: 'secondary', onclick: () => o.navigate({ name: 'trip-settings', album: a.id }) })
              : action === 'split_by_place'
                ? button('Split by place', { kind: 'secondary', onclick: () => o.splitByPlace(places.length) })
                : button('Merge the parts into one album', { kind: 'secondary', onclick: o.mergeParts }),
          ),
        )
      : null,
    actions.includes('split_by_place') ? el('p', { class: 'muted' }, splitByPlaceHelp(places)) : null,
  );
}

export function whyPanel(o: WhyOptions): HTMLElement {
  let open = o.open;
  const chevron = el('span', { 'aria-hidden': 'true' }, open ? '▴' : '▾');
  const head = el('button', { type: 'button', class: 'why-head', 'aria-expanded': String(open) }, WHY_TITLE, ' ', chevron);
  const panel = el('section', { class: 'why card', 'aria-label': WHY_TITLE }, head, open ? body(o) : null);
  head.addEventListener('click', () => {
    open = !open;
    o.toggled(open);
    head.setAttribute('aria-expanded', String(open));
    chevron.textContent = open ? '▴' : '▾';
    panel.querySelector('.why-body')?.remove();
    if (open) panel.append(body(o));
  });
  return panel;
}
