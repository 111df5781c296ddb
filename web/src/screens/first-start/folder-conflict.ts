// The two full screens for a main folder the engine cannot use: the
// missing folder page, which waits for the engine to find the folder again
// and never changes anything on disk, and the conflict screen for a folder
// that is not this computer's to use.

import type { QorClient } from '../../api/client';
import { systemClock, type Clock, type TimerId } from '../../clock';
import { el, mount } from '../../ui/dom';
import { openModal } from '../../ui/modal';
import { banner, button } from '../../ui/pieces';

export const FOLDER_POLL_MS = 10_000;

export type FolderConflict = { reason?: unknown; main_folder?: unknown };

function folderOf(conflict: FolderConflict): string {
  return typeof conflict.main_folder === 'string' && conflict.main_folder !== '' ? conflict.main_folder : 'the photo folder';
}

function dialog(title: string, text: string, cancel: string, go: string, onGo: () => void): void {
  const modal = openModal({ width: 560 });
  const close = () => modal.close();
  modal.show(
    el('h2', { class: 'pc-h2' }, title),
    el('p', null, text),
    el(
      'div',
      { class: 'row end' },
      button(cancel, { kind: 'quiet', onclick: close }),
      button(go, {
        onclick: () => {
          close();
          onGo();
        },
      }),
    ),
  );
}

export function renderFolderMissing(
  container: HTMLElement,
  client: QorClient,
  conflict: FolderConflict,
  handlers: { onBack: () => void; onStartNew: () => void },
  clock: Clock = systemClock,
): () => void {
  const folder = folderOf(conflict);
  let stopped = false;
  let timer: TimerId | undefined;
  const stop = () => {
    stopped = true;
    clock.clearTimeout(timer);
    timer = undefined;
  };
  mount(
    container,
    el(
      'div',
      { class: 'folder-missing message-screen' },
      banner(
        'att',
        'clock',
        el('h1', { class: 'pc-h1' }, 'Your photo folder was not found'),
        el(
          'p',
          null,
          `Quorrel looks for your family's photos in ${folder}, and that folder is not there. Your photos are not lost. If the folder is on another drive or on a network place, connect it. If you moved or renamed the folder, move it back. This page goes on by itself when the folder is back.`,
        ),
      ),
      el(
        'div',
        { class: 'row' },
        button('Start a new family instead', {
          kind: 'quiet',
          onclick: () =>
            dialog(
              'Start a new family?',
              `Only do this if the old photo folder is really gone. The new family is a different family: every phone must join it again. Nothing is deleted: ${folder} is not touched.`,
              'Cancel',
              'Start a new family',
              () => {
                stop();
                handlers.onStartNew();
              },
            ),
        }),
      ),
    ),
  );
  const poll = () => {
    timer = clock.setTimeout(async () => {
      timer = undefined;
      if (stopped) return;
      let info: any;
      try {
        info = await client.engine();
      } catch {
        // Asked again at the next turn.
      }
      // A late answer after a stop must not start the app over the screen
      // now shown.
      if (stopped) return;
      if (info && typeof info === 'object' && !info.folder_conflict) {
        stop();
        handlers.onBack();
        return;
      }
      poll();
    }, FOLDER_POLL_MS);
  };
  poll();
  return stop;
}

export function renderFolderConflict(
  container: HTMLElement,
  client: QorClient,
  conflict: FolderConflict,
  onResolved: () => void,
): void {
  const folder = folderOf(conflict);
  const deleted = conflict.reason === 'record_deleted';
  const resolve = (action: 'choose_another_folder' | 'start_new_family') => {
    client.setupResolveConflict(action).then(
      () => onResolved(),
      () => {
        // The screen stays as it is.
      },
    );
  };
  mount(
    container,
    el(
      'div',
      { class: 'folder-conflict message-screen' },
      banner(
        'prob',
        'stop',
        el('h1', { class: 'pc-h1' }, deleted ? 'The family record folder was deleted' : 'This photo folder belongs to another computer'),
        el(
          'p',
          null,
          deleted
            ? `The hidden folder that holds the family record is gone from ${folder}. The photos are still there. Restoring a family comes in a later version. Nothing in this folder is changed.`
            : `${folder} belongs to another computer of the family, or this computer's key was lost. Restoring a family comes in a later version. Nothing is lost: nothing in this folder is changed.`,
        ),
      ),
      el(
        'div',
        { class: 'row' },
        button('Choose another folder', { kind: 'secondary', onclick: () => resolve('choose_another_folder') }),
        button('Start a new family', {
          onclick: () =>
            dialog(
              'Start a new family?',
              `Choose a new, empty folder for the new family. ${folder} stays exactly as it is, so a later version can bring that family back. Every phone must join the new family again.`,
              'Cancel',
              'Choose an empty folder',
              () => resolve('start_new_family'),
            ),
        }),
      ),
    ),
  );
}
