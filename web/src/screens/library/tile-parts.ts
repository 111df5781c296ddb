// Parts of a photo tile shared by the screens that show photos.

import { el } from '../../ui/dom';
import { icon } from '../../ui/pieces';

export type TileItem = { media?: string; duration_ms?: unknown };

export function videoLength(ms: number): string {
  const total = Math.floor(Math.max(0, ms) / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function videoMark(item: TileItem): HTMLElement | null {
  if (item.media !== 'video') return null;
  const ms = item.duration_ms;
  return el(
    'span',
    { class: 'video-mark' },
    icon('play'),
    typeof ms === 'number' && Number.isFinite(ms) ? el('span', null, videoLength(ms)) : null,
  );
}

export function makeTileKeyboardReachable(tile: HTMLElement, label: string, activate: () => void): void {
  tile.tabIndex = 0;
  tile.setAttribute('role', 'button');
  tile.setAttribute('aria-label', label);
  tile.addEventListener('keydown', (e) => {
    if (e.target !== tile) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      activate();
    }
  });
}

export function openButton(label: string): HTMLButtonElement {
  return el('button', { type: 'button', class: 'photo-tile-open', 'aria-label': label });
}
