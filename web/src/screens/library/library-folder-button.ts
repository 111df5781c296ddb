// The Library's button that opens the family's photo folder, or the chosen
// person's, in the system's file manager. A slow file manager can take
// about 26 s: meanwhile the button keeps the keyboard focus but takes no
// second press.

import type { QorClient } from '../../api/client';
import { ApiError } from '../../api/errors';
import type { Clock } from '../../clock';
import { folderToShowByHand, showFolderByHand } from './folder-by-hand';
import {
  FOLDER_NOT_HERE_YET,
  FOLDER_OPEN_FAILED,
  OPENING_FOLDER,
  openFolderHelp,
  openFolderLabel,
} from './open-in-system-model';
import { icon } from '../../ui/pieces';
import { el } from '../../ui/dom';
import { hideToast, showToast } from '../../ui/toast';

export type ChosenPerson = { id: string; name: string | undefined } | undefined;

export type FolderButton = { node: HTMLButtonElement; update: () => void };

// What a refused open says, when no path dialog is shown instead.
export function folderOpenFailure(error: unknown): string {
  return error instanceof ApiError && error.status === 404 ? FOLDER_NOT_HERE_YET : FOLDER_OPEN_FAILED;
}

export function folderButton(client: QorClient, clock: Clock, chosen: () => ChosenPerson): FolderButton {
  const label = el('span');
  const node = el('button', { type: 'button', class: 'btn secondary lib-folder' }, icon('folder'), label);
  let busy = false;
  const update = () => {
    label.textContent = openFolderLabel();
    node.title = openFolderHelp(chosen()?.name ?? (chosen() ? 'this person' : undefined));
  };
  const done = () => {
    busy = false;
    node.removeAttribute('aria-disabled');
  };
  node.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    node.setAttribute('aria-disabled', 'true');
    const person = chosen();
    showToast(OPENING_FOLDER, { clock });
    try {
      await client.openFolder(person ? { which: 'person', person_id: person.id } : { which: 'main' });
    } catch (e) {
      done();
      const folder = folderToShowByHand(e);
      if (folder) {
        hideOurToast();
        showFolderByHand(folder);
      } else {
        showToast(folderOpenFailure(e), { clock, failed: true });
      }
      return;
    }
    done();
    hideOurToast();
  });
  update();
  return { node, update };
}

// Another screen's toast may have come meanwhile: only the opening line goes.
function hideOurToast() {
  if (document.querySelector('.toast .toast-text')?.textContent === OPENING_FOLDER) hideToast();
}
