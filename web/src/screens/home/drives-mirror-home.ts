// The Home of a computer that is a Mirror: what it copies from which Photo
// home, "Copy now", its deleted photos, and the guard when it stopped.

import type { AppContext } from '../../context';
import { el, type Child } from '../../ui/dom';
import { formatBytes, formatCount } from '../../ui/format';
import { button, card, icon, tag } from '../../ui/pieces';
import {
  mirrorGuardSub,
  mirrorHomeView,
  MIRROR_GUARD_KEPT_TEXT,
  MIRROR_GUARD_QUESTION,
} from './drives-computers-model';
import { guardCard } from '../devices/drives-guard-card';
import { count, DRIVE_TRASH_DAYS, guardExamples, num, record, restoreResultText, text, type Guard } from '../devices/drives-model';
import { followSecondHome, heroNode, type SecondHome } from './drives-second-home';
import { openTrashDialog } from '../devices/drives-trash-dialog';
import { fromName } from '../albums/viewer-keep-model';

export const MIRROR_LOAD_FAILED_TEXT = 'The state of this Mirror could not be loaded. ';
export const COPY_REQUESTED_TEXT = 'Copy requested. If the Photo home is on, it starts in a moment.';
export const COPY_NOT_STARTED_TEXT = 'The copy could not be started. Try again.';
export const MIRROR_TRASH_TITLE = 'Deleted photos on this computer';
export const MIRROR_TRASH_HELP =
  'This computer keeps a removed or replaced photo for 30 days. "Restore" puts it back in the photo folder.';
export const MIRROR_TRASH_EMPTY =
  'No deleted photos. When a photo is removed or replaced, this computer keeps the old copy here for 30 days.';

export function renderMirrorHome(container: HTMLElement, ctx: AppContext): () => void {
  const { client, clock } = ctx;

  const body = (home: SecondHome): Child => {
    const m = home.state;
    const from = fromName(m.from_name);
    const named = text(m.from_name).trim() !== '';
    const hero = mirrorHomeView(m, clock.now());
    const hadCopy = num(m.last_complete_ms) !== undefined;
    const photoCount = count(m.photo_count);
    const trash = count(m.trash_count);
    const copyOff = m.state === 'copying' || m.state === 'paused_by_guard' || home.asking;
    const g = record(m.guard) as Guard;
    return [
      hero.guard
        ? guardCard({
            sentence: mirrorGuardSub(g, from),
            examples: guardExamples(g),
            question: MIRROR_GUARD_QUESTION,
            keptText: MIRROR_GUARD_KEPT_TEXT,
            kept: home.marks.kept,
            failed: home.marks.failed,
            busy: home.marks.busy,
            onAnswer: home.answerGuard,
          })
        : heroNode(hero),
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
          button([icon('sync'), 'Copy now'], {
            disabled: copyOff,
            onclick: () => home.request(() => client.thisMirrorCopyNow()),
          }),
          hadCopy || trash > 0
            ? button([icon('trash'), 'See deleted photos'], { kind: 'secondary', onclick: () => openTrash(home) })
            : null,
        ),
        home.requested && m.state !== 'copying' ? el('p', { class: 'muted', role: 'status' }, COPY_REQUESTED_TEXT) : null,
        home.requestFailed ? el('p', { class: 'prob-text', role: 'alert' }, COPY_NOT_STARTED_TEXT) : null,
      ),
      card(
        'albums-read-only',
        el('h2', { class: 'pc-h2' }, 'Albums are read-only here'),
        el('p', null, `You can look at the albums on this computer. To make or change an album, open Quorrel on ${from}.`),
        button('Albums', { kind: 'secondary', onclick: () => ctx.navigate({ name: 'albums' }) }),
      ),
    ];
  };

  const openTrash = (home: SecondHome) => {
    if (home.dialog) return;
    const handle = openTrashDialog({
      title: MIRROR_TRASH_TITLE,
      help: MIRROR_TRASH_HELP,
      emptyText: MIRROR_TRASH_EMPTY,
      client,
      read: () => client.thisMirrorTrash(),
      restore: (hashes) => client.thisMirrorRestore(hashes),
      resultText: (result) => restoreResultText(result, 'this computer'),
      afterChange: () => void home.load(),
      onClose: () => {
        if (home.dialog === handle) home.dialog = undefined;
      },
      isLeft: home.stopped,
    });
    home.dialog = handle;
  };

  return followSecondHome(container, ctx, {
    className: 'mirror-home',
    read: () => client.thisMirror(),
    events: ['mirror.changed'],
    loadFailedText: MIRROR_LOAD_FAILED_TEXT,
    runningStates: ['copying'],
    body,
  });
}
