// The dialog of the photos a Mirror keeps after they were removed or
// replaced, with "Restore" for one or all of them. A drive and a Mirror
// computer differ only in their words and in how the list is read and the
// photos put back, which the caller gives.

import type { QorClient } from '../../api/client';
import { ApiError } from '../../api/errors';
import type { Clock } from '../../clock';
import { el, mount } from '../../ui/dom';
import { formatBytes } from '../../ui/format';
import { openModal } from '../../ui/modal';
import { button, icon } from '../../ui/pieces';
import { list, record, restoreAllLabel, RESTORE_FAILED_TEXT, splitPath, text, trashWhen, type TrashItem } from './drives-model';
import { readJob } from '../library/library-review-model';

export const TRASH_DIALOG_WIDTH = 640;
export const RESTORE_POLL_MS = 300;
export const RESTORE_MAX_CHECKS = 20;
export const LIST_FAILED_TEXT = 'The list could not be loaded. ';

export type TrashDialogOptions = {
  title: string;
  help: string;
  emptyText: string;
  // Without it a refusal because the drive is away reads as any failure.
  notPluggedText?: string;
  client: QorClient;
  read: () => Promise<unknown>;
  // The result of the restore; throws when the photos were not put back.
  restore: (hashes: readonly string[]) => Promise<unknown>;
  resultText: (result: unknown) => string;
  afterChange: () => void;
  onClose?: () => void;
  // Where the focus goes on closing when the button that opened the dialog
  // was drawn anew meanwhile (a restore redraws the screen behind).
  focusBack?: () => HTMLElement | undefined;
  isLeft: () => boolean;
};

export type TrashDialog = { close: () => void };

class RestoreNotDone extends Error {}

// A restore answers with its job, done at once on a drive; a job still
// running after the last check counts as not done.
export async function followRestoreJob(
  client: QorClient,
  clock: Clock,
  answer: unknown,
  isLeft: () => boolean,
): Promise<unknown> {
  let job = readJob(record(answer).job);
  const id = text(record(record(answer).job).id);
  for (let checks = 0; job.state === 'running' && checks < RESTORE_MAX_CHECKS; checks += 1) {
    await new Promise<void>((resolve) => clock.setTimeout(resolve, RESTORE_POLL_MS));
    if (isLeft() || id === '') break;
    job = readJob(await client.job(id));
  }
  if (job.state !== 'done') throw new RestoreNotDone('the restore did not finish');
  return job.result;
}

function isNotPlugged(error: unknown): boolean {
  return error instanceof ApiError && error.status === 409 && error.details?.reason === 'not_plugged_in';
}

export function openTrashDialog(options: TrashDialogOptions): TrashDialog {
  const { client } = options;
  const result = el('p', { class: 'trash-result', 'aria-live': 'polite' });
  const body = el('div', { class: 'trash-body' });
  const foot = el('div', { class: 'row' });
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  let closed = false;
  let busy = false;
  let reads = 0;
  let items: TrashItem[] = [];
  let shown = false;

  const modal = openModal({
    width: TRASH_DIALOG_WIDTH,
    // A dialog taken away with its screen lets go of the page.
    escapeCloses: () => !gone(),
    onClose: () => {
      closed = true;
      if (!before?.isConnected) options.focusBack?.()?.focus();
      options.onClose?.();
    },
  });
  const box = modal.dialog;
  const gone = () => closed || options.isLeft() || !modal.isOpen();
  const closeButton = button('Close', { kind: 'secondary', onclick: () => close() });

  function close(): void {
    modal.close();
  }

  // Drawing the list or the foot anew takes the focused button out of the
  // page: the focus stays on it when it is put back, else goes to "Close",
  // so that a keyboard user is never left on the page behind.
  function keepingFocus(draw: () => void): void {
    const had = document.activeElement instanceof HTMLElement && box.contains(document.activeElement) ? document.activeElement : null;
    draw();
    if (had === null || gone() || box.contains(document.activeElement)) return;
    if (had.isConnected && box.contains(had) && !(had instanceof HTMLButtonElement && had.disabled)) had.focus();
    else closeButton.focus();
  }

  function drawFoot(): void {
    keepingFocus(drawFootNow);
  }

  function drawFootNow(): void {
    const all =
      shown && items.length > 1
        ? button(restoreAllLabel(items.length), {
            disabled: busy,
            onclick: () => void restore(items.map((i) => text(i.hash))),
          })
        : null;
    mount(foot, all, closeButton);
  }

  function row(item: TrashItem): HTMLElement {
    const hash = text(item.hash);
    const { name, folder } = splitPath(text(item.path));
    const thumb = el('div', { class: 'trash-thumb' }, icon('photos'));
    if (hash !== '') {
      const picture = el('img', { alt: '', src: client.mediaUrl(hash, 'preview-320') });
      picture.addEventListener('load', () => thumb.replaceChildren(picture));
    }
    const size = typeof item.size_bytes === 'number' && item.size_bytes >= 0 ? formatBytes(item.size_bytes) : null;
    return el(
      'li',
      { class: 'trash-row' },
      thumb,
      el(
        'div',
        { class: 'trash-text' },
        el('div', null, el('strong', null, name), folder !== '' ? el('span', { class: 'muted' }, ` ${folder}`) : null),
        el('div', { class: 'muted' }, trashWhen(item)),
        size ? el('div', { class: 'muted' }, size) : null,
      ),
      button('Restore', { kind: 'secondary', disabled: busy, onclick: () => void restore([hash]) }),
    );
  }

  function drawList(): void {
    keepingFocus(() => {
      if (items.length === 0) mount(body, el('p', null, options.emptyText));
      else mount(body, el('ul', { class: 'trash-list' }, items.map(row)));
      drawFootNow();
    });
  }

  async function load(): Promise<void> {
    reads += 1;
    const mine = reads;
    if (!shown) keepingFocus(() => mount(body, el('p', { class: 'muted' }, 'Loading…')));
    try {
      const answer = await options.read();
      if (gone() || mine !== reads) return;
      items = list(record(answer).items).map((i) => record(i) as TrashItem);
      shown = true;
      drawList();
    } catch (error) {
      if (gone() || mine !== reads) return;
      shown = false;
      items = [];
      keepingFocus(() => {
        if (isNotPlugged(error) && options.notPluggedText !== undefined) {
          mount(body, el('p', null, options.notPluggedText));
        } else {
          mount(
            body,
            el(
              'p',
              { class: 'prob-text' },
              LIST_FAILED_TEXT,
              button('Try again', { kind: 'quiet', onclick: () => void load() }),
            ),
          );
        }
        drawFootNow();
      });
    }
  }

  async function restore(hashes: readonly string[]): Promise<void> {
    if (busy || gone()) return;
    busy = true;
    result.textContent = '';
    result.className = 'trash-result';
    if (shown) drawList();
    let line: string;
    let ok = false;
    try {
      const answer = await options.restore(hashes);
      line = options.resultText(answer);
      ok = true;
    } catch {
      line = RESTORE_FAILED_TEXT;
    }
    busy = false;
    if (gone()) return;
    result.textContent = line;
    result.className = `trash-result ${ok ? 'safe-text' : 'prob-text'}`;
    options.afterChange();
    await load();
  }

  modal.show(el('h2', { class: 'pc-h2' }, options.title), el('p', { class: 'muted' }, options.help), result, body, foot);
  drawFoot();
  closeButton.focus();
  void load();
  return { close };
}
