// Trip albums: the settings by which the engine finds trips, a live
// preview of what changed settings would make, and Save, which stores them
// and waits for the albums to be made again.

import { ApiError, clockWrongText, isClockSkew } from '../../api/errors';
import type { AppContext, Route, Screen, Stop } from '../../context';
import { el, mount } from '../../ui/dom';
import type { TimerId } from '../../clock';
import { banner, button, card, tag } from '../../ui/pieces';
import { albumPreviewLine } from './album-change-model';
import { showAlbumsBackupHelp } from './albums-backup-help';
import {
  SLIDERS,
  exampleName,
  nameProblem,
  previewLine,
  previewSummary,
  readSettings,
  sameSettings,
  sentSettings,
  sliderTop,
  togglePerson,
  wasText,
  type TripSettings,
} from './trip-settings-model';

export const PREVIEW_DELAY_MS = 300;
export const JOB_CHECK_MS = 300;
export const JOB_CHECKS = 600;

export const TITLE = 'Trip albums';
export const LOAD_FAILED_TEXT = 'The settings could not be loaded. Try again.';
export const MAKING_PREVIEW_TEXT = 'Making the preview…';
export const PREVIEW_FAILED_TEXT = 'The preview could not be made. Try again.';
export const SAVING_TEXT = 'Saving, and making the albums again…';
export const CHANGED_ELSEWHERE_TEXT =
  'These settings were changed on another device meanwhile. Leave this page and open it again to see them.';
export const NOT_SAVED_TEXT = 'The settings could not be saved. Try again.';
export const NOT_REMADE_TEXT = 'The settings are saved, but the albums could not be made again. Open Albums again later.';
export const BACKUP_HELP_LABEL = 'Do you back up the family folder? Leave Albums out';

type Person = { id: string; name: string };
type PreviewAlbum = { name?: unknown; cover?: unknown; photo_count?: unknown; person_ids?: unknown; hand_edited?: unknown };

function saveFailedText(error: unknown): string {
  if (isClockSkew(error)) return clockWrongText('Nothing was saved.');
  if (error instanceof ApiError && error.status === 409) return CHANGED_ELSEWHERE_TEXT;
  return NOT_SAVED_TEXT;
}

function readPeople(answer: unknown): Person[] {
  const items = (answer as { items?: unknown } | null)?.items;
  if (!Array.isArray(items)) return [];
  return items
    .filter((p) => typeof p?.id === 'string')
    .map((p) => ({ id: p.id as string, name: typeof p.name === 'string' ? p.name : 'Someone' }));
}

// How often and how long a save's job is followed; tests shorten the count.
export type JobFollowing = { everyMs: number; checks: number };

export function tripSettingsScreen(following: JobFollowing = { everyMs: JOB_CHECK_MS, checks: JOB_CHECKS }): Screen {
  return (host, ctx, route) => renderTripSettings(host, ctx, route, following);
}

function renderTripSettings(host: HTMLElement, ctx: AppContext, route: Route, following: JobFollowing): Stop {
  const { client, clock } = ctx;
  const albumId = route.name === 'trip-settings' ? route.album : undefined;
  const own = el('div', { class: 'trip-settings' });
  host.replaceChildren(own);
  let left = false;
  let generation = 0;
  let previewTimer: TimerId | undefined;
  let jobTimer: TimerId | undefined;

  const title = () => el('h1', { class: 'pc-h1' }, TITLE);
  mount(own, title(), el('p', { class: 'muted', role: 'status' }, 'Loading…'));

  const build = (ruleId: string, version: number, saved: TripSettings, people: Person[]) => {
    let now: TripSettings = { ...saved, people: saved.people === 'all' ? 'all' : [...saved.people] };
    let saving = false;
    // Once the engine took the settings, they are its new version: Save
    // stays off whatever the job did.
    let stored = false;
    const nameOf = (id: string) => people.find((p) => p.id === id)?.name ?? 'Someone';

    const notes = el('div', { class: 'notes', role: 'status' });
    const save = button('Save', { onclick: () => startSave() });
    const updateSave = () => {
      save.disabled = saving || stored || sameSettings(now, saved) || nameProblem(now.name) !== undefined;
    };

    const sliderRows = SLIDERS.map((r) => {
      const value = el('span', { class: 'value' });
      const was = el('div', { class: 'was muted' });
      const input = el('input', {
        type: 'range',
        min: r.from,
        max: sliderTop(r, saved[r.setting]),
        step: r.step,
        'aria-label': r.label,
      });
      input.value = String(now[r.setting]);
      const show = () => {
        value.textContent = r.text(now[r.setting]);
        was.textContent = wasText(now[r.setting], saved[r.setting], r.unit) ?? '';
        was.hidden = was.textContent === '';
      };
      input.addEventListener('input', () => {
        now = { ...now, [r.setting]: Number(input.value) };
        show();
        changed();
      });
      show();
      return el(
        'div',
        { class: 'setting-row', 'data-setting': r.setting },
        el('div', { class: 'setting-head' }, el('label', null, r.label), value),
        input,
        was,
      );
    });

    const chip = (label: string, pressed: boolean, onclick: () => void) =>
      el('button', { type: 'button', class: 'chip', 'aria-pressed': String(pressed), onclick }, label);

    const splitChips = el('div', { class: 'chips' });
    const drawSplit = () => {
      const on = now.split_by_place;
      splitChips.replaceChildren(
        chip('On', on, () => setSplit(true)),
        chip('Off', !on, () => setSplit(false)),
      );
      for (const row of sliderRows.slice(3)) row.hidden = !on;
    };
    const setSplit = (on: boolean) => {
      if (now.split_by_place === on) return;
      now = { ...now, split_by_place: on };
      drawSplit();
      changed();
    };

    const peopleChips = el('div', { class: 'chips' });
    const drawPeople = () => {
      const everyone = now.people === 'all';
      const chosen = now.people;
      mount(
        peopleChips,
        chip('Everyone', everyone, () => setPeople('all')),
        chip('Choose people', !everyone, () => {
          if (now.people === 'all' && people.length > 0) setPeople(people.map((p) => p.id));
        }),
        everyone
          ? null
          : people.map((p) =>
              chip(p.name, chosen !== 'all' && chosen.includes(p.id), () =>
                setPeople(
                  togglePerson(
                    now.people,
                    p.id,
                    people.map((x) => x.id),
                  ),
                ),
              ),
            ),
      );
    };
    const setPeople = (next: 'all' | string[]) => {
      const before = now.people;
      if (before === next) return;
      now = { ...now, people: next };
      drawPeople();
      if (!sameSettings(now, { ...now, people: before })) changed();
    };

    const nameInput = el('input', { type: 'text', id: 'trip-name', 'aria-describedby': 'trip-name-line' });
    nameInput.value = now.name;
    const nameLine = el('div', { id: 'trip-name-line', class: 'name-line' });
    const showName = () => {
      const problem = nameProblem(now.name);
      nameLine.textContent = problem ?? `Example: ${exampleName(now.name.trim())}`;
      nameLine.classList.toggle('prob-text', problem !== undefined);
      nameInput.classList.toggle('bad', problem !== undefined);
      if (problem !== undefined) nameInput.setAttribute('aria-invalid', 'true');
      else nameInput.removeAttribute('aria-invalid');
    };
    nameInput.addEventListener('input', () => {
      now = { ...now, name: nameInput.value };
      showName();
      changed();
    });

    const previewBody = el('div', { class: 'preview-body' }, el('p', { class: 'muted' }, MAKING_PREVIEW_TEXT));

    const previewRow = (a: PreviewAlbum, mark: HTMLElement | null) => {
      const ids = Array.isArray(a.person_ids) ? a.person_ids.filter((x): x is string => typeof x === 'string') : [];
      const count = typeof a.photo_count === 'number' ? a.photo_count : 0;
      return el(
        'li',
        { class: 'preview-row' },
        coverTile(a.cover),
        el(
          'div',
          null,
          el('div', { class: 'name' }, String(a.name ?? ''), mark ? ' ' : null, mark),
          el('div', { class: 'muted' }, previewLine(count, ids.map(nameOf), a.hand_edited === true)),
        ),
      );
    };
    const coverTile = (hash: unknown) => {
      const grey = () => el('div', { class: 'cover no-preview' }, 'no preview');
      if (typeof hash !== 'string' || hash === '') return grey();
      const img = el('img', { class: 'cover', alt: '', loading: 'lazy', src: client.mediaUrl(hash, 'preview-320') });
      img.addEventListener('error', () => img.replaceWith(grey()));
      return img;
    };
    const section = (heading: string, list: unknown, mark: (a: PreviewAlbum) => HTMLElement | null) => {
      if (!Array.isArray(list) || list.length === 0) return null;
      return el(
        'section',
        { class: 'preview-section' },
        el('h3', null, heading),
        el(
          'ul',
          null,
          list.map((a: PreviewAlbum) => previewRow(a, mark(a))),
        ),
      );
    };
    const drawPreview = (answer: any) => {
      const a = answer ?? {};
      const summary = previewSummary(Number(a.trips) || 0, Number(a.trips_now) || 0);
      const album = a.album && typeof a.album === 'object' ? a.album : undefined;
      mount(
        previewBody,
        album
          ? banner(
              'info',
              'albums',
              el('strong', null, 'This album'),
              el('p', null, albumPreviewLine(String(album.name ?? ''), Array.isArray(album.becomes) ? album.becomes : [])),
            )
          : null,
        el('p', { class: 'preview-summary' }, 'With these settings: ', el('strong', null, summary.trips), ' ', summary.change),
        section('New albums', a.new_albums, () => tag('safe', 'plus', 'New')),
        section('No longer a trip', a.removed_albums, () => null),
        section('Not changed', a.unchanged, (x) => (x.hand_edited === true ? tag('neutral', 'edit', 'Kept') : null)),
      );
    };

    const askPreview = () => {
      previewTimer = undefined;
      if (left || nameProblem(now.name) !== undefined) return;
      const n = ++generation;
      client.previewRule(ruleId, sentSettings(now), albumId).then(
        (answer: unknown) => {
          if (!left && n === generation) drawPreview(answer);
        },
        () => {
          if (!left && n === generation) previewBody.replaceChildren(el('p', { class: 'prob-text' }, PREVIEW_FAILED_TEXT));
        },
      );
    };

    // Every change restarts the wait; an answer for settings changed since
    // is not drawn.
    function changed(): void {
      updateSave();
      generation++;
      clock.clearTimeout(previewTimer);
      previewTimer = undefined;
      if (nameProblem(now.name) === undefined) previewTimer = clock.setTimeout(askPreview, PREVIEW_DELAY_MS);
    }

    const problem = (text: string) => notes.replaceChildren(banner('prob', 'stop', text));

    const follow = (job: any, checks: number) => {
      if (left) return;
      const state = job?.state;
      if (state === 'failed' || state === 'cancelled') {
        problem(NOT_REMADE_TEXT);
        return;
      }
      if (state !== 'running' || checks >= following.checks || typeof job?.id !== 'string') {
        ctx.navigate({ name: 'albums' });
        return;
      }
      jobTimer = clock.setTimeout(() => {
        jobTimer = undefined;
        if (left) return;
        // An answer that does not come counts as still running.
        client.job(job.id).then(
          (next: any) => follow(next && typeof next === 'object' ? next : job, checks + 1),
          () => follow(job, checks + 1),
        );
      }, following.everyMs);
    };

    function startSave(): void {
      if (saving || stored || save.disabled) return;
      saving = true;
      updateSave();
      notes.replaceChildren(banner('info', 'sync', SAVING_TEXT));
      client.saveRule(ruleId, version, sentSettings(now)).then(
        (answer: any) => {
          if (left) return;
          stored = true;
          saving = false;
          updateSave();
          follow(answer?.job, 0);
        },
        (e: unknown) => {
          if (left) return;
          saving = false;
          updateSave();
          problem(saveFailedText(e));
        },
      );
    }

    drawSplit();
    drawPeople();
    showName();
    updateSave();
    mount(
      own,
      el(
        'div',
        { class: 'screen-head' },
        el(
          'div',
          null,
          title(),
          el('p', { class: 'pc-sub' }, 'How Quorrel finds trips. Your own changes to albums are always kept.'),
          button(BACKUP_HELP_LABEL, { kind: 'quiet', onclick: () => void showAlbumsBackupHelp(client) }),
        ),
        el(
          'div',
          { class: 'row' },
          button('Cancel', {
            kind: 'quiet',
            onclick: () => ctx.navigate(albumId !== undefined ? { name: 'album', id: albumId } : { name: 'albums' }),
          }),
          save,
        ),
      ),
      notes,
      card(
        'trip-settings-card',
        el('h2', { class: 'pc-h2' }, 'Settings'),
        sliderRows.slice(0, 3),
        el(
          'div',
          { class: 'setting-row' },
          el('div', { class: 'setting-head' }, el('span', null, 'Split a long trip by place')),
          el('p', { class: 'muted' }, 'A long trip with places far apart becomes one album for each place.'),
          splitChips,
        ),
        sliderRows.slice(3),
        el('div', { class: 'setting-row' }, el('div', { class: 'setting-head' }, el('span', null, 'People')), peopleChips),
        el('div', { class: 'setting-row' }, el('label', { for: 'trip-name' }, 'Album name'), nameInput, nameLine),
      ),
      card(
        'trip-preview-card',
        el('div', { class: 'title-row' }, el('h2', { class: 'pc-h2' }, 'Preview'), tag('neutral', 'sync', 'Live')),
        previewBody,
      ),
    );
    askPreview();
  };

  Promise.all([client.rules(), client.people()]).then(
    ([rules, people]) => {
      if (left) return;
      const items = (rules as { items?: unknown } | null)?.items;
      const rule = Array.isArray(items) ? items.find((r) => r?.type === 'trip') : undefined;
      if (!rule || typeof rule.id !== 'string') {
        mount(own, title(), banner('prob', 'stop', LOAD_FAILED_TEXT));
        return;
      }
      const version = typeof rule.version === 'number' ? rule.version : 0;
      build(rule.id, version, readSettings(rule.settings), readPeople(people));
    },
    () => {
      if (!left) mount(own, title(), banner('prob', 'stop', LOAD_FAILED_TEXT));
    },
  );

  return () => {
    left = true;
    generation++;
    clock.clearTimeout(previewTimer);
    clock.clearTimeout(jobTimer);
  };
}
