// The disk guard screen's words: freeing space, and the free space at which
// backups run again.

import { formatBytes } from '../../ui/format';
import { fileManagerName, trashWord } from '../../ui/platform-words';
import { countOf } from './home-model';

// Transfers run again only once free space is this far above what is always
// kept free, so that they do not flap at the edge. The engine names its own
// level (`resume_bytes`), which a small volume makes lower; this margin
// stands in only where it does not.
export const RESUME_MARGIN_BYTES = 5_000_000_000;

export const VIEWER_TEXT =
  'This computer then shows small previews and keeps only the albums you choose. Nothing is deleted. The photos stay where they are, so no space is freed yet. Another Photo home keeps the family\'s photos safe.';

export function freeUpSpaceText(platform: string | undefined): string {
  return `Empty the ${trashWord(platform)}, or move other files to another drive. Photos deleted in ${fileManagerName(platform)} come back from another copy; to remove photos, use "Delete for good on this computer".`;
}

export function resumeLine(drive: string, guardBytes: unknown, resumeBytes?: unknown): string {
  const level =
    typeof resumeBytes === 'number' && Number.isFinite(resumeBytes) && resumeBytes >= 0
      ? resumeBytes
      : countOf(guardBytes) + RESUME_MARGIN_BYTES;
  return `Backup starts again by itself when ${drive} has ${formatBytes(level)} free.`;
}

export function noViewerText(computer: string): string {
  return `Not possible now: ${computer} holds the only full copy.`;
}

export const MOVE_PHOTOS_TITLE = 'Move the photos to a bigger drive';

export function movePhotosText(folder: string): string {
  return `Close Quorrel, move the folder ${folder} to the new drive, open Quorrel and show it the new place.`;
}
