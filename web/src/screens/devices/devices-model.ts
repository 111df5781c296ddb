// The Devices screen's decisions and words: the groups, the row lines, the
// camera rows and the folder refusals. Home shows some of them too.

import { ApiError } from '../../api/errors';
import { formatCount, formatDate, formatRelative } from '../../ui/format';
import { countOf, shownDevices } from '../home/home-model';
import { type Json, isRecord } from '../../ui/json';

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export type DeviceGroups = { phones: Json[]; left: Json[]; computers: Json[]; leftComputers: Json[] };

// Newest leaving first; one without a time goes last.
function byLeaving(a: Json, b: Json): number {
  const at = (d: Json) => (finite(d.left_ms) ? d.left_ms : -Infinity);
  return at(b) - at(a);
}

export function groupDevices(items: unknown): DeviceGroups {
  const all = (Array.isArray(items) ? items : []).filter(isRecord).filter((d) => d.status !== 'removed');
  const phones = all.filter((d) => d.kind === 'phone');
  const computers = all.filter((d) => d.kind === 'computer');
  return {
    phones: phones.filter((d) => d.status !== 'left'),
    left: phones.filter((d) => d.status === 'left').sort(byLeaving),
    computers: computers.filter((d) => d.status !== 'left'),
    leftComputers: computers.filter((d) => d.status === 'left').sort(byLeaving),
  };
}

// Home's list: every device but those that left.
export const homeDevices = shownDevices;

export function photosLine(stats: unknown): string {
  const s = isRecord(stats) ? stats : {};
  const n = countOf(s.on_phone);
  const copies = countOf(s.copies);
  const base = n === 1 ? '1 photo' : `${formatCount(n)} photos`;
  if (copies <= 0) return base;
  return copies === 1
    ? `${base} · 1 is a copy of a photo already here`
    : `${base} · ${formatCount(copies)} are copies of photos already here`;
}

// A Viewer holds no originals; a phone that sent stats and has nothing
// stored has no folder yet.
export function phoneHasFolder(device: Json, thisIsViewer: boolean): boolean {
  if (thisIsViewer) return false;
  return !isRecord(device.stats) || countOf(device.stats.stored) > 0;
}

export function folderOpenMessage(error: unknown): string {
  if (error instanceof ApiError && error.status === 404) {
    return 'The folder could not be opened. It may not exist yet: nothing has been copied from this device.';
  }
  if (error instanceof ApiError && error.status === 409 && error.details?.reason === 'file_in_use') {
    return 'The folder could not be opened now: another program is using it. Try again in a moment.';
  }
  return 'The folder could not be opened. Please try again.';
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatDateTime(ms: number): string {
  const d = new Date(ms);
  return `${formatDate(ms)}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export type CameraRowWords = {
  title: string;
  owner: string;
  items: string;
  hasItems: boolean;
  lastImport?: { text: string; exact: string };
};

export function cameraRow(camera: Json, nowMs: number): CameraRowWords {
  const title = typeof camera.name === 'string' && camera.name.trim() !== '' ? camera.name : 'Camera';
  const person = typeof camera.person_name === 'string' && camera.person_name !== '' ? camera.person_name : undefined;
  const owner = person === undefined ? 'Owner not known' : person === 'Family' ? 'Family camera' : `${person}'s camera`;
  const n = finite(camera.items) ? camera.items : 0;
  const last = finite(camera.last_import_ms) ? camera.last_import_ms : undefined;
  const imported = n > 0 && last !== undefined;
  const words: CameraRowWords = {
    title,
    owner,
    items: imported ? `${formatCount(n)} ${n === 1 ? 'item' : 'items'}` : 'Nothing imported yet',
    hasItems: n > 0,
  };
  if (imported) words.lastImport = { text: `last import ${formatRelative(last, nowMs)}`, exact: formatDateTime(last) };
  return words;
}

// This computer's row decides what the screen offers.
export function thisComputer(items: readonly Json[]): { photoHome: boolean; viewer: boolean } {
  const me = items.find((d) => d.kind === 'computer' && d.this === true);
  if (!me) return { photoHome: false, viewer: false };
  const role = me.role ?? 'photo_home';
  return { photoHome: role === 'photo_home', viewer: role === 'viewer' };
}

export function computerRoleText(role: unknown): string {
  if (role === undefined || role === null || role === 'photo_home') return 'Photo home · a full copy of every photo';
  if (role === 'mirror') return 'Mirror · a full backup copy';
  if (role === 'viewer') return 'Viewer · not a backup';
  return typeof role === 'string' ? role : 'Photo home · a full copy of every photo';
}

export type RemoveReason = 'lost_or_stolen' | 'sold_or_replaced';

export function whatStays(device: Json): string {
  if (device.kind !== 'phone') {
    return 'Its photos stay on that computer. From now on it cannot take backups or see the family\'s photos.';
  }
  const stored = isRecord(device.stats) ? countOf(device.stats.stored) : 0;
  const folder = typeof device.folder_name === 'string' && device.folder_name !== '' ? device.folder_name : 'its folder';
  return stored === 1
    ? `Its 1 photo stays in ${folder}. From now on it cannot back up or see the family's photos.`
    : `Its ${formatCount(stored)} photos stay in ${folder}. From now on it cannot back up or see the family's photos.`;
}

export function removeRefusal(error: unknown, what: 'phone' | 'computer'): string {
  const code = error instanceof ApiError ? error.code : undefined;
  if (code === 'role_not_allowed') return 'Only a Photo home can remove a device.';
  if (code === 'not_found') return 'This device is already gone.';
  return `The ${what} could not be removed. Try again.`;
}
