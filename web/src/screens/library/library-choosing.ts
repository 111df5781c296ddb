// What the Library shows, as chosen by its person chips, search box and
// filters: the query they make, the lists they offer, and their drawing.
// Every change of the query is handed to the screen, which loads for it.

import type { QorClient } from '../../api/client';
import { albumNamesOf, camerasOf, peopleOf, personName, phonesOf, type Person } from './library-choices-model';
import { filterFields, focusedKey, personChips, refocus, searchBox } from './library-controls';
import {
  setFilter,
  withSearch,
  withoutFilters,
  withoutSearch,
  type FilterId,
  type FilterState,
  type FilterValue,
  type Query,
} from './library-filters';
import type { MonthCount } from './library-model';
import { parseSearch, type Named } from './library-search-model';

export type Choosing = {
  chips: HTMLElement;
  search: HTMLElement;
  filters: HTMLElement;
  query: () => Query;
  personName: () => string | undefined;
  people: () => readonly Person[];
  // The person of a remembered place, chosen again without a new query.
  choosePersonQuietly: (id: string) => void;
  readPeople: () => Promise<void>;
  readChoices: () => Promise<void>;
  // "Clear the filters" of the empty card.
  clearFilters: () => void;
  stop: () => void;
};

export type ChoosingHooks = {
  // The query changed: the screen clears the selection and loads.
  changed: () => void;
  // The people were read: the screen words its folder button again.
  peopleRead: () => void;
  // The whole library's months, for a month's name searched alone.
  wholeMonths: () => Promise<MonthCount[]>;
};

export function choosing(client: QorClient, filters: FilterState, hooks: ChoosingHooks): Choosing {
  let q: Query = { filters };
  let searchOn = false;
  let summary = '';
  let problem = '';
  let asks = 0;
  let left = false;
  let people: Person[] = [];
  let phones: Named[] = [];
  let cameras: Named[] = [];

  const chips = document.createElement('div');
  chips.className = 'lib-people-host';
  const filtersHost = document.createElement('div');
  filtersHost.className = 'lib-filters-host';
  const box = searchBox({ search: (text) => void search(text), clear: () => clearSearch() });

  const drawChips = () => {
    const focused = focusedKey(chips);
    chips.replaceChildren(personChips(people, q.person, choosePerson));
    refocus(chips, focused);
  };
  const drawFilters = () => {
    const focused = focusedKey(filtersHost);
    filtersHost.replaceChildren(filterFields(q.filters, { phone: phones, camera: cameras }, changeFilter));
    refocus(filtersHost, focused);
  };
  const showLine = () => box.show({ problem: problem || undefined, showing: searchOn ? summary : undefined }, searchOn);

  const change = (next: Query) => {
    q = next;
    drawChips();
    drawFilters();
    showLine();
    hooks.changed();
  };

  const choosePerson = (id: string | undefined) => {
    if (id !== q.person) change({ ...q, person: id });
  };

  const changeFilter = (id: FilterId, value: FilterValue) => change({ ...q, filters: setFilter(q.filters, id, value) });

  const albumNames = async (): Promise<string[]> => {
    try {
      return albumNamesOf(await client.albums({ limit: 500 }));
    } catch {
      return [];
    }
  };

  const search = async (text: string) => {
    const mine = ++asks;
    const [names, months] = await Promise.all([albumNames(), hooks.wholeMonths()]);
    if (left || mine !== asks) return;
    const r = parseSearch(text, { phones, cameras, people, months, albumNames: names });
    problem = r.problem ?? '';
    if (r.problem !== undefined || r.summary === '') {
      // A problem, or nothing typed: a search that was on stops.
      if (searchOn) stopSearch();
      else showLine();
      return;
    }
    searchOn = true;
    summary = r.summary;
    change(withSearch(q, r));
  };

  const stopSearch = () => {
    searchOn = false;
    summary = '';
    change(withoutSearch(q));
  };

  const clearSearch = () => {
    asks++;
    box.input.value = '';
    problem = '';
    box.input.focus();
    if (searchOn) stopSearch();
    else showLine();
  };

  drawChips();
  drawFilters();
  showLine();

  return {
    chips,
    search: box.node,
    filters: filtersHost,
    query: () => q,
    personName: () => personName(people, q.person),
    people: () => people,
    choosePersonQuietly(id) {
      q = { ...q, person: id };
      drawChips();
    },
    async readPeople() {
      try {
        people = peopleOf(await client.people());
      } catch {
        people = [];
      }
      if (left) return;
      drawChips();
      hooks.peopleRead();
    },
    async readChoices() {
      phones = phonesOf(await client.devices().catch(() => null));
      cameras = camerasOf(await client.knownCameras().catch(() => null));
      if (!left) drawFilters();
    },
    clearFilters() {
      asks++;
      searchOn = false;
      summary = '';
      problem = '';
      box.input.value = '';
      change(withoutFilters(q));
    },
    stop() {
      left = true;
    },
  };
}
