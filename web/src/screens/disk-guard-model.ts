// The disk guard screen's words: freeing space, and the free space at which
// backups run again.

import { formatBytes } from '../format';
import { fileManagerName, trashWord } from '../platform-words';
import { countOf } from './home-model';

// The engine lets transfers run again only once free space is this far
// above what it always keeps free, so that they do not flap at the edge.
export const RESUME_MARGIN_BYTES = 5 * 1024 * 1024 * 1024;

export function freeUpSpaceText(platform: string | undefined): string {
  return `Empty the ${trashWord(platform)}, or move other files to another drive. Photos deleted in ${fileManagerName(platform)} come back from another copy; to remove photos, use "Delete for good on this computer".`;
}

export function resumeLine(drive: string, guardBytes: unknown): string {
  return `Backup starts again by itself when ${drive} has ${formatBytes(countOf(guardBytes) + RESUME_MARGIN_BYTES)} free.`;
}

export function noViewerText(computer: string): string {
  return `Not possible now: ${computer} holds the only full copy.`;
}

export const MOVE_PHOTOS_TITLE = 'Move the photos to a bigger drive';

export function movePhotosText(folder: string): string {
  return `Close Quorrel, move the folder ${folder} to the new drive, open Quorrel and show it the new place.`;
}
