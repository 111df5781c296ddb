// The Library's line about files no family phone sent, their list and the
// take-in that makes the files in a person's folder photos of that person.

import { ApiError } from '../../api/errors';
import type { AppContext } from '../../context';
import type { TimerId } from '../../clock';
import { el } from '../../ui/dom';
import { folderToShowByHand, showFolderByHand } from './folder-by-hand';
import { formatBytes } from '../../ui/format';
import { FOLDER_OPEN_FAILED } from './open-in-system-model';
import { openModal, type Modal } from '../../ui/modal';
import { button, card, icon } from '../../ui/pieces';
import {
  FILE_GONE,
  LIST_EMPTY,
  LIST_FAILED,
  LIST_HELP,
  LIST_HELP_TAKEABLE,
  LIST_TITLE,
  NOT_FROM_PHONE_PAGE,
  NOT_MEDIA,
  TAKE_IN_FAILED,
  TAKE_IN_HELP,
  TAKING_IN_ALREADY,
  appendFiles,
  notFromPhoneLine,
  takeInNotMediaText,
  takeInProgressFrom,
  takeInProgressText,
  takeInResultText,
  takeInStayText,
  takeInTitle,
  takeInWorkingText,
  type NotFromPhoneFile,
  type Progress,
  type TakeInResult,
} from './not-from-a-phone-model';

export type NotFromPhoneOptions = {
  fileManagerLabel: () => string;
  toast: (text: string) => void;
  deferFirstRead?: boolean;
};

export type NotFromPhoneLine = { reload: () => Promise<void>; close: () => void };

type ListAnswer = {
  total?: unknown;
  items?: unknown;
  next_cursor?: unknown;
  in_person_folders?: unknown;
  not_media_in_person_folders?: unknown;
};

type OpenList = {
  files: NotFromPhoneFile[];
  cursor: string | undefined;
  failed: boolean;
  busy: boolean;
  takeable: number;
  notMedia: number;
  takingIn: boolean;
  request: number;
  result: string;
  working: string;
  modal: Modal;
};

const LIST_WIDTH = 720;

const whole = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0);

export function mountNotFromPhone(host: HTMLElement, ctx: AppContext, options: NotFromPhoneOptions): NotFromPhoneLine {
  const { client, clock } = ctx;
  let total: number | undefined;
  let closed = false;
  let list: OpenList | undefined;
  let question: Modal | undefined;

  const drawLine = () => {
    const text = closed ? '' : notFromPhoneLine(total);
    if (!text) {
      host.replaceChildren();
      return;
    }
    host.replaceChildren(
      card('nfp-line', el('span', null, text), button('Show', { kind: 'secondary', onclick: () => void openList() })),
    );
  };

  const reload = async (): Promise<void> => {
    if (closed) return;
    let answer: ListAnswer;
    try {
      answer = (await client.filesNotFromAPhone(1)) as ListAnswer;
    } catch {
      return;
    }
    if (closed) return;
    const before = total;
    total = typeof answer?.total === 'number' ? answer.total : undefined;
    drawLine();
    if (list && before !== total) await readAgain();
  };

  // One page at the end of the list; a newer request or a closed list drops it.
  const readPage = async () => {
    const open = list;
    if (!open || open.busy) return;
    const request = ++open.request;
    open.busy = true;
    open.failed = false;
    drawList();
    try {
      const page = (await client.filesNotFromAPhone(NOT_FROM_PHONE_PAGE, open.cursor)) as ListAnswer;
      if (list !== open || open.request !== request) return;
      takePage(open, page, open.files);
    } catch {
      if (list !== open || open.request !== request) return;
      open.failed = true;
    }
    open.busy = false;
    drawList();
  };

  const takePage = (open: OpenList, page: ListAnswer, shown: NotFromPhoneFile[]) => {
    open.files = appendFiles(shown, page?.items);
    open.cursor = typeof page?.next_cursor === 'string' && page.next_cursor !== '' ? page.next_cursor : undefined;
    open.takeable = whole(page?.in_person_folders);
    open.notMedia = whole(page?.not_media_in_person_folders);
    if (typeof page?.total === 'number' && page.total !== total) {
      total = page.total;
      drawLine();
    }
  };

  // From the start, as far as was shown; the rows stay until it is read.
  const readAgain = async () => {
    const open = list;
    if (!open) return;
    const request = ++open.request;
    const want = Math.max(NOT_FROM_PHONE_PAGE, open.files.length);
    let files: NotFromPhoneFile[] = [];
    let cursor: string | undefined;
    const fresh: OpenList = { ...open };
    try {
      do {
        const page = (await client.filesNotFromAPhone(NOT_FROM_PHONE_PAGE, cursor)) as ListAnswer;
        if (list !== open || open.request !== request) return;
        const used = cursor;
        takePage(fresh, page, files);
        files = fresh.files;
        cursor = fresh.cursor === used ? undefined : fresh.cursor;
      } while (files.length < want && cursor !== undefined);
    } catch {
      if (list !== open || open.request !== request) return;
      if (open.files.length === 0) open.failed = true;
      open.busy = false;
      drawList();
      return;
    }
    Object.assign(open, { files, cursor, takeable: fresh.takeable, notMedia: fresh.notMedia, failed: false, busy: false });
    drawList();
  };

  const openList = async () => {
    if (list || closed) return;
    const modal = openModal({ width: LIST_WIDTH });
    modal.dialog.classList.add('nfp-dialog');
    list = {
      files: [],
      cursor: undefined,
      failed: false,
      busy: false,
      takeable: 0,
      notMedia: 0,
      takingIn: false,
      request: 0,
      result: '',
      working: '',
      modal,
    };
    await readPage();
    modal.dialog.querySelector<HTMLElement>('h2')?.focus();
  };

  const closeList = () => {
    question?.close();
    question = undefined;
    list?.modal.close();
    list = undefined;
  };

  const drawList = () => {
    const open = list;
    if (!open) return;
    const dialog = open.modal.dialog;
    const focusedText = document.activeElement instanceof HTMLElement && dialog.contains(document.activeElement)
      ? document.activeElement.textContent
      : null;
    const rows = open.files.map((f) =>
      el(
        'li',
        { class: 'nfp-row' },
        el('span', { class: 'nfp-path' }, f.path),
        el('span', { class: 'muted' }, formatBytes(f.size_bytes)),
        f.not_media ? el('span', { class: 'muted' }, NOT_MEDIA) : null,
        button([icon('folder'), options.fileManagerLabel()], { kind: 'quiet', onclick: (e) => void reveal(f, e.currentTarget as HTMLButtonElement) }),
      ),
    );
    let foot: HTMLElement | null = null;
    if (open.failed) foot = el('p', null, LIST_FAILED, button('Try again', { kind: 'quiet', onclick: () => void readPage() }));
    else if (open.files.length === 0) foot = el('p', { class: 'muted', role: 'status' }, open.busy ? 'Loading…' : LIST_EMPTY);
    const buttons: HTMLElement[] = [];
    if (open.takeable > 0 && !open.failed)
      buttons.push(button('Take them in', { disabled: open.takingIn, onclick: () => ask() }));
    if (open.cursor !== undefined && !open.failed)
      buttons.push(button('Show more', { kind: 'secondary', disabled: open.busy, onclick: () => void readPage() }));
    buttons.push(button('Close', { kind: 'quiet', onclick: () => closeList() }));
    open.modal.show(
      el('h2', { class: 'pc-h2', id: 'nfp-title', tabindex: '-1' }, LIST_TITLE),
      el('p', null, LIST_HELP + (open.takeable > 0 ? LIST_HELP_TAKEABLE : '')),
      el('p', { class: 'nfp-result', role: 'status', 'aria-busy': open.takingIn ? 'true' : null }, open.takingIn ? open.working : open.result),
      el('ul', { class: 'nfp-rows' }, rows),
      foot,
      el('div', { class: 'row' }, buttons),
    );
    if (focusedText !== null) {
      const again = [...dialog.querySelectorAll<HTMLElement>('button')].find((b) => b.textContent === focusedText && !b.hasAttribute('disabled'));
      again?.focus();
    }
  };

  const reveal = async (file: NotFromPhoneFile, pressed: HTMLButtonElement) => {
    pressed.disabled = true;
    try {
      await client.revealNotFromPhoneFile(file.id);
    } catch (e) {
      const folder = folderToShowByHand(e);
      if (folder) showFolderByHand(folder);
      else options.toast(e instanceof ApiError && e.status === 409 ? FILE_GONE : FOLDER_OPEN_FAILED);
    } finally {
      pressed.disabled = false;
    }
  };

  const ask = () => {
    const open = list;
    if (!open || open.takingIn || question || open.takeable < 1) return;
    const stay = takeInStayText(Math.max(0, (total ?? 0) - open.takeable - open.notMedia));
    const notMedia = takeInNotMediaText(open.notMedia);
    const done = () => {
      question?.close();
      question = undefined;
    };
    question = openModal({});
    // Above the list it was asked from.
    question.shade.style.zIndex = '55';
    question.show(
      el('h2', { class: 'pc-h2', id: 'nfp-ask' }, takeInTitle(open.takeable)),
      el('p', null, TAKE_IN_HELP),
      stay ? el('p', null, stay) : null,
      notMedia ? el('p', null, notMedia) : null,
      el(
        'div',
        { class: 'row' },
        button('Take them in', {
          onclick: () => {
            done();
            void takeIn(open);
          },
        }),
        button('Cancel', { kind: 'quiet', onclick: done }),
      ),
    );
    question.dialog.querySelector<HTMLElement>('button')?.focus();
  };

  const takeIn = async (open: OpenList) => {
    const files = open.takeable;
    const started = clock.now();
    let progress: Progress | undefined;
    let ticker: TimerId | undefined;
    const write = () => {
      const seconds = (clock.now() - started) / 1000;
      open.working = progress
        ? takeInProgressText(progress.done, progress.total, seconds)
        : takeInWorkingText(files, seconds);
      if (list === open) {
        const line = open.modal.dialog.querySelector('.nfp-result');
        if (line) line.textContent = open.working;
      }
    };
    const tick = () => {
      write();
      ticker = clock.setTimeout(tick, 1000);
    };
    const stopProgress = ctx.onEvent('takein.progress', (data) => {
      progress = takeInProgressFrom(data, progress);
      write();
    });
    open.takingIn = true;
    open.result = '';
    write();
    drawList();
    ticker = clock.setTimeout(tick, 1000);
    try {
      const result = (await client.takeInNotFromPhoneFiles()) as TakeInResult;
      open.result = takeInResultText(result ?? {});
    } catch (e) {
      open.result = e instanceof ApiError && e.status === 409 ? TAKING_IN_ALREADY : TAKE_IN_FAILED;
    }
    stopProgress();
    clock.clearTimeout(ticker);
    open.takingIn = false;
    if (closed) return;
    const before = total;
    await reload();
    if (list === open && before === total) await readAgain();
    drawList();
  };

  if (!options.deferFirstRead) void reload();

  return {
    reload,
    close: () => {
      closed = true;
      closeList();
      host.replaceChildren();
    },
  };
}
