// One album: its name, dates and people, then its photos day by day in a
// grid of which only the rows near the window exist, read a page at a time
// as the window comes near the end of what is read.

import { ApiError } from '../../api/errors';
import { isByDate } from './by-date-model';
import type { TimerId } from '../../clock';
import { setThisRole } from '../../ui/computer-role';
import type { AppContext } from '../../context';
import { el, mount } from '../../ui/dom';
import { formatCount } from '../../ui/format';
import { reloadOn } from '../../reload-on';
import { newAutoRetry, resetAutoRetry, retryOnceAfterTimeout } from '../../retry';
import { openButton, videoMark } from '../library/tile-parts';
import { banner, button, icon } from '../../ui/pieces';
import { openViewer, type ViewerHandle } from '../library/viewer';
import { tileLabel } from '../library/viewer-model';
import { splitPoints, type AlbumSpan } from './album-change-model';
import { changeMenuButton, clashBanners, deleteDialog, mergeDialog, Popups } from './album-change';
import { renameRowFor, selectBarFor } from './album-modes';
import { keepOnThisComputer, type KeepOnThisComputer } from './album-keep-row';
import { albumSender } from './album-send';
import { byDateMark } from './by-date-mark';
import { whyPanel } from './album-why';
import type { PhotoItem } from '../library/library-model';
import { albumDates, byDay, dayTitle, dayTitleWithPlace, type DayPlace } from './albums-model';
import {
  DAY_TITLE_HEIGHT,
  FALLBACK_HEIGHT,
  FALLBACK_WIDTH,
  ROW_BUFFER_PX,
  SPLIT_LINE_HEIGHT,
  TILE_GAP,
  buildAlbumLayout,
  columnsFor,
  rowsNear,
  tileSizeFor,
  type AlbumLayout,
} from './albums-layout';

export const PHOTO_PAGE = 500;
export const LOAD_FAILED_TEXT = 'This album could not be loaded. Try again.';
export const LOADING_PHOTOS_TEXT = 'Loading photos…';
export const ALL_FAILED_TEXT = 'The photos of this album could not be loaded. Try again.';
export const SOME_FAILED_TEXT = 'Some photos of this album could not be loaded. Try again.';

type Photo = {
  hash: string;
  local_date: string;
  capture_ms?: unknown;
  format?: string;
  media?: string;
  local?: unknown;
  duration_ms?: unknown;
  by_date?: unknown;
};
type Failed = 'none' | 'some' | 'all';
type Mode = 'view' | 'rename' | 'split' | 'select';

export const SPLIT_BANNER_TEXT =
  'Split into two albums. Choose the day the second album starts. The photos from that day on go into it.';
export const ONE_DAY_TEXT = 'All the photos of this album are of one day.';
export { SELECT_HINT } from './album-modes';

function readPhotos(answer: any): { items: Photo[]; cursor: string | null } {
  const items = (Array.isArray(answer?.items) ? answer.items : []).filter((p: any) => typeof p?.hash === 'string');
  const cursor = typeof answer?.next_cursor === 'string' && answer.next_cursor !== '' ? answer.next_cursor : null;
  return { items, cursor };
}

function hasPreview(p: Photo): boolean {
  const local = p.local;
  if (Array.isArray(local)) return local.includes('preview_320');
  if (typeof local === 'string') return local === 'preview_320';
  if (local && typeof local === 'object') return (local as Record<string, unknown>).preview_320 === true;
  return true;
}

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

export function renderAlbum(host: HTMLElement, ctx: AppContext, id: string): () => void {
  const { client, clock } = ctx;
  const own = el('div', { class: 'album' });
  host.replaceChildren(own);
  let left = false;
  let detail: any;
  let people = new Map<string, string>();
  let photos: Photo[] = [];
  let cursor: string | null = null;
  let failed: Failed = 'none';
  let reading: Promise<void> | undefined;
  let retryTimer: TimerId | undefined;
  const retry = newAutoRetry();
  let layout: AlbumLayout | undefined;
  let grid: HTMLElement | undefined;
  let photosPart: HTMLElement | undefined;
  let generation = 0;
  let firstRead = false;
  let mode: Mode = 'view';
  let chosen = new Set<string>();
  // Every role but a Mirror may change albums; an engine that names no
  // role counts as one that may.
  let mayChange = true;
  let reloadLater = false;
  let keep: KeepOnThisComputer | undefined;
  // The panel starts closed; a reload leaves it as it was.
  let whyOpen = false;
  let viewer: ViewerHandle | undefined;
  const popups = new Popups(() => {
    if (!reloadLater || left) return;
    reloadLater = false;
    void reloadInPlace();
  });
  const sender = albumSender(client, clock, id, {
    done: (answer) => {
      if (left) return;
      if (answer?.album === null) {
        ctx.navigate({ name: 'albums' });
        return;
      }
      setMode('view');
      void load();
    },
    failed: (failure) => {
      if (left) return;
      if (failure.gone) ctx.navigate({ name: 'albums' });
      else if (failure.reload) {
        setMode('view');
        void load();
      }
    },
    undone: () => void reloadInPlace(),
  });

  const planRetry = (e: unknown, run: () => void) => {
    clock.clearTimeout(retryTimer);
    retryTimer = retryOnceAfterTimeout(e, retry, run, clock);
  };

  const tile = (p: Photo, size: number) => {
    const node = el('div', { class: 'album-tile', 'data-hash': p.hash, tabindex: '0' });
    node.style.width = node.style.height = `${size}px`;
    const grey = () =>
      el('div', { class: 'no-preview' }, el('strong', null, String(p.format ?? '').toUpperCase()), el('span', null, 'no preview'));
    if (hasPreview(p)) {
      const img = el('img', { alt: '', loading: 'lazy', src: client.mediaUrl(p.hash, 'preview-320') });
      img.addEventListener('error', () => img.replaceWith(grey()));
      node.append(img);
    } else {
      node.append(grey());
    }
    const mark = videoMark(p);
    if (mark) node.append(mark);
    if (isByDate(p)) {
      node.append(
        byDateMark({
          canChange: mayChange && mode === 'view',
          popups,
          takeOut: () => sender.send({ op: 'remove', hashes: [p.hash] }, { op: 'remove', count: 1 }, detail?.version),
        }),
      );
    }
    if (mode === 'select') {
      const on = chosen.has(p.hash);
      node.setAttribute('role', 'checkbox');
      node.setAttribute('aria-checked', String(on));
      node.setAttribute('aria-label', `${String(p.format ?? 'photo').toUpperCase()} of ${p.local_date}`);
      if (on) node.append(el('span', { class: 'chosen-mark' }, icon('check')));
      const flip = () => {
        if (chosen.has(p.hash)) chosen.delete(p.hash);
        else chosen.add(p.hash);
        chosenChanged();
      };
      node.addEventListener('click', flip);
      node.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        e.preventDefault();
        flip();
      });
    } else {
      // One button under the marks opens the photo; the by-date mark's own
      // button and menu answer for themselves.
      node.removeAttribute('tabindex');
      node.querySelector('img, .no-preview')?.after(openButton(tileLabel(p as unknown as PhotoItem)));
      node.addEventListener('click', (e) => {
        if (!(e.target instanceof Element) || !e.target.closest('.by-date-mark, .menu')) view(p.hash);
      });
    }
    return node;
  };

  // The viewer goes through the photos read so far, in the order shown, and
  // reads the next page as it nears their end.
  const view = (hash: string) => {
    viewer?.close();
    viewer = openViewer({
      client,
      items: () => photos as unknown as PhotoItem[],
      startHash: hash,
      hasMore: () => cursor !== null && failed === 'none',
      loadMore: () => nextPage(),
      onClose: (last) => {
        viewer = undefined;
        if (!left) focusPhoto(last);
      },
    });
  };

  // What takes the focus on a photo's tile: the tile itself when choosing,
  // else its open button (or the part that had it).
  const tileFocus = (hash: string, part = '.photo-tile-open'): HTMLElement | null => {
    const tile = grid?.querySelector<HTMLElement>(`.album-tile[data-hash="${CSS.escape(hash)}"]`);
    if (!tile) return null;
    return tile.tabIndex >= 0 ? tile : (tile.querySelector<HTMLElement>(part) ?? tile.querySelector<HTMLElement>('.photo-tile-open'));
  };

  // A tile not made now is first brought to the middle of the window, and
  // gets the focus once its row is drawn.
  const focusPhoto = (hash: string) => {
    const made = tileFocus(hash);
    if (made) {
      made.focus();
      return;
    }
    if (!grid || !layout) return;
    const days = byDay(photos);
    const day = days.findIndex((d) => d.photos.some((p) => p.hash === hash));
    const at = day < 0 ? -1 : (days[day]?.photos.findIndex((p) => p.hash === hash) ?? -1);
    const row = layout.rows.find((r) => r.kind === 'tiles' && r.day === day && r.start <= at && at < r.start + r.count);
    if (!row) return;
    const gridTop = grid.getBoundingClientRect().top - host.getBoundingClientRect().top + host.scrollTop;
    host.scrollTop = Math.max(0, gridTop + row.top + row.height / 2 - (host.clientHeight || FALLBACK_HEIGHT) / 2);
    makeRows();
    requestAnimationFrame(() => tileFocus(hash)?.focus());
  };

  const makeRows = () => {
    if (!grid || !layout) return;
    const days = byDay(photos);
    const hostTop = host.getBoundingClientRect().top;
    const above = Math.max(0, hostTop - grid.getBoundingClientRect().top);
    const windowHeight = host.clientHeight || FALLBACK_HEIGHT;
    const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const focused = active?.closest('.album-tile')?.getAttribute('data-hash') ?? null;
    const focusedPart = active?.classList.contains('by-date-mark') ? '.by-date-mark' : '.photo-tile-open';
    const width = grid.clientWidth || host.clientWidth || FALLBACK_WIDTH;
    const columns = columnsFor(width);
    const size = tileSizeFor(width, columns);
    const made: HTMLElement[] = [];
    for (const row of rowsNear(layout.rows, above, windowHeight)) {
      const day = days[row.day];
      if (!day) continue;
      let node: HTMLElement;
      if (row.kind === 'day') {
        const title = el('h2', { class: 'day-title' }, dayTitleWithPlace(day.date, detail?.days as DayPlace[] | undefined));
        const first = day.photos[0];
        node =
          mode === 'split' && row.day > 0 && first
            ? el(
                'div',
                { class: 'day-head' },
                button(`Start the new album here: ${dayTitle(day.date)}`, {
                  kind: 'secondary',
                  onclick: () =>
                    sender.send(
                      { op: 'split', at_ms: typeof first.capture_ms === 'number' ? first.capture_ms : 0 },
                      { op: 'split', day: day.date },
                      detail?.version,
                    ),
                }),
                title,
              )
            : title;
      } else {
        node = el('div', { class: 'tile-row' }, day.photos.slice(row.start, row.start + row.count).map((p) => tile(p, size)));
      }
      node.style.position = 'absolute';
      node.style.top = `${row.top}px`;
      node.style.height = `${row.height}px`;
      made.push(node);
    }
    grid.replaceChildren(...made);
    if (focused) tileFocus(focused, focusedPart)?.focus({ preventScroll: true });
    if (above + windowHeight + ROW_BUFFER_PX >= layout.loadedHeight) void nextPage();
  };

  const layOut = () => {
    if (!grid) return;
    const width = grid.clientWidth || host.clientWidth || FALLBACK_WIDTH;
    const columns = columnsFor(width);
    const count = typeof detail?.photo_count === 'number' ? detail.photo_count : 0;
    const notLoaded = cursor !== null ? Math.max(count, photos.length) - photos.length : 0;
    const days = byDay(photos).map((d, i) => ({ date: d.date, count: d.photos.length, splitLine: mode === 'split' && i > 0 }));
    layout = buildAlbumLayout(
      days,
      { columns, tileSize: tileSizeFor(width, columns), gap: TILE_GAP, dayHeight: DAY_TITLE_HEIGHT, splitHeight: SPLIT_LINE_HEIGHT },
      notLoaded,
    );
    grid.style.height = `${layout.totalHeight}px`;
    makeRows();
  };

  const drawPhotos = () => {
    if (!photosPart) return;
    if (photos.length === 0 && failed === 'all') {
      grid = undefined;
      mount(photosPart, banner('prob', 'stop', ALL_FAILED_TEXT, el('div', { class: 'row' }, button('Try again', { onclick: () => void load() }))));
      return;
    }
    if (firstRead) {
      grid = undefined;
      mount(photosPart, el('p', { class: 'muted', role: 'status' }, LOADING_PHOTOS_TEXT));
      return;
    }
    grid = el('div', { class: 'album-rows' });
    grid.style.position = 'relative';
    mount(
      photosPart,
      grid,
      failed === 'some'
        ? banner('prob', 'stop', SOME_FAILED_TEXT, el('div', { class: 'row' }, button('Try again', { onclick: () => void load() })))
        : null,
    );
    layOut();
  };

  // One read at a time: a second ask waits for the same read.
  function nextPage(): Promise<void> {
    if (reading) return reading;
    if (cursor === null || failed !== 'none' || left) return Promise.resolve();
    const n = generation;
    const from = cursor;
    reading = client.albumPhotos(id, PHOTO_PAGE, from).then(
      (answer: unknown) => {
        reading = undefined;
        if (left || n !== generation) return;
        const page = readPhotos(answer);
        photos = [...photos, ...page.items];
        cursor = page.cursor === from || page.items.length === 0 ? null : page.cursor;
        layOut();
      },
      (e: unknown) => {
        reading = undefined;
        if (left || n !== generation) return;
        failed = photos.length === 0 ? 'all' : 'some';
        drawPhotos();
        planRetry(e, () => void load());
      },
    );
    return reading;
  }

  // Every change of mode drops the chosen photos; none happens while a
  // change is on its way.
  const setMode = (next: Mode) => {
    if (sender.busy()) return;
    mode = next;
    chosen = new Set();
    if (detail) drawPage();
  };

  const allRead = () => cursor === null && failed === 'none';

  // Split needs every photo: it reads page after page until none is left,
  // a page fails, or a page brings nothing new.
  const readAll = async () => {
    for (;;) {
      if (left || failed !== 'none' || cursor === null) return;
      const before = photos.length;
      await nextPage();
      if (photos.length === before) return;
    }
  };

  const startSplit = async () => {
    await readAll();
    if (left || mode !== 'view') return;
    if (allRead() && splitPoints(photos).length > 0) setMode('split');
    else drawPage();
  };

  const allAlbums = async (): Promise<AlbumSpan[]> => {
    const out: AlbumSpan[] = [];
    const seen = new Set<string>();
    let from: string | undefined;
    for (;;) {
      const answer: any = await client.albums({ limit: PHOTO_PAGE, cursor: from });
      for (const a of Array.isArray(answer?.items) ? answer.items : []) if (typeof a?.id === 'string') out.push(a);
      const next = answer?.next_cursor;
      if (typeof next !== 'string' || next === '' || seen.has(next)) return out;
      seen.add(next);
      from = next;
    }
  };

  const menuItems = () => {
    const d = detail;
    const name = String(d.name ?? '');
    const noSplit = allRead() && splitPoints(photos).length === 0 ? ONE_DAY_TEXT : undefined;
    return [
      { label: 'Rename', icon: 'edit', run: () => setMode('rename') },
      { label: 'Split into two albums', icon: 'split', off: noSplit, run: () => void startSplit() },
      {
        label: 'Merge another album into this one',
        icon: 'merge',
        run: () =>
          mergeDialog(popups, { ...d, id }, allAlbums(), (other) =>
            sender.send({ op: 'merge', other_album_id: other.id }, { op: 'merge', name, otherName: String(other.name ?? '') }, d.version),
          ),
      },
      {
        label: 'Delete album',
        icon: 'trash',
        danger: true,
        run: () => deleteDialog(popups, { ...d, id }, () => sender.send({ op: 'delete' }, { op: 'delete', name }, d.version)),
      },
    ];
  };

  const titleRow = () => {
    const d = detail;
    return el(
      'div',
      { class: 'title-row' },
      el('h1', { class: 'pc-h1' }, String(d.name ?? '')),
      mode === 'view' && d.kind === 'trip'
        ? button([icon('play'), 'Replay on the globe'], {
            kind: 'secondary',
            onclick: () =>
              ctx.navigate({
                name: 'globe',
                replay: { from: String(d.start_date ?? ''), to: String(d.end_date ?? ''), title: String(d.name ?? '') },
              }),
          })
        : null,
      mode === 'view' && mayChange
        ? [
            button([icon('select'), 'Select photos'], { kind: 'secondary', onclick: () => setMode('select') }),
            changeMenuButton(menuItems(), popups),
          ]
        : null,
      mode === 'select' ? button('Done', { kind: 'secondary', onclick: () => setMode('view') }) : null,
    );
  };

  const renameRow = () => {
    const d = detail;
    const before = String(d.name ?? '');
    return renameRowFor(before, Boolean(d.folder), {
      cancel: () => setMode('view'),
      save: (name) => {
        if (name === before) setMode('view');
        else sender.send({ op: 'rename', name }, { op: 'rename', newName: name }, d.version);
      },
    });
  };

  let selectBar: HTMLElement | undefined;
  const drawSelectBar = () =>
    selectBarFor(chosen.size, {
      cancel: () => setMode('view'),
      takeOut: () => sender.send({ op: 'remove', hashes: [...chosen] }, { op: 'remove', count: chosen.size }, detail?.version),
    });

  const chosenChanged = () => {
    makeRows();
    const bar = drawSelectBar();
    selectBar?.replaceWith(bar);
    selectBar = bar;
  };

  const drawPage = () => {
    // Menus and dialogs belong to the drawing they were opened from; one
    // left open over a new drawing would send what the person no longer sees.
    popups.closeAll();
    const d = detail;
    const names = (Array.isArray(d.person_ids) ? d.person_ids : []).map((p: string) => people.get(p) ?? 'Someone');
    const count = typeof d.photo_count === 'number' ? d.photo_count : 0;
    const line = `${albumDates(String(d.start_date ?? ''), String(d.end_date ?? ''))} · ${count === 1 ? '1 photo' : `${formatCount(count)} photos`}${names.length > 0 ? ` · ${names.join(', ')}` : ''}`;
    photosPart = el('div', { class: 'album-photos' });
    mount(
      own,
      el(
        'div',
        { class: 'back-row' },
        el(
          'button',
          { type: 'button', class: 'btn quiet', title: 'Back to the albums list (Esc)', onclick: () => ctx.navigate({ name: 'albums' }) },
          icon('left'),
          'Back',
        ),
      ),
      mode === 'view' && mayChange && Array.isArray(d.clashes)
        ? clashBanners(d.clashes, (c) =>
            sender.send({ op: 'use_other', entry: c.other?.entry }, { op: 'use_other', what: String(c.what ?? '') }, d.version),
          )
        : null,
      mode === 'rename' ? renameRow() : titleRow(),
      mode === 'rename' ? null : el('p', { class: 'pc-sub' }, line),
      mode === 'view' && keep ? keep.node : null,
      mode === 'view'
        ? whyPanel({
            album: { ...d, id },
            names,
            mayChange,
            open: whyOpen,
            toggled: (open) => {
              whyOpen = open;
            },
            navigate: (route) => ctx.navigate(route),
            splitByPlace: (count) => sender.send({ op: 'split_by_place' }, { op: 'split_by_place', count }, d.version),
            mergeParts: () => sender.send({ op: 'merge_parts' }, { op: 'merge_parts', name: String(d.name ?? '') }, d.version),
          })
        : null,
      mode === 'split'
        ? banner('info', 'split', SPLIT_BANNER_TEXT, el('div', { class: 'row' }, button('Cancel', { kind: 'quiet', onclick: () => setMode('view') })))
        : null,
      photosPart,
      mode === 'select' ? (selectBar = drawSelectBar()) : null,
    );
    if (mode === 'rename') {
      const field = own.querySelector<HTMLInputElement>('input.album-name');
      field?.focus();
      field?.select();
    }
    drawPhotos();
  };

  let shown = false;
  // A reload that an event set going yields to a menu or dialog opened while
  // it read: drawing over it would close it under the person's pointer, so it
  // reads again once the last one has closed. The load after a change still
  // replaces the page, closing what was opened over the old one.
  const yieldsToPopup = (inPlace: boolean) => {
    if (!inPlace || !popups.open()) return false;
    reloadLater = true;
    return true;
  };
  async function load(inPlace = false): Promise<void> {
    const n = ++generation;
    let got: [any, any, any];
    try {
      got = await Promise.all([client.album(id), client.people(), client.engine().catch(() => undefined)]);
    } catch (e) {
      if (left || n !== generation) return;
      if (shown) {
        if (e instanceof ApiError && e.status === 404) ctx.navigate({ name: 'albums' });
        return;
      }
      mount(
        own,
        el('div', { class: 'back-row' }, button('Back', { kind: 'quiet', onclick: () => ctx.navigate({ name: 'albums' }) })),
        banner('prob', 'stop', LOAD_FAILED_TEXT, el('div', { class: 'row' }, button('Try again', { onclick: () => void load() }))),
      );
      planRetry(e, () => void load());
      return;
    }
    if (left || n !== generation || yieldsToPopup(inPlace)) return;
    const [d, p, engine] = got;
    const role = engine?.this_device?.role;
    if (typeof role === 'string') setThisRole(role);
    mayChange = role !== 'mirror';
    if (role === 'viewer') {
      keep ??= keepOnThisComputer(client, clock, id, ctx.onEvent);
      void keep.refresh({ photoCount: typeof d?.photo_count === 'number' ? d.photo_count : 0, sizeBytes: d?.size_bytes });
    }
    if (d?.is_new === true) void client.albumSeen(id).catch(() => {});
    detail = d ?? {};
    people = new Map();
    for (const x of Array.isArray(p?.items) ? p.items : []) if (typeof x?.id === 'string') people.set(x.id, String(x.name ?? ''));
    const before = photos.length;
    const first = !shown;
    shown = true;
    // The first page; a load again reads until it has as many as before,
    // keeping the old rows on screen meanwhile.
    const scroll = host.scrollTop;
    let read: Photo[] = [];
    let next: string | null = null;
    let from: string | undefined;
    if (first) {
      photos = [];
      cursor = null;
      failed = 'none';
      firstRead = true;
      drawPage();
    }
    try {
      const seen = new Set<string>();
      do {
        const page = readPhotos(await client.albumPhotos(id, PHOTO_PAGE, from));
        if (left || n !== generation) return;
        read = [...read, ...page.items];
        next = page.cursor;
        if (next === null || seen.has(next) || page.items.length === 0) {
          next = null;
          break;
        }
        seen.add(next);
        from = next;
      } while (read.length < before);
    } catch (e) {
      if (left || n !== generation || yieldsToPopup(inPlace)) return;
      firstRead = false;
      photos = read;
      cursor = null;
      failed = read.length === 0 ? 'all' : 'some';
      drawPage();
      planRetry(e, () => void load());
      return;
    }
    if (yieldsToPopup(inPlace)) return;
    firstRead = false;
    clock.clearTimeout(retryTimer);
    retryTimer = undefined;
    resetAutoRetry(retry);
    photos = read;
    cursor = next;
    failed = 'none';
    drawPage();
    if (!first) host.scrollTop = scroll;
  }

  // A reload runs only in view mode with no change on its way, and waits
  // for the last open menu or dialog to close.
  function reloadInPlace(): Promise<void> | undefined {
    if (left || mode !== 'view' || sender.busy()) return undefined;
    if (popups.open()) {
      reloadLater = true;
      return undefined;
    }
    return load(true);
  }

  const onScroll = () => makeRows();
  const onResize = () => layOut();
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || e.defaultPrevented || left) return;
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if (mode !== 'view' || popups.open() || viewer || inTextField(e.target) || document.querySelector('.overlay')) return;
    ctx.navigate({ name: 'albums' });
  };
  host.addEventListener('scroll', onScroll, { passive: true });
  window.addEventListener('resize', onResize);
  // Registered in the capture phase before any menu of the page, so that a
  // menu that Escape closes still counts as open here.
  document.addEventListener('keydown', onKey, true);
  mount(own, el('p', { class: 'muted', role: 'status' }, 'Loading…'));
  void load();
  const stopReloads = reloadOn(ctx, ['albums.updated'], () => reloadInPlace());

  return () => {
    left = true;
    generation++;
    clock.clearTimeout(retryTimer);
    host.removeEventListener('scroll', onScroll);
    window.removeEventListener('resize', onResize);
    document.removeEventListener('keydown', onKey, true);
    stopReloads();
    viewer?.close();
    popups.closeAll();
    keep?.stop();
  };
}
