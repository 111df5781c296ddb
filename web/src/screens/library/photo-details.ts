// The Details dialog of one photo: its file name, the lines the screen
// gives, and the button that shows the file in the file manager when this
// computer holds it.

import { el } from '../../ui/dom';
import { openModal } from '../../ui/modal';
import { button, icon } from '../../ui/pieces';
import type { Popups } from '../albums/album-change';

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
  let closed = () => {};
  // Escape closes this dialog alone: what lies under it does not hear it.
  const modal = openModal({
    width: 480,
    escapeCloses: () => true,
    onClose: () => {
      closed();
      if (!before?.isConnected) view.returnFocusTo()?.focus();
    },
  });
  closed = popups.add(modal.close);
  const closeButton = button('Close', { kind: 'quiet', onclick: () => modal.close() });
  modal.show(
    el('h2', { class: 'pc-h2' }, view.fileName),
    el('ul', { class: 'details-lines' }, view.lines.filter((l) => l !== '').map((line) => el('li', null, line))),
    el('div', { class: 'row end' }, view.showLabel ? showButton(view.showLabel, () => view.onShow?.()) : null, closeButton),
  );
  closeButton.focus();
  return modal.close;
}
