// The photo viewer: a dark full-window dialog over a screen's list of
// photos. It shows the large preview over the stretched small one, steps
// through the list as the screen reads it, plays videos from their
// original, zooms a picture up to full size, and offers the system's own
// programs for the file.

import type { QorClient } from '../../api/client';
import { BY_DATE_HELP, BY_DATE_MARK, isByDate } from '../albums/by-date-model';
import { isViewerComputer, setThisRole } from '../../ui/computer-role';
import { el, mount } from '../../ui/dom';
import { folderToShowByHand, showFolderByHand } from './folder-by-hand';
import {
  FOLDER_OPEN_FAILED,
  OPEN_IN_PLAYER,
  OPENING_FOLDER,
  SHOW_IN_FOLDER,
  VIDEO_OPEN_FAILED,
  showInFolderLabel,
} from './open-in-system-model';
import type { PhotoItem } from './library-model';
import { button, icon } from '../../ui/pieces';
import {
  CANNOT_PLAY_TEXT,
  DOWNLOAD_FAILED_TITLE,
  DOWNLOADING_TEXT,
  FITTED,
  GPS_CORRECTED_HELP,
  GPS_CORRECTED_MARK,
  MORE_LABEL,
  NO_PREVIEW_TEXT,
  ORIGINAL_FAILED_TEXT,
  PLAY_VIDEO,
  VIDEO_DOWNLOADING_TEXT,
  VIEWER_LABEL,
  ZOOM_HELP,
  ZOOM_KEY_STEP,
  ZOOM_MIN,
  ZOOM_PAN_STEP,
  canGoNext,
  canGoPrevious,
  canZoomOnOriginal,
  captionText,
  clampZoom,
  containedRect,
  doubleClickScale,
  downloadFailedText,
  formatFileText,
  fullSizeScale,
  indexOfHash,
  isGpsCorrected,
  isZoomed,
  needsNextPage,
  nextVideoState,
  onPicture,
  slideOf,
  stepIndex,
  videoDownloadFailedText,
  wheelFactor,
  zoomAt,
  zoomLimit,
  type SlideInfo,
  type VideoState,
  type ZoomGeometry,
  type ZoomState,
} from './viewer-model';

export type ViewerOptions = {
  client: QorClient;
  // The screen's photos in its order, read again at every step.
  items: () => readonly PhotoItem[];
  startHash: string;
  hasMore: () => boolean;
  // Settles when the screen's next page was read or failed.
  loadMore: () => Promise<unknown>;
  onViewer?: boolean;
  onClose: (lastHash: string) => void;
};

export type ViewerHandle = { close: () => void };

// A drag starts once the pointer moved this far (both axes summed), so that
// a shaky click is still a click.
const DRAG_START_PX = 4;

type OriginalState = 'none' | 'loading' | 'loaded' | 'failed';

export function openViewer(options: ViewerOptions): ViewerHandle {
  const { client } = options;
  const onViewer = options.onViewer ?? isViewerComputer();

  let index = Math.max(0, options.items().findIndex((p) => p.hash === options.startHash));
  let hash = options.startHash;
  let closed = false;
  let busy = false;
  // Raised at every photo shown, so that late answers for an earlier one
  // draw nothing.
  let shown = 0;
  let platform: string | undefined;
  let homeName: string | undefined;
  const names = new Map<string, string>();
  const gpsCorrected = new Set<string>();
  const detailsAsked = new Set<string>();

  let video: VideoState = 'poster';
  let player: HTMLVideoElement | undefined;
  let downloadFailed = false;
  let systemPlayerFailed = false;
  let revealing = false;
  let closeMenu: (() => void) | undefined;

  let zoom: ZoomState = { ...FITTED };
  let original: OriginalState = 'none';
  let originalImg: HTMLImageElement | undefined;
  let largeImg: HTMLImageElement | undefined;
  let smallImg: HTMLImageElement | undefined;
  let layer: HTMLElement | undefined;
  let pictureBox: HTMLElement | undefined;
  let videoBox: HTMLElement | undefined;
  let largeLoaded = false;
  let drag: { id: number; x0: number; y0: number; zx: number; zy: number; moving: boolean } | undefined;
  let justDragged = false;

  const caption = el('span', { class: 'viewer-caption' });
  const moreSlot = el('div', { class: 'menu-wrap viewer-more' });
  const closeButton = el(
    'button',
    { type: 'button', class: 'btn quiet viewer-close', 'aria-label': 'Close', title: 'Close', onclick: () => close() },
    icon('x'),
  );
  const topBar = el('div', { class: 'viewer-top' }, caption, el('div', { class: 'viewer-tools' }, moreSlot, closeButton));
  const slide = el('div', { class: 'viewer-slide' });
  const stage = el('div', { class: 'viewer-stage' }, slide);
  const prev = el(
    'button',
    { type: 'button', class: 'viewer-arrow prev', 'aria-label': 'Previous photo', title: 'Previous photo', onclick: () => void step(-1) },
    icon('left'),
  );
  const next = el(
    'button',
    { type: 'button', class: 'viewer-arrow next', 'aria-label': 'Next photo', title: 'Next photo', onclick: () => void step(1) },
    icon('right'),
  );
  const status = el('p', { class: 'viewer-status', role: 'status' });
  const root = el('div', { class: 'viewer', role: 'dialog', 'aria-modal': 'true', 'aria-label': VIEWER_LABEL }, topBar, stage, prev, next, status);

  const current = (): PhotoItem | undefined => options.items()[index];
  const still = (gen: number) => !closed && gen === shown;
  const homeKnown: Promise<void> = onViewer
    ? client.thisViewer().then(
        (v: { from_name?: unknown } | undefined) => {
          const name = typeof v?.from_name === 'string' ? v.from_name.trim() : '';
          homeName = name === '' ? undefined : name;
        },
        () => undefined,
      )
    : Promise.resolve();

  client.engine().then(
    (e: { platform?: unknown; this_device?: { role?: unknown } } | undefined) => {
      if (typeof e?.platform === 'string') platform = e.platform;
      if (typeof e?.this_device?.role === 'string') setThisRole(e.this_device.role);
      if (closed) return;
      // An open menu's entry takes the platform's words.
      for (const label of root.querySelectorAll('.show-label')) label.textContent = showInFolderLabel(platform);
    },
    () => undefined,
  );

  // --- Showing a photo -----------------------------------------------------

  function show(): void {
    stopPlayer();
    video = nextVideoState(video, 'reset');
    downloadFailed = false;
    systemPlayerFailed = false;
    status.textContent = '';
    closeMenu?.();
    zoom = { ...FITTED };
    original = 'none';
    const item = current();
    if (!item) {
      close();
      return;
    }
    hash = item.hash;
    shown += 1;
    drawSlide(item);
    drawCaption(item);
    drawMore(item);
    updateArrows();
    readDetails(item);
    if (needsNextPage(index, options.items().length, options.hasMore())) void askPage();
  }

  async function askPage(): Promise<void> {
    if (busy) return;
    busy = true;
    try {
      await options.loadMore();
    } catch {
      // The viewer stays where it is.
    }
    busy = false;
    if (closed) return;
    index = indexOfHash(options.items(), hash, index);
    updateArrows();
  }

  async function step(by: 1 | -1): Promise<void> {
    if (closed || busy) return;
    index = indexOfHash(options.items(), hash, index);
    let to = stepIndex(index, by, options.items().length);
    if (to === undefined && by === 1 && options.hasMore()) {
      await askPage();
      if (closed) return;
      to = stepIndex(index, by, options.items().length);
    }
    if (to === undefined) {
      updateArrows();
      return;
    }
    index = to;
    show();
  }

  function updateArrows(): void {
    const length = options.items().length;
    for (const [arrow, can] of [
      [prev, canGoPrevious(index)],
      [next, canGoNext(index, length, options.hasMore())],
    ] as const) {
      arrow.classList.toggle('dim', !can);
      arrow.setAttribute('aria-disabled', String(!can));
    }
  }

  function readDetails(item: PhotoItem): void {
    if (detailsAsked.has(item.hash)) return;
    detailsAsked.add(item.hash);
    client.photo(item.hash).then(
      (d: { file_name?: unknown; flags?: unknown } | undefined) => {
        if (typeof d?.file_name === 'string' && d.file_name !== '') names.set(item.hash, d.file_name);
        if (isGpsCorrected(d?.flags)) gpsCorrected.add(item.hash);
        if (closed || hash !== item.hash) return;
        drawCaption(item);
        for (const name of slide.querySelectorAll('.calm-name')) name.textContent = calmName(item);
      },
      () => undefined,
    );
  }

  function drawCaption(item: PhotoItem): void {
    mount(
      caption,
      captionText(item, names.get(item.hash)),
      isByDate(item) ? [' · ', el('span', { class: 'by-date', title: BY_DATE_HELP }, BY_DATE_MARK)] : null,
      gpsCorrected.has(item.hash) ? [' · ', el('span', { class: 'gps-corrected', title: GPS_CORRECTED_HELP }, GPS_CORRECTED_MARK)] : null,
    );
  }

  const calmName = (item: PhotoItem) => names.get(item.hash) ?? formatFileText(item);

  function calmSlide(item: PhotoItem, withSign = true): HTMLElement {
    return el(
      'div',
      { class: 'viewer-calm' },
      withSign ? icon('photos') : null,
      el('p', { class: 'calm-title' }, NO_PREVIEW_TEXT),
      el('p', { class: 'calm-name' }, calmName(item)),
    );
  }

  // --- Slides --------------------------------------------------------------

  function drawSlide(item: PhotoItem): void {
    const info = slideOf(item, onViewer);
    pictureBox = undefined;
    videoBox = undefined;
    layer = undefined;
    largeImg = smallImg = originalImg = undefined;
    largeLoaded = false;
    if (info.kind === 'picture') slide.replaceChildren(pictureSlide(item, info));
    else if (info.kind === 'video') slide.replaceChildren(videoSlide(item, info));
    else slide.replaceChildren(calmSlide(item));
  }

  function pictureSlide(item: PhotoItem, info: SlideInfo): HTMLElement {
    const gen = shown;
    const box = el('div', { class: 'viewer-picture', title: ZOOM_HELP });
    const inner = el('div', { class: 'viewer-layer' });
    box.append(inner);
    if (info.hasSmall) {
      smallImg = el('img', { class: 'viewer-small', alt: '', src: client.mediaUrl(item.hash, 'preview-320') });
      inner.append(smallImg);
    }
    const large = el('img', { class: 'viewer-large', alt: '', src: client.mediaUrl(item.hash, 'preview-1600') });
    const waiting = info.downloadsPicture
      ? el('div', { class: 'viewer-downloading' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }), DOWNLOADING_TEXT)
      : null;
    large.addEventListener('load', () => {
      if (!still(gen)) return;
      largeLoaded = true;
      smallImg?.remove();
      smallImg = undefined;
      waiting?.remove();
    });
    large.addEventListener('error', () => {
      if (!still(gen)) return;
      if (!onViewer || !info.downloadsPicture) {
        slide.replaceChildren(calmSlide(item));
        return;
      }
      void downloadFailedSlide(item, gen);
    });
    inner.append(large);
    if (waiting) box.append(waiting);
    largeImg = large;
    layer = inner;
    pictureBox = box;
    return box;
  }

  // On a Viewer, a 404 says the Photo home has no preview of the photo;
  // anything else means it could not be reached.
  async function downloadFailedSlide(item: PhotoItem, gen: number): Promise<void> {
    let answer: number | undefined;
    try {
      answer = await client.mediaStatus(item.hash, 'preview-1600');
    } catch {
      answer = undefined;
    }
    if (!still(gen)) return;
    if (answer === 404) {
      slide.replaceChildren(calmSlide(item));
      return;
    }
    await homeKnown;
    if (!still(gen)) return;
    slide.replaceChildren(
      el(
        'div',
        { class: 'viewer-calm' },
        icon('photos'),
        el('p', { class: 'calm-title' }, DOWNLOAD_FAILED_TITLE),
        el('p', null, downloadFailedText(homeName)),
        button('Try again', { kind: 'secondary', onclick: () => drawSlide(item) }),
      ),
    );
  }

  function videoSlide(item: PhotoItem, info: SlideInfo): HTMLElement {
    const gen = shown;
    const box = el('div', { class: 'viewer-video' });
    videoBox = box;
    const posterVariant = info.hasLarge ? 'preview-1600' : onViewer && info.hasSmall ? 'preview-320' : undefined;
    const panel = videoPanel(item, info);
    const calm = () => calmSlide(item, panel === null);
    if (posterVariant) {
      const poster = el('img', { class: 'viewer-large', alt: '', src: client.mediaUrl(item.hash, posterVariant) });
      poster.addEventListener('error', () => {
        if (still(gen) && poster.isConnected) poster.replaceWith(calm());
      });
      box.append(poster);
      // A click beside the fitted poster is on the dark part too.
      largeImg = poster;
    } else {
      box.append(calm());
    }
    if (panel) box.append(panel);
    return box;
  }

  function videoPanel(item: PhotoItem, info: SlideInfo): HTMLElement | null {
    if (video === 'failed' && downloadFailed) {
      const panel = el('div', { class: 'viewer-panel' });
      void homeKnown.then(() => {
        panel.replaceChildren(
          el('p', null, videoDownloadFailedText(homeName)),
          button('Try again', {
            onclick: () => {
              video = nextVideoState(video, 'reset');
              downloadFailed = false;
              play(item);
            },
          }),
        );
      });
      return panel;
    }
    if (video === 'failed') return cannotPlayPanel(item);
    if (!info.canPlay) return null;
    return el(
      'button',
      { type: 'button', class: 'btn primary lg viewer-play', onclick: () => play(item) },
      icon('play'),
      PLAY_VIDEO,
    );
  }

  function cannotPlayPanel(item: PhotoItem): HTMLElement {
    const held = Array.isArray(item.local) && item.local.includes('original');
    const openButton = held
      ? button(OPEN_IN_PLAYER, {
          onclick: async () => {
            const gen = shown;
            openButton!.disabled = true;
            try {
              await client.openPhotoInSystem(item.hash);
            } catch {
              if (!still(gen)) return;
              systemPlayerFailed = true;
              drawSlide(item);
              slide.querySelector<HTMLButtonElement>('.open-in-player')?.focus();
              return;
            }
            if (!still(gen)) return;
            openButton!.disabled = false;
            openButton!.focus();
          },
        })
      : null;
    openButton?.classList.add('open-in-player');
    return el(
      'div',
      { class: 'viewer-panel' },
      el('p', null, CANNOT_PLAY_TEXT),
      systemPlayerFailed ? el('p', { class: 'prob-text' }, VIDEO_OPEN_FAILED) : null,
      el(
        'div',
        { class: 'row' },
        openButton,
        systemPlayerFailed && held ? showButton(SHOW_IN_FOLDER, 'secondary') : null,
      ),
    );
  }

  // --- Videos --------------------------------------------------------------

  function play(item: PhotoItem): void {
    const after = nextVideoState(video, 'play');
    if (after !== 'playing' || video !== 'poster') return;
    video = after;
    const info = slideOf(item, onViewer);
    const posterVariant = info.hasLarge ? 'preview-1600' : onViewer && info.hasSmall ? 'preview-320' : undefined;
    const v = el('video', {
      class: 'viewer-player',
      controls: true,
      autoplay: true,
      playsinline: true,
      poster: posterVariant ? client.mediaUrl(item.hash, posterVariant) : undefined,
    });
    let gotData = false;
    const words = info.downloadsVideo ? el('div', { class: 'viewer-downloading' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }), VIDEO_DOWNLOADING_TEXT) : null;
    const failed = () => {
      if (player !== v || video !== 'playing') return;
      video = nextVideoState(video, 'error');
      downloadFailed = info.downloadsVideo && !gotData;
      stopPlayer();
      drawSlide(item);
    };
    const data = () => {
      gotData = true;
      words?.remove();
    };
    v.addEventListener('loadeddata', () => {
      data();
      // Sound the web view plays while it cannot draw the picture.
      if (v.videoWidth === 0) failed();
    });
    v.addEventListener('canplay', data);
    v.addEventListener('error', failed);
    player = v;
    const box = el('div', { class: 'viewer-video' }, v, words);
    videoBox = box;
    slide.replaceChildren(box);
    v.src = client.mediaUrl(item.hash, 'original');
    v.focus();
  }

  function stopPlayer(): void {
    const v = player;
    player = undefined;
    if (!v) return;
    try {
      v.pause();
    } catch {
      // A player that never started has nothing to pause.
    }
    // Without its source the download stops.
    v.removeAttribute('src');
    try {
      v.load();
    } catch {
      // Nothing to stop.
    }
    v.remove();
  }

  // --- The "More" menu and showing the file -----------------------------------

  function showButton(label: string, kind: 'secondary' | 'menu'): HTMLButtonElement {
    const b =
      kind === 'menu'
        ? el(
            'button',
            { type: 'button', role: 'menuitem', class: 'menu-item show-button' },
            icon('folder'),
            el('span', { class: 'show-label' }, label),
          )
        : el('button', { type: 'button', class: 'btn secondary show-button' }, icon('folder'), el('span', null, label));
    b.disabled = revealing;
    b.addEventListener('click', () => {
      closeMenu?.();
      void reveal();
    });
    return b;
  }

  function drawMore(item: PhotoItem): void {
    moreSlot.replaceChildren();
    if (!(Array.isArray(item.local) && item.local.includes('original'))) return;
    const more = el(
      'button',
      { type: 'button', class: 'btn quiet viewer-more-button', 'aria-haspopup': 'menu', 'aria-expanded': 'false', title: MORE_LABEL },
      icon('more'),
      MORE_LABEL,
    );
    more.addEventListener('click', () => {
      if (closeMenu) {
        closeMenu();
        return;
      }
      const menu = el('div', { class: 'menu', role: 'menu' }, showButton(showInFolderLabel(platform), 'menu'));
      moreSlot.append(menu);
      more.setAttribute('aria-expanded', 'true');
      // The tooltip would cover the entry.
      more.removeAttribute('title');
      closeMenu = () => {
        closeMenu = undefined;
        menu.remove();
        more.setAttribute('aria-expanded', 'false');
        more.setAttribute('title', MORE_LABEL);
      };
      menu.querySelector<HTMLButtonElement>('button:not([disabled])')?.focus();
    });
    moreSlot.append(more);
  }

  async function reveal(): Promise<void> {
    if (revealing) return;
    const on = hash;
    revealing = true;
    const setShowButtons = () => {
      for (const b of root.querySelectorAll<HTMLButtonElement>('.show-button')) b.disabled = revealing;
    };
    setShowButtons();
    status.textContent = OPENING_FOLDER;
    try {
      await client.revealPhoto(on);
      if (!closed && hash === on) status.textContent = '';
    } catch (e) {
      const folder = folderToShowByHand(e);
      if (folder && !closed) showFolderByHand(folder);
      if (!closed && hash === on) status.textContent = FOLDER_OPEN_FAILED;
    } finally {
      revealing = false;
      setShowButtons();
    }
  }

  // --- Zoom ----------------------------------------------------------------

  function zoomable(): boolean {
    return pictureBox !== undefined && largeLoaded && largeImg !== undefined && largeImg.isConnected;
  }

  function geometry(): { geo: ZoomGeometry; limit: number } {
    const boxW = pictureBox?.clientWidth ?? 0;
    const boxH = pictureBox?.clientHeight ?? 0;
    const fit = containedRect(boxW, boxH, largeImg?.naturalWidth ?? 0, largeImg?.naturalHeight ?? 0);
    const item = current();
    const full = fullSizeScale(
      {
        original: original === 'loaded' ? originalImg?.naturalWidth : undefined,
        item: item?.width,
        preview: largeImg?.naturalWidth,
        originalMayDraw: item !== undefined && canZoomOnOriginal(item) && original !== 'failed',
      },
      fit.width,
    );
    return { geo: { boxW, boxH, fitW: fit.width, fitH: fit.height }, limit: zoomLimit(full) };
  }

  function applyZoom(): void {
    if (!layer) return;
    layer.style.transform = isZoomed(zoom) ? `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.s})` : '';
    pictureBox?.classList.toggle('zoomed', isZoomed(zoom));
  }

  function reclamp(): void {
    const { geo, limit } = geometry();
    zoom = clampZoom(zoom, geo, limit);
    applyZoom();
  }

  function zoomTo(target: number, px: number, py: number): void {
    if (!zoomable()) return;
    const { geo, limit } = geometry();
    zoom = zoomAt(zoom, target, px, py, geo, limit);
    applyZoom();
    const item = current();
    if (isZoomed(zoom) && item && canZoomOnOriginal(item) && original === 'none') loadOriginal(item);
  }

  function moveBy(dx: number, dy: number): void {
    const { geo, limit } = geometry();
    zoom = clampZoom({ s: zoom.s, x: zoom.x + dx, y: zoom.y + dy }, geo, limit);
    applyZoom();
  }

  function loadOriginal(item: PhotoItem): void {
    const gen = shown;
    original = 'loading';
    const img = el('img', { class: 'viewer-original', alt: '' });
    img.addEventListener('load', () => {
      if (!still(gen)) return;
      original = 'loaded';
      img.classList.add('loaded');
      reclamp();
    });
    img.addEventListener('error', () => {
      if (!still(gen)) return;
      original = 'failed';
      img.remove();
      originalImg = undefined;
      status.textContent = ORIGINAL_FAILED_TEXT;
      reclamp();
    });
    img.src = client.mediaUrl(item.hash, 'original');
    originalImg = img;
    layer?.append(img);
  }

  // A point of the event counted from the middle of the picture box.
  function fromMiddle(e: MouseEvent): [number, number] {
    const r = pictureBox?.getBoundingClientRect();
    if (!r) return [0, 0];
    return [e.clientX - (r.left + r.width / 2), e.clientY - (r.top + r.height / 2)];
  }

  const onButtonOrPlayer = (t: EventTarget | null) => t instanceof Element && t.closest('button, video') !== null;

  root.addEventListener('dblclick', (e) => {
    if (closeMenu || onButtonOrPlayer(e.target) || !zoomable()) return;
    const [px, py] = fromMiddle(e);
    zoomTo(doubleClickScale(zoom, geometry().limit), px, py);
  });

  root.addEventListener(
    'wheel',
    (e) => {
      if (!zoomable()) return;
      if (e.ctrlKey) {
        e.preventDefault();
        const [px, py] = fromMiddle(e);
        zoomTo(zoom.s * wheelFactor(e.deltaY, e.deltaMode), px, py);
      } else if (isZoomed(zoom)) {
        e.preventDefault();
        moveBy(-e.deltaX, -e.deltaY);
      }
    },
    { passive: false },
  );

  root.addEventListener('pointerdown', (e) => {
    // Only the click that ends a drag is not a click: a drag that ended
    // with no click leaves the next one alone.
    justDragged = false;
    if (e.button !== 0 || !isZoomed(zoom) || onButtonOrPlayer(e.target)) return;
    drag = { id: e.pointerId, x0: e.clientX, y0: e.clientY, zx: zoom.x, zy: zoom.y, moving: false };
  });
  root.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const dx = e.clientX - drag.x0;
    const dy = e.clientY - drag.y0;
    if (!drag.moving && Math.abs(dx) + Math.abs(dy) < DRAG_START_PX) return;
    drag.moving = true;
    const { geo, limit } = geometry();
    zoom = clampZoom({ s: zoom.s, x: drag.zx + dx, y: drag.zy + dy }, geo, limit);
    applyZoom();
  });
  const endDrag = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.id) return;
    justDragged = drag.moving;
    drag = undefined;
  };
  root.addEventListener('pointerup', endDrag);
  root.addEventListener('pointercancel', endDrag);

  // --- Closing by a click on the dark part -------------------------------------

  root.addEventListener(
    'click',
    (e) => {
      if (closeMenu) {
        const menu = moreSlot.querySelector('.menu');
        if (menu && e.target instanceof Node && menu.contains(e.target)) return;
        // A click anywhere else only closes the menu.
        e.stopPropagation();
        e.preventDefault();
        closeMenu();
        return;
      }
      if (justDragged) {
        justDragged = false;
        e.stopPropagation();
        return;
      }
    },
    true,
  );

  root.addEventListener('click', (e) => {
    const t = e.target;
    if (!(t instanceof Element) || t.closest('button')) return;
    if (isZoomed(zoom)) return;
    const dark = [root, stage, slide, pictureBox, videoBox, topBar, layer];
    if (dark.includes(t as HTMLElement)) {
      close();
      return;
    }
    if (t instanceof HTMLImageElement && (t === largeImg || t === smallImg)) {
      // The image element spans the box; only the fitted picture inside it
      // counts as the photo.
      const r = t.getBoundingClientRect();
      const natW = t === smallImg ? (largeImg?.naturalWidth || t.naturalWidth) : t.naturalWidth;
      const natH = t === smallImg ? (largeImg?.naturalHeight || t.naturalHeight) : t.naturalHeight;
      const fitted = containedRect(r.width, r.height, natW, natH);
      if (!onPicture(fitted, e.clientX - r.left, e.clientY - r.top)) close();
    }
  });

  // --- Keys ----------------------------------------------------------------

  function focusables(): HTMLElement[] {
    return [...root.querySelectorAll<HTMLElement>('button:not([disabled]), video, [tabindex]:not([tabindex="-1"])')];
  }

  const onKey = (e: KeyboardEvent) => {
    if (closed) return;
    // A dialog over the viewer (the folder to open by hand) keeps its keys.
    const active = document.activeElement;
    const over = active instanceof Element ? active.closest('[role="dialog"]') : null;
    if (over && over !== root) return;
    const inPlayer = e.target instanceof Element && e.target.closest('video') !== null;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      if (closeMenu) {
        closeMenu();
        moreSlot.querySelector<HTMLButtonElement>('.viewer-more-button')?.focus();
        return;
      }
      close();
      return;
    }
    if (e.key === 'Tab') {
      const list = focusables();
      const first = list[0];
      const last = list[list.length - 1];
      if (!first || !last) return;
      const active = document.activeElement;
      const inside = active instanceof Node && root.contains(active);
      if (e.shiftKey && (!inside || active === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || active === last)) {
        e.preventDefault();
        first.focus();
      }
      return;
    }
    if (inPlayer || closeMenu) return;
    const plain = !e.ctrlKey && !e.metaKey && !e.altKey;
    if (plain && zoomable()) {
      const keyZoom: Record<string, number> = { '+': zoom.s * ZOOM_KEY_STEP, '=': zoom.s * ZOOM_KEY_STEP, '-': zoom.s / ZOOM_KEY_STEP, _: zoom.s / ZOOM_KEY_STEP, '0': ZOOM_MIN };
      const target = keyZoom[e.key];
      if (target !== undefined) {
        e.preventDefault();
        zoomTo(target, 0, 0);
        return;
      }
    }
    const moves: Record<string, [number, number]> = {
      ArrowLeft: [ZOOM_PAN_STEP, 0],
      ArrowRight: [-ZOOM_PAN_STEP, 0],
      ArrowUp: [0, ZOOM_PAN_STEP],
      ArrowDown: [0, -ZOOM_PAN_STEP],
    };
    const move = moves[e.key];
    if (plain && move && isZoomed(zoom)) {
      e.preventDefault();
      moveBy(move[0], move[1]);
      return;
    }
    if (e.altKey || e.ctrlKey) return;
    if (e.key === 'ArrowRight') {
      e.preventDefault();
      void step(1);
    } else if (e.key === 'ArrowLeft') {
      e.preventDefault();
      void step(-1);
    }
  };

  const onResize = () => {
    if (isZoomed(zoom)) reclamp();
  };

  function close(): void {
    if (closed) return;
    closed = true;
    stopPlayer();
    closeMenu?.();
    document.removeEventListener('keydown', onKey, true);
    window.removeEventListener('resize', onResize);
    root.remove();
    options.onClose(hash);
  }

  document.addEventListener('keydown', onKey, true);
  window.addEventListener('resize', onResize);
  document.body.append(root);
  closeButton.focus();
  show();
  return { close };
}
