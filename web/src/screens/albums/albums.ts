// The album list: the trips the engine makes from every phone's photos,
// read and drawn in steps as the list's end comes near, and the albums the
// family made by hand. Coming back to the list lands on the same card.

import type { QorClient } from '../../api/client';
import type { Clock, TimerId } from '../../clock';
import { isViewerComputer } from '../../ui/computer-role';
import type { Screen } from '../../context';
import { el, mount } from '../../ui/dom';
import { reloadOn } from '../../reload-on';
import { newAutoRetry, resetAutoRetry, retryOnceAfterTimeout } from '../../retry';
import { boxesOf, captureSpot, recallSpot, rememberSpot, spotTop, type Spot } from '../../scroll-spot';
import { banner, button, icon, tag } from '../../ui/pieces';
import { arrivingAlbums } from './arriving-albums';
import { albumsListLine, keptIds, lostAlbumsLine } from '../home/drives-computers-model';
import { fromName, loadViewerAlbumsContext, type Kept } from './viewer-keep-model';
import {
  ALBUM_CARDS_STEP,
  albumSubtitle,
  foldersFailedEntry,
  foldersFailedRest,
  foldersFailedTitle,
  handCount,
  nextShown,
} from './albums-model';

export const PAGE_SIZE = 500;
export const LOOK_AHEAD_PX = 800;
export const PLACE_NAME = 'albums';
export const LOAD_FAILED_TEXT = 'The albums could not be loaded. Try again.';
export const STEP_FAILED_TEXT = 'The next albums could not be loaded. ';
export const FOLDERS_TEXT =
  "The photos are safe and you see them in the albums here. They are only missing from the Albums folder on this computer's disk. Quorrel tries again each time the albums change.";

type Album = { id: string; name: string; photo_count: number; person_ids: string[]; cover?: string; is_new: boolean };
type FoldersFailed = { count: number; items: string[] };
type Listed = {
  trips: Album[];
  cursor: string | null;
  hand: Album[];
  people: Map<string, string>;
  folders: FoldersFailed | undefined;
  arriving: boolean;
  // On a Viewer: what it keeps, with the Photo home's name; left out when
  // the kept list could not be read.
  viewer: { kept: Kept; from: string } | undefined;
};

function readAlbum(a: any): Album | undefined {
  if (typeof a?.id !== 'string') return undefined;
  return {
    id: a.id,
    name: typeof a.name === 'string' ? a.name : '',
    photo_count: typeof a.photo_count === 'number' ? a.photo_count : 0,
    person_ids: Array.isArray(a.person_ids) ? a.person_ids.filter((p: unknown) => typeof p === 'string') : [],
    cover: typeof a.cover === 'string' && a.cover !== '' ? a.cover : undefined,
    is_new: a.is_new === true,
  };
}

function readPage(answer: any): { items: Album[]; cursor: string | null } {
  const items = (Array.isArray(answer?.items) ? answer.items : []).map(readAlbum).filter((a: Album | undefined) => a);
  const cursor = typeof answer?.next_cursor === 'string' && answer.next_cursor !== '' ? answer.next_cursor : null;
  return { items, cursor };
}

function readFolders(value: any): FoldersFailed | undefined {
  const count = value?.count;
  if (typeof count !== 'number' || !(count > 0)) return undefined;
  const items = Array.isArray(value.items) ? value.items.filter((t: unknown) => typeof t === 'string') : [];
  return { count, items };
}

async function viewerFacts(client: QorClient): Promise<Listed['viewer']> {
  if (!isViewerComputer()) return undefined;
  // Each part that fails is left out: the Viewer's facts never make the list fail.
  const facts = await loadViewerAlbumsContext(client);
  return facts.kept ? { kept: facts.kept, from: fromName(facts.fromName) } : undefined;
}

// Trips are read until `wanted` are read or none is left; a repeating
// cursor ends the reading rather than asking the same page for ever.
async function readTrips(client: QorClient, first: any, wanted: number): Promise<{ items: Album[]; cursor: string | null }> {
  let page = readPage(first);
  const items = [...page.items];
  const seen = new Set<string>();
  while (page.cursor !== null && items.length < wanted && !seen.has(page.cursor)) {
    seen.add(page.cursor);
    page = readPage(await client.albums({ limit: PAGE_SIZE, kind: 'trip', cursor: page.cursor }));
    items.push(...page.items);
  }
  return { items, cursor: page.cursor !== null && seen.has(page.cursor) ? null : page.cursor };
}

async function readAll(client: QorClient, wanted: number): Promise<Listed> {
  const [firstTrips, firstHand, people] = await Promise.all([
    client.albums({ limit: PAGE_SIZE, kind: 'trip' }),
    client.albums({ limit: PAGE_SIZE, kind: 'hand' }),
    client.people(),
  ]);
  const trips = await readTrips(client, firstTrips, wanted);
  let page = readPage(firstHand);
  const hand = [...page.items];
  const seen = new Set<string>();
  while (page.cursor !== null && !seen.has(page.cursor)) {
    seen.add(page.cursor);
    page = readPage(await client.albums({ limit: PAGE_SIZE, kind: 'hand', cursor: page.cursor }));
    hand.push(...page.items);
  }
  const names = new Map<string, string>();
  for (const p of Array.isArray(people?.items) ? people.items : []) {
    if (typeof p?.id === 'string' && typeof p.name === 'string') names.set(p.id, p.name);
  }
  return {
    trips: trips.items,
    cursor: trips.cursor,
    hand,
    people: names,
    folders: readFolders(firstTrips?.folders_failed),
    arriving: firstTrips?.arriving === true,
    viewer: await viewerFacts(client),
  };
}

export const renderAlbums: Screen = (host, ctx) => {
  const { client } = ctx;
  const clock: Clock = ctx.clock;
  const own = el('div', { class: 'albums' });
  host.replaceChildren(own);
  let left = false;
  let generation = 0;
  let listed: Listed | undefined;
  let shown = 0;
  let foldersOpen = false;
  let watcher: IntersectionObserver | undefined;
  let stepping = false;
  // Once "Show more trips" was pressed, the list goes on by itself.
  let goesOn = false;
  let retryTimer: TimerId | undefined;
  const retry = newAutoRetry();
  // The place written down when the list was last left, used once.
  let written: Spot | undefined = recallSpot(PLACE_NAME);
  let tripGrid: HTMLElement | undefined;
  let end: HTMLElement | undefined;

  const title = () => el('h1', { class: 'pc-h1' }, 'Albums');
  const cardsShown = () => own.querySelector('.album-card') !== null;
  const placeNow = (): Spot => captureSpot(host.scrollTop, boxesOf(host, '.album-card', 'data-album'), shown);

  const card = (a: Album, l: Listed) => {
    const kept = l.viewer ? keptIds(l.viewer.kept).has(a.id) : false;
    const names = a.person_ids.map((id) => l.people.get(id) ?? 'Someone');
    const grey = () => el('div', { class: 'cover no-preview' }, 'no preview');
    let cover: HTMLElement = grey();
    if (a.cover) {
      const img = el('img', { class: 'cover', alt: '', loading: 'lazy', src: client.mediaUrl(a.cover, 'preview-320') });
      img.addEventListener('error', () => img.replaceWith(grey()));
      cover = img;
    }
    return el(
      'button',
      { type: 'button', class: 'album-card', 'data-album': a.id, onclick: () => ctx.navigate({ name: 'album', id: a.id }) },
      cover,
      el('span', { class: 'name' }, a.name),
      el('span', { class: 'muted' }, albumSubtitle(a.photo_count, names)),
      a.is_new || kept
        ? el(
            'span',
            { class: 'tags' },
            a.is_new ? tag('action', null, 'New') : null,
            kept ? tag('safe', 'check', 'Kept here') : null,
          )
        : null,
    );
  };

  const unwatch = () => {
    watcher?.disconnect();
    watcher = undefined;
  };
  const watch = () => {
    unwatch();
    if (!end || typeof IntersectionObserver === 'undefined') return;
    watcher = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) void step();
      },
      { root: host, rootMargin: `0px 0px ${LOOK_AHEAD_PX}px 0px` },
    );
    watcher.observe(end);
  };
  const allDrawn = () => !listed || (shown >= listed.trips.length && listed.cursor === null);

  async function step(): Promise<void> {
    const l = listed;
    if (stepping || left || !l || !tripGrid || !end || allDrawn()) return;
    stepping = true;
    const n = generation;
    try {
      if (shown >= l.trips.length && l.cursor !== null) {
        const page = readPage(await client.albums({ limit: PAGE_SIZE, kind: 'trip', cursor: l.cursor }));
        if (left || n !== generation) return;
        l.trips.push(...page.items);
        l.cursor = page.cursor === l.cursor ? null : page.cursor;
      }
      const next = nextShown(shown, l.trips.length);
      tripGrid.append(...l.trips.slice(shown, next).map((a) => card(a, l)));
      shown = next;
      if (allDrawn()) {
        unwatch();
        end.replaceChildren();
      } else {
        watch();
      }
    } catch {
      if (left || n !== generation) return;
      unwatch();
      const marker = end;
      mount(
        marker,
        STEP_FAILED_TEXT,
        button('Try again', {
          kind: 'quiet',
          onclick: () => {
            marker.replaceChildren();
            watch();
          },
        }),
      );
    } finally {
      stepping = false;
    }
  }

  const foldersNotice = (f: FoldersFailed) => {
    const list = el(
      'ul',
      { class: 'folders-list', hidden: !foldersOpen },
      f.items.map((t) => {
        const { path, reason } = foldersFailedEntry(t);
        return el('li', null, el('div', null, path), reason ? el('div', { class: 'muted small' }, reason) : null);
      }),
      foldersFailedRest(f.count, f.items.length) ? el('li', { class: 'muted' }, foldersFailedRest(f.count, f.items.length)) : null,
    );
    const toggle = button(foldersOpen ? 'Hide the list' : 'Show the list', {
      kind: 'quiet',
      onclick: () => {
        foldersOpen = !foldersOpen;
        list.hidden = !foldersOpen;
        toggle.textContent = foldersOpen ? 'Hide the list' : 'Show the list';
      },
    });
    return banner('att', 'attn', el('strong', null, foldersFailedTitle(f.count)), el('p', null, FOLDERS_TEXT), toggle, list);
  };

  const viewerLines = (v: NonNullable<Listed['viewer']>) => {
    const lost = lostAlbumsLine(v.kept);
    return el(
      'div',
      { class: 'viewer-kept-line' },
      el('p', null, albumsListLine(v.kept, v.from)),
      lost ? el('p', { class: 'att-text' }, lost) : null,
    );
  };

  const draw = (l: Listed, place: Spot | undefined, wanted: number) => {
    unwatch();
    listed = l;
    if (l.trips.length === 0 && l.hand.length === 0) {
      shown = 0;
      tripGrid = end = undefined;
      mount(
        own,
        title(),
        l.arriving
          ? arrivingAlbums()
          : el(
              'div',
              { class: 'empty' },
              icon('albums'),
              el('h2', { class: 'pc-h2' }, 'No trips yet'),
              el('p', null, 'When the family takes photos more than 70 km from home, Quorrel makes a trip album by itself.'),
            ),
      );
      return;
    }
    const at = place?.anchor ? l.trips.findIndex((a) => a.id === place.anchor) : -1;
    shown = Math.min(l.trips.length, Math.max(wanted, at + 1));
    const hasHand = l.hand.length > 0;
    tripGrid = el('div', { class: 'album-grid' }, l.trips.slice(0, shown).map((a) => card(a, l)));
    end = el('div', { class: 'list-end' });
    mount(
      own,
      el(
        'div',
        { class: 'screen-head' },
        el(
          'div',
          null,
          title(),
          el(
            'p',
            { class: 'pc-sub' },
            hasHand
              ? 'Trip albums made by Quorrel from every phone\'s photos, and albums you made.'
              : 'Trip albums, made by Quorrel from every phone\'s photos.',
          ),
        ),
        button('Trip settings', { kind: 'secondary', onclick: () => ctx.navigate({ name: 'trip-settings' }) }),
      ),
      l.viewer ? viewerLines(l.viewer) : null,
      l.folders ? foldersNotice(l.folders) : null,
      hasHand && l.trips.length > 0
        ? [el('h2', { class: 'pc-h2' }, 'Trips'), el('p', { class: 'muted' }, 'Made from where the photos were taken.')]
        : null,
      l.trips.length > 0 ? [tripGrid, end] : null,
      hasHand
        ? [
            el('div', { class: 'title-row' }, el('h2', { class: 'pc-h2' }, 'Made by you'), el('span', { class: 'muted' }, handCount(l.hand.length))),
            el('div', { class: 'album-grid' }, l.hand.map((a) => card(a, l))),
          ]
        : null,
    );
    if (place) host.scrollTop = spotTop(place, boxesOf(host, '.album-card', 'data-album'));
    if (allDrawn()) return;
    if (hasHand && !goesOn) {
      const marker = end;
      mount(
        marker,
        button('Show more trips', {
          kind: 'quiet',
          onclick: () => {
            goesOn = true;
            marker.replaceChildren();
            watch();
            void step();
          },
        }),
      );
    } else {
      watch();
    }
  };

  async function load(): Promise<void> {
    const n = ++generation;
    const place = cardsShown() ? placeNow() : written;
    written = undefined;
    const wanted = Math.max(shown, place?.shown ?? 0, ALBUM_CARDS_STEP);
    let l: Listed;
    try {
      l = await readAll(client, wanted);
    } catch (e) {
      if (left || n !== generation) return;
      if (listed) return;
      mount(
        own,
        title(),
        banner('prob', 'stop', LOAD_FAILED_TEXT, el('div', { class: 'row' }, button('Try again', { onclick: () => void load() }))),
      );
      clock.clearTimeout(retryTimer);
      retryTimer = retryOnceAfterTimeout(e, retry, () => void load(), clock);
      return;
    }
    if (left || n !== generation) return;
    clock.clearTimeout(retryTimer);
    retryTimer = undefined;
    resetAutoRetry(retry);
    draw(l, place, wanted);
  }

  mount(own, title(), el('p', { class: 'muted', role: 'status' }, 'Loading…'));
  void load();
  const stopReloads = reloadOn(ctx, ['albums.updated', 'albums.folders'], () => load());

  return () => {
    if (cardsShown()) rememberSpot(PLACE_NAME, placeNow());
    left = true;
    generation++;
    clock.clearTimeout(retryTimer);
    unwatch();
    stopReloads();
  };
};
