// The photo viewer's rules without the page: which slide a photo gets, how
// stepping follows a list that changes behind it, the video's states, the
// small texts, and the zoom arithmetic.

import { longDay, type PhotoItem } from './library-model';
import { videoLength } from './tile-parts';

export const ZOOM_MIN = 1;
export const ZOOM_MIN_LIMIT = 2;
export const ZOOM_KEY_STEP = 1.5;
export const ZOOM_PAN_STEP = 80;
// Within this of the fitted scale the photo counts as fitted.
const FITTED_EPSILON = 0.001;
// The formats the window draws itself; other originals zoom on the preview.
export const ORIGINAL_FORMATS: ReadonlySet<string> = new Set(['jpeg', 'jpg', 'png', 'gif', 'webp', 'bmp']);

export const VIEWER_LABEL = 'Photo viewer';
export const ZOOM_HELP = 'Double-click or Ctrl and the mouse wheel to zoom. Keys + and - zoom, 0 shows the whole photo.';
export const NO_PREVIEW_TEXT = 'No preview for this file';
export const DOWNLOADING_TEXT = 'Downloading…';
export const DOWNLOAD_FAILED_TITLE = 'This photo could not be downloaded';
export const VIDEO_DOWNLOADING_TEXT = 'Downloading the video… A video is downloaded whole before it plays.';
export const CANNOT_PLAY_TEXT = 'This computer cannot play this video here.';
export const PLAY_VIDEO = 'Play video';
export const ORIGINAL_FAILED_TEXT = 'The full-size photo could not be opened. This is the large preview.';
export const GPS_CORRECTED_MARK = 'Date corrected from GPS';
export const GPS_CORRECTED_HELP =
  'The clock of the camera was wrong. The date of this photo comes from the GPS time saved in the photo.';
export const MORE_LABEL = 'More';

export type ViewerItem = Pick<PhotoItem, 'hash' | 'local_date' | 'local' | 'media' | 'format' | 'width' | 'by_date'>;

const holds = (item: ViewerItem, what: string) => Array.isArray(item.local) && item.local.includes(what);

export type SlideInfo = {
  kind: 'picture' | 'video' | 'none';
  hasLarge: boolean;
  hasSmall: boolean;
  canPlay: boolean;
  downloadsPicture: boolean;
  downloadsVideo: boolean;
};

// On a Viewer every photo may be fetched from the Photo home, so it gets a
// picture slide even when nothing of it is held here.
export function slideOf(item: ViewerItem, onViewer: boolean): SlideInfo {
  const hasLarge = holds(item, 'preview_1600');
  const hasSmall = holds(item, 'preview_320');
  const hasOriginal = holds(item, 'original');
  if (item.media === 'video') {
    return {
      kind: 'video',
      hasLarge,
      hasSmall,
      canPlay: hasOriginal || onViewer,
      downloadsPicture: false,
      downloadsVideo: onViewer && !hasOriginal,
    };
  }
  if (hasLarge || onViewer) {
    return { kind: 'picture', hasLarge: true, hasSmall, canPlay: false, downloadsPicture: onViewer && !hasLarge, downloadsVideo: false };
  }
  return { kind: 'none', hasLarge: false, hasSmall, canPlay: false, downloadsPicture: false, downloadsVideo: false };
}

export function stepIndex(index: number, by: 1 | -1, length: number): number | undefined {
  const next = index + by;
  return next >= 0 && next < length ? next : undefined;
}

// The photo's place in a list read again; when it left the list, the old
// place kept inside the list.
export function indexOfHash(items: readonly { hash: string }[], hash: string, oldIndex: number): number {
  const found = items.findIndex((p) => p.hash === hash);
  if (found >= 0) return found;
  return Math.max(0, Math.min(oldIndex, items.length - 1));
}

export function needsNextPage(index: number, length: number, hasMore: boolean): boolean {
  return hasMore && index >= length - 1;
}

export function canGoNext(index: number, length: number, hasMore: boolean): boolean {
  return index < length - 1 || hasMore;
}

export function canGoPrevious(index: number): boolean {
  return index > 0;
}

export type Rect = { left: number; top: number; width: number; height: number };

// Where a picture of the natural size lies when fitted whole into its box
// and centred, as the page draws it.
export function containedRect(boxW: number, boxH: number, naturalW: number, naturalH: number): Rect {
  if (!(boxW > 0 && boxH > 0 && naturalW > 0 && naturalH > 0)) return { left: 0, top: 0, width: Math.max(0, boxW), height: Math.max(0, boxH) };
  const scale = Math.min(boxW / naturalW, boxH / naturalH);
  const width = naturalW * scale;
  const height = naturalH * scale;
  return { left: (boxW - width) / 2, top: (boxH - height) / 2, width, height };
}

export function onPicture(rect: Rect, x: number, y: number): boolean {
  return x >= rect.left && x <= rect.left + rect.width && y >= rect.top && y <= rect.top + rect.height;
}

export type VideoState = 'poster' | 'playing' | 'failed';
export type VideoEvent = 'play' | 'error' | 'reset';

export function nextVideoState(state: VideoState, event: VideoEvent): VideoState {
  if (event === 'reset') return 'poster';
  if (event === 'play') return state === 'poster' ? 'playing' : state;
  return state === 'playing' ? 'failed' : state;
}

export function durationText(ms: number): string {
  return videoLength(Number.isFinite(ms) ? ms : 0);
}

// The photo's own day, never moved to another time zone.
export function dateLine(localDate: string): string {
  if (localDate === '') return 'No date';
  return longDay(localDate) || localDate;
}

export function captionText(item: ViewerItem, fileName: string | undefined): string {
  const date = dateLine(item.local_date);
  return fileName ? `${fileName} · ${date}` : date;
}

export function tileLabel(item: ViewerItem): string {
  return `Open ${item.media === 'video' ? 'video' : 'photo'} from ${dateLine(item.local_date)}`;
}

export function isGpsCorrected(flags: unknown): boolean {
  return Array.isArray(flags) && flags.includes('gps_corrected');
}

// The calm slide names the file by its format until its name is read.
export function formatFileText(item: ViewerItem): string {
  return `${(typeof item.format === 'string' ? item.format : '').toUpperCase()} file`.trim();
}

const homeName = (name: string | undefined) => (name && name.trim() !== '' ? name.trim() : 'The Photo home');

export function downloadFailedText(name: string | undefined): string {
  return `It is not kept on this computer. ${homeName(name)} may be off. Turn it on and connect it to the same home network, then try again.`;
}

export function videoDownloadFailedText(name: string | undefined): string {
  return `The video could not be downloaded. ${homeName(name)} may be off. Try again when it is on.`;
}

export function canZoomOnOriginal(item: ViewerItem): boolean {
  return (
    item.media !== 'video' &&
    holds(item, 'original') &&
    typeof item.format === 'string' &&
    ORIGINAL_FORMATS.has(item.format.toLowerCase())
  );
}

export type ZoomState = { s: number; x: number; y: number };
export type ZoomGeometry = { boxW: number; boxH: number; fitW: number; fitH: number };

export const FITTED: ZoomState = { s: ZOOM_MIN, x: 0, y: 0 };

const usable = (n: number | undefined): n is number => typeof n === 'number' && Number.isFinite(n) && n > 0;

// How many times the fitted width the photo is at full size: the loaded
// original's width, else the item's while the original may still be drawn,
// else the large preview's.
export function fullSizeScale(
  widths: { original?: number | undefined; item?: number | undefined; preview?: number | undefined; originalMayDraw: boolean },
  fitW: number,
): number {
  const full = usable(widths.original)
    ? widths.original
    : widths.originalMayDraw && usable(widths.item)
      ? widths.item
      : widths.preview;
  return usable(full) && usable(fitW) ? full / fitW : ZOOM_MIN_LIMIT;
}

// At most the photo at full size, and never less than twice.
export function zoomLimit(fullScale: number): number {
  return Number.isFinite(fullScale) ? Math.max(ZOOM_MIN_LIMIT, fullScale) : ZOOM_MIN_LIMIT;
}

export function isZoomed(zoom: ZoomState): boolean {
  return zoom.s > ZOOM_MIN + FITTED_EPSILON;
}

const within = (n: number, low: number, high: number) => Math.min(high, Math.max(low, n));

// A zoomed photo cannot be moved past its own edges, and a side smaller
// than the box stays in the middle.
export function clampZoom(zoom: ZoomState, geo: ZoomGeometry, limit: number): ZoomState {
  const s = Number.isFinite(zoom.s) ? within(zoom.s, ZOOM_MIN, Math.max(ZOOM_MIN, limit)) : ZOOM_MIN;
  if (s <= ZOOM_MIN + FITTED_EPSILON) return { ...FITTED };
  const overX = Math.max(0, (geo.fitW * s - geo.boxW) / 2);
  const overY = Math.max(0, (geo.fitH * s - geo.boxH) / 2);
  const x = Number.isFinite(zoom.x) ? within(zoom.x, -overX, overX) : 0;
  const y = Number.isFinite(zoom.y) ? within(zoom.y, -overY, overY) : 0;
  return { s, x: x + 0, y: y + 0 };
}

// Zooms to `target` keeping the point (px, py), counted from the box's
// middle, where it is on the screen.
export function zoomAt(zoom: ZoomState, target: number, px: number, py: number, geo: ZoomGeometry, limit: number): ZoomState {
  const s = Number.isFinite(target) ? within(target, ZOOM_MIN, Math.max(ZOOM_MIN, limit)) : ZOOM_MIN;
  const ratio = s / (zoom.s > 0 && Number.isFinite(zoom.s) ? zoom.s : ZOOM_MIN);
  return clampZoom({ s, x: px - ratio * (px - zoom.x), y: py - ratio * (py - zoom.y) }, geo, limit);
}

export function doubleClickScale(zoom: ZoomState, limit: number): number {
  return isZoomed(zoom) ? ZOOM_MIN : limit;
}

const WHEEL_LINE_PX = 16;
const WHEEL_PAGE_PX = 400;
const WHEEL_CAP_PX = 300;

// deltaMode 1 counts lines, 2 pages; a fling is capped so that one turn of
// the wheel never jumps more than a step.
export function wheelFactor(deltaY: number, deltaMode: number): number {
  if (!Number.isFinite(deltaY)) return 1;
  const px = deltaY * (deltaMode === 1 ? WHEEL_LINE_PX : deltaMode === 2 ? WHEEL_PAGE_PX : 1);
  return Math.exp(-0.0025 * within(px, -WHEEL_CAP_PX, WHEEL_CAP_PX));
}
