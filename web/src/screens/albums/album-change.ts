// The pieces of an album change that the page draws: the list of open menus
// and dialogs a screen holds back its reloads for, the "Change album" menu,
// and the merge and delete dialogs. The toast that says what happened is
// the page's one toast (ui/toast).

import { el, type Child } from '../../ui/dom';
import { formatCount } from '../../ui/format';
import { dialogHeading, openModal } from '../../ui/modal';
import { banner, button, icon } from '../../ui/pieces';
import {
  CLASHES_SHOWN,
  albumNameProblem,
  clashSideText,
  mergeChoiceLine,
  moreClashesText,
  NAME_FIELD_MAX,
  nearbyAlbums,
  type AlbumSpan,
  type Clash,
} from './album-change-model';

export const DIALOG_WIDTH = 520;

// The menus and dialogs a screen has open: a reload waits for the last of
// them to close, and leaving the screen closes them all.
export class Popups {
  readonly #open = new Set<() => void>();
  readonly #lastClosed: () => void;

  constructor(lastClosed: () => void = () => {}) {
    this.#lastClosed = lastClosed;
  }

  // Notes an open popup by its close function; answers what to call once it
  // has closed.
  add(close: () => void): () => void {
    this.#open.add(close);
    return () => {
      if (this.#open.delete(close) && this.#open.size === 0) this.#lastClosed();
    };
  }

  open(): boolean {
    return this.#open.size > 0;
  }

  closeAll(): void {
    for (const close of [...this.#open]) close();
    this.#open.clear();
  }
}

export type MenuItem = { label: string; icon: string; danger?: boolean; off?: string; run: () => void };

export function changeMenuButton(items: readonly MenuItem[], popups: Popups): HTMLElement {
  const wrap = el('div', { class: 'menu-wrap' });
  const toggle = el(
    'button',
    { type: 'button', class: 'btn secondary', 'aria-haspopup': 'menu', 'aria-expanded': 'false' },
    icon('edit'),
    'Change album',
  );
  let close: (() => void) | undefined;
  toggle.addEventListener('click', () => (close ? close() : openMenu()));
  wrap.append(toggle);

  function openMenu() {
    const menu = el(
      'div',
      { class: 'menu', role: 'menu' },
      items.map((item) =>
        el(
          'button',
          {
            type: 'button',
            role: 'menuitem',
            class: `menu-item${item.danger ? ' danger' : ''}`,
            disabled: item.off !== undefined,
            title: item.off,
            onclick: () => {
              close?.();
              item.run();
            },
          },
          icon(item.icon),
          item.label,
        ),
      ),
    );
    const outside = (e: Event) => {
      if (!wrap.contains(e.target as Node)) close?.();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      close?.();
      toggle.focus();
    };
    let closed = () => {};
    close = () => {
      close = undefined;
      menu.remove();
      toggle.setAttribute('aria-expanded', 'false');
      document.removeEventListener('mousedown', outside, true);
      document.removeEventListener('keydown', onKey);
      closed();
    };
    closed = popups.add(close);
    wrap.append(menu);
    toggle.setAttribute('aria-expanded', 'true');
    document.addEventListener('mousedown', outside, true);
    document.addEventListener('keydown', onKey);
    menu.querySelector<HTMLButtonElement>('button:not([disabled])')?.focus();
  }
  return wrap;
}

// A dialog noted in `popups` that closes on Escape; answers its close.
function dialog(popups: Popups, title: string, ...body: Child[]): () => void {
  let closed = () => {};
  const modal = openModal({ width: DIALOG_WIDTH, label: title, escapeCloses: () => true, onClose: () => closed() });
  closed = popups.add(modal.close);
  modal.show(dialogHeading(title), body);
  return modal.close;
}

export function mergeDialog(popups: Popups, album: AlbumSpan, offered: Promise<AlbumSpan[]>, run: (other: AlbumSpan) => void): void {
  const list = el('div', { class: 'choices', role: 'radiogroup', 'aria-label': 'Albums near these days' }, el('p', { class: 'muted' }, 'Loading albums…'));
  let chosen: AlbumSpan | undefined;
  const merge = button('Merge', {
    disabled: true,
    onclick: () => {
      if (!chosen) return;
      close();
      run(chosen);
    },
  });
  const close = dialog(
    popups,
    'Merge another album into this one',
    el('p', null, `Its photos join ${String(album.name ?? '')}, and it is no longer listed. You can undo this.`),
    el('h3', { class: 'label-caps' }, 'ALBUMS NEAR THESE DAYS'),
    list,
    el('div', { class: 'row end' }, button('Cancel', { kind: 'quiet', onclick: () => close() }), merge),
  );
  offered.then(
    (albums) => {
      const near = nearbyAlbums(albums, album);
      if (near.length === 0) {
        list.replaceChildren(el('p', { class: 'muted' }, 'There is no other album to merge.'));
        return;
      }
      list.replaceChildren(
        ...near.map((a) =>
          el(
            'label',
            { class: 'choice' },
            el('input', {
              type: 'radio',
              name: 'merge-with',
              value: a.id,
              onchange: () => {
                chosen = a;
                merge.disabled = false;
              },
            }),
            el('span', null, el('strong', null, String(a.name ?? '')), el('span', { class: 'muted' }, mergeChoiceLine(a))),
          ),
        ),
      );
    },
    () => list.replaceChildren(el('p', { class: 'prob-text' }, 'The albums could not be loaded. Try again.')),
  );
}

let addDialogs = 0;

export type AddTarget = { album: AlbumSpan } | { name: string };

// The Library's "Add to album": the albums near the photos' days (the
// caller chooses them), or a new album by name. A failed read of the albums
// still leaves the new album.
export function addToAlbumDialog(
  popups: Popups,
  count: number,
  offered: Promise<AlbumSpan[]>,
  run: (target: AddTarget) => void,
): void {
  const group = `add-to-album-${++addDialogs}`;
  const list = el('div', { class: 'choices' }, el('p', { class: 'muted' }, 'Loading albums…'));
  let chosen: AlbumSpan | 'new' | undefined;
  const newChoice = el('input', { type: 'radio', name: group, value: '' });
  const nameField = el('input', {
    type: 'text',
    class: 'album-name',
    maxlength: String(NAME_FIELD_MAX),
    placeholder: "For example: Kid's school play",
    'aria-label': 'New album name',
  });
  const problem = el('p', { class: 'prob-text', 'aria-live': 'polite' });
  const add = button('Add', { disabled: true, onclick: () => finish() });
  const update = () => {
    const name = nameField.value.trim();
    const wrong = name === '' ? undefined : albumNameProblem(name);
    problem.textContent = wrong ?? '';
    nameField.setAttribute('aria-invalid', String(wrong !== undefined));
    add.disabled = chosen === undefined || (chosen === 'new' && (name === '' || wrong !== undefined));
  };
  const finish = () => {
    update();
    if (add.disabled || chosen === undefined) return;
    const target: AddTarget = chosen === 'new' ? { name: nameField.value.trim() } : { album: chosen };
    close();
    run(target);
  };
  newChoice.addEventListener('change', () => {
    chosen = 'new';
    update();
  });
  // Typing a name chooses the new album.
  nameField.addEventListener('input', () => {
    newChoice.checked = true;
    chosen = 'new';
    update();
  });
  nameField.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    finish();
  });
  const close = dialog(
    popups,
    count === 1 ? 'Add 1 photo to an album' : `Add ${formatCount(count)} photos to an album`,
    el('p', null, 'They stay where they are in Library; the album only shows them too.'),
    el('h3', { class: 'label-caps' }, 'ALBUMS NEAR THESE DAYS'),
    el(
      'div',
      { role: 'radiogroup', 'aria-label': 'Albums near these days' },
      list,
      el('label', { class: 'choice' }, newChoice, el('span', null, el('strong', null, 'A new album'))),
      nameField,
      problem,
    ),
    el('div', { class: 'row end' }, button('Cancel', { kind: 'quiet', onclick: () => close() }), add),
  );
  offered.then(
    (albums) => {
      if (albums.length === 0) {
        list.replaceChildren(el('p', { class: 'muted' }, 'No albums yet.'));
        return;
      }
      list.replaceChildren(
        ...albums.map((a) => {
          const radio = el('input', { type: 'radio', name: group, value: a.id });
          radio.addEventListener('change', () => {
            chosen = a;
            update();
          });
          return el(
            'label',
            { class: 'choice' },
            radio,
            el('span', null, el('strong', null, String(a.name ?? '')), el('span', { class: 'muted' }, mergeChoiceLine(a))),
          );
        }),
      );
    },
    () => list.replaceChildren(el('p', { class: 'prob-text' }, 'The albums could not be loaded. A new album still works.')),
  );
}

export function deleteDialog(popups: Popups, album: AlbumSpan, run: () => void): void {
  const n = typeof album.photo_count === 'number' ? album.photo_count : 0;
  const close = dialog(
    popups,
    'Delete this album?',
    el(
      'p',
      null,
      `${String(album.name ?? '')} leaves the album list on every computer. Its ${formatCount(n)} ${n === 1 ? 'photo' : 'photos'} stay in Library and in other albums; nothing is deleted from a phone or a disk. You can undo this.`,
    ),
    el(
      'div',
      { class: 'row end' },
      button('Cancel', { kind: 'quiet', onclick: () => close() }),
      button('Delete album', {
        kind: 'danger',
        onclick: () => {
          close();
          run();
        },
      }),
    ),
  );
}

// One attention banner per clash between two devices, the first five, each
// offering the other side.
export function clashBanners(clashes: readonly Clash[], useOther: (clash: Clash) => void): HTMLElement | null {
  if (clashes.length === 0) return null;
  const rest = clashes.length - CLASHES_SHOWN;
  return el(
    'div',
    { class: 'clashes' },
    clashes.slice(0, CLASHES_SHOWN).map((c) =>
      banner(
        'att',
        'attn',
        el('strong', null, String(c.text ?? '')),
        el('div', { class: 'clash-side' }, el('span', { class: 'muted' }, 'Now'), ' ', clashSideText(c.what, c.now)),
        el(
          'div',
          { class: 'clash-side' },
          el('span', { class: 'muted' }, 'Other'),
          ' ',
          clashSideText(c.what, c.other),
          ' ',
          button('Use this instead', { kind: 'secondary', onclick: () => useOther(c) }),
        ),
      ),
    ),
    rest > 0 ? el('p', { class: 'muted' }, moreClashesText(rest)) : null,
  );
}
