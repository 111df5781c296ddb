// The group "Backup drive": the drives and Mirror computers that hold a
// second copy of the photos, the drives that could, "Copy now" with its job,
// the deleted photos, and the guard's card. It reads the list again on a
// poll (a drive plugged in sends no event) and after events, and draws only
// when what it shows changed.

import { ApiError } from '../../api/errors';
import type { AppContext } from '../../context';
import { el, mount, type Child } from '../../ui/dom';
import { RELOAD } from '../../events';
import { dialogHeading, openModal } from '../../ui/modal';
import { banner, button, card, icon, tag } from '../../ui/pieces';
import { computerCardView, itemProgress, BACKUP_SUB_WITH_COMPUTERS, type ComputerProgress } from '../home/drives-computers-model';
import { freshGuardMarks, guardCard, sendGuardAnswer, type GuardAction } from './drives-guard-card';
import {
  addableDrives,
  addRowView,
  addTitle,
  cardView,
  computerMirrors,
  copyRefusal,
  DRIVE_TRASH_EMPTY,
  DRIVE_TRASH_HELP,
  DRIVE_TRASH_NOT_PLUGGED,
  FIXED_DISK_WARNING,
  guardDrive,
  guardExamples,
  guardSub,
  GUARD_KEPT_TEXT,
  GUARD_QUESTION,
  isFixedDisk,
  list,
  makeFailedText,
  makeText,
  makeTitle,
  mirrorTitle,
  NOT_PHOTO_HOME_TEXT,
  num,
  otherDisksLabel,
  record,
  removeFailedText,
  removeTitle,
  REMOVE_TEXT,
  reportOfResult,
  restoreResultText,
  splitDrives,
  text,
  trashTitle,
  usbDrives,
  type CardView,
  type CopyReport,
  type Guard,
  type Mirror,
  type Progress,
  type RemovableDrive,
} from './drives-model';
import { screenTimers } from './drives-timers';
import { followRestoreJob, openTrashDialog } from './drives-trash-dialog';
import { readJob } from '../library/library-review-model';

export const LIST_POLL_MS = 5_000;
export const EVENT_WAIT_MS = 800;
export const COPY_JOB_POLL_MS = 1_500;
export const DIALOG_WIDTH = 540;

export const GROUP_LINE =
  'A second full copy of the photos on another drive, such as a USB drive. If this computer breaks, or a virus locks the files, the photos are still on the drive.';
export const LOAD_FAILED_TEXT = 'The backup drives could not be loaded. ';
export const NO_DRIVE_TITLE = 'No backup drive yet';
export const NO_DRIVE_TEXT = [
  'Plug in a USB drive. It shows here, and you can click "Make it a mirror".',
  'The photos are copied into a folder on the drive, and you can open the drive on any computer, without Quorrel.',
];
export const ADD_LINE = 'Plug in a USB drive and click "Make it a mirror".';

type Options = { embedded?: boolean };

// The group is built anew on each change (a poll, a copy's progress), which
// would throw the focus to the page's body and lose a key pressed meanwhile.
// Each control carries a key naming what it does for which drive, and its
// successor in the new drawing takes the focus over.
function keyed<T extends HTMLElement>(node: T, key: string): T {
  node.dataset.focusKey = key;
  return node;
}

function focusKeyIn(container: HTMLElement): string | undefined {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !container.contains(active)) return undefined;
  return active.dataset.focusKey;
}

function refocus(container: HTMLElement, key: string): void {
  const next = [...container.querySelectorAll<HTMLElement>('[data-focus-key]')].find((n) => n.dataset.focusKey === key);
  next?.focus();
}

export function renderBackupDrive(container: HTMLElement, ctx: AppContext, options: Options = {}): () => void {
  const { client, clock } = ctx;
  let stopped = false;
  let loads = 0;
  let loaded = false;
  let loadError: 'forbidden' | 'failed' | undefined;
  let drives: Mirror[] = [];
  let computers: Mirror[] = [];
  let removable: RemovableDrive[] = [];
  let guard: Guard | undefined;
  const progress = new Map<string, Progress>();
  const bytesProgress = new Map<string, ComputerProgress>();
  const reports = new Map<string, CopyReport>();
  const started = new Set<string>();
  const trashButtons = new Map<string, HTMLElement>();
  const marks = freshGuardMarks();
  let showFixed = false;
  let dialog: { close: () => void } | undefined;
  let drawn = '';
  const waits = screenTimers(clock);
  const later = waits.later;

  async function load(): Promise<void> {
    loads += 1;
    const mine = loads;
    try {
      const answer = await client.mirrors();
      const [drivesAnswer, guardAnswer] = await Promise.allSettled([client.removableDrives(), client.guard()]);
      if (stopped || mine !== loads) return;
      const items = list(record(answer).items);
      drives = usbDrives(items);
      computers = computerMirrors(items);
      removable = drivesAnswer.status === 'fulfilled' ? list(record(drivesAnswer.value).items).map((d) => record(d)) : [];
      guard = guardAnswer.status === 'fulfilled' ? (record(guardAnswer.value) as Guard) : undefined;
      loaded = true;
      loadError = undefined;
      if (guard?.triggered !== true) {
        marks.kept = false;
        marks.failed = false;
      }
      for (const m of [...drives, ...computers]) {
        const id = text(m.id);
        if (m.state === 'copying') started.delete(id);
        else {
          progress.delete(id);
          bytesProgress.delete(id);
        }
      }
    } catch (error) {
      if (stopped || mine !== loads) return;
      // A list once shown stays; the next ask tries again.
      if (!loaded) loadError = error instanceof ApiError && error.status === 403 ? 'forbidden' : 'failed';
    }
    draw();
  }

  function draw(): void {
    if (stopped) return;
    const key = JSON.stringify([
      loaded,
      loadError,
      drives,
      computers,
      removable,
      guard,
      [...progress],
      [...bytesProgress],
      [...reports],
      [...started],
      marks,
      showFixed,
      Math.floor(clock.now() / 60_000),
    ]);
    if (key === drawn) return;
    drawn = key;
    const focused = focusKeyIn(container);
    const heading = options.embedded
      ? el('h2', { class: 'pc-h2', id: 'backup-drive' }, 'Backup drive')
      : el('h1', { class: 'pc-h1' }, 'Backup drive');
    mount(
      container,
      el(
        'section',
        { class: 'backup-drive' },
        heading,
        el('p', { class: 'muted' }, computers.length > 0 ? BACKUP_SUB_WITH_COMPUTERS : GROUP_LINE),
        body(),
      ),
    );
    if (focused !== undefined) refocus(container, focused);
  }

  function body(): Child {
    if (loadError === 'forbidden') return banner('info', 'info', NOT_PHOTO_HOME_TEXT);
    if (loadError === 'failed') {
      return banner(
        'prob',
        'stop',
        LOAD_FAILED_TEXT,
        keyed(button('Try again', { kind: 'quiet', onclick: () => void load() }), 'try-again'),
      );
    }
    if (!loaded) return el('p', { class: 'muted' }, 'Loading…');
    return [
      guard?.triggered === true ? guardView(guard) : null,
      drives.map(driveCard),
      computers.map(computerCard),
      addCard(),
    ];
  }

  function guardView(g: Guard): HTMLElement {
    return guardCard({
      sentence: guardSub(g, guardDrive(g, drives)),
      examples: guardExamples(g),
      question: GUARD_QUESTION,
      keptText: GUARD_KEPT_TEXT,
      kept: marks.kept,
      failed: marks.failed,
      busy: marks.busy,
      onAnswer: (action) => void answerGuard(action),
    });
  }

  function answerGuard(action: GuardAction): Promise<void> {
    return sendGuardAnswer(
      {
        client,
        marks,
        redraw: draw,
        isLeft: () => stopped,
        took: (answer) => {
          guard = answer as Guard;
        },
        readAgain: () => void load(),
        later,
      },
      action,
    );
  }


  function facts(...pairs: [string, string][]): HTMLElement {
    return el(
      'dl',
      { class: 'facts' },
      pairs.map(([k, v]) => [el('dt', null, k), el('dd', null, v)]),
    );
  }

  // A screen reader names each bar by what it measures.
  function bar(percent: number, kind: string, label: string): HTMLElement {
    const fill = el('div', { class: `bar-fill ${kind}` });
    fill.style.width = `${percent}%`;
    return el(
      'div',
      {
        class: 'bar',
        role: 'progressbar',
        'aria-label': label,
        'aria-valuemin': 0,
        'aria-valuemax': 100,
        'aria-valuenow': percent,
      },
      fill,
    );
  }

  function cardTop(view: Pick<CardView, 'title' | 'sub' | 'tag'>, iconName: string): HTMLElement {
    return el(
      'div',
      { class: 'title-row' },
      icon(iconName, `${view.tag.kind}-icon`),
      el('div', null, el('h3', null, view.title), el('div', { class: 'muted' }, view.sub)),
      tag(view.tag.kind, view.tag.icon, view.tag.text),
    );
  }

  function driveCard(mirror: Mirror): HTMLElement {
    const id = text(mirror.id);
    const view = cardView(mirror, clock.now(), {
      progress: progress.get(id),
      report: reports.get(id),
      started: started.has(id),
    });
    const copy = keyed(
      button([icon('sync'), 'Copy now'], {
        kind: view.copyNow.main ? 'primary' : 'secondary',
        disabled: !view.copyNow.on,
        onclick: () => void copyNow(id),
      }),
      `copy:${id}`,
    );
    return card(
      'mirror-card',
      cardTop(view, 'drive'),
      el('p', null, el('strong', null, view.headline)),
      view.detail ? el('p', { class: 'muted' }, view.detail) : null,
      view.advice ? el('p', null, view.advice) : null,
      view.notices.map((n) => banner(n.kind, n.kind === 'prob' ? 'stop' : 'attn', el('strong', null, n.bold), n.text)),
      facts(['Photos', view.photosFact], ['Deleted photos kept for', view.trashFact]),
      view.bar
        ? bar(view.bar.percent, view.bar.kind, view.tag.text === 'Copying' ? 'Copy progress' : 'Space used on the drive')
        : null,
      el('p', { class: 'muted' }, view.freeLine),
      view.note ? el('p', { class: 'muted' }, view.note) : null,
      el(
        'div',
        { class: 'row' },
        copy,
        trashButton(
          id,
          view.showTrash
            ? keyed(button([icon('trash'), 'See deleted photos'], { kind: 'secondary', onclick: () => openTrash(mirror) }), `trash:${id}`)
            : null,
        ),
        el('span', { class: 'grow' }),
        keyed(button('Stop using this drive', { kind: 'quiet', onclick: () => openRemove(mirror) }), `remove:${id}`),
      ),
    );
  }

  function computerCard(mirror: Mirror): HTMLElement {
    const id = text(mirror.id);
    const view = computerCardView(mirror, clock.now(), bytesProgress.get(id) ?? itemProgress(record(mirror).copying));
    return card(
      'mirror-card',
      cardTop(view, 'computer'),
      el('p', null, el('strong', null, view.headline)),
      view.detail ? el('p', { class: 'muted' }, view.detail) : null,
      view.advice ? el('p', null, view.advice) : null,
      view.notices.map((n) => banner(n.kind, 'stop', el('strong', null, n.bold), n.text)),
      facts(['Photos', view.photosFact], ['Deleted photos kept for', view.trashFact]),
      view.bar !== undefined ? bar(view.bar, 'normal', 'Copy progress') : null,
      view.note ? el('p', { class: 'muted' }, view.note) : null,
      el(
        'div',
        { class: 'row' },
        keyed(button('Devices', { kind: 'quiet', onclick: () => ctx.navigate({ name: 'devices' }) }), `devices:${id}`),
      ),
    );
  }

  function addCard(): HTMLElement {
    const offered = addableDrives(removable);
    const { usb, fixed } = splitDrives(offered);
    if (drives.length === 0 && computers.length === 0 && usb.length === 0 && fixed.length === 0) {
      return card(
        'add-drive',
        el('h3', null, 'No backup drive yet'),
        NO_DRIVE_TEXT.map((t) => el('p', null, t)),
      );
    }
    return card(
      'add-drive',
      el('h3', null, addTitle(drives.length > 0 || computers.length > 0)),
      el('p', { class: 'muted' }, ADD_LINE),
      el('ul', { class: 'add-rows' }, usb.map(addRow)),
      fixed.length > 0
        ? [
            keyed(
              button(otherDisksLabel(showFixed), {
                kind: 'quiet',
                onclick: () => {
                  showFixed = !showFixed;
                  draw();
                },
              }),
              'other-disks',
            ),
            showFixed ? el('ul', { class: 'add-rows' }, fixed.map(addRow)) : null,
          ]
        : null,
    );
  }

  function addRow(drive: RemovableDrive): HTMLElement {
    const view = addRowView(drive);
    return el(
      'li',
      { class: 'add-row' },
      icon('drive'),
      el('div', null, el('strong', null, view.title), el('div', { class: 'muted' }, view.line)),
      view.tooSmall ? tag('prob', null, 'Too small') : null,
      keyed(
        button('Make it a mirror', { kind: 'secondary', disabled: !view.canMake, onclick: () => openMake(drive) }),
        `make:${text(drive.id)}`,
      ),
    );
  }

  // One dialog at a time; Escape closes it.
  function openDialog(title: string, ...content: Child[]): { close: () => void; node: HTMLElement } {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const beforeKey = before?.dataset.focusKey;
    const modal = openModal({
      width: DIALOG_WIDTH,
      label: title,
      escapeCloses: () => true,
      onClose: () => {
        if (dialog === handle) dialog = undefined;
        // The list was drawn anew meanwhile: the same button in it.
        if (!before?.isConnected && beforeKey !== undefined) refocus(container, beforeKey);
      },
    });
    const handle = { close: modal.close, node: modal.dialog };
    modal.show(dialogHeading(title), content);
    dialog = handle;
    return handle;
  }

  // The dialog's one request: its button is off while it runs, and a
  // failure turns it on again with the failure's words.
  function sendOnce(
    label: string,
    kind: 'primary' | 'danger-quiet',
    run: () => Promise<void>,
    failText: (error: unknown) => string,
  ): { button: HTMLButtonElement; failure: HTMLElement } {
    const failure = el('p', { class: 'prob-text', role: 'alert' });
    let sending = false;
    const send = button(label, {
      kind,
      onclick: async () => {
        if (sending) return;
        sending = true;
        send.disabled = true;
        failure.textContent = '';
        try {
          await run();
        } catch (error) {
          if (stopped) return;
          sending = false;
          send.disabled = false;
          failure.textContent = failText(error);
        }
      },
    });
    return { button: send, failure };
  }

  function openMake(drive: RemovableDrive): void {
    if (dialog) return;
    const make = sendOnce(
      'Make it a mirror',
      'primary',
      async () => {
        const answer = record(await client.makeMirror(text(drive.id)));
        if (stopped) return;
        d.close();
        const id = text(answer.mirror_id);
        if (id !== '') {
          started.add(id);
          followCopy(id, answer.job);
        }
        void load();
      },
      makeFailedText,
    );
    const cancel = button('Cancel', { kind: 'secondary', onclick: () => d.close() });
    const d = openDialog(
      makeTitle(drive),
      el('p', null, makeText(drive.needs_bytes)),
      isFixedDisk(drive) ? el('p', { class: 'prob-text' }, FIXED_DISK_WARNING) : null,
      make.failure,
      el('div', { class: 'row' }, make.button, cancel),
    );
    make.button.focus();
  }

  function openRemove(mirror: Mirror): void {
    if (dialog) return;
    const id = text(mirror.id);
    const remove = sendOnce(
      'Stop using it',
      'danger-quiet',
      async () => {
        await client.removeMirror(id);
        if (stopped) return;
        d.close();
        progress.delete(id);
        reports.delete(id);
        started.delete(id);
        void load();
      },
      removeFailedText,
    );
    const cancel = button('Cancel', { onclick: () => d.close() });
    const d = openDialog(
      removeTitle(mirrorTitle(mirror)),
      el('p', null, REMOVE_TEXT),
      remove.failure,
      el('div', { class: 'row' }, remove.button, cancel),
    );
    cancel.focus();
  }

  // The card's newest "See deleted photos", so that closing the dialog
  // gives it the focus even after the card was drawn anew.
  function trashButton(id: string, made: HTMLElement | null): HTMLElement | null {
    if (made) trashButtons.set(id, made);
    else trashButtons.delete(id);
    return made;
  }

  function openTrash(mirror: Mirror): void {
    if (dialog) return;
    const id = text(mirror.id);
    const isLeft = () => stopped;
    const handle = openTrashDialog({
      title: trashTitle(mirrorTitle(mirror)),
      help: DRIVE_TRASH_HELP,
      emptyText: DRIVE_TRASH_EMPTY,
      notPluggedText: DRIVE_TRASH_NOT_PLUGGED,
      client,
      read: () => client.mirrorTrash(id),
      restore: async (hashes) => followRestoreJob(client, clock, await client.restoreFromMirrorTrash(id, hashes), isLeft),
      resultText: (result) => restoreResultText(result, 'the drive'),
      afterChange: () => void load(),
      onClose: () => {
        if (dialog === handle) dialog = undefined;
      },
      focusBack: () => trashButtons.get(id),
      isLeft,
    });
    dialog = handle;
  }

  async function copyNow(id: string): Promise<void> {
    if (started.has(id)) return;
    reports.delete(id);
    started.add(id);
    draw();
    try {
      const answer = record(await client.copyNow(id));
      if (stopped) return;
      followCopy(id, answer.job);
    } catch (error) {
      if (stopped) return;
      started.delete(id);
      // The guard stopped the drive: the list shows its card.
      if (error instanceof ApiError && error.status === 423) {
        void load();
        return;
      }
      reports.set(id, copyRefusal(error));
      draw();
    }
  }

  function followCopy(id: string, job: unknown): void {
    const jobId = text(record(job).id);
    const ended = (state: string, result: unknown) => {
      started.delete(id);
      if (state === 'failed') reports.set(id, { kind: 'job_failed' });
      else if (state === 'done') {
        const report = reportOfResult(result);
        if (report) reports.set(id, report);
        else reports.delete(id);
      }
      void load();
    };
    const check = (current: ReturnType<typeof readJob>) => {
      if (current.state !== 'running') {
        ended(current.state, current.result);
        return;
      }
      later(async () => {
        try {
          const next = readJob(await client.job(jobId));
          if (!stopped) check(next);
        } catch {
          // The watch ends without a report; the list shows the drive's state.
          if (!stopped) ended('', undefined);
        }
      }, COPY_JOB_POLL_MS);
    };
    if (jobId === '') return;
    check(readJob(job));
  }

  const planLoad = () => waits.settled(() => void load(), EVENT_WAIT_MS);

  const onMirrorChanged = (data: unknown) => {
    const d = record(data);
    const id = text(d.mirror_id);
    const done = num(d.done);
    const total = num(d.total);
    if (d.state === 'copying' && done !== undefined && total !== undefined) {
      progress.set(id, { done, total });
      draw();
      // A copy that started by itself when the drive was plugged in.
      const listed = [...drives, ...computers].find((m) => m.id === id);
      if (listed?.state !== 'copying') planLoad();
      return;
    }
    planLoad();
  };

  const onMirrorProgress = (data: unknown) => {
    const d = record(data);
    const done = num(d.done_bytes);
    const total = num(d.total_bytes);
    if (done === undefined || total === undefined) return;
    bytesProgress.set(text(d.mirror_id), { done, total, unit: 'bytes' });
    draw();
  };

  const offs = [
    ctx.onEvent('mirror.changed', onMirrorChanged),
    ctx.onEvent('mirror.progress', onMirrorProgress),
    ctx.onEvent('guard.triggered', () => void load()),
    ctx.onEvent(RELOAD, planLoad),
  ];

  draw();
  void load();
  waits.every(() => void load(), LIST_POLL_MS);

  return () => {
    stopped = true;
    waits.stop();
    for (const off of offs) off();
    dialog?.close();
    dialog = undefined;
  };
}
