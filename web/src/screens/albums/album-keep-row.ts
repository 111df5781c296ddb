// An album's row "Keep on this computer" on a Viewer: the switch that keeps
// the album's photos here or lets them go, read again every 5 s while the
// page is visible and whenever the Viewer's state changes. Only the row is
// drawn again, never the album page around it.

import { ApiError, EngineTimeoutError } from '../../api/errors';
import type { QorClient } from '../../api/client';
import type { Clock, TimerId } from '../../clock';
import { el } from '../../ui/dom';
import type { OnEvent } from '../../reload-on';
import {
  fromName,
  keepCostBytes,
  keepView,
  loadViewerAlbumsContext,
  readKept,
  type KeepView,
  type ViewerAlbumsContext,
} from './viewer-keep-model';

export const KEEP_POLL_MS = 5_000;
export const KEEP_TITLE = 'Keep on this computer';
export const NOT_KNOWN_YET_TEXT = 'This album is not known on this computer yet. Try again in a moment.';
export const KEEP_FAILED_TEXT = 'This could not be changed. Try again.';

export function keepRow(view: KeepView, busy: boolean, failure: string, toggle: () => void): HTMLElement {
  const toggleSwitch = el('input', {
    type: 'checkbox',
    role: 'switch',
    class: 'switch',
    'aria-label': KEEP_TITLE,
    checked: view.kept,
    disabled: busy,
    onchange: toggle,
  });
  return el(
    'div',
    { class: 'keep-row card' },
    el('label', { class: 'keep-head' }, toggleSwitch, el('strong', null, KEEP_TITLE)),
    el('p', null, view.line),
    view.note ? el('p', { class: 'muted' }, view.note) : null,
    view.warning ? el('p', { class: 'att-text' }, view.warning) : null,
    failure ? el('p', { class: 'prob-text', role: 'alert' }, failure) : null,
  );
}

export type AlbumFacts = { photoCount: number; sizeBytes: unknown };

export type KeepOnThisComputer = {
  node: HTMLElement;
  // Reads the Viewer's facts again and draws the row for the album as now.
  refresh: (album: AlbumFacts) => Promise<void>;
  stop: () => void;
};

export function keepOnThisComputer(client: QorClient, clock: Clock, albumId: string, onEvent: OnEvent): KeepOnThisComputer {
  const node = el('div', { class: 'keep-row-place' });
  let facts: ViewerAlbumsContext | undefined;
  let album: AlbumFacts = { photoCount: 0, sizeBytes: undefined };
  let busy = false;
  let failure = '';
  let stopped = false;
  let timer: TimerId | undefined;
  // Counts the switch's changes: a read begun before one may answer after
  // it with the list as it was, and must not turn the switch back.
  let changes = 0;

  const draw = () => {
    const kept = facts?.kept;
    // Without the kept list the switch could not say where it stands.
    if (stopped || !kept) {
      node.replaceChildren();
      return;
    }
    const entry = kept.albums.find((a) => a.id === albumId);
    const view = keepView(
      album.photoCount,
      entry,
      keepCostBytes(album.photoCount, album.sizeBytes, kept),
      facts?.freeBytes,
      fromName(facts?.fromName),
    );
    node.replaceChildren(keepRow(view, busy, failure, () => void toggle(!entry)));
  };

  const toggle = async (keep: boolean) => {
    if (busy || stopped) return;
    busy = true;
    ++changes;
    failure = '';
    draw();
    try {
      const answer = keep ? await client.viewerKeep([albumId]) : await client.viewerUnkeep([albumId]);
      if (facts) facts.kept = readKept(answer);
    } catch (e) {
      failure = e instanceof ApiError && e.status === 404 ? NOT_KNOWN_YET_TEXT : KEEP_FAILED_TEXT;
      // A change that timed out may have been made all the same.
      if (e instanceof EngineTimeoutError) {
        try {
          const answer = await client.viewerKept();
          if (facts) facts.kept = readKept(answer);
        } catch {
          // The row keeps what it showed.
        }
      }
    }
    busy = false;
    draw();
  };

  const readAgain = async () => {
    if (busy || stopped || !facts) return;
    const seen = changes;
    try {
      const answer = await client.viewerKept();
      if (busy || stopped || seen !== changes) return;
      facts.kept = readKept(answer);
      draw();
    } catch {
      // A failed poll leaves the row as it is.
    }
  };

  const plan = () => {
    timer = clock.setTimeout(() => {
      if (stopped) return;
      if (document.visibilityState !== 'hidden') void readAgain();
      plan();
    }, KEEP_POLL_MS);
  };
  plan();
  const stopEvents = onEvent('viewer.changed', () => void readAgain());

  return {
    node,
    refresh: async (next) => {
      album = next;
      const seen = changes;
      const read = await loadViewerAlbumsContext(client);
      if (stopped) return;
      // A switch on its way, or one made meanwhile, owns the kept list.
      facts = (busy || seen !== changes) && facts ? { ...read, kept: facts.kept } : read;
      draw();
    },
    stop: () => {
      stopped = true;
      clock.clearTimeout(timer);
      stopEvents();
    },
  };
}
