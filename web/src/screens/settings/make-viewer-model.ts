// What "Make this computer a Viewer" decides and says.

import { ApiError, isClockSkew } from '../../api/errors';
import { formatBytes, formatCount } from '../../ui/format';

export const MAKE_VIEWER_TITLE = 'Make this computer a Viewer';
export const MAKE_VIEWER_BUTTON = 'Make this computer a Viewer…';
export const MAKE_VIEWER_INTRO =
  'A Viewer shows every photo of the family with a small preview. It keeps only the albums you choose. A photo that is not kept opens from a Photo home when you click it. A Viewer is not a backup.';
export const NEEDS_ANOTHER_PHOTO_HOME =
  'Not possible now: this is the family\'s only Photo home. Another Photo home is needed first. Add one on another computer and let it copy the photos.';
export const CONFIRM_TITLE = 'Make this computer a Viewer?';
export const CONFIRM_BUTTON = 'Make it a Viewer';
export const CANCEL = 'Cancel';
export const CHECKING = 'Checking the other computers…';
export const DONE_TEXT = 'This computer is a Viewer now.';
export const NOTHING_DELETED = 'Nothing is deleted.';
export const RESTART_AFTER_MS = 1_500;

export type RoleOptions = { current?: string; free_bytes?: number; library_bytes?: number };
export type Availability = { enabled: boolean; reason?: string };
export type MakeViewerState = { role: string; options: RoleOptions | undefined; availability: Availability };

const record = (v: unknown): Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const bytes = (v: unknown): number | undefined =>
  typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : undefined;

export function canLowerToViewer(role: unknown): boolean {
  return role === 'photo_home' || role === 'mirror';
}

export function readRoleOptions(answer: unknown): RoleOptions | undefined {
  if (typeof answer !== 'object' || answer === null) return undefined;
  const a = record(answer);
  const out: RoleOptions = {};
  if (typeof a.current === 'string' && a.current !== '') out.current = a.current;
  const free = bytes(a.free_bytes);
  if (free !== undefined) out.free_bytes = free;
  const library = bytes(a.library_bytes);
  if (library !== undefined) out.library_bytes = library;
  return out;
}

export function otherPhotoHomes(devices: readonly unknown[], thisId: unknown): unknown[] {
  return devices.filter((d) => {
    const r = record(d);
    return r.kind === 'computer' && r.id !== thisId && r.role === 'photo_home';
  });
}

// An unreadable device list leaves the decision to the engine.
export function makeViewerAvailability(role: unknown, devices: unknown, thisId: unknown): Availability {
  if (!canLowerToViewer(role)) return { enabled: false };
  if (role === 'photo_home' && Array.isArray(devices) && otherPhotoHomes(devices, thisId).length === 0) {
    return { enabled: false, reason: NEEDS_ANOTHER_PHOTO_HOME };
  }
  return { enabled: true };
}

export function roomLine(options: RoleOptions): string | undefined {
  if (options.free_bytes === undefined) return undefined;
  const free = `Free space on this computer: ${formatBytes(options.free_bytes)}.`;
  return options.library_bytes === undefined
    ? free
    : `${free} The family's photos take ${formatBytes(options.library_bytes)}.`;
}

export function confirmLines(role: string, folder: string | undefined): string[] {
  const where = folder && folder.trim() !== '' ? folder : 'the photo folder';
  const lines = [
    'This computer will show every photo with a small preview and keep only the albums you choose.',
    `${NOTHING_DELETED} The photos already on this computer stay in ${where}, so no space is freed yet.`,
  ];
  if (role === 'mirror') lines.push('This computer keeps a backup copy now. As a Viewer it is not a backup any more.');
  if (role === 'photo_home') {
    lines.push(
      'Phones will not back up to this computer any more.',
      'First, Quorrel checks that another computer holds every photo that is on this one.',
    );
  }
  return lines;
}

export function refusalText(error: unknown): string {
  if (isClockSkew(error)) {
    return 'Nothing was changed. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.';
  }
  const status = error instanceof ApiError ? error.status : undefined;
  const details = error instanceof ApiError ? error.details : undefined;
  if (status === 409 && details?.reason === 'only_copy') {
    const photos = details.photos;
    const some =
      typeof photos === 'number' && Number.isFinite(photos) && photos >= 1
        ? photos === 1
          ? '1 photo is only on this computer'
          : `${formatCount(photos)} photos are only on this computer`
        : 'Some photos are only on this computer';
    return `${some}. No other Photo home or Mirror holds them yet. Nothing was changed. Wait until another computer has copied them, then try again.`;
  }
  if (status === 409 && details?.reason === 'last_photo_home') {
    return 'This is the family\'s only Photo home. Another Photo home is needed first. Nothing was changed.';
  }
  if (status === 403) return 'This computer cannot take this role. Nothing was changed.';
  return 'The role could not be changed. Nothing was changed. Try again.';
}
