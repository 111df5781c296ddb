// The Details dialog of one photo: its file name, the lines the screen
// gives, and the button that shows the file in the file manager when this
// computer holds it.

import { el } from '../dom';
import { button, icon, overlay } from '../ui';
import type { Popups } from './album-change';

export type PhotoDetailsView = {
  fileName: string;
  lines: readonly string[];
  // The words of the show button; none when the file is not held here.
  showLabel?: string | undefined;
  onShow?: () => void;
  // Where the focus goes when the element that had it is gone.
  returnFocusTo: () => HTMLElement | null | undefined;
};

function showButton(label: string, onShow: () => void): HTMLButtonElement {
  const b = button([icon('folder'), label], { kind: 'secondary', onclick: onShow });
  b.classList.add('show-button');
  return b;
}

export function openPhotoDetails(view: PhotoDetailsView, popups: Popups): () => void {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const closeButton = button('Close', { kind: 'quiet', onclick: () => close() });
  const shade = overlay(
    [
      el('h2', { class: 'pc-h2', id: 'photo-details-title' }, view.fileName),
      el('ul', { class: 'details-lines' }, view.lines.filter((l) => l !== '').map((line) => el('li', null, line))),
      el(
        'div',
        { class: 'row end' },
        view.showLabel
          ? showButton(view.showLabel, () => view.onShow?.())
          : null,
        closeButton,
      ),
    ],
    480,
  );
  shade.querySelector('.dialog')?.setAttribute('aria-labelledby', 'photo-details-title');
  // Escape closes this dialog alone: what lies under it does not hear it.
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    close();
  };
  let done = false;
  const close = () => {
    if (done) return;
    done = true;
    shade.remove();
    document.removeEventListener('keydown', onKey, true);
    closed();
    const back = before?.isConnected ? before : view.returnFocusTo();
    back?.focus();
  };
  const closed = popups.add(close);
  document.body.append(shade);
  document.addEventListener('keydown', onKey, true);
  closeButton.focus();
  return close;
}
