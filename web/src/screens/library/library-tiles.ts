// The Library's drawn parts that hold no state: a tile, a grey placeholder,
// a month or year header, the date view switch and the date bar.

import { el } from '../../ui/dom';
import { MONTH_NAMES } from '../../ui/format';
import { icon } from '../../ui/pieces';
import { videoMark, openButton } from './tile-parts';
import {
  DATE_VIEWS,
  dateViewLabel,
  dayLabel,
  formatLabel,
  monthTitle,
  tileKind,
  tileLabel,
  yearTitle,
  type DateBarYear,
  type DateView,
  type PhotoItem,
} from './library-model';
import { filesTag } from './library-review-model';

export type TileHooks = {
  mediaUrl: (hash: string) => string;
  open: (item: PhotoItem) => void;
  toggle: (item: PhotoItem) => void;
  details: (item: PhotoItem) => void;
};

// What a tile shows beside the photo: its day mark in the Days view, and the
// number of files that hold it while the copies filter is on (0 for none).
export type TileMarks = { day: boolean; files: number };

// Everything a tile shows but its picture: a tile drawn again under the same
// key keeps its element, so that a press on it is not lost to a redraw.
export function tileKey(item: PhotoItem, size: number, selected: boolean, marks: TileMarks): string {
  return JSON.stringify([
    item.hash,
    item.local_date,
    item.format,
    item.media,
    item.duration_ms,
    item.file_missing,
    item.person_id,
    size,
    selected,
    marks.day,
    marks.files,
  ]);
}

function picture(item: PhotoItem, hooks: TileHooks): HTMLElement {
  const grey = () => el('div', { class: 'no-preview' }, el('strong', null, formatLabel(item)), el('span', null, 'no preview'));
  if (tileKind(item) !== 'picture') return grey();
  const img = el('img', { alt: '', loading: 'lazy', decoding: 'async', src: hooks.mediaUrl(item.hash) });
  img.addEventListener('error', () => img.replaceWith(grey()));
  return img;
}

// A kept tile whose preview arrived meanwhile shows it.
export function keptTile(node: HTMLElement, item: PhotoItem, hooks: TileHooks): HTMLElement {
  const kind = tileKind(item);
  if (node.getAttribute('data-kind') !== kind) {
    node.firstElementChild?.replaceWith(picture(item, hooks));
    node.setAttribute('data-kind', kind);
  }
  return node;
}

export function photoTile(item: PhotoItem, size: number, selected: boolean, marks: TileMarks, hooks: TileHooks): HTMLElement {
  const node = el('div', {
    class: `lib-tile${selected ? ' selected' : ''}`,
    'data-hash': item.hash,
    'data-key': tileKey(item, size, selected, marks),
    'data-kind': tileKind(item),
  });
  node.style.width = node.style.height = `${size}px`;
  node.append(picture(item, hooks));
  const open = openButton(tileLabel(item));
  open.addEventListener('click', () => hooks.open(item));
  node.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    hooks.details(item);
  });
  node.append(open);
  const video = videoMark(item);
  if (video) node.append(video);
  if (marks.day) node.append(el('span', { class: 'day-mark' }, dayLabel(item.local_date)));
  if (item.file_missing === true) node.append(el('span', { class: 'missing-mark' }, 'File missing'));
  if (marks.files > 0) node.append(el('span', { class: 'files-tag' }, filesTag(marks.files)));
  const check = el(
    'button',
    {
      type: 'button',
      class: 'tile-check',
      title: selected ? 'Unselect' : 'Select',
      'aria-label': selected ? 'Unselect this photo' : 'Select this photo',
      'aria-pressed': String(selected),
    },
    icon('check'),
  );
  check.addEventListener('click', () => hooks.toggle(item));
  node.append(check);
  if (selected) {
    const info = el('button', { type: 'button', class: 'tile-info', title: 'Details', 'aria-label': 'Details' }, icon('info'));
    info.addEventListener('click', () => hooks.details(item));
    node.append(info);
  }
  return node;
}

export function placeholderTile(size: number): HTMLElement {
  const node = el('div', { class: 'lib-tile waiting', 'aria-hidden': 'true' });
  node.style.width = node.style.height = `${size}px`;
  return node;
}

export function headerRow(month: string, view: DateView): HTMLElement {
  return el('h2', { class: 'lib-header' }, view === 'years' ? yearTitle(month) : monthTitle(month));
}


export function viewSwitch(current: DateView, choose: (view: DateView) => void): HTMLElement {
  return el(
    'div',
    { class: 'lib-views', role: 'group', 'aria-label': 'Show photos by' },
    DATE_VIEWS.map((v) =>
      el(
        'button',
        { type: 'button', class: 'btn quiet', 'data-key': `view:${v}`, 'aria-pressed': String(v === current), onclick: () => choose(v) },
        dateViewLabel(v),
      ),
    ),
  );
}

// One button per year, and under the year at the top of the view (not in
// the Years view) its months.
export function dateBar(years: readonly DateBarYear[], topMonth: string, view: DateView, jump: (month: string) => void): HTMLElement {
  const topYear = topMonth === '' ? null : topMonth.slice(0, 4);
  const buttons: HTMLElement[] = [];
  for (const y of years) {
    const current = y.year === topYear;
    const first = y.months[0] ?? '';
    buttons.push(
      el(
        'button',
        {
          type: 'button',
          class: 'year',
          'data-key': `year:${y.year ?? ''}`,
          'aria-label': y.year === null ? 'No date' : `Jump to ${y.year}`,
          'aria-current': current ? 'true' : null,
          onclick: () => jump(first),
        },
        y.year ?? 'No date',
      ),
    );
    if (!current || view === 'years' || y.year === null) continue;
    for (const m of y.months) {
      const name = MONTH_NAMES[Number(m.slice(5, 7)) - 1] ?? m;
      buttons.push(
        el(
          'button',
          {
            type: 'button',
            class: 'month',
            'data-key': `month:${m}`,
            'aria-current': m === topMonth ? 'true' : null,
            onclick: () => jump(m),
          },
          // Named "Jump to September 2026" by its own words, of which "Sep"
          // shows, so that the name holds what is seen.
          el('span', { class: 'sr-only' }, 'Jump to '),
          name.slice(0, 3),
          el('span', { class: 'sr-only' }, `${name.slice(3)} ${y.year}`),
        ),
      );
    }
  }
  return el('nav', { class: 'date-bar', 'aria-label': 'Dates' }, buttons);
}
