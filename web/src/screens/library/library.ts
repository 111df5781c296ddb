// The Library: every photo of the family, newest first, in a grid laid out
// from the month counts alone, of which only the rows near the view exist.
// Photos are read page by page from the top as the grid needs them; a
// refresh after new photos reads the head again and keeps the place.

import type { PhotoFilters } from '../../api/client';
import type { AppContext } from '../../context';
import { isViewerComputer } from '../../ui/computer-role';
import { el, mount, ownScreen } from '../../ui/dom';
import { formatCount } from '../../ui/format';
import { reloadOn } from '../../reload-on';
import { recallSpot, rememberSpot } from '../../scroll-spot';
import { showInFolderLabel } from '../../ui/platform-words';
import { banner, button, card } from '../../ui/pieces';
import { hideToast, showToast } from '../../ui/toast';
import { mountNotFromPhone } from './not-from-a-phone';
import { extraMatchLine } from './library-review-model';
import { choosing } from './library-choosing';
import { focusedKey, refocus } from './library-controls';
import { libraryActing } from './library-acting';
import { COPIES_EMPTY_HELP, clearable, copiesOnly, noMatchText, isFiltered, isSet, photoQuery, type FilterState } from './library-filters';
import { folderButton } from './library-folder-button';
import {
  BIG_LIBRARY_PHOTOS,
  BUFFER_PX,
  FOCUS_READ_MIN_MS,
  NOT_FROM_PHONE_FIRST_READ_MS,
  NOT_FROM_PHONE_REFRESH_MS,
  FIRST_PAGE,
  GRID_SPOT,
  INITIAL_LOAD,
  LOAD_FAILED,
  NEAR_PHOTOS,
  OPENING_PHOTO,
  OPEN_FAILED,
  PAGE_LIMIT,
  REFRESH_AFTER_MS,
  WINDOW_REST_MS,
  WINDOW_RETRY_MS,
  appendPage,
  buildLayout,
  cleanMonths,
  computeColumns,
  dateBarYears,
  dayStarts,
  deleteOutcome,
  gridSpot,
  gridSpotTop,
  groupByMonth,
  keepLoadedTail,
  monthOf,
  matchLine,
  monthsToDrop,
  monthsTotal,
  nextCursor,
  pageExtras,
  photosBefore,
  refreshCount,
  monthAtTop,
  sameMonths,
  selectAllLabel,
  truncatedText,
  showsDateBar,
  tileFiles,
  tileKind,
  tileWidth,
  toggleSelected,
  visibleRowRange,
  yearOf,
  windowDays,
  type DateView,
  type Extras,
  type Layout,
  type MonthCount,
  type PhotoItem,
  type ReadList,
} from './library-model';
import { dateBar, headerRow, keptTile, photoTile, placeholderTile, tileKey, viewSwitch, type TileHooks } from './library-tiles';

export type PhotosOptions = {
  device?: string;
  camera?: string;
  missing?: boolean;
};

const DATE_BAR_WIDTH = 64;
const FALLBACK_WIDTH = 960;
const FALLBACK_HEIGHT = 800;

type Page = { items?: unknown; next_cursor?: unknown; total_bytes?: unknown; extra_files?: unknown; extra_bytes?: unknown };

const bytesOf = (page: Page | undefined) => (typeof page?.total_bytes === 'number' ? page.total_bytes : undefined);

export function renderPhotos(host: HTMLElement, ctx: AppContext, options: PhotosOptions = {}): () => void {
  const { client, clock } = ctx;
  const own = ownScreen(host);
  const filters: FilterState = {};
  if (options.device) filters.phone = options.device;
  if (options.camera) filters.camera = options.camera;
  if (options.missing) filters.missing = true;
  // The whole library's months, for a search by a month's name alone.
  let libraryMonths: MonthCount[] | undefined;
  // The size of what the query matches, from the pages read, and the query
  // whose months are shown.
  let matchBytes: number | undefined;
  // The extra copies of the match, which the first page of a query under
  // the copies filter carries.
  let matchExtras: Extras | undefined;
  let monthsFor = -1;

  let left = false;
  let seq = 0;
  let months: MonthCount[] = [];
  let read: ReadList = { items: [], cursor: undefined, more: true };
  let groups = new Map<string, PhotoItem[]>();
  let readFailed = false;
  let fetching = false;
  let target = 0;
  let refreshWanted: 'no' | 'yes' | 'again' = 'no';
  let view: DateView = 'months';
  let layout: Layout | undefined;
  let topMonth = '';
  let selection = new Set<string>();
  // The size of a selection made by "Select all", when the engine said it.
  let selectionBytes: number | undefined;
  let selectedAll = false;
  // Whole months read by themselves for rows far below the read part, in
  // the order they were kept; a drop raises the generation so that a read
  // under way forgets its answer.
  const windows = new Map<string, PhotoItem[]>();
  const asking = new Set<string>();
  const failedAt = new Map<string, number>();
  const stale = new Set<string>();
  let wanted = new Set<string>();
  let windowGen = 0;
  let windowTimer: ReturnType<typeof clock.setTimeout> | undefined;
  let redrawTimer: ReturnType<typeof clock.setTimeout> | undefined;
  let pendingSpot = options.device || options.camera || options.missing ? undefined : recallSpot(GRID_SPOT);

  const countLine = el('p', { class: 'lib-count muted' });
  const matchHost = el('div', { class: 'lib-match' });
  const switchHost = el('div', { class: 'lib-switch' });
  const nfpHost = el('div', { class: 'nfp-host' });
  const body = el('div', { class: 'lib-body' });
  const grid = el('div', { class: 'lib-grid' });
  const barHost = el('div', { class: 'date-bar-host' });
  // What the grid shows: the filters, the chosen person and a search's
  // name; every change of it is a new query with its own sequence number.
  const choose = choosing(client, filters, {
    changed: () => {
      clearSelection();
      folder?.update();
      void load();
    },
    peopleRead: () => folder?.update(),
    wholeMonths: () => wholeMonths(),
  });
  const query = (): PhotoFilters => photoQuery(choose.query());
  const chosenPerson = () => {
    const id = choose.query().person;
    return id ? { id, name: choose.personName() } : undefined;
  };
  // A Viewer computer holds no photo folder to open.
  const folder = isViewerComputer() ? undefined : folderButton(client, clock, chosenPerson);
  const acting = libraryActing({
    ctx,
    isLeft: () => left,
    readItems: () => read.items,
    hasMore: () => read.more,
    loadMore: () => readOneMore(),
    itemOf: (hash) => read.items.find((p) => p.hash === hash) ?? findInWindows(hash),
    selection: () => selection,
    selectionBytes: () => selectionBytes,
    fromSelectAll: () => selectedAll,
    copiesOn: () => isSet(choose.query().filters.duplicates),
    people: () => choose.people(),
    clearSelection: () => {
      clearSelection();
      drawRows();
    },
    deleted: (hashes) => {
      const after = deleteOutcome(read.items, selection, hashes);
      read = { ...read, items: after.items };
      groups = groupByMonth(read.items);
      selection = after.selection;
      drawSelectBar();
      void load();
    },
    reload: () => void load(),
    focusTile: (hash) => showTile(hash),
  });
  mount(
    own,
    el('div', { class: 'lib-head' }, el('h1', { class: 'pc-h1' }, 'Your photos and videos'), el('div', { class: 'lib-head-end' }, countLine, folder?.node)),
    // At the window's smallest size the controls share rows, so that the
    // first row of photos still shows under them: the date-view switch
    // with the person chips, the filters with the match line.
    el('div', { class: 'lib-bar' }, switchHost, choose.chips),
    choose.search,
    el('div', { class: 'lib-tools' }, choose.filters, matchHost),
    nfpHost,
    body,
    acting.bar,
  );
  const line = mountNotFromPhone(nfpHost, ctx, {
    fileManagerLabel: () => showInFolderLabel(),
    toast: (text) => showToast(text, { clock }),
    deferFirstRead: true,
  });
  let lineReadAt: number | undefined;
  let lineTimer: ReturnType<typeof clock.setTimeout> | undefined;
  const readLine = () => {
    clock.clearTimeout(lineTimer);
    lineTimer = undefined;
    if (left) return;
    lineReadAt = clock.now();
    void line.reload();
  };
  // The first reading waits for a big library's first tiles.
  const firstLineRead = () => {
    if (lineReadAt !== undefined || lineTimer !== undefined) return;
    if (monthsTotal(months) < BIG_LIBRARY_PHOTOS) readLine();
    else lineTimer = clock.setTimeout(readLine, NOT_FROM_PHONE_FIRST_READ_MS);
  };
  // On focus at most every 5 s: a focus sooner waits out the rest.
  const onFocus = () => {
    if (left || lineTimer !== undefined) return;
    const since = lineReadAt === undefined ? Infinity : clock.now() - lineReadAt;
    if (since >= FOCUS_READ_MIN_MS) readLine();
    else lineTimer = clock.setTimeout(readLine, FOCUS_READ_MIN_MS - since);
  };

  const gridTop = () => grid.getBoundingClientRect().top - host.getBoundingClientRect().top + host.scrollTop;
  const gridWidth = () => grid.clientWidth || Math.max(1, (host.clientWidth || FALLBACK_WIDTH) - DATE_BAR_WIDTH);

  const showLoading = () => mount(body, el('p', { class: 'muted', role: 'status' }, 'Loading…'));

  const showFailure = () => {
    mount(body, banner('prob', 'attn', LOAD_FAILED, ' ', button('Try again', { kind: 'quiet', onclick: () => void load() })));
  };

  const showCount = () => {
    const total = monthsTotal(months);
    countLine.textContent = total > 0 ? (total === 1 ? '1 photo' : `${formatCount(total)} photos`) : '';
    const focused = focusedKey(matchHost);
    const q = choose.query();
    const extras = isSet(q.filters.duplicates) && matchExtras ? extraMatchLine(matchExtras.files, matchExtras.bytes) : '';
    const line = matchLine(total, isFiltered(q), matchBytes, extras);
    const all = total > 0 ? button(selectAllLabel(total), { kind: 'secondary', onclick: () => void selectAll() }) : null;
    all?.setAttribute('data-key', 'select-all');
    matchHost.replaceChildren(...(line ? [el('span', { class: 'lib-match-text' }, line)] : []), ...(all ? [all] : []));
    refocus(matchHost, focused);
  };

  // A page's size and extra copies of the match, drawn once the query's
  // months are shown.
  const takeMatch = (page: Page | undefined) => {
    const bytes = bytesOf(page) ?? matchBytes;
    const extras = pageExtras(page) ?? matchExtras;
    if (bytes === matchBytes && sameExtras(extras, matchExtras)) return;
    matchBytes = bytes;
    matchExtras = extras;
    if (monthsFor === seq) showCount();
  };

  const clearSelection = () => {
    selection = new Set();
    selectionBytes = undefined;
    selectedAll = false;
    drawSelectBar();
  };

  const findInWindows = (hash: string): PhotoItem | undefined => {
    for (const items of windows.values()) {
      const found = items.find((p) => p.hash === hash);
      if (found) return found;
    }
    return undefined;
  };

  // The viewer's next page: after any read in flight, one more photo than
  // is read now.
  const readOneMore = async (): Promise<void> => {
    const mine = seq;
    while (fetching) {
      await new Promise<void>((resolve) => clock.setTimeout(() => resolve(), 50));
      if (mine !== seq || left) return;
    }
    readFailed = false;
    await readUpTo(read.items.length + 1);
  };

  // The tile of a photo gets the focus; one not drawn is first scrolled to
  // the middle of the view.
  const showTile = (hash: string) => {
    const drawn = grid.querySelector(`.lib-tile[data-hash="${CSS.escape(hash)}"] .photo-tile-open`);
    if (!drawn && layout) {
      const item = read.items.find((p) => p.hash === hash);
      const month = item ? monthOf(item.local_date) : undefined;
      const inMonth = month === undefined ? -1 : (groups.get(month) ?? []).findIndex((p) => p.hash === hash);
      const row = layout.rows.find((r) => r.kind === 'tiles' && r.month === month && r.start <= inMonth && inMonth < r.start + r.count);
      if (row) {
        const view = host.clientHeight || FALLBACK_HEIGHT;
        host.scrollTop = Math.max(0, gridTop() + row.top + row.height / 2 - view / 2);
        drawRows();
      }
    }
    focusTile(hash, 'photo-tile-open');
  };

  // Read once when the screen opened narrowed, so that "jul" still finds
  // the latest July of the whole library.
  const wholeMonths = async (): Promise<MonthCount[]> => {
    if (libraryMonths) return libraryMonths;
    try {
      libraryMonths = cleanMonths(((await client.photosCalendar({})) as { months?: unknown })?.months);
      return libraryMonths;
    } catch {
      return [];
    }
  };

  const selectAll = async () => {
    const mine = seq;
    let answer: { hashes?: unknown; total_bytes?: unknown; truncated?: unknown; extra_files?: unknown; extra_bytes?: unknown };
    try {
      answer = (await client.photoHashes(query())) as typeof answer;
    } catch {
      if (mine === seq && !left) showToast('The photos could not be selected. Try again.', { clock, failed: true });
      return;
    }
    if (mine !== seq || left) return;
    const hashes = Array.isArray(answer?.hashes) ? answer.hashes.filter((h): h is string => typeof h === 'string') : [];
    selection = new Set(hashes);
    selectedAll = true;
    const truncated = answer?.truncated === true;
    selectionBytes = !truncated && typeof answer?.total_bytes === 'number' ? answer.total_bytes : undefined;
    if (truncated) showToast(truncatedText(selection.size), { clock });
    const files = !truncated && typeof answer?.extra_files === 'number' ? answer.extra_files : undefined;
    acting.selectionChanged(files === undefined ? undefined : { files, bytes: typeof answer.extra_bytes === 'number' ? answer.extra_bytes : 0 });
    drawRows();
  };

  const drawSwitch = () => {
    const focused = focusedKey(switchHost);
    if (monthsTotal(months) === 0) {
      switchHost.replaceChildren();
      return;
    }
    // Shown buttons are kept and only marked: a press and release on either
    // side of a redraw (a refresh while photos come in) would lose the click.
    const shown = switchHost.querySelectorAll('.lib-views button');
    if (shown.length > 0) {
      for (const b of shown) b.setAttribute('aria-pressed', String(b.getAttribute('data-key') === `view:${view}`));
      return;
    }
    switchHost.replaceChildren(viewSwitch(view, chooseView));
    refocus(switchHost, focused);
  };

  const drawBar = () => {
    const years = dateBarYears(months);
    const focused = focusedKey(barHost);
    if (!showsDateBar(years, view)) {
      barHost.replaceChildren();
      return;
    }
    barHost.replaceChildren(dateBar(years, topMonth, view, jumpTo));
    refocus(barHost, focused);
  };

  const jumpTo = (month: string) => {
    const top = layout?.monthTops.get(month);
    if (top === undefined) return;
    host.scrollTop = gridTop() + top;
    drawRows();
  };

  const chooseView = (next: DateView) => {
    if (next === view) return;
    const keep = topMonth;
    view = next;
    drawSwitch();
    layOut();
    jumpTo(keep);
  };

  const open = (item: PhotoItem) => {
    if (selection.size > 0) {
      toggle(item, 'photo-tile-open');
      return;
    }
    if (read.items.some((p) => p.hash === item.hash)) acting.view(item.hash);
    else void readOnAndOpen(item);
  };

  // The viewer goes through the photos read from the top, so a tile of a
  // month window is first reached by reading on to the end of its month.
  const readOnAndOpen = async (item: PhotoItem) => {
    const mine = seq;
    const month = monthOf(item.local_date);
    const goal = photosBefore(months, month) + (months.find((m) => m.month === month)?.count ?? 0);
    showToast(OPENING_PHOTO, { clock });
    while (fetching) {
      await new Promise<void>((resolve) => clock.setTimeout(() => resolve(), 50));
      if (mine !== seq || left) return;
    }
    // A try goes on from the page that failed before, if one did.
    readFailed = false;
    await readUpTo(goal);
    if (mine !== seq || left) return;
    if (document.querySelector('.toast .toast-text')?.textContent === OPENING_PHOTO) hideToast();
    if (read.items.some((p) => p.hash === item.hash)) {
      acting.view(item.hash);
      return;
    }
    showToast(OPEN_FAILED, { clock, failed: true });
  };

  const toggle = (item: PhotoItem, focusClass = 'tile-check') => {
    selectionBytes = undefined;
    selectedAll = false;
    selection = toggleSelected(selection, item.hash);
    drawSelectBar();
    drawRows();
    focusTile(item.hash, focusClass);
  };

  // Given back after a redraw, the focus must not scroll the panel: a scroll
  // redraws, and the browser would pull the view back to the focused tile.
  const focusTile = (hash: string, focusClass: string, preventScroll = false) => {
    const node = grid.querySelector(`.lib-tile[data-hash="${CSS.escape(hash)}"] .${focusClass}`);
    if (node instanceof HTMLElement) node.focus({ preventScroll });
  };

  const drawSelectBar = () => acting.selectionChanged();

  const layOut = () => {
    if (!grid.isConnected) return;
    layout = buildLayout(months, computeColumns(gridWidth()), view);
    grid.style.height = `${layout.height}px`;
    drawRows();
  };

  const drawRows = () => {
    if (!layout || !grid.isConnected || left) return;
    const width = gridWidth();
    const columns = computeColumns(width);
    const size = tileWidth(width, columns);
    const viewTop = host.scrollTop - gridTop();
    const [from, to] = visibleRowRange(layout.rows, viewTop, host.clientHeight || FALLBACK_HEIGHT, BUFFER_PX);
    const focused = document.activeElement;
    const focusedHash = focused instanceof HTMLElement ? focused.closest('.lib-tile')?.getAttribute('data-hash') : null;
    const focusedClass = focused instanceof HTMLElement ? focused.className : '';
    const made: HTMLElement[] = [];
    // A row that shows the same as before stays where it is, so that a
    // scroll only adds and takes away rows at the ends: moving every row
    // out of the page and back would lay out and paint each tile again.
    const shown = new Map<string, HTMLElement>();
    for (const r of grid.children) if (r instanceof HTMLElement && r.dataset.row) shown.set(r.dataset.row, r);
    const kept = new Map<string, HTMLElement>();
    for (const t of grid.querySelectorAll<HTMLElement>('.lib-tile[data-key]')) kept.set(t.getAttribute('data-key') ?? '', t);
    const hooks: TileHooks = {
      mediaUrl: (hash) => client.mediaUrl(hash, 'preview-320'),
      open,
      toggle: (item) => toggle(item),
      details: (item) => acting.details(item),
    };
    const starts = new Map<string, boolean[]>();
    const copiesOn = isSet(choose.query().filters.duplicates);
    const far = new Set<string>();
    for (const row of layout.rows.slice(from, to)) {
      let node: HTMLElement | undefined;
      let key: string;
      if (row.kind === 'header') {
        key = `h|${row.top}|${row.month}|${view}`;
        node = shown.get(key) ?? headerRow(row.month, view);
      } else {
        let mine = groups.get(row.month) ?? [];
        let items = mine.slice(row.start, row.start + row.count);
        const held = windows.get(row.month);
        if (items.length < row.count && held) {
          mine = held;
          items = held.slice(row.start, row.start + row.count);
          if (stale.has(row.month)) far.add(row.month);
        }
        if (items.length < row.count) {
          const place = photosBefore(months, row.month) + row.start + row.count;
          // Far rows are read as whole months once the scroll rests; near
          // ones are reached by reading on from the top.
          if (place - read.items.length > NEAR_PHOTOS) far.add(row.month);
          else target = Math.max(target, place);
          key = `w|${row.top}|${row.count}|${size}`;
          node = shown.get(key) ?? el('div', { class: 'lib-row' }, Array.from({ length: row.count }, () => placeholderTile(size)));
        } else {
          if (view === 'days' && !starts.has(row.month)) starts.set(row.month, dayStarts(mine));
          const days = starts.get(row.month);
          const tiles = items.map((p, i) => {
            const selected = selection.has(p.hash);
            const marks = { day: days?.[row.start + i] === true, files: tileFiles(p, copiesOn) };
            return { p, selected, marks, key: tileKey(p, size, selected, marks) };
          });
          key = `t|${row.top}|${tiles.map((t) => `${t.key}${tileKind(t.p)}`).join('|')}`;
          node =
            shown.get(key) ??
            el(
              'div',
              { class: 'lib-row' },
              tiles.map((t) => {
                const same = kept.get(t.key);
                return same ? keptTile(same, t.p, hooks) : photoTile(t.p, size, t.selected, t.marks, hooks);
              }),
            );
        }
      }
      if (node.dataset.row !== key) {
        node.dataset.row = key;
        node.style.top = `${row.top}px`;
        node.style.height = `${row.height}px`;
      }
      made.push(node);
    }
    placeRows(made);
    if (focusedHash && focusedClass) {
      const cls = focusedClass.split(' ')[0] ?? '';
      if (cls) focusTile(focusedHash, cls, true);
    }
    const top = monthAtTop(layout.rows, viewTop);
    if (top !== undefined && top !== topMonth) {
      const yearChanged = yearOf(top) !== yearOf(topMonth);
      topMonth = top;
      if (view !== 'years' || yearChanged) drawBar();
    }
    wanted = far;
    if (far.size > 0) {
      clock.clearTimeout(windowTimer);
      windowTimer = clock.setTimeout(() => {
        windowTimer = undefined;
        for (const month of wanted) void readWindow(month);
      }, WINDOW_REST_MS);
    }
    if (target > read.items.length && read.more && !fetching && !readFailed) void readUpTo(target);
  };

  // The grid's rows become `rows`, in order, moving only what changed.
  const placeRows = (rows: readonly HTMLElement[]) => {
    const keep = new Set<Element>(rows);
    for (const child of [...grid.children]) if (!keep.has(child)) child.remove();
    let at: ChildNode | null = grid.firstChild;
    for (const node of rows) {
      if (node === at) at = node.nextSibling;
      else grid.insertBefore(node, at);
    }
  };

  const readWindow = async (month: string): Promise<void> => {
    if (left || asking.has(month) || (windows.has(month) && !stale.has(month))) return;
    const failed = failedAt.get(month);
    if (failed !== undefined && clock.now() - failed < WINDOW_RETRY_MS) return;
    asking.add(month);
    const mine = seq;
    const gen = windowGen;
    const whole = query();
    const days = windowDays(month, whole.fromDate, whole.toDate);
    const narrowedQuery: PhotoFilters = { ...whole, fromDate: days.from, toDate: days.to };
    let items: PhotoItem[] = [];
    let cursor: string | undefined;
    try {
      do {
        const used = cursor;
        const page = (await client.photos(narrowedQuery, PAGE_LIMIT, used)) as Page;
        if (left || mine !== seq || gen !== windowGen) return;
        const next = appendPage(items, Array.isArray(page?.items) ? (page.items as PhotoItem[]) : []);
        cursor = nextCursor(page ?? {}, used, next.length - items.length);
        items = next;
        if (cursor !== undefined && !wanted.has(month)) {
          asking.delete(month);
          return;
        }
      } while (cursor !== undefined);
    } catch {
      if (left || mine !== seq || gen !== windowGen) return;
      asking.delete(month);
      failedAt.set(month, clock.now());
      clock.clearTimeout(redrawTimer);
      redrawTimer = clock.setTimeout(drawRows, WINDOW_RETRY_MS + 50);
      return;
    }
    asking.delete(month);
    windows.delete(month);
    windows.set(month, items);
    stale.delete(month);
    failedAt.delete(month);
    for (const drop of monthsToDrop([...windows.keys()], wanted, month)) dropWindow(drop);
    drawRows();
  };

  const dropWindow = (month: string) => {
    windows.delete(month);
    stale.delete(month);
    windowGen++;
  };

  const dropAllWindows = () => {
    windows.clear();
    stale.clear();
    asking.clear();
    failedAt.clear();
    windowGen++;
  };

  const readUpTo = async (n: number): Promise<void> => {
    const mine = seq;
    while (read.items.length < n && read.more && !readFailed) {
      if (fetching) return;
      fetching = true;
      const used = read.cursor;
      let page: Page;
      try {
        page = (await client.photos(query(), read.items.length === 0 ? FIRST_PAGE : PAGE_LIMIT, used)) as Page;
      } catch {
        if (mine === seq) {
          fetching = false;
          readFailed = true;
        }
        return;
      }
      if (mine !== seq || left) return;
      fetching = false;
      takeMatch(page);
      const items = Array.isArray(page?.items) ? (page.items as PhotoItem[]) : [];
      const next = appendPage(read.items, items);
      const cursor = nextCursor(page ?? {}, used, next.length - read.items.length);
      read = { items: next, cursor, more: cursor !== undefined };
      groups = groupByMonth(read.items);
    }
    if (mine !== seq || left) return;
    drawRows();
    if (refreshWanted !== 'no' && !fetching) void refresh();
  };

  const load = async (): Promise<void> => {
    if (left) return;
    const mine = ++seq;
    showLoading();
    read = { items: [], cursor: undefined, more: true };
    groups = new Map();
    dropAllWindows();
    readFailed = false;
    fetching = false;
    matchBytes = undefined;
    matchExtras = undefined;
    target = INITIAL_LOAD;
    const first = readUpTo(INITIAL_LOAD);
    let answer: { months?: unknown };
    try {
      answer = (await client.photosCalendar(query())) as { months?: unknown };
    } catch {
      if (mine === seq && !left) {
        showFailure();
        firstLineRead();
      }
      return;
    }
    if (mine !== seq || left) return;
    months = cleanMonths(answer?.months);
    monthsFor = mine;
    if (!isFiltered(choose.query())) libraryMonths = months;
    showCount();
    drawSwitch();
    if (monthsTotal(months) === 0) {
      pendingSpot = undefined;
      showEmpty();
      firstLineRead();
      return;
    }
    mount(body, el('div', { class: 'lib-grid-wrap' }, grid, barHost));
    await first;
    if (mine !== seq || left) return;
    layOut();
    restoreSpot();
    firstLineRead();
    if (refreshWanted !== 'no' && !fetching) void refresh();
  };

  const showEmpty = () => {
    barHost.replaceChildren();
    layout = undefined;
    const q = choose.query();
    const text = noMatchText(q, choose.personName());
    const copies = copiesOnly(q.filters) && !q.person;
    mount(
      body,
      card(
        'lib-empty',
        copies ? [el('p', null, el('strong', null, text)), el('p', null, COPIES_EMPTY_HELP)] : el('p', null, text),
        clearable(q) ? button('Clear the filters', { kind: 'secondary', onclick: () => choose.clearFilters() }) : null,
      ),
    );
  };

  const refresh = async (): Promise<void> => {
    if (left) return;
    if (fetching) {
      refreshWanted = refreshWanted === 'again' ? 'again' : 'yes';
      return;
    }
    const again = refreshWanted === 'again';
    refreshWanted = 'no';
    const mine = seq;
    let fresh: MonthCount[];
    try {
      fresh = cleanMonths(((await client.photosCalendar(query())) as { months?: unknown })?.months);
    } catch {
      return;
    }
    if (mine !== seq || left || fetching) return;
    if (sameMonths(fresh, months) && !again) return;
    fetching = true;
    const want = refreshCount(read.items.length);
    let head: ReadList = { items: [], cursor: undefined, more: true };
    let bytes: number | undefined;
    let extras: Extras | undefined;
    try {
      while (head.items.length < want && head.more) {
        const used = head.cursor;
        const page = (await client.photos(query(), Math.min(PAGE_LIMIT, want - head.items.length), used)) as Page;
        if (mine !== seq || left) return;
        bytes = bytesOf(page) ?? bytes;
        extras = pageExtras(page) ?? extras;
        const items = appendPage(head.items, Array.isArray(page?.items) ? (page.items as PhotoItem[]) : []);
        const cursor = nextCursor(page ?? {}, used, items.length - head.items.length);
        head = { items, cursor, more: cursor !== undefined };
      }
    } catch {
      if (mine === seq) fetching = false;
      return;
    }
    if (mine !== seq || left) return;
    fetching = false;
    const sameItems = head.items.length <= read.items.length && head.items.every((p, i) => sameItem(p, read.items[i]));
    if (sameMonths(fresh, months) && sameItems) return;
    read = keepLoadedTail(head, read);
    groups = groupByMonth(read.items);
    keepWindowsInView();
    months = fresh;
    if (!isFiltered(choose.query())) libraryMonths = months;
    if (bytes !== undefined) matchBytes = bytes;
    if (extras !== undefined) matchExtras = extras;
    showCount();
    drawSwitch();
    if (monthsTotal(months) === 0) {
      showEmpty();
      return;
    }
    if (!grid.isConnected) mount(body, el('div', { class: 'lib-grid-wrap' }, grid, barHost));
    layOut();
    drawBar();
    if (refreshWanted !== 'no') void refresh();
  };

  // A refresh keeps the windows of the months in view, marked to be read
  // again, so that a long backup brings no grey flash every few seconds.
  const keepWindowsInView = () => {
    if (windows.size === 0) return;
    const inView = new Set<string>();
    if (layout) {
      const [from, to] = visibleRowRange(layout.rows, host.scrollTop - gridTop(), host.clientHeight || FALLBACK_HEIGHT, 0);
      for (const row of layout.rows.slice(from, to)) inView.add(row.month);
    }
    for (const month of [...windows.keys()]) {
      if (inView.has(month)) stale.add(month);
      else windows.delete(month);
    }
    asking.clear();
    windowGen++;
  };

  const restoreSpot = () => {
    const spot = pendingSpot;
    pendingSpot = undefined;
    if (!spot || !layout) return;
    const top = gridSpotTop(layout, spot);
    host.scrollTop = top === undefined ? spot.top : gridTop() + top;
    drawRows();
  };

  const saveSpot = () => {
    if (!layout || !grid.isConnected) return;
    const { anchor, offset } = gridSpot(layout, host.scrollTop - gridTop());
    rememberSpot(GRID_SPOT, { anchor, offset, top: host.scrollTop, shown: read.items.length, extra: choose.query().person ?? null });
  };

  const onScroll = () => drawRows();
  const resize = typeof ResizeObserver === 'function' ? new ResizeObserver(() => layOut()) : undefined;
  const onResize = () => layOut();
  host.addEventListener('scroll', onScroll, { passive: true });
  if (resize) resize.observe(grid);
  else window.addEventListener('resize', onResize);
  const stopAdded = reloadOn(ctx, ['photos.added', 'photos.changed'], () => refresh(), REFRESH_AFTER_MS);
  const stopPreviews = reloadOn(ctx, ['previews.ready'], () => {
    refreshWanted = 'again';
    return refresh();
  });
  const stopLine = reloadOn(ctx, ['photos.added'], () => readLine(), NOT_FROM_PHONE_REFRESH_MS);
  window.addEventListener('focus', onFocus);

  // The people are read beside the first load, so that an engine that does
  // not answer costs one time limit, not two; the phones, then the cameras,
  // in the background. A place left with a person chosen comes back with
  // that person, while the person is still there.
  const start = async () => {
    const peopleRead = choose.readPeople();
    void choose.readChoices();
    const spotPerson = pendingSpot?.extra;
    if (typeof spotPerson === 'string') {
      await peopleRead;
      if (left) return;
      if (choose.people().some((p) => p.id === spotPerson)) {
        choose.choosePersonQuietly(spotPerson);
        folder?.update();
      } else {
        pendingSpot = undefined;
      }
    }
    void load();
  };
  void start();

  return () => {
    saveSpot();
    left = true;
    choose.stop();
    seq++;
    host.removeEventListener('scroll', onScroll);
    resize?.disconnect();
    window.removeEventListener('resize', onResize);
    stopAdded();
    stopPreviews();
    stopLine();
    window.removeEventListener('focus', onFocus);
    clock.clearTimeout(lineTimer);
    clock.clearTimeout(windowTimer);
    clock.clearTimeout(redrawTimer);
    line.close();
    acting.close();
  };
}

function sameExtras(a: Extras | undefined, b: Extras | undefined): boolean {
  return a === b || (!!a && !!b && a.files === b.files && a.bytes === b.bytes);
}

function sameItem(a: PhotoItem | undefined, b: PhotoItem | undefined): boolean {
  return !!a && !!b && JSON.stringify(a) === JSON.stringify(b);
}
