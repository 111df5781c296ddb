// The Globe: the family's travels on the 3D globe or the flat map, with the
// counters, a chip per person, the trips, a place's photos and the replay
// along the timeline. Loaded the first time it is opened, with the 3D
// library and its own style sheet.

import './globe.css';
import type { AppContext, Route, Screen } from '../../context';
import { el } from '../../ui/dom';
import { formatCount } from '../../ui/format';
import { FlatMap } from '../../globe/flat-map';
import { Globe } from '../../globe/globe';
import { placeKeys } from '../../globe/journey-diff';
import { emptyJourney, readGlobeAnswer, type GlobeAnswer, type Journey, type Stop } from '../../globe/journey';
import { browserFrameClock, countFrames, readViewChoice, saveViewChoice, shouldOfferFlat } from '../../globe/view-choice';
import { world } from '../../globe/world-data';
import { reloadOn } from '../../reload-on';
import { boxesOf, captureSpot, recallSpot, rememberSpot, spotTop } from '../../scroll-spot';
import { button, icon } from '../../ui/pieces';
import { setTimelineLabel } from './globe-labels';
import {
  dayCount,
  monthYearOfDate,
  notOnGlobeText,
  photoCount,
  placePhotos,
  stepAtStop,
  stopLabel,
  stopsOfDays,
  tripCover,
  tripRows,
  TRIPS_SPOT,
  yearMonth,
} from './globe-model';

export const LOAD_FAILED_TEXT = 'The globe could not be loaded.';
export const EMPTY_TEXT = 'No photos with a place yet.';
export const EMPTY_PERSON_TEXT = 'No photos with a place yet for this person.';
export const EMPTY_BODY =
  'Photos taken with the camera\'s location on appear here, and trips away from home are drawn on the globe.';
export const NOT_ON_GLOBE_BODY =
  'The globe draws the trips whose photos have a place of their own. In a long history it leaves out repeat visits to places it has shown already.';
export const NO_VIEW_TEXT = 'This computer could not start the 3D globe.';
export const NO_VIEW_BODY = 'Your trips are still listed on the right.';
export const OFFER_TEXT = 'The globe draws slowly on this computer. Show the flat map instead?';
export const NO_TRIPS_TEXT = 'No trips away from home yet.';

type View = { kind: 'globe'; globe: Globe } | { kind: 'flat'; map: FlatMap };
type Person = { id: string; name: string };

export function renderGlobe(host: HTMLElement, ctx: AppContext, replay?: { from: string; to: string; title: string }): () => void {
  const countries = world().countries.length;
  let left = false;
  let seq = 0;
  let person: string | undefined;
  let people: Person[] = [];
  let answer: GlobeAnswer | undefined;
  let journey: Journey = emptyJourney();
  let view: View | undefined;
  let counted = false;
  let stopCount: (() => void) | undefined;
  let replayAsked = replay;
  let refreshWaiting = false;
  let panelPlace = -1;
  let tripSpotKept: ReturnType<typeof captureSpot> | undefined;

  host.classList.add('full-bleed');
  const stage = el('div', { class: 'globe-stage' });
  const counter = (label: string) => {
    const value = el('span', { class: 'globe-count-value' }, '–');
    return { value, box: el('div', { class: 'globe-count' }, value, el('span', { class: 'globe-count-label' }, label)) };
  };
  const cCountries = counter('COUNTRIES');
  const cPlaces = counter('PLACES');
  const cTrips = counter('TRIPS');
  const chips = el('div', { class: 'chips globe-chips', role: 'group', 'aria-label': 'Whose travels' });
  const side = el('aside', { class: 'globe-side', 'aria-label': 'Trips and places' });
  const playLabel = el('span', null, 'Play the journey');
  const play = el(
    'button',
    { type: 'button', class: 'btn primary globe-play', 'aria-pressed': 'false', onclick: () => togglePlay() },
    icon('play'),
    playLabel,
  );
  const slider = el('input', { type: 'range', class: 'globe-timeline', 'aria-label': 'Timeline', min: '0', max: '0', value: '0' });
  const fromLabel = el('span', { class: 'globe-date from' });
  const stopName = el('span', { class: 'globe-date stop' });
  const toLabel = el('span', { class: 'globe-date to' });
  const bar = el('div', { class: 'globe-bar' }, play, el('div', { class: 'globe-line' }, slider, el('div', { class: 'globe-dates' }, fromLabel, stopName, toLabel)));
  const message = el('div', { class: 'card globe-message', role: 'status' });
  const offer = el('div', { class: 'card globe-offer', role: 'dialog', 'aria-label': 'Flat map' });
  const switchButton = button('Show the 3D globe', {
    kind: 'secondary',
    onclick: () => {
      saveViewChoice('globe');
      showView();
    },
  });
  switchButton.classList.add('globe-switch');
  message.hidden = true;
  offer.hidden = true;
  switchButton.hidden = true;
  bar.hidden = true;
  const screen = el(
    'div',
    { class: 'globe-screen' },
    stage,
    el('h1', { class: 'sr-only' }, 'Globe'),
    el('div', { class: 'globe-top' }, el('div', { class: 'globe-counts' }, cCountries.box, cPlaces.box, cTrips.box), chips),
    side,
    bar,
    message,
    offer,
    switchButton,
  );
  host.replaceChildren(screen);

  slider.addEventListener('input', () => {
    if (view?.kind !== 'globe') return;
    const i = Number(slider.value);
    const stop = journey.stops[i];
    view.globe.setStep(stepAtStop(journey, i));
    setTimelineLabel(stopName, stop ? stopLabel(stop) : '');
  });

  const showMessage = (title: string, body: string, retry?: () => void) => {
    message.replaceChildren(el('strong', null, title));
    if (body) message.append(el('p', null, body));
    if (retry) message.append(button('Try again', { kind: 'secondary', onclick: retry }));
    message.hidden = false;
  };
  const hideMessage = () => {
    message.hidden = true;
    message.replaceChildren();
  };

  // --- people -----------------------------------------------------------

  const drawChips = () => {
    const chip = (id: string | undefined, name: string) =>
      el(
        'button',
        {
          type: 'button',
          class: 'chip',
          'aria-pressed': person === id ? 'true' : 'false',
          onclick: () => {
            if (person === id) return;
            rememberTrips();
            person = id;
            tripSpotKept = undefined;
            drawChips();
            panelPlace = -1;
            side.replaceChildren();
            side.scrollTop = 0;
            void load();
          },
        },
        name,
      );
    chips.replaceChildren(chip(undefined, 'Everyone'), ...people.map((p) => chip(p.id, p.name)));
  };

  // --- the side panel ---------------------------------------------------

  const spotName = () => `${TRIPS_SPOT}:${person ?? ''}`;
  const tripsShown = () => side.querySelector('.globe-trips') !== null;
  const rememberTrips = () => {
    if (tripsShown()) rememberSpot(spotName(), captureSpot(side.scrollTop, boxesOf(side, '.globe-trip', 'data-trip')));
    else if (tripSpotKept) rememberSpot(spotName(), tripSpotKept);
  };

  const thumb = (hash: string) => {
    const img = el('img', { class: 'globe-thumb', alt: '', loading: 'lazy', src: ctx.client.mediaUrl(hash, 'preview-320') });
    img.addEventListener('error', () => img.remove(), { once: true });
    return img;
  };

  const drawTrips = () => {
    if (tripsShown()) rememberTrips();
    panelPlace = -1;
    const rows = tripRows(journey);
    const list = el(
      'div',
      { class: 'globe-trips' },
      rows.length === 0
        ? el('p', { class: 'muted' }, NO_TRIPS_TEXT)
        : rows.map(({ trip, index }) => {
            const cover = tripCover(journey, trip);
            const row: HTMLButtonElement = el(
              'button',
              {
                type: 'button',
                class: 'globe-trip',
                'data-trip': String(index),
                onclick: () => {
                  for (const other of list.querySelectorAll('.globe-trip')) other.classList.remove('on');
                  row.classList.add('on');
                  const places = trip.places;
                  if (view?.kind === 'globe') view.globe.focusPlaces(places);
                  else view?.map.focusPlaces(places);
                },
              },
              cover ? thumb(cover) : el('span', { class: 'globe-thumb none' }),
              el('span', { class: 'globe-trip-text' }, el('span', { class: 'globe-trip-title' }, `${yearMonth(trip.start)} ${trip.title}`), el('span', { class: 'muted' }, photoCount(trip.photos))),
            );
            return row;
          }),
    );
    side.replaceChildren(el('h2', { class: 'pc-h2' }, 'Trips'), list);
    const spot = tripSpotKept ?? recallSpot(spotName());
    tripSpotKept = undefined;
    if (spot) side.scrollTop = spotTop(spot, boxesOf(side, '.globe-trip', 'data-trip'));
  };

  // `focus`: the view flies to the place; not when a refreshed globe kept
  // its focus on it already.
  const drawPlace = (index: number, focus = true) => {
    const place = journey.places[index];
    if (!place) return;
    if (tripsShown()) tripSpotKept = captureSpot(side.scrollTop, boxesOf(side, '.globe-trip', 'data-trip'));
    if (tripSpotKept) rememberSpot(spotName(), tripSpotKept);
    panelPlace = index;
    if (focus) {
      if (view?.kind === 'globe') view.globe.focus(index);
      else view?.map.focus(index);
    }
    side.replaceChildren(
      button('‹ Trips', {
        kind: 'quiet',
        onclick: () => {
          if (view?.kind === 'globe') view.globe.clearFocus();
          else view?.map.clearFocus();
          drawTrips();
        },
      }),
      el('h2', { class: 'pc-h2' }, place.name),
      el('p', { class: 'muted' }, `${photoCount(place.photos.length)} · ${dayCount(place.days)}`),
      el('div', { class: 'globe-photos' }, placePhotos(journey, place).map(thumb)),
    );
    side.scrollTop = 0;
  };

  // --- the timeline and the replay --------------------------------------

  const drawTimeline = () => {
    const n = journey.stops.length;
    slider.max = String(Math.max(0, n - 1));
    slider.value = String(Math.max(0, n - 1));
    slider.disabled = n === 0 || view?.kind !== 'globe';
    play.disabled = n === 0 || view?.kind !== 'globe';
    fromLabel.textContent = answer?.range ? monthYearOfDate(answer.range.from_date) : '';
    toLabel.textContent = answer?.range ? monthYearOfDate(answer.range.to_date) : '';
    const last = journey.stops[n - 1];
    setTimelineLabel(stopName, last ? stopLabel(last) : '');
    bar.hidden = view?.kind !== 'globe';
  };

  const setPlaying = (on: boolean) => {
    play.setAttribute('aria-pressed', on ? 'true' : 'false');
    playLabel.textContent = on ? 'Stop' : 'Play the journey';
    play.replaceChild(icon(on ? 'stop' : 'play'), play.firstChild!);
    if (!on) {
      slider.value = slider.max;
      const last = journey.stops[journey.stops.length - 1];
      setTimelineLabel(stopName, last ? stopLabel(last) : '');
      if (refreshWaiting) {
        refreshWaiting = false;
        void refresh();
      }
    }
  };

  const togglePlay = () => {
    if (view?.kind !== 'globe') return;
    if (view.globe.playing) {
      view.globe.stop();
      return;
    }
    if (journey.stops.length === 0) return;
    if (!tripsShown()) drawTrips();
    view.globe.play();
  };

  const onStop = (stop: Stop | null, index: number) => {
    if (!stop) return;
    slider.value = String(index);
    setTimelineLabel(stopName, stopLabel(stop));
  };

  // --- the view ---------------------------------------------------------

  const dropView = () => {
    stopCount?.();
    stopCount = undefined;
    if (view?.kind === 'globe') view.globe.dispose();
    else view?.map.dispose();
    view = undefined;
    offer.hidden = true;
    offer.replaceChildren();
    switchButton.hidden = true;
  };

  const select = (index: number) => drawPlace(index);

  const showFlat = (): boolean => {
    try {
      view = { kind: 'flat', map: new FlatMap(stage, journey, world(), { select }) };
      return true;
    } catch {
      return false;
    }
  };

  const showView = () => {
    dropView();
    const choice = readViewChoice();
    if (choice === 'flat') {
      if (showFlat()) switchButton.hidden = false;
    } else {
      try {
        const globe = new Globe(stage, journey, world(), {
          flags: true,
          handlers: { select, stop: onStop, playing: setPlaying },
        });
        view = { kind: 'globe', globe };
        if (choice === undefined && !counted) countSpeed(globe);
      } catch {
        showFlat();
      }
    }
    if (!view) showMessage(NO_VIEW_TEXT, NO_VIEW_BODY);
    drawTimeline();
    if (view && journey.places.length === 0) showMessage(person ? EMPTY_PERSON_TEXT : EMPTY_TEXT, EMPTY_BODY);
    if (panelPlace >= 0) {
      if (view?.kind === 'globe') view.globe.focus(panelPlace);
      else view?.map.focus(panelPlace);
    }
    if (view?.kind === 'globe' && replayAsked) {
      const asked = replayAsked;
      replayAsked = undefined;
      const found = stopsOfDays(journey, asked.from, asked.to);
      if (found) {
        drawTrips();
        view.globe.playStops(found.first, found.last);
      } else showMessage(notOnGlobeText(asked.title), NOT_ON_GLOBE_BODY);
    }
  };

  const countSpeed = (globe: Globe) => {
    stopCount = countFrames(browserFrameClock(), (frames) => {
      stopCount = undefined;
      if (left || view?.kind !== 'globe' || view.globe !== globe) return;
      // A spoiled count is made again at the next globe.
      if (frames === null) return;
      counted = true;
      if (!shouldOfferFlat(readViewChoice(), frames)) return;
      // Asked once per computer, whatever the answer.
      saveViewChoice('globe');
      offer.replaceChildren(
        el('p', null, OFFER_TEXT),
        el(
          'div',
          { class: 'row' },
          button('Yes', {
            onclick: () => {
              saveViewChoice('flat');
              showView();
            },
          }),
          button('Keep the globe', {
            kind: 'secondary',
            onclick: () => {
              offer.hidden = true;
              offer.replaceChildren();
            },
          }),
        ),
      );
      offer.hidden = false;
    });
  };

  // --- loading ----------------------------------------------------------

  // `refreshed`: the same person's journey again, drawn over a shown 3D
  // globe, which keeps the pins and arcs that stay.
  const draw = (got: GlobeAnswer, refreshed = false) => {
    const shownKey = panelPlace >= 0 ? placeKeys(journey.places)[panelPlace] : undefined;
    answer = got;
    journey = got.journey;
    cCountries.value.textContent = formatCount(got.stats.countries);
    cPlaces.value.textContent = formatCount(got.stats.places);
    cTrips.value.textContent = formatCount(got.stats.trips);
    hideMessage();
    // The panel stays on its place, wherever the new journey lists it.
    panelPlace = shownKey === undefined ? -1 : placeKeys(journey.places).indexOf(shownKey);
    if (refreshed && view?.kind === 'globe') {
      view.globe.update(journey);
      if (panelPlace >= 0) drawPlace(panelPlace, false);
      else drawTrips();
      drawTimeline();
      if (journey.places.length === 0) showMessage(person ? EMPTY_PERSON_TEXT : EMPTY_TEXT, EMPTY_BODY);
      return;
    }
    if (panelPlace >= 0) drawPlace(panelPlace);
    else drawTrips();
    showView();
  };

  const load = async () => {
    const n = ++seq;
    let got: GlobeAnswer;
    try {
      got = readGlobeAnswer(await ctx.client.globe(person), countries);
    } catch {
      if (left || n !== seq) return;
      dropView();
      answer = undefined;
      journey = emptyJourney();
      for (const c of [cCountries, cPlaces, cTrips]) c.value.textContent = '–';
      side.replaceChildren();
      bar.hidden = true;
      showMessage(LOAD_FAILED_TEXT, '', () => void load());
      return;
    }
    if (left || n !== seq) return;
    draw(got, true);
  };

  const refresh = async () => {
    if (left) return;
    if (view?.kind === 'globe' && view.globe.playing) {
      refreshWaiting = true;
      return;
    }
    const n = ++seq;
    const asked = person;
    let got: GlobeAnswer;
    try {
      got = readGlobeAnswer(await ctx.client.globe(asked), countries);
    } catch {
      return;
    }
    if (left || n !== seq || asked !== person) return;
    if (view?.kind === 'globe' && view.globe.playing) {
      refreshWaiting = true;
      return;
    }
    if (answer && got.version === answer.version) return;
    draw(got, true);
  };

  const stopReloads = reloadOn(ctx, ['albums.updated'], refresh);
  drawChips();
  void ctx.client.people().then(
    (got: any) => {
      if (left) return;
      people = (Array.isArray(got?.items) ? got.items : [])
        .filter((p: any) => typeof p?.id === 'string')
        .map((p: any) => ({ id: p.id as string, name: typeof p.name === 'string' ? p.name : '' }));
      drawChips();
    },
    () => {},
  );
  void load();

  return () => {
    left = true;
    rememberTrips();
    stopReloads();
    dropView();
    host.classList.remove('full-bleed');
    screen.remove();
  };
}

export const globeScreen: Screen = (host, ctx, route: Route) =>
  renderGlobe(host, ctx, route.name === 'globe' ? route.replay : undefined);
