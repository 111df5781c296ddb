// No place: the photos without a location that the engine could not place,
// by person or phone and days, beside the trips of that time. Photos are
// selected by click, Ctrl or Shift and dropped on a trip (or a trip is
// chosen from a list) to take its place; one change runs at a time and each
// can be undone.

import type { AppContext } from '../../context';
import { el, mount } from '../../ui/dom';
import { reloadOn } from '../../reload-on';
import { banner, button, icon } from '../../ui/pieces';
import { arrivingAlbums } from '../albums/arriving-albums';
import {
  NOTHING_SELECTED_TEXT,
  NO_SELECTION,
  chooseTripLine,
  clickPhoto,
  dragCarry,
  dragLabel,
  droppedListed,
  farFromTripText,
  groupLine,
  groupSelected,
  introText,
  keepListed,
  longDates,
  movedLine,
  refusedText,
  selectGroup,
  selectedInOrder,
  selectedLine,
  shortDates,
  togglePhoto,
  undoneLine,
  unselectGroup,
  yesLabel,
  type Keys,
  type Selection,
} from './no-place-model';

export const TITLE = 'No place';
export const LOAD_FAILED_TEXT = 'The list could not be loaded. Try again.';
export const ALL_PLACED_TEXT = 'Every photo has a place, or is on a trip.';
export const NO_TRIP_TEXT = 'No trip near these days.';
export const TILE_LABEL = 'Photo without a place: select it, then drag it onto a trip';
export const TILE_HOVER = 'Click to select, Ctrl or Shift to select more; drag onto a trip';
export const NEVER_WRITTEN_TEXT =
  'A place is never taken from another person\'s phone. Places added by Quorrel are marked "estimated" and are never written into the photo file.';
export const MOVE_LABEL = 'Move to trip...';

type Question = { album_id: string; album_name: string; start_date: string; end_date: string };
type Group = {
  person_id: string;
  device_id?: string;
  from_date: string;
  to_date: string;
  hashes: string[];
  reason: unknown;
  question?: Question;
};
type Trip = { album_id: string; name: string; start_date: string; end_date: string; cover?: string; photo_count: number };
type Answer = { total: number; arriving: boolean; groups: Group[]; trips: Trip[] };

const text = (v: unknown) => (typeof v === 'string' ? v : '');

function readAnswer(value: any): Answer {
  const groups: Group[] = (Array.isArray(value?.groups) ? value.groups : []).map((g: any) => ({
    person_id: text(g?.person_id),
    device_id: typeof g?.device_id === 'string' ? g.device_id : undefined,
    from_date: text(g?.from_date),
    to_date: text(g?.to_date),
    hashes: Array.isArray(g?.hashes) ? g.hashes.filter((h: unknown) => typeof h === 'string') : [],
    reason: g?.reason,
    question:
      g?.question && typeof g.question.album_id === 'string'
        ? {
            album_id: g.question.album_id,
            album_name: text(g.question.album_name),
            start_date: text(g.question.start_date),
            end_date: text(g.question.end_date),
          }
        : undefined,
  }));
  const trips: Trip[] = (Array.isArray(value?.nearby_trips) ? value.nearby_trips : [])
    .filter((t: any) => typeof t?.album_id === 'string')
    .map((t: any) => ({
      album_id: t.album_id,
      name: text(t.name),
      start_date: text(t.start_date),
      end_date: text(t.end_date),
      cover: typeof t.cover === 'string' ? t.cover : undefined,
      photo_count: typeof t.photo_count === 'number' ? t.photo_count : 0,
    }));
  const total = typeof value?.total === 'number' ? value.total : 0;
  return { total, arriving: value?.arriving === true, groups, trips };
}

function initial(name: string | undefined): string {
  const first = [...(name ?? '').trim()][0];
  return first === undefined ? '?' : first.toUpperCase();
}

function names(value: any): Map<string, string> {
  const out = new Map<string, string>();
  for (const item of Array.isArray(value?.items) ? value.items : []) {
    if (typeof item?.id === 'string' && typeof item.name === 'string') out.set(item.id, item.name);
  }
  return out;
}

export function renderNoPlace(host: HTMLElement, ctx: AppContext, report: (total: number) => void): () => void {
  const { client, clock } = ctx;
  const own = el('div', { class: 'no-place' });
  host.replaceChildren(own);
  let left = false;
  let busy = false;
  let dragging = false;
  let selection: Selection = NO_SELECTION;
  let order: string[] = [];
  let drawnText = '';
  let notice: (() => HTMLElement) | null = null;
  let trips: Trip[] = [];
  let loads = 0;

  // What the drawn screen holds, updated on every change of selection.
  let tiles = new Map<string, HTMLElement>();
  let groupButtons: { button: HTMLButtonElement; hashes: string[] }[] = [];
  const hint = el('p', { class: 'hint muted', role: 'status' });
  const bar = el('div', { class: 'selection-bar' });
  const barCount = el('span', { class: 'count' });
  const moveButton = el(
    'button',
    { type: 'button', class: 'btn secondary', 'aria-haspopup': 'true', 'aria-expanded': 'false' },
    MOVE_LABEL,
  );
  const tripList = el('div', { class: 'trip-list', hidden: true, tabindex: '-1' });
  const title = () => el('h1', { class: 'pc-h1' }, TITLE);

  const listOpen = () => !tripList.hidden;
  const closeList = (focusBack: boolean) => {
    tripList.hidden = true;
    moveButton.setAttribute('aria-expanded', 'false');
    if (focusBack) moveButton.focus();
  };
  const openList = () => {
    tripList.replaceChildren(
      ...(trips.length === 0
        ? [el('p', { class: 'muted' }, NO_TRIP_TEXT)]
        : trips.map((t) =>
            button(`${t.name} · ${shortDates(t.start_date, t.end_date)}`, {
              kind: 'quiet',
              disabled: busy,
              onclick: () => {
                closeList(false);
                chooseTrip(t);
              },
            }),
          )),
    );
    tripList.hidden = false;
    moveButton.setAttribute('aria-expanded', 'true');
    (tripList.querySelector('button') ?? tripList).focus();
  };
  moveButton.addEventListener('click', () => (listOpen() ? closeList(false) : openList()));

  const showSelection = () => {
    const n = selection.selected.size;
    for (const [hash, tile] of tiles) {
      const on = selection.selected.has(hash);
      tile.classList.toggle('selected', on);
      tile.setAttribute('aria-checked', String(on));
    }
    for (const { button: b, hashes } of groupButtons) {
      b.textContent = groupSelected(selection, hashes) ? 'Unselect this group' : 'Select all in this group';
    }
    bar.hidden = n === 0;
    barCount.textContent = selectedLine(n);
    if (n === 0 && listOpen()) closeList(false);
    hint.textContent = n > 0 ? chooseTripLine(n) : hint.textContent === NOTHING_SELECTED_TEXT ? hint.textContent : '';
  };
  const select = (next: Selection) => {
    if (busy) return;
    selection = next;
    if (selection.selected.size > 0 && hint.textContent === NOTHING_SELECTED_TEXT) hint.textContent = '';
    showSelection();
  };

  const turnOff = () => {
    for (const b of own.querySelectorAll('button')) b.disabled = true;
  };

  // One change at a time: the list is read again after it, with the notice
  // that says how it went.
  const change = async (run: () => Promise<unknown>, done: () => (() => HTMLElement) | null, failed: (e: unknown) => () => HTMLElement) => {
    if (busy || left) return;
    busy = true;
    turnOff();
    try {
      await run();
    } catch (e) {
      if (left) return;
      await load(failed(e));
      return;
    }
    if (left) return;
    selection = NO_SELECTION;
    await load(done());
  };

  const undoButton = (hashes: string[]) => button('Undo', { kind: 'secondary', onclick: () => void undo(hashes) });

  const assign = (hashes: string[], trip: Trip) =>
    change(
      () => client.assignToTrip(hashes, trip.album_id),
      () => () => banner('safe', 'check', el('span', null, movedLine(hashes.length, trip.name)), ' ', undoButton(hashes)),
      (e) => () =>
        banner(
          'prob',
          'stop',
          farFromTripText(e, trip.name) ??
            refusedText(e, 'Nothing was added.', 'The photos could not be added to the trip. Try again.'),
        ),
    );

  const undo = (hashes: string[]) =>
    change(
      () => client.takeBackPlace(hashes),
      () => () => banner('info', 'info', undoneLine(hashes.length)),
      (e) => () =>
        banner(
          'prob',
          'stop',
          el('span', null, refusedText(e, 'Nothing was changed.', 'Undo did not work. Try again.')),
          ' ',
          undoButton(hashes),
        ),
    );

  const answer = (group: Group, question: Question, value: boolean) =>
    change(
      () => client.onThisTrip(group.person_id, question.album_id, value),
      () => null,
      (e) => () =>
        banner('prob', 'stop', refusedText(e, 'Nothing was saved.', 'The answer could not be saved. Try again.')),
    );

  function chooseTrip(trip: Trip): void {
    if (busy) return;
    const hashes = selectedInOrder(selection, order);
    if (hashes.length === 0) {
      hint.textContent = NOTHING_SELECTED_TEXT;
      return;
    }
    void assign(hashes, trip);
  }

  const clearMarks = () => {
    for (const node of own.querySelectorAll('.carried, .drop-over')) node.classList.remove('carried', 'drop-over');
  };

  const previewTile = (hash: string) => {
    const grey = () => el('div', { class: 'no-preview' }, 'no preview');
    const img = el('img', { alt: '', loading: 'lazy', draggable: 'false', src: client.mediaUrl(hash, 'preview-320') });
    img.addEventListener('error', () => img.replaceWith(grey()));
    return img;
  };

  const tile = (hash: string) => {
    const check = el('span', { class: 'check' }, icon('check'));
    const node = el(
      'div',
      {
        class: 'np-tile',
        role: 'checkbox',
        'aria-checked': 'false',
        'aria-label': TILE_LABEL,
        title: TILE_HOVER,
        tabindex: '0',
        draggable: 'true',
        'data-hash': hash,
      },
      previewTile(hash),
      check,
    );
    const keys = (e: MouseEvent | KeyboardEvent): Keys => ({ ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey });
    node.addEventListener('click', (e) => select(clickPhoto(selection, order, hash, keys(e))));
    check.addEventListener('click', (e) => {
      e.stopPropagation();
      select(togglePhoto(selection, hash));
    });
    node.addEventListener('keydown', (e) => {
      if (e.target !== node) return;
      if (e.key === ' ') {
        e.preventDefault();
        select(togglePhoto(selection, hash));
      } else if (e.key === 'Enter') {
        e.preventDefault();
        select(clickPhoto(selection, order, hash, keys(e)));
      }
    });
    node.addEventListener('dragstart', (e) => {
      if (busy || !e.dataTransfer) {
        e.preventDefault();
        return;
      }
      const carried = dragCarry(selection, order, hash);
      e.dataTransfer.setData('text/plain', carried.join('\n'));
      e.dataTransfer.effectAllowed = 'move';
      dragging = true;
      for (const h of carried) tiles.get(h)?.classList.add('carried');
      if (carried.length >= 2) {
        const label = el('div', { class: 'drag-label' }, dragLabel(carried.length));
        document.body.append(label);
        e.dataTransfer.setDragImage(label, 16, 16);
        clock.setTimeout(() => label.remove(), 0);
      }
    });
    node.addEventListener('dragend', () => {
      dragging = false;
      clearMarks();
    });
    return node;
  };

  const tripCard = (trip: Trip) => {
    const count = `${trip.photo_count} ${trip.photo_count === 1 ? 'photo' : 'photos'}`;
    const node = el(
      'div',
      {
        class: 'trip-card',
        role: 'button',
        tabindex: '0',
        // The card is named by what it shows, so that a person who says
        // the trip's name to a voice control reaches it.
        title: 'Add the selected photos to this trip',
        'data-album': trip.album_id,
      },
      trip.cover ? previewTile(trip.cover) : el('div', { class: 'no-preview' }, 'no preview'),
      el('div', { class: 'name' }, trip.name),
      el('div', { class: 'muted' }, `${shortDates(trip.start_date, trip.end_date)} · ${count}`),
      el('div', { class: 'drop-words' }, 'Drop here'),
    );
    node.addEventListener('click', () => chooseTrip(trip));
    node.addEventListener('keydown', (e) => {
      if (e.target === node && (e.key === 'Enter' || e.key === ' ')) {
        e.preventDefault();
        chooseTrip(trip);
      }
    });
    node.addEventListener('dragover', (e) => {
      if (busy) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
      node.classList.add('drop-over');
    });
    node.addEventListener('dragleave', () => node.classList.remove('drop-over'));
    node.addEventListener('drop', (e) => {
      e.preventDefault();
      node.classList.remove('drop-over');
      dragging = false;
      if (busy) return;
      const hashes = droppedListed(e.dataTransfer?.getData('text/plain') ?? '', order);
      if (hashes.length > 0) void assign(hashes, trip);
    });
    return node;
  };

  const groupCard = (g: Group, people: Map<string, string>, devices: Map<string, string>) => {
    const person = people.get(g.person_id) ?? 'Someone';
    const device = g.device_id !== undefined ? devices.get(g.device_id) : undefined;
    const whose = device ?? `${person}'s photos`;
    const all = button('Select all in this group', {
      kind: 'quiet',
      onclick: () =>
        select(groupSelected(selection, g.hashes) ? unselectGroup(selection, g.hashes) : selectGroup(selection, g.hashes)),
    });
    groupButtons.push({ button: all, hashes: g.hashes });
    const q = g.question;
    return el(
      'section',
      { class: 'card np-group', 'data-person': g.person_id },
      el(
        'div',
        { class: 'np-group-head' },
        el('span', { class: 'initial', 'aria-hidden': 'true' }, initial(people.get(g.person_id))),
        el(
          'div',
          null,
          el('h2', { class: 'group-title' }, `${whose} · ${longDates(g.from_date, g.to_date)}`),
          el('div', { class: 'muted' }, groupLine(g.hashes.length, g.reason)),
        ),
        all,
      ),
      el('div', { class: 'np-tiles' }, g.hashes.map((h) => {
        const t = tile(h);
        tiles.set(h, t);
        return t;
      })),
      q
        ? banner(
            'info',
            'info',
            el(
              'p',
              null,
              `Was ${person} on the trip `,
              el('strong', null, q.album_name),
              ` (${longDates(q.start_date, q.end_date, false)})?`,
            ),
            el(
              'div',
              { class: 'row' },
              button(yesLabel(g.hashes.length), { onclick: () => void answer(g, q, true) }),
              button('No', { kind: 'quiet', onclick: () => void answer(g, q, false) }),
            ),
          )
        : null,
    );
  };

  const draw = (a: Answer, people: Map<string, string>, devices: Map<string, string>) => {
    order = a.groups.flatMap((g) => g.hashes);
    selection = keepListed(selection, order);
    trips = a.trips;
    tiles = new Map();
    groupButtons = [];
    closeList(false);
    const shownNotice = notice ? notice() : null;
    if (a.total === 0) {
      mount(
        own,
        title(),
        shownNotice,
        a.arriving ? arrivingAlbums() : banner('safe', 'check', ALL_PLACED_TEXT),
      );
      return;
    }
    mount(bar, barCount, button('Clear', { kind: 'quiet', onclick: () => select(NO_SELECTION) }), moveButton, tripList);
    moveButton.disabled = false;
    mount(
      own,
      title(),
      el('p', { class: 'pc-sub' }, introText(a.total)),
      shownNotice,
      el(
        'div',
        { class: 'np-columns' },
        el('div', { class: 'np-left' }, bar, a.groups.map((g) => groupCard(g, people, devices))),
        el(
          'aside',
          { class: 'np-right' },
          el('h2', { class: 'pc-h2' }, 'Trips at that time'),
          hint,
          a.trips.length === 0 ? el('p', { class: 'muted' }, NO_TRIP_TEXT) : el('div', { class: 'np-trips' }, a.trips.map(tripCard)),
          el('p', { class: 'muted small' }, NEVER_WRITTEN_TEXT),
        ),
      ),
    );
    showSelection();
  };

  const readAll = () => Promise.all([client.noPlace(), client.people(), client.devices()]);

  // A load after a change, or the first: shows the notice it is given.
  async function load(given: (() => HTMLElement) | null): Promise<void> {
    const n = ++loads;
    notice = given;
    let got: [unknown, unknown, unknown];
    try {
      got = await readAll();
    } catch {
      if (left || n !== loads) return;
      busy = false;
      mount(own, title(), banner('prob', 'stop', LOAD_FAILED_TEXT));
      return;
    }
    if (left || n !== loads) return;
    busy = false;
    hint.textContent = '';
    drawnText = JSON.stringify(got);
    const a = readAnswer(got[0]);
    report(a.total);
    draw(a, names(got[1]), names(got[2]));
  }

  const idle = () => !busy && !dragging && selection.selected.size === 0 && !left;
  const refresh = async () => {
    if (!idle()) return;
    const n = loads;
    let got: [unknown, unknown, unknown];
    try {
      got = await readAll();
    } catch {
      return;
    }
    if (!idle() || n !== loads) return;
    const seen = JSON.stringify(got);
    if (seen === drawnText) return;
    drawnText = seen;
    const a = readAnswer(got[0]);
    report(a.total);
    draw(a, names(got[1]), names(got[2]));
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || left) return;
    if (listOpen()) {
      e.preventDefault();
      closeList(true);
    } else if (!busy && selection.selected.size > 0) {
      e.preventDefault();
      select(NO_SELECTION);
    }
  };
  document.addEventListener('keydown', onKey);

  mount(own, title(), el('p', { class: 'muted', role: 'status' }, 'Loading…'));
  void load(null);
  const stopReloads = reloadOn(ctx, ['albums.updated'], refresh);

  return () => {
    left = true;
    stopReloads();
    document.removeEventListener('keydown', onKey);
  };
}
