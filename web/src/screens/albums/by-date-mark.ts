// The mark "Added by its date" on an album page's tile. Where the album may
// be changed it opens a small menu, hung from the page under the mark, that
// takes that one photo out of the album.

import { el } from '../../ui/dom';
import { icon } from '../../ui/pieces';
import { BY_DATE_HELP, BY_DATE_MARK, BY_DATE_TAKE_OUT } from './by-date-model';
import type { Popups } from './album-change';

export const MARK_MENU_GAP = 4;
export const MARK_MENU_EDGE = 8;

export function byDateMark(options: { canChange: boolean; popups: Popups; takeOut: () => void }): HTMLElement {
  const words = [icon('clock'), el('span', null, BY_DATE_MARK)];
  if (!options.canChange) return el('span', { class: 'by-date-mark', title: BY_DATE_HELP }, words);
  const mark = el(
    'button',
    {
      type: 'button',
      class: 'by-date-mark',
      title: BY_DATE_HELP,
      'aria-label': `${BY_DATE_MARK}. Open the menu`,
      'aria-haspopup': 'menu',
    },
    words,
  );
  mark.addEventListener('click', (e) => {
    // The tile under the mark opens the viewer; the mark does not.
    e.stopPropagation();
    openMenu();
  });
  mark.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') e.stopPropagation();
  });

  function openMenu() {
    const item = el(
      'button',
      { type: 'button', role: 'menuitem', class: 'menu-item' },
      icon('x'),
      BY_DATE_TAKE_OUT,
    );
    const menu = el('div', { class: 'menu by-date-menu', role: 'menu' }, item);
    const at = mark.getBoundingClientRect();
    menu.style.position = 'fixed';
    menu.style.top = `${at.bottom + MARK_MENU_GAP}px`;
    menu.style.left = `${Math.max(MARK_MENU_EDGE, at.left)}px`;
    menu.style.right = 'auto';
    const outside = (e: Event) => {
      if (!menu.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      close();
      if (mark.isConnected) mark.focus();
    };
    const onScroll = () => close();
    let open = true;
    const close = () => {
      if (!open) return;
      open = false;
      menu.remove();
      document.removeEventListener('mousedown', outside, true);
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('scroll', onScroll, true);
      closed();
    };
    const closed = options.popups.add(close);
    item.addEventListener('click', () => {
      close();
      options.takeOut();
    });
    document.body.append(menu);
    document.addEventListener('mousedown', outside, true);
    document.addEventListener('keydown', onKey);
    document.addEventListener('scroll', onScroll, true);
    item.focus();
  }
  return mark;
}
