// What a Viewer knows about keeping an album here: the kept albums, the
// Photo home's name and the free space, and the words of an album's "Keep
// on this computer" row.

import type { QorClient } from '../../api/client';
import { formatBytes, formatCount } from '../../ui/format';

export type KeptAlbum = { id: string; found: boolean; photos: number; copies_here: number };
export type Kept = { albums: KeptAlbum[]; kept_bytes: number };
// Each part is missing when its call failed: the page then shows less.
export type ViewerAlbumsContext = { kept?: Kept; fromName?: string; freeBytes?: number };

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

export function readKept(answer: any): Kept {
  const albums = (Array.isArray(answer?.albums) ? answer.albums : [])
    .filter((a: any) => typeof a?.id === 'string')
    .map((a: any) => ({ id: a.id, found: a.found !== false, photos: count(a.photos), copies_here: count(a.copies_here) }));
  return { albums, kept_bytes: count(answer?.kept_bytes) };
}

export function fromName(name: unknown): string {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  return trimmed === '' ? 'the Photo home' : trimmed;
}

export async function loadViewerAlbumsContext(client: QorClient): Promise<ViewerAlbumsContext> {
  const [kept, viewer, storage] = await Promise.allSettled([client.viewerKept(), client.thisViewer(), client.storage()]);
  const out: ViewerAlbumsContext = {};
  if (kept.status === 'fulfilled') out.kept = readKept(kept.value);
  if (viewer.status === 'fulfilled') out.fromName = typeof viewer.value?.from_name === 'string' ? viewer.value.from_name : '';
  const free = storage.status === 'fulfilled' ? storage.value?.free_bytes : undefined;
  if (typeof free === 'number' && Number.isFinite(free) && free >= 0) out.freeBytes = free;
  return out;
}

export function averagePhotoBytes(kept: Kept | undefined): number | undefined {
  if (!kept) return undefined;
  const copies = kept.albums.reduce((sum, a) => sum + a.copies_here, 0);
  return kept.kept_bytes > 0 && copies > 0 ? kept.kept_bytes / copies : undefined;
}

export function keepCostBytes(photoCount: number, sizeBytes: unknown, kept: Kept | undefined): number | undefined {
  if (typeof sizeBytes === 'number' && Number.isFinite(sizeBytes) && sizeBytes >= 0) return sizeBytes;
  const average = averagePhotoBytes(kept);
  return average === undefined ? undefined : Math.round(photoCount * average);
}

export type KeepView = { kept: boolean; line: string; note?: string; warning?: string };

const photos = (n: number) => `${formatCount(n)} ${n === 1 ? 'photo' : 'photos'}`;

export function keepView(
  photoCount: number,
  entry: KeptAlbum | undefined,
  cost: number | undefined,
  free: number | undefined,
  from: string,
): KeepView {
  if (entry) {
    // An album that grew since it was kept counts its photos of now.
    const total = Math.max(entry.photos, photoCount);
    const here = Math.min(entry.copies_here, total);
    return {
      kept: true,
      line:
        here >= total
          ? `All ${photos(total)} are copied to the folder Albums on this computer.`
          : `Copying: ${formatCount(here)} of ${photos(total)} to the folder Albums on this computer.`,
      note: 'If you turn it off, the copies leave this computer after the Photo home has confirmed that it holds the photos. Nothing is deleted on the Photo home.',
    };
  }
  const size = cost === undefined ? '' : ` (about ${formatBytes(cost)})`;
  const freeText = free === undefined ? '' : ` Free space on this computer: ${formatBytes(free)}.`;
  return {
    kept: false,
    line: `Copies ${photos(photoCount)}${size} to the folder Albums on this computer. They stay here when ${from} is off.${freeText}`,
    warning:
      cost !== undefined && free !== undefined && cost > free
        ? 'This is more than the free space on this computer. Make room first.'
        : undefined,
  };
}
