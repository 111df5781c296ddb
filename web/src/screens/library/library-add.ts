// The Library's "Add to album": the albums near the chosen photos' days are
// offered, a chosen one gets the photos, or a new album is made of them.
// Each send has its own idempotency key, kept for "Try again", so that an
// add that did reach the engine is never made twice.

import type { QorClient } from '../../api/client';
import type { Clock } from '../../clock';
import type { Route } from '../../context';
import { addedText, albumsNearDays, doneText, failedChange, madeText, undoOf, type AlbumSpan, type UndoChange } from '../albums/album-change-model';
import { addToAlbumDialog, type Popups } from '../albums/album-change';
import { showToast } from '../../ui/toast';

const ALBUM_PAGE = 500;

export type AddEnv = {
  client: QorClient;
  clock: Clock;
  popups: Popups;
  navigate: (route: Route) => void;
  // The photos went in: the screen clears its selection.
  added: () => void;
};

async function allAlbums(client: QorClient): Promise<AlbumSpan[]> {
  const out: AlbumSpan[] = [];
  const seen = new Set<string>();
  let cursor: string | undefined;
  for (;;) {
    const answer = (await client.albums({ limit: ALBUM_PAGE, cursor })) as { items?: unknown; next_cursor?: unknown };
    for (const a of Array.isArray(answer?.items) ? answer.items : []) if (typeof a?.id === 'string') out.push(a as AlbumSpan);
    const next = answer?.next_cursor;
    if (typeof next !== 'string' || next === '' || seen.has(next)) return out;
    seen.add(next);
    cursor = next;
  }
}

// `days` are the chosen photos' days as far as they are read; the first
// and the last of them find the albums near.
export function addToAlbum(env: AddEnv, hashes: readonly string[], days: readonly string[]): void {
  const { client, clock } = env;
  const known = days.filter((d) => d !== '').sort();
  const first = known[0] ?? '';
  const last = known[known.length - 1] ?? '';
  const offered = allAlbums(client).then((albums) => albumsNearDays(albums, first, last));
  const list = [...hashes];

  // "Try again" sends the same request under the same key.
  const failed = (op: 'add' | 'undo', e: unknown, again: () => void) => {
    const failure = failedChange(op, e);
    showToast(failure.text, { failed: true, clock, action: failure.retry ? { label: 'Try again', run: again } : undefined });
  };

  const addTo = async (album: AlbumSpan, key = client.newKey()) => {
    let answer: unknown;
    try {
      answer = await client.albumOp(album.id, { op: 'add', hashes: list }, key);
    } catch (e) {
      failed('add', e, () => void addTo(album, key));
      return;
    }
    env.added();
    const undo = undoOf(answer);
    showToast(addedText(list.length, String(album.name ?? '')), {
      clock,
      action: undo ? { label: 'Undo', run: () => void takeBack(album.id, undo) } : undefined,
    });
  };

  // An Undo carries no version and a key of its own.
  const takeBack = async (albumId: string, undo: UndoChange, key = client.newKey()) => {
    try {
      await client.albumOp(albumId, undo, key);
    } catch (e) {
      failed('undo', e, () => void takeBack(albumId, undo, key));
      return;
    }
    showToast(doneText({ op: 'undo' }), { clock });
  };

  const make = async (name: string, key = client.newKey()) => {
    let answer: { id?: unknown; album?: { id?: unknown } } | undefined;
    try {
      answer = (await client.createAlbum(name, list, key)) as typeof answer;
    } catch (e) {
      failed('add', e, () => void make(name, key));
      return;
    }
    env.added();
    const id = typeof answer?.id === 'string' ? answer.id : typeof answer?.album?.id === 'string' ? answer.album.id : undefined;
    showToast(madeText(name, list.length), {
      clock,
      action: id ? { label: 'Open', run: () => env.navigate({ name: 'album', id }) } : undefined,
    });
  };

  addToAlbumDialog(env.popups, list.length, offered, (target) => {
    if ('name' in target) void make(target.name);
    else void addTo(target.album);
  });
}
