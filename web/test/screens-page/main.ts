// A page of its own for the browser tests of the parts that no screen holds
// yet: the photo viewer and the delete flow, each with the page's real
// client over the engine the test started. It is built only by those tests
// and is never part of the program.

import '../../src/style.css';
import { QorClient, type EngineHandle } from '../../src/api/client';
import { madeText, albumsNearDays, type AlbumSpan } from '../../src/screens/albums/album-change-model';
import { Popups, addToAlbumDialog } from '../../src/screens/albums/album-change';
import { showToast } from '../../src/ui/toast';
import { openPhotoDetails } from '../../src/screens/library/photo-details';
import { renderMoveComputer } from '../../src/screens/devices/move-computer';
import { createDeleteFlow } from '../../src/screens/library/library-delete';
import type { PhotoItem } from '../../src/screens/library/library-model';
import { openViewer } from '../../src/screens/library/viewer';

const client = new QorClient(window.__QOR_ENGINE__ as EngineHandle);

// What the test reads back: the toasts shown and the viewer's close.
const seen = {
  toasts: [] as { text: string; attention?: boolean }[],
  closedOn: [] as string[],
  deleted: [] as string[][],
  pages: 0,
  pagesRead: 0,
  made: [] as unknown[],
  navigated: [] as string[],
};
let leaveMove: (() => void) | undefined;
const popups = new Popups();

async function photos(limit: number, cursor?: string): Promise<{ items: PhotoItem[]; next: string | undefined }> {
  const page = await client.photos({}, limit, cursor);
  return { items: Array.isArray(page?.items) ? page.items : [], next: typeof page?.next_cursor === 'string' ? page.next_cursor : undefined };
}

const qorTest = {
  seen,
  // The Library's way: the photos read from the top, page by page.
  async viewer(startAt: number, pageSize: number) {
    const first = await photos(pageSize);
    const list = [...first.items];
    let cursor = first.next;
    openViewer({
      client,
      items: () => list,
      startHash: list[startAt]?.hash ?? '',
      hasMore: () => cursor !== undefined,
      loadMore: async () => {
        seen.pages += 1;
        const next = await photos(pageSize, cursor);
        list.push(...next.items);
        cursor = next.next;
        seen.pagesRead += 1;
      },
      onClose: (hash) => seen.closedOn.push(hash),
    });
    return list.map((p) => p.hash);
  },
  // The Details dialog the Library opens on a right click.
  async details(hash: string) {
    const photo = await client.photo(hash);
    openPhotoDetails(
      {
        fileName: String(photo?.file_name ?? ''),
        lines: [String(photo?.local_date ?? ''), `${Number(photo?.size_bytes ?? 0)} bytes`],
        showLabel: 'Show in folder',
        onShow: () => void client.revealPhoto(hash),
        returnFocusTo: () => document.querySelector<HTMLElement>('h1'),
      },
      popups,
    );
  },
  // "Add to album" with the albums near the photos' days; a new album is
  // made with the photos, as the Library does.
  addToAlbum(hashes: string[], first: string, last: string) {
    const offered = client.albums({ limit: 500 }).then((a: { items?: AlbumSpan[] }) => albumsNearDays(a?.items ?? [], first, last));
    addToAlbumDialog(popups, hashes.length, offered, async (target) => {
      if (!('name' in target)) return;
      seen.made.push(await client.createAlbum(target.name, hashes, client.newKey()));
      showToast(madeText(target.name, hashes.length));
    });
  },
  // The move screen in the page's main, as the shell shows it; `leaveMove`
  // is the shell leaving it.
  move() {
    const host = document.getElementById('host') as HTMLElement;
    leaveMove = renderMoveComputer(host, {
      client,
      clock: client.clock,
      navigate: (route) => seen.navigated.push(route.name),
      refresh: () => {},
      restart: () => {},
      onEvent: () => () => {},
      setNoPlaceTotal: () => {},
    });
  },
  leaveMove() {
    leaveMove?.();
    leaveMove = undefined;
  },
  deleteFlow(computer: string) {
    return createDeleteFlow({
      ctx: { client, clock: client.clock },
      computerName: () => computer,
      people: () => [],
      phones: async () => [],
      isDestroyed: () => false,
      toast: (text) => {
        seen.toasts.push({ text });
        showToast(text);
      },
      onDeleted: (hashes) => seen.deleted.push([...hashes]),
      toastResult: (text, attention) => {
        seen.toasts.push({ text, attention });
        showToast(text, { failed: attention });
      },
      onExtraDeleted: () => {},
    });
  },
};

Object.defineProperty(window, 'qorTest', { value: qorTest });
