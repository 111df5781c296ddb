// A folder the file manager could not show: its path, to open by hand.

import { ApiError } from '../../api/errors';
import { el } from '../../ui/dom';
import { openModal } from '../../ui/modal';
import { button } from '../../ui/pieces';

export function folderToShowByHand(error: unknown): string | undefined {
  if (!(error instanceof ApiError) || error.details?.reason !== 'start_failed') return undefined;
  const folder = error.details.folder;
  return typeof folder === 'string' && folder !== '' ? folder : undefined;
}

export function showFolderByHand(path: string): HTMLElement {
  const field = el('input', { type: 'text', readonly: true, class: 'mono', 'aria-label': 'Folder path', value: path });
  field.value = path;
  field.addEventListener('focus', () => field.select());
  const note = el('p', { class: 'note', 'aria-live': 'polite' });
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(path);
      note.textContent = 'The path is copied.';
      return;
    } catch {
      // The clipboard refused: the web view's own copy command next.
    }
    field.focus();
    field.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch {
      copied = false;
    }
    note.textContent = copied ? 'The path is copied.' : 'Press Ctrl+C to copy the selected path.';
    field.select();
  };
  // Only "Close" takes it away: Escape is held.
  const modal = openModal({ width: 560 });
  // Above the other dialogs, the one it was opened from among them.
  modal.shade.style.zIndex = '60';
  modal.show(
    el('h2', { class: 'pc-h2' }, 'The folder could not be opened'),
    el(
      'p',
      null,
      'Quorrel could not show this folder in a file manager. The file manager did not start, or it was too slow. You can open the folder yourself. Its path is:',
    ),
    field,
    note,
    el(
      'div',
      { class: 'row' },
      button('Copy the path', { kind: 'secondary', onclick: () => void copy() }),
      button('Close', { onclick: () => modal.close() }),
    ),
  );
  field.focus();
  field.select();
  return modal.shade;
}
