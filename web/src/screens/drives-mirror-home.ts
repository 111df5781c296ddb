// The Home of a computer that is a Mirror: what it copies from which Photo
// home, "Copy now", its deleted photos, and the guard when it stopped.

import type { TimerId } from '../clock';
import type { AppContext } from '../context';
import { el, mount, type Child } from '../dom';
import { formatBytes, formatCount } from '../format';
import { banner, button, card, icon, tag } from '../ui';
import {
  mirrorGuardSub,
  mirrorHomeView,
  MIRROR_GUARD_KEPT_TEXT,
  MIRROR_GUARD_QUESTION,
  type HeroView,
} from './drives-computers-model';
import { freshGuardMarks, guardCard, sendGuardAnswer, type GuardAction } from './drives-guard-card';
import { count, DRIVE_TRASH_DAYS, guardExamples, num, record, restoreResultText, text, type Guard } from './drives-model';
import { screenTimers } from './drives-timers';
import { openTrashDialog } from './drives-trash-dialog';
import { fromName } from './viewer-keep-model';

export const HOME_POLL_MS = 5_000;
export const HOME_EVENT_WAIT_MS = 800;
export const REQUESTED_FOR_MS = 20_000;
export const MIRROR_LOAD_FAILED_TEXT = 'The state of this Mirror could not be loaded. ';
export const COPY_REQUESTED_TEXT = 'Copy requested. If the Photo home is on, it starts in a moment.';
export const COPY_NOT_STARTED_TEXT = 'The copy could not be started. Try again.';
export const MIRROR_TRASH_TITLE = 'Deleted photos on this computer';
export const MIRROR_TRASH_HELP =
  'This computer keeps a removed or replaced photo for 30 days. "Restore" puts it back in the photo folder.';
export const MIRROR_TRASH_EMPTY =
  'No deleted photos. When a photo is removed or replaced, this computer keeps the old copy here for 30 days.';

export function heroNode(view: HeroView): HTMLElement {
  const fill = el('div', { class: 'bar-fill normal' });
  if (view.bar !== undefined) fill.style.width = `${view.bar}%`;
  return card(
    `hero ${view.look.kind}`,
    el('div', { class: 'title-row' }, icon(view.look.icon, `${view.look.kind}-icon`), el('h2', { class: 'pc-h2' }, view.big)),
    el('p', null, view.sub),
    view.bar !== undefined
      ? el(
          'div',
          { class: 'bar', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': view.bar },
          fill,
        )
      : null,
  );
}

export function renderMirrorHome(container: HTMLElement, ctx: AppContext): () => void {
  const { client, clock } = ctx;
  let stopped = false;
  let reads = 0;
  let mirror: Record<string, unknown> | undefined;
  let failedFirst = false;
  const marks = freshGuardMarks();
  let asking = false;
  let requested = false;
  let copyFailed = false;
  let drawn = '';
  let dialog: { close: () => void } | undefined;
  let requestEnd: TimerId | undefined;
  const waits = screenTimers(clock);
  const later = waits.later;

  async function load(): Promise<void> {
    reads += 1;
    const mine = reads;
    try {
      const answer = record(await client.thisMirror());
      if (stopped || mine !== reads) return;
      mirror = answer;
      failedFirst = false;
      if (answer.state !== 'paused_by_guard') {
        marks.kept = false;
        marks.failed = false;
      }
      if (answer.state === 'copying') endRequested();
    } catch {
      if (stopped || mine !== reads) return;
      if (!mirror) failedFirst = true;
    }
    draw();
  }

  function endRequested(): void {
    requested = false;
    clock.clearTimeout(requestEnd);
    requestEnd = undefined;
  }

  function draw(): void {
    if (stopped) return;
    const key = JSON.stringify([
      mirror,
      failedFirst,
      marks,
      asking,
      requested,
      copyFailed,
      Math.floor(clock.now() / 60_000),
    ]);
    if (key === drawn) return;
    drawn = key;
    mount(container, el('section', { class: 'mirror-home' }, el('h1', { class: 'pc-h1' }, 'Home'), body()));
  }

  function body(): Child {
    if (!mirror) {
      if (!failedFirst) return el('p', { class: 'muted' }, 'Loading…');
      return banner(
        'prob',
        'stop',
        MIRROR_LOAD_FAILED_TEXT,
        button('Try again', { kind: 'quiet', onclick: () => void load() }),
      );
    }
    const m = mirror;
    const from = fromName(m.from_name);
    const named = text(m.from_name).trim() !== '';
    const hero = mirrorHomeView(m, clock.now());
    const hadCopy = num(m.last_complete_ms) !== undefined;
    const photoCount = count(m.photo_count);
    const trash = count(m.trash_count);
    const copyOff = m.state === 'copying' || m.state === 'paused_by_guard' || asking;
    return [
      hero.guard ? guardView(m, from) : heroNode(hero),
      card(
        'mirror-card',
        el(
          'div',
          { class: 'title-row' },
          icon('computer'),
          el('h2', { class: 'pc-h2' }, named ? `This computer is a Mirror of ${from}` : 'This computer is a Mirror'),
          tag('neutral', null, 'Mirror'),
        ),
        el('p', null, `It keeps a full copy of the family's photos. If ${from} breaks, or a virus locks its files, the photos are still here.`),
        el(
          'dl',
          { class: 'facts' },
          el('dt', null, 'Photos here'),
          el(
            'dd',
            null,
            photoCount === 0 && !hadCopy ? 'None yet' : `${formatCount(photoCount)} · ${formatBytes(count(m.photos_bytes))}`,
          ),
          el('dt', null, 'Deleted photos kept for'),
          el('dd', null, `${DRIVE_TRASH_DAYS} days (${formatCount(trash)} now)`),
        ),
        el('p', { class: 'muted' }, `Photo folder: ${text(m.main_folder)}`),
        el(
          'div',
          { class: 'row' },
          button([icon('sync'), 'Copy now'], { disabled: copyOff, onclick: () => void copyNow() }),
          hadCopy || trash > 0
            ? button([icon('trash'), 'See deleted photos'], { kind: 'secondary', onclick: () => openTrash() })
            : null,
        ),
        requested && m.state !== 'copying' ? el('p', { class: 'muted', role: 'status' }, COPY_REQUESTED_TEXT) : null,
        copyFailed ? el('p', { class: 'prob-text', role: 'alert' }, COPY_NOT_STARTED_TEXT) : null,
      ),
      card(
        'albums-read-only',
        el('h2', { class: 'pc-h2' }, 'Albums are read-only here'),
        el('p', null, `You can look at the albums on this computer. To make or change an album, open Quorrel on ${from}.`),
        button('Albums', { kind: 'secondary', onclick: () => ctx.navigate({ name: 'albums' }) }),
      ),
    ];
  }

  function guardView(m: Record<string, unknown>, from: string): HTMLElement {
    const g = record(m.guard) as Guard;
    return guardCard({
      sentence: mirrorGuardSub(g, from),
      examples: guardExamples(g),
      question: MIRROR_GUARD_QUESTION,
      keptText: MIRROR_GUARD_KEPT_TEXT,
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
        readAgain: () => void load(),
        later,
      },
      action,
    );
  }


  async function copyNow(): Promise<void> {
    if (asking) return;
    asking = true;
    copyFailed = false;
    endRequested();
    draw();
    try {
      await client.thisMirrorCopyNow();
      if (stopped) return;
      asking = false;
      requested = true;
      requestEnd = clock.setTimeout(() => {
        requestEnd = undefined;
        requested = false;
        draw();
      }, REQUESTED_FOR_MS);
      draw();
      later(() => void load(), HOME_EVENT_WAIT_MS);
    } catch {
      if (stopped) return;
      asking = false;
      copyFailed = true;
      draw();
    }
  }

  function openTrash(): void {
    if (dialog) return;
    const handle = openTrashDialog({
      title: MIRROR_TRASH_TITLE,
      help: MIRROR_TRASH_HELP,
      emptyText: MIRROR_TRASH_EMPTY,
      client,
      read: () => client.thisMirrorTrash(),
      restore: (hashes) => client.thisMirrorRestore(hashes),
      resultText: (result) => restoreResultText(result, 'this computer'),
      afterChange: () => void load(),
      onClose: () => {
        if (dialog === handle) dialog = undefined;
      },
      isLeft: () => stopped,
    });
    dialog = handle;
  }

  const planLoad = () => waits.settled(() => void load(), HOME_EVENT_WAIT_MS);
  const offs = [
    ctx.onEvent('mirror.changed', planLoad),
    ctx.onEvent('reload', planLoad),
    ctx.onEvent('guard.triggered', () => void load()),
  ];
  draw();
  void load();
  waits.every(() => void load(), HOME_POLL_MS);

  return () => {
    stopped = true;
    waits.stop();
    clock.clearTimeout(requestEnd);
    for (const off of offs) off();
    dialog?.close();
    dialog = undefined;
  };
}
