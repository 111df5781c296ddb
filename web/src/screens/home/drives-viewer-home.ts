// The Home of a computer that is a Viewer: the list of photos it follows,
// its kept albums, "Sync now", the cache of opened photos with "Clear the
// cache", and the guard when it stopped removing copies.

import type { AppContext } from '../../context';
import { el, type Child } from '../../ui/dom';
import { formatCount } from '../../ui/format';
import { button, card, icon, tag } from '../../ui/pieces';
import {
  cacheClearedText,
  cacheView,
  copiesWaitingLine,
  keptLine,
  viewerGuardSub,
  viewerHomeView,
  VIEWER_GUARD_KEPT_TEXT,
  VIEWER_GUARD_QUESTION,
  VIEWER_GUARD_TITLE,
} from './drives-computers-model';
import { guardCard } from '../devices/drives-guard-card';
import { count, guardExamples, record, text, type Guard } from '../devices/drives-model';
import { followSecondHome, heroNode, type SecondHome } from './drives-second-home';
import { fromName } from '../albums/viewer-keep-model';

export const VIEWER_LOAD_FAILED_TEXT = 'The state of this Viewer could not be loaded. ';
export const SYNC_REQUESTED_TEXT = 'Sync requested. If the Photo home is on, it starts in a moment.';
export const SYNC_NOT_STARTED_TEXT = 'The sync could not be started. Try again.';
export const CACHE_NOT_CLEARED_TEXT = 'The cache could not be cleared. Try again.';
const RUNNING = ['syncing', 'copying_albums'];

export function renderViewerHome(container: HTMLElement, ctx: AppContext): () => void {
  const { client, clock } = ctx;
  let clearing = false;
  let cleared: { text: string; ok: boolean } | undefined;

  const clearCache = async (home: SecondHome) => {
    if (clearing) return;
    clearing = true;
    cleared = undefined;
    home.draw();
    try {
      const answer = await client.viewerClearCache();
      if (home.stopped()) return;
      cleared = { text: cacheClearedText(answer), ok: true };
    } catch {
      if (home.stopped()) return;
      cleared = { text: CACHE_NOT_CLEARED_TEXT, ok: false };
    }
    clearing = false;
    home.draw();
    void home.load();
  };

  const body = (home: SecondHome): Child => {
    const v = home.state;
    const from = fromName(v.from_name);
    const named = text(v.from_name).trim() !== '';
    const hero = viewerHomeView(v, clock.now());
    const known = count(v.photos_known);
    const cache = cacheView(v.cache_bytes, v.cache_limit_bytes);
    const running = RUNNING.includes(String(v.state));
    const g = record(v.guard) as Guard;
    const fill = el('div', { class: 'bar-fill normal' });
    fill.style.width = `${cache.percent}%`;
    const waiting = copiesWaitingLine(v.copies_waiting, from);
    return [
      hero.guard
        ? guardCard({
            title: VIEWER_GUARD_TITLE,
            sentence: viewerGuardSub(g, from),
            examples: guardExamples(g),
            question: VIEWER_GUARD_QUESTION,
            keptText: VIEWER_GUARD_KEPT_TEXT,
            kept: home.marks.kept,
            failed: home.marks.failed,
            busy: home.marks.busy,
            onAnswer: home.answerGuard,
          })
        : heroNode(hero),
      card(
        'viewer-card',
        el(
          'div',
          { class: 'title-row' },
          icon('computer'),
          el('h2', { class: 'pc-h2' }, named ? `This computer is a Viewer of ${from}` : 'This computer is a Viewer'),
          tag('neutral', null, 'Viewer · not a backup'),
        ),
        el(
          'p',
          null,
          'It shows every photo of the family with a small preview. It keeps the albums you choose, and the photos you opened lately. It is not a backup.',
        ),
        el(
          'dl',
          { class: 'facts' },
          el('dt', null, 'Photos in the list'),
          el('dd', null, known > 0 ? formatCount(known) : 'None yet'),
          el('dt', null, 'Albums kept here'),
          el('dd', null, keptLine(count(v.kept_albums), count(v.kept_bytes))),
        ),
        el('p', { class: 'muted' }, `Photo folder: ${text(v.main_folder)}`),
        button([icon('sync'), 'Sync now'], {
          disabled: running || v.state === 'paused_by_guard' || home.asking,
          onclick: () => home.request(() => client.thisViewerSyncNow()),
        }),
        home.requested && !running ? el('p', { class: 'muted', role: 'status' }, SYNC_REQUESTED_TEXT) : null,
        home.requestFailed ? el('p', { class: 'prob-text', role: 'alert' }, SYNC_NOT_STARTED_TEXT) : null,
        waiting ? el('p', { class: 'muted' }, waiting) : null,
      ),
      card(
        'cache-card',
        el('h2', { class: 'pc-h2' }, 'Photos you opened'),
        el(
          'p',
          null,
          'A photo that is not kept here is downloaded when you open it. It stays here for the next time. When the cache is full, the photos that were not opened for the longest time go first.',
        ),
        el('dl', { class: 'facts' }, el('dt', null, 'In the cache'), el('dd', null, cache.used)),
        el(
          'div',
          {
            class: 'bar',
            role: 'progressbar',
            'aria-label': 'Cache used',
            'aria-valuemin': 0,
            'aria-valuemax': 100,
            'aria-valuenow': cache.percent,
          },
          fill,
        ),
        el(
          'p',
          { class: 'muted' },
          'Photos in the albums you keep stay. Nothing is deleted on the Photo home. A photo downloads again when you open it.',
        ),
        cleared
          ? el('p', { class: cleared.ok ? 'safe-text' : 'prob-text', role: cleared.ok ? 'status' : 'alert' }, cleared.text)
          : null,
        button('Clear the cache', {
          kind: 'secondary',
          disabled: !cache.canClear || clearing,
          onclick: () => void clearCache(home),
        }),
      ),
      card(
        'albums-keep',
        el('h2', { class: 'pc-h2' }, 'Choose the albums to keep here'),
        el(
          'p',
          null,
          `Albums stay on ${from}. Keep an album on this computer to have its photos here as real copies, also when ${from} is off. You can make and change albums on this computer.`,
        ),
        button('Albums', { kind: 'secondary', onclick: () => ctx.navigate({ name: 'albums' }) }),
      ),
    ];
  };

  return followSecondHome(container, ctx, {
    className: 'viewer-home',
    read: () => client.thisViewer(),
    events: ['viewer.changed'],
    loadFailedText: VIEWER_LOAD_FAILED_TEXT,
    runningStates: RUNNING,
    body,
    ownState: () => [clearing, cleared],
  });
}
