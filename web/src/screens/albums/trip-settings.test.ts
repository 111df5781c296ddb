import { beforeEach, describe, expect, it } from 'vitest';

import type { AppContext, Route } from '../../context';
import { FakeEngine, Reply, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import {
  BACKUP_HELP_LABEL,
  CHANGED_ELSEWHERE_TEXT,
  JOB_CHECKS,
  JOB_CHECK_MS,
  LOAD_FAILED_TEXT,
  NOT_REMADE_TEXT,
  NOT_SAVED_TEXT,
  PREVIEW_DELAY_MS,
  PREVIEW_FAILED_TEXT,
  SAVING_TEXT,
  tripSettingsScreen,
} from './trip-settings';

const RULES = 'GET /rules';
const PEOPLE = 'GET /people';
const PREVIEW = 'POST /rules/rule-trips/preview';
const SAVE = 'PUT /rules/rule-trips';
const SETTINGS = {
  away_km: 100,
  min_days: 2,
  join_gap_days: 1,
  split_by_place: false,
  long_trip_days: 7,
  place_km: 50,
  people: 'all',
  name: '{place} {year}',
};
const RULE = { id: 'rule-trips', type: 'trip', version: 4, enabled: true, settings: SETTINGS };
const PREVIEWED = {
  trips: 13,
  trips_now: 14,
  new_albums: [{ name: 'Paphos 2026', cover: 'c1', photo_count: 40, person_ids: ['p1', 'p2', 'p3', 'p4'] }],
  removed_albums: [{ name: 'Crete 2025', cover: 'c2', photo_count: 1, hand_edited: false }],
  unchanged: [{ name: 'Rome 2024', cover: '', photo_count: 12, hand_edited: true }],
};

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let went: Route[];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  engine.answers[RULES] = { items: [{ id: 'r1', type: 'conditions', version: 1 }, RULE] };
  engine.answers[PEOPLE] = { items: [{ id: 'p1', name: 'Ana' }, { id: 'p2', name: 'Ben' }] };
  engine.answers[PREVIEW] = PREVIEWED;
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
  went = [];
});

async function open(route: Route = { name: 'trip-settings' }, checks = JOB_CHECKS) {
  const client = engine.client();
  const ctx = { client, clock, navigate: (r: Route) => went.push(r) } as unknown as AppContext;
  const stop = tripSettingsScreen({ everyMs: JOB_CHECK_MS, checks })(host, ctx, route);
  await settle();
  return stop ?? (() => {});
}

const slider = (setting: string) => host.querySelector<HTMLInputElement>(`[data-setting="${setting}"] input`)!;
const was = (setting: string) => host.querySelector<HTMLElement>(`[data-setting="${setting}"] .was`)!;
const slide = (setting: string, value: number) => {
  const input = slider(setting);
  input.value = String(value);
  input.dispatchEvent(new Event('input'));
};
const typeName = (text: string) => {
  const input = host.querySelector<HTMLInputElement>('#trip-name')!;
  input.value = text;
  input.dispatchEvent(new Event('input'));
};
const buttonNamed = (label: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label)!;
const save = () => buttonNamed('Save');
const notes = () => host.querySelector('.notes')!.textContent;
const previewText = () => host.querySelector('.preview-body')!.textContent;

describe('Trip settings, drawn', () => {
  it('shows the rule with its rows, the split rows hidden while off, and the preview at once', async () => {
    engine.answers[RULES] = { items: [{ ...RULE, settings: { ...SETTINGS, away_km: 800 } }] };
    await open();
    expect(host.querySelector('h1')?.textContent).toBe('Trip albums');
    expect(slider('away_km').max).toBe('800');
    expect(slider('min_days').max).toBe('14');
    expect(host.querySelector('[data-setting="away_km"] .value')?.textContent).toBe('800 km from home');
    expect(host.querySelector<HTMLElement>('[data-setting="place_km"]')!.hidden).toBe(true);
    expect(save().disabled).toBe(true);
    buttonNamed('On').click();
    expect(host.querySelector<HTMLElement>('[data-setting="place_km"]')!.hidden).toBe(false);
    expect(host.querySelector('.name-line')?.textContent).toBe('Example: Paphos 2026');
    expect(engine.calls(PREVIEW)).toEqual([clock.now()]);
    expect(engine.bodies(PREVIEW)[0]).toEqual({ settings: { ...SETTINGS, away_km: 800 } });
    expect(previewText()).toContain('With these settings: 13 trips (1 fewer than now)');
    expect([...host.querySelectorAll('.preview-section h3')].map((h) => h.textContent)).toEqual([
      'New albums',
      'No longer a trip',
      'Not changed',
    ]);
    const rows = [...host.querySelectorAll('.preview-row')].map((r) => r.textContent);
    expect(rows).toEqual([
      'Paphos 2026 New40 photos · 4 people',
      'Crete 20251 photo',
      'no previewRome 2024 Kept12 photos · changed by you',
    ]);
    expect(host.querySelector('.preview-row .no-preview')?.textContent).toBe('no preview');
    expect(save().disabled).toBe(false);
  });

  it('says when the settings cannot be loaded, or there is no trip rule', async () => {
    engine.answers[RULES] = 'fail';
    await open();
    expect(host.textContent).toBe(`Trip albums${LOAD_FAILED_TEXT}`);
    host.replaceChildren();
    engine.answers[RULES] = { items: [{ id: 'r1', type: 'conditions' }] };
    await open();
    expect(host.textContent).toBe(`Trip albums${LOAD_FAILED_TEXT}`);
  });
});

describe('Trip settings, changed', () => {
  it('asks one preview per 300 ms of quiet while a slider is dragged', async () => {
    await open();
    const start = clock.now();
    for (let i = 1; i <= 10; ++i) {
      slide('away_km', 100 + 5 * i);
      await advance(clock, 100);
    }
    expect(engine.calls(PREVIEW)).toEqual([start]);
    await advance(clock, PREVIEW_DELAY_MS);
    expect(engine.calls(PREVIEW)).toEqual([start, start + 900 + PREVIEW_DELAY_MS]);
    expect((engine.bodies(PREVIEW)[1] as any).settings.away_km).toBe(150);
    await advance(clock, 5_000);
    expect(engine.calls(PREVIEW)).toHaveLength(2);
  });

  it('draws only the newest preview, and a failed one only in the preview card', async () => {
    engine.answers[PREVIEW] = 'hold';
    await open();
    slide('min_days', 3);
    await advance(clock, PREVIEW_DELAY_MS);
    engine.release(PREVIEW, { ...PREVIEWED, trips: 14, trips_now: 14 });
    engine.release(PREVIEW, { ...PREVIEWED, trips: 20, trips_now: 14 });
    await settle();
    expect(previewText()).toContain('With these settings: 20 trips (6 more than now)');
    engine.answers[PREVIEW] = 'fail';
    slide('min_days', 4);
    await advance(clock, PREVIEW_DELAY_MS);
    expect(previewText()).toBe(PREVIEW_FAILED_TEXT);
    expect(notes()).toBe('');
  });

  it('shows "Was 100 km." while changed, and moving back clears it and turns Save off', async () => {
    await open();
    expect(was('away_km').hidden).toBe(true);
    slide('away_km', 150);
    expect(was('away_km').textContent).toBe('Was 100 km.');
    expect(was('away_km').hidden).toBe(false);
    expect(save().disabled).toBe(false);
    slide('away_km', 100);
    expect(was('away_km').hidden).toBe(true);
    expect(save().disabled).toBe(true);
    slide('min_days', 1);
    expect(was('min_days').textContent).toBe('Was 2 days.');
  });

  it('asks no preview and offers no Save while the name has a problem', async () => {
    await open();
    typeName('{day} photos');
    expect(host.querySelector('.name-line')?.textContent).toBe('{day} is not known. Use {year}, {month} and {place}.');
    expect(host.querySelector('#trip-name')?.getAttribute('aria-invalid')).toBe('true');
    expect(save().disabled).toBe(true);
    await advance(clock, 1_000);
    expect(engine.calls(PREVIEW)).toHaveLength(1);
    typeName('x'.repeat(10_000));
    expect(host.querySelector('.name-line')?.textContent).toBe('The name can have at most 80 characters.');
    typeName('  {year} trip ');
    expect(save().disabled).toBe(false);
    await advance(clock, PREVIEW_DELAY_MS);
    expect((engine.bodies(PREVIEW)[1] as any).settings.name).toBe('{year} trip');
  });

  it('chooses everyone on "Choose people", and keeps the last chosen person', async () => {
    await open();
    buttonNamed('Choose people').click();
    const pressed = () =>
      [...host.querySelectorAll('.chips button[aria-pressed="true"]')].map((b) => b.textContent);
    expect(pressed()).toEqual(['Off', 'Choose people', 'Ana', 'Ben']);
    buttonNamed('Ana').click();
    buttonNamed('Ben').click();
    expect(pressed()).toEqual(['Off', 'Choose people', 'Ben']);
    await advance(clock, PREVIEW_DELAY_MS);
    expect((engine.bodies(PREVIEW).at(-1) as any).settings.people).toEqual(['p2']);
    buttonNamed('Everyone').click();
    expect(pressed()).toEqual(['Off', 'Everyone']);
    expect(save().disabled).toBe(true);
  });
});

describe('Trip settings, saved', () => {
  it('saves against the loaded version, follows the job every 300 ms and opens the album list', async () => {
    engine.answers[SAVE] = new Reply(202, { job: { id: 'j1', state: 'running' } });
    engine.answers['GET /jobs/j1'] = [{ id: 'j1', state: 'running' }, 'fail', { id: 'j1', state: 'done' }];
    await open();
    slide('away_km', 150);
    typeName(' {place} ');
    const start = clock.now();
    save().click();
    await settle();
    expect(notes()).toBe(SAVING_TEXT);
    expect(save().disabled).toBe(true);
    expect(engine.bodies(SAVE)).toEqual([{ version: 4, settings: { ...SETTINGS, away_km: 150, name: '{place}' } }]);
    await advance(clock, 3 * JOB_CHECK_MS);
    expect(engine.calls('GET /jobs/j1')).toEqual([start + 300, start + 600, start + 900]);
    expect(went).toEqual([{ name: 'albums' }]);
  });

  it('opens the album list after the last check of a job that still runs', async () => {
    engine.answers[SAVE] = { job: { id: 'j1', state: 'running' } };
    engine.answers['GET /jobs/j1'] = { id: 'j1', state: 'running' };
    await open(undefined, 5);
    slide('min_days', 3);
    save().click();
    await advance(clock, 4 * JOB_CHECK_MS);
    expect(went).toEqual([]);
    await advance(clock, JOB_CHECK_MS);
    expect(engine.calls('GET /jobs/j1')).toHaveLength(5);
    expect(went).toEqual([{ name: 'albums' }]);
    expect([JOB_CHECKS, JOB_CHECK_MS]).toEqual([600, 300]);
  });

  it('keeps Save off when the job failed, since the settings are stored', async () => {
    engine.answers[SAVE] = { job: { id: 'j1', state: 'running' } };
    engine.answers['GET /jobs/j1'] = { id: 'j1', state: 'failed' };
    await open();
    slide('min_days', 3);
    save().click();
    await advance(clock, JOB_CHECK_MS);
    expect(notes()).toBe(NOT_REMADE_TEXT);
    expect(save().disabled).toBe(true);
    expect(went).toEqual([]);
  });

  it.each([
    [refusal(409, 'conflict'), CHANGED_ELSEWHERE_TEXT],
    [
      refusal(409, 'conflict', { reason: 'clock_skew' }),
      'Nothing was saved. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.',
    ],
    [refusal(400, 'bad_request'), NOT_SAVED_TEXT],
    ['fail', NOT_SAVED_TEXT],
  ])('words a refused save and lets Save try again (%#)', async (answer, text) => {
    engine.answers[SAVE] = answer;
    await open();
    slide('min_days', 3);
    save().click();
    await settle();
    expect(notes()).toBe(text);
    expect(save().disabled).toBe(false);
    expect(went).toEqual([]);
  });
});

describe('Trip settings, from an album', () => {
  it('sends the album, says what becomes of it, and Cancel goes back to it', async () => {
    engine.answers[PREVIEW] = { ...PREVIEWED, album: { id: 'a1', name: 'Cyprus', becomes: [{ name: 'Paphos' }, { name: 'Larnaca' }] } };
    await open({ name: 'trip-settings', album: 'a1' });
    expect((engine.bodies(PREVIEW)[0] as any).album_id).toBe('a1');
    expect(host.querySelector('.preview-body .banner')?.textContent).toBe(
      'This albumCyprus would become 2 albums: Paphos, Larnaca.',
    );
    buttonNamed('Cancel').click();
    expect(went).toEqual([{ name: 'album', id: 'a1' }]);
  });

  it('draws nothing and asks nothing once left', async () => {
    engine.answers[PREVIEW] = 'hold';
    const stop = await open();
    slide('min_days', 3);
    stop();
    await advance(clock, 1_000);
    expect(engine.calls(PREVIEW)).toHaveLength(1);
    engine.release(PREVIEW, PREVIEWED);
    await settle();
    expect(previewText()).not.toContain('With these settings');
  });

  it('opens the backup help for this system, and Escape closes it', async () => {
    engine.answers['GET /engine'] = { platform: 'linux' };
    await open();
    buttonNamed(BACKUP_HELP_LABEL).click();
    await settle();
    const dialog = document.querySelector('.dialog')!;
    expect(dialog.querySelector('h2')?.textContent).toBe('If you back up the family folder');
    expect(dialog.textContent).toContain('rsync -aH and cp -a keep the albums as they are.');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(document.querySelector('.dialog')).toBeNull();
  });
});
