// A phone's status tag, shared by the Devices screen and Home.

import { el } from '../../ui/dom';
import { formatCount, formatDate, formatEta } from '../../ui/format';
import { tag } from '../../ui/pieces';
import { waitingPhotos } from '../home/home-model';
import type { Json } from '../../ui/json';

export const NOT_SEEN_DAYS = 30;
const DAY_MS = 24 * 60 * 60 * 1000;

export function notSeenForDays(device: Json, nowMs: number): boolean {
  if (device.online === true || device.status === 'backing_up') return false;
  const seen = device.last_seen_ms;
  if (typeof seen !== 'number' || !Number.isFinite(seen)) return false;
  return nowMs - seen >= NOT_SEEN_DAYS * DAY_MS;
}

export function leftText(device: Json): string {
  const at = device.left_ms;
  return typeof at === 'number' && Number.isFinite(at) && at > 0 ? `Left the family on ${formatDate(at)}` : 'Left the family';
}

function backingUp(progress: Json): HTMLElement {
  const done = typeof progress.done_items === 'number' && Number.isFinite(progress.done_items) ? progress.done_items : 0;
  const total = typeof progress.total_items === 'number' && Number.isFinite(progress.total_items) ? progress.total_items : 0;
  const eta = formatEta(progress.eta_s);
  const percent = total > 0 ? Math.max(0, Math.min(100, Math.round((done / total) * 100))) : 0;
  const fill = el('div', { class: 'fill' });
  fill.style.width = `${percent}%`;
  return el(
    'div',
    { class: 'backing-up' },
    el('div', { class: 'line' }, `Backing up ${formatCount(done)} of ${formatCount(total)}${eta ? `. ${eta}` : ''}`),
    el('div', { class: 'bar', role: 'presentation' }, fill),
  );
}

export function phoneStatusTag(device: Json, nowMs: number): HTMLElement {
  const status = device.status;
  const progress = device.progress;
  if (status === 'backing_up' && typeof progress === 'object' && progress !== null) return backingUp(progress);
  if (status !== 'left' && notSeenForDays(device, nowMs)) return tag('away', null, 'Not seen for 30 days');
  if (status === 'waiting') {
    const n = waitingPhotos(device.stats);
    return tag('att', 'clock', n === 1 ? '1 photo waiting' : `${formatCount(n)} photos waiting`);
  }
  if (status === 'stopped') {
    return tag('prob', 'stop', device.stop_reason === 'permission' ? 'Cannot see all its photos' : 'Stopped');
  }
  if (status === 'left') return tag('neutral', null, leftText(device));
  if (status === 'backing_up') return tag('action', 'sync', 'Backing up now');
  if (status === undefined || status === null) return tag('neutral', 'clock', 'Waiting for the first backup');
  return tag('safe', 'check', 'Up to date');
}
