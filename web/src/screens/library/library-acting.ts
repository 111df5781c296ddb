// What the Library does with its photos beyond showing them: the viewer
// over the photos read from the top, the Details dialog, and the selection
// bar with its show, add-to-album and delete actions. The screen keeps the
// list and the selection; this part only reads them through `env`.

import type { AppContext } from '../../context';
import { el } from '../../ui/dom';
import { folderToShowByHand, showFolderByHand } from './folder-by-hand';
import { formatBytes } from '../../ui/format';
import { FOLDER_OPEN_FAILED, OPENING_FOLDER } from './open-in-system-model';
import { showInFolderLabel } from '../../ui/platform-words';
import { button, icon } from '../../ui/pieces';
import { openViewer, type ViewerHandle } from './viewer';
import { dateLine } from './viewer-model';
import { Popups } from '../albums/album-change';
import { hideToast, showToast } from '../../ui/toast';
import { openPhotoDetails } from './photo-details';
import { addToAlbum } from './library-add';
import { createDeleteFlow, type DeleteFlow } from './library-delete';
import { COPIES_DELETE_NOTE, HAND_PICKED_MAX, selectBarActions, selectedLine, tileKind, type PhotoItem } from './library-model';
import { EXTRA_PERSON_ONLY_NOTE, extraBarLine } from './library-review-model';
import type { Named } from './library-search-model';

export const DETAILS_FAILED = "The photo's details could not be loaded.";
// The selection's extra copies are asked once it has rested this long.
const EXTRAS_REST_MS = 150;
// A plain toast of the Library, and the result of a delete of extra copies,
// which stays until read and closed or this long.
export const LIBRARY_TOAST_MS = 5_000;
export const RESULT_TOAST_MS = 15_000;
export const CLOSE_RESULT = 'Close this message';

export type ActingEnv = {
  ctx: AppContext;
  isLeft: () => boolean;
  // The photos read from the top, in list order: the viewer's list.
  readItems: () => readonly PhotoItem[];
  hasMore: () => boolean;
  loadMore: () => Promise<void>;
  // A photo read from the top or in a month window.
  itemOf: (hash: string) => PhotoItem | undefined;
  selection: () => ReadonlySet<string>;
  selectionBytes: () => number | undefined;
  fromSelectAll: () => boolean;
  copiesOn: () => boolean;
  people: () => readonly Named[];
  clearSelection: () => void;
  // Photos left the library: the screen drops them and loads again.
  deleted: (hashes: readonly string[]) => void;
  reload: () => void;
  // The focus goes to the photo's tile, drawn first when it is not.
  focusTile: (hash: string) => void;
};

export type Acting = {
  bar: HTMLElement;
  view: (hash: string) => void;
  details: (item: PhotoItem) => void;
  // The selection changed: the bar is drawn again. Extras the engine gave
  // with the selection are taken as they are, else asked.
  selectionChanged: (known?: { files: number; bytes: number }) => void;
  close: () => void;
};

type Extras = { files: number; bytes: number };

export function libraryActing(env: ActingEnv): Acting {
  const { client, clock } = env.ctx;
  const popups = new Popups();
  const bar = el('div', { class: 'select-bar', hidden: true });
  let viewer: ViewerHandle | undefined;
  let flow: DeleteFlow | undefined;
  let computer = 'this computer';
  let extras: Extras | undefined;
  let extrasAsk = 0;
  let extrasTimer: ReturnType<typeof clock.setTimeout> | undefined;
  let revealing = false;
  let devices: Promise<Map<string, string>> | undefined;

  void client.status().then(
    (s: { copies?: unknown } | undefined) => {
      const copies = Array.isArray(s?.copies) ? (s.copies as { name?: unknown; this?: unknown }[]) : [];
      const me = copies.find((c) => c?.this === true);
      if (typeof me?.name === 'string' && me.name !== '') computer = me.name;
    },
    () => {},
  );

  const phones = async (): Promise<Named[]> => {
    try {
      const d = (await client.devices()) as { items?: unknown };
      const items = Array.isArray(d?.items) ? (d.items as { id?: unknown; name?: unknown; kind?: unknown }[]) : [];
      return items.filter((x) => x?.kind === 'phone' && typeof x.id === 'string').map((x) => ({ id: String(x.id), name: String(x.name ?? '') }));
    } catch {
      return [];
    }
  };

  const deleteFlow = () =>
    (flow ??= createDeleteFlow({
      ctx: { client, clock },
      computerName: () => computer,
      people: env.people,
      phones,
      isDestroyed: env.isLeft,
      toast: (text) => showToast(text, { clock, ms: LIBRARY_TOAST_MS }),
      onDeleted: (hashes) => env.deleted(hashes),
      toastResult: (text, attention) => showToast(text, { clock, failed: attention, ms: RESULT_TOAST_MS, closeLabel: CLOSE_RESULT }),
      onExtraDeleted: () => {
        env.clearSelection();
        env.reload();
      },
      onUnknownResult: () => env.reload(),
    }));

  const view = (hash: string) => {
    viewer?.close();
    viewer = openViewer({
      client,
      items: env.readItems,
      startHash: hash,
      hasMore: env.hasMore,
      loadMore: env.loadMore,
      onClose: (last) => {
        viewer = undefined;
        if (!env.isLeft()) env.focusTile(last);
      },
    });
  };

  const reveal = async (hash: string, pressed: HTMLButtonElement) => {
    if (revealing) return;
    revealing = true;
    pressed.disabled = true;
    showToast(OPENING_FOLDER, { clock });
    try {
      await client.revealPhoto(hash);
      if (document.querySelector('.toast .toast-text')?.textContent === OPENING_FOLDER) hideToast();
    } catch (e) {
      if (env.isLeft()) return;
      const folder = folderToShowByHand(e);
      if (folder) {
        hideToast();
        showFolderByHand(folder);
      } else {
        showToast(FOLDER_OPEN_FAILED, { clock, failed: true });
      }
    } finally {
      revealing = false;
      pressed.disabled = false;
    }
  };

  const details = async (item: PhotoItem) => {
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    let photo: Record<string, unknown>;
    try {
      photo = ((await client.photo(item.hash)) ?? {}) as Record<string, unknown>;
    } catch {
      if (!env.isLeft()) showToast(DETAILS_FAILED, { clock, failed: true });
      return;
    }
    devices ??= client.devices().then(
      (d: { items?: unknown }) =>
        new Map(
          (Array.isArray(d?.items) ? (d.items as { id?: unknown; name?: unknown }[]) : [])
            .filter((x) => typeof x?.id === 'string')
            .map((x) => [String(x.id), String(x.name ?? '')]),
        ),
      () => new Map<string, string>(),
    );
    const deviceNames = await devices;
    if (env.isLeft()) return;
    const person = env.people().find((p) => p.id === (photo.person_id ?? item.person_id))?.name ?? 'Someone';
    const device = deviceNames.get(String(photo.source_device ?? '')) || 'Unknown device';
    const size = typeof photo.size_bytes === 'number' ? formatBytes(photo.size_bytes) : '';
    const held = typeof photo.path === 'string' && photo.path !== '';
    const close = openPhotoDetails(
      {
        fileName: String(photo.file_name ?? ''),
        // The day as the photo itself gives it, never moved by a time zone.
        lines: [dateLine(item.local_date), person, device, size],
        showLabel: held ? showInFolderLabel() : undefined,
        onShow: () => {
          const b = document.querySelector<HTMLButtonElement>('.dialog .show-button');
          if (b) void reveal(item.hash, b);
        },
        returnFocusTo: () => {
          env.focusTile(item.hash);
          return document.activeElement instanceof HTMLElement ? document.activeElement : returnTo;
        },
      },
      popups,
    );
    void close;
  };

  const days = (hashes: readonly string[]) => hashes.map((h) => env.itemOf(h)?.local_date ?? '');

  const runDelete = () => {
    const hashes = [...env.selection()];
    if (env.fromSelectAll() || hashes.length > HAND_PICKED_MAX) {
      deleteFlow().review(hashes, env.selectionBytes());
      return;
    }
    const items = hashes.map((h) => env.itemOf(h));
    deleteFlow().confirm(
      hashes,
      hashes.map((h, i) => ({ hash: h, picture: items[i] ? tileKind(items[i]) === 'picture' : false })),
      items.filter((p) => p?.file_missing === true).length,
    );
  };

  // The line and the button that the selection's extra copies change are
  // updated in place, so that a click on the bar is never lost to a redraw.
  let extraLine: HTMLElement | undefined;
  let extraButton: HTMLButtonElement | undefined;
  let extraNote: HTMLElement | undefined;
  const showExtras = () => {
    if (extraLine) {
      extraLine.textContent = extras && extras.files > 0 ? extraBarLine(extras.files, extras.bytes) : '';
      extraLine.hidden = !(extras && extras.files > 0);
    }
    if (extraButton) extraButton.disabled = extras?.files === 0;
    if (extraNote) extraNote.textContent = extras?.files === 0 ? EXTRA_PERSON_ONLY_NOTE : COPIES_DELETE_NOTE;
  };

  const askExtras = (known?: Extras) => {
    clock.clearTimeout(extrasTimer);
    const mine = ++extrasAsk;
    extras = known;
    if (known || !env.copiesOn() || env.selection().size === 0) return;
    extrasTimer = clock.setTimeout(async () => {
      extrasTimer = undefined;
      let answer: { total_extra_files?: unknown; total_extra_bytes?: unknown };
      try {
        answer = (await client.extraCopiesSummary([...env.selection()])) as typeof answer;
      } catch {
        return;
      }
      if (mine !== extrasAsk || env.isLeft()) return;
      const files = typeof answer?.total_extra_files === 'number' ? answer.total_extra_files : undefined;
      if (files === undefined) return;
      extras = { files, bytes: typeof answer.total_extra_bytes === 'number' ? answer.total_extra_bytes : 0 };
      showExtras();
    }, EXTRAS_REST_MS);
  };

  const drawBar = () => {
    const chosen = env.selection();
    extraLine = extraButton = extraNote = undefined;
    bar.hidden = chosen.size === 0;
    if (chosen.size === 0) {
      bar.replaceChildren();
      return;
    }
    const copies = env.copiesOn();
    const parts: HTMLElement[] = [el('strong', null, selectedLine(chosen.size, copies ? undefined : env.selectionBytes()))];
    if (copies) {
      extraLine = el('span', { class: 'muted select-extras', hidden: true });
      parts.push(extraLine);
    }
    for (const action of selectBarActions(chosen.size, copies)) {
      if (action === 'clear') parts.push(button('Clear', { kind: 'quiet', onclick: () => env.clearSelection() }));
      if (action === 'show') {
        const [only] = chosen;
        const b = button([icon('folder'), showInFolderLabel()], { kind: 'secondary', onclick: () => only && void reveal(only, b) });
        parts.push(b);
      }
      if (action === 'add') {
        parts.push(
          button([icon('albums'), 'Add to album'], {
            kind: 'secondary',
            onclick: () => {
              const hashes = [...env.selection()];
              addToAlbum({ client, clock, popups, navigate: env.ctx.navigate, added: () => env.clearSelection() }, hashes, days(hashes));
            },
          }),
        );
      }
      if (action === 'delete') parts.push(button('Delete for good on this computer', { kind: 'danger', onclick: runDelete }));
      if (action === 'extra') {
        extraButton = button('Delete extra copies', { kind: 'danger', onclick: () => deleteFlow().reviewExtra([...env.selection()]) });
        parts.push(extraButton);
      }
    }
    if (copies) {
      extraNote = el('span', { class: 'muted select-note' });
      parts.push(extraNote);
    }
    bar.replaceChildren(...parts);
    showExtras();
  };

  return {
    bar,
    view,
    details: (item) => void details(item),
    selectionChanged(known) {
      askExtras(known);
      drawBar();
    },
    close() {
      clock.clearTimeout(extrasTimer);
      extrasAsk++;
      viewer?.close();
      viewer = undefined;
      flow?.close();
      popups.closeAll();
    },
  };
}
