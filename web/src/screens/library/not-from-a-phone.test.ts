import { beforeEach, describe, expect, it } from 'vitest';

import type { AppContext } from '../../context';
import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { mountNotFromPhone } from './not-from-a-phone';

const LIST = 'GET /files/not-from-a-phone';
const TAKE_IN = 'POST /files/not-from-a-phone/take-in';
const REVEAL = 'POST /files/not-from-a-phone/reveal';

const file = (i: number) => ({ id: String(i), path: `Ana/IMG_${i}.jpg`, size_bytes: 1_500_000 });

// The engine's list of n files of which `takeable` lie in a person's folder.
function files(n: number, takeable: number) {
  return (_b: unknown, q: URLSearchParams) => {
    const from = Number(q.get('cursor') ?? '0');
    const to = Math.min(n, from + Number(q.get('limit')));
    return {
      total: n,
      in_person_folders: takeable,
      not_media_in_person_folders: 0,
      items: Array.from({ length: to - from }, (_, i) => file(from + i)),
      next_cursor: to < n ? String(to) : null,
    };
  };
}

let engine: FakeEngine;
let clock: ManualClock;
let host: HTMLElement;
let listeners: Map<string, Set<(d: unknown) => void>>;
let toasts: string[];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  document.body.replaceChildren();
  host = document.createElement('div');
  document.body.append(host);
  listeners = new Map();
  toasts = [];
});

async function mount() {
  const onEvent = (type: string, listener: (d: unknown) => void) => {
    const set = listeners.get(type) ?? new Set();
    listeners.set(type, set);
    set.add(listener);
    return () => set.delete(listener);
  };
  const ctx = { client: engine.client(), clock, onEvent } as unknown as AppContext;
  const line = mountNotFromPhone(host, ctx, { fileManagerLabel: () => 'Show in folder', toast: (t) => toasts.push(t) });
  await settle();
  return line;
}

const emit = (type: string, data: unknown) => {
  for (const l of listeners.get(type) ?? []) l(data);
};
const buttonNamed = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);
const dialogText = () => document.querySelector('.nfp-dialog')?.textContent ?? '';
const rows = () => document.querySelectorAll('.nfp-row').length;
const result = () => document.querySelector('.nfp-result')?.textContent;

describe('the line and the list', () => {
  it('draws nothing for no such file and the count line otherwise', async () => {
    engine.answers[LIST] = [{ total: 0, items: [] }, { total: 42, items: [] }];
    const line = await mount();
    expect(host.textContent).toBe('');
    expect(engine.seen[0]?.key).toBe(LIST);
    await line.reload();
    expect(host.textContent).toBe('42 files in the photo folder did not come from a family phone.Show');
    line.close();
    expect(host.textContent).toBe('');
  });

  it('shows 50 files, 50 more on Show more, and leaves out a file a page repeats', async () => {
    engine.answers[LIST] = files(120, 0);
    await mount();
    buttonNamed('Show')!.click();
    await settle();
    expect(rows()).toBe(50);
    expect(document.querySelector('.nfp-row')?.textContent).toBe('Ana/IMG_0.jpg1.5 MBShow in folder');
    expect(buttonNamed('Take them in')).toBeUndefined();
    engine.answers[LIST] = () => ({ total: 120, items: [file(49), file(50)], next_cursor: '51' });
    buttonNamed('Show more')!.click();
    await settle();
    expect(rows()).toBe(51);
  });

  it('says when a page fails and reads it again on Try again', async () => {
    engine.answers[LIST] = [{ total: 3, items: [] }, 'fail', files(3, 0)];
    await mount();
    buttonNamed('Show')!.click();
    await settle();
    expect(dialogText()).toContain('The list could not be loaded. Try again');
    expect(buttonNamed('Show more')).toBeUndefined();
    buttonNamed('Try again')!.click();
    await settle();
    expect(rows()).toBe(3);
  });

  it('empties an open list when the count falls to 0', async () => {
    engine.answers[LIST] = files(3, 0);
    const line = await mount();
    buttonNamed('Show')!.click();
    await settle();
    engine.answers[LIST] = files(0, 0);
    await line.reload();
    await settle();
    expect(rows()).toBe(0);
    expect(dialogText()).toContain('There are no such files now.');
  });

  it.each([
    [refusal(409, 'conflict'), 'This file is not in the folder any more.'],
    [refusal(500, 'internal'), 'Could not open the folder.'],
  ])('words a refused show by its status', async (answer, toast) => {
    engine.answers[LIST] = files(1, 0);
    engine.answers[REVEAL] = answer;
    await mount();
    buttonNamed('Show')!.click();
    await settle();
    buttonNamed('Show in folder')!.click();
    await settle();
    expect(engine.bodies(REVEAL)).toEqual([{ id: '0' }]);
    expect(toasts).toEqual([toast]);
  });
});

describe('taking files in', () => {
  it('asks, shows the seconds then the percentage never going back, and says what was taken in', async () => {
    engine.answers[LIST] = files(42, 40);
    engine.answers[TAKE_IN] = 'hold';
    await mount();
    buttonNamed('Show')!.click();
    await settle();
    expect(dialogText()).toContain("A file that is inside a person's folder can be taken in as a photo of that person.");
    buttonNamed('Take them in')!.click();
    const ask = document.querySelector('[aria-labelledby="nfp-ask"]')!;
    expect(ask.textContent).toContain('Take 40 files in as photos?');
    expect(ask.textContent).toContain("2 files are not in a person's folder and stay on this list.");
    (ask.querySelector('button') as HTMLButtonElement).click();
    await settle();
    expect(result()).toBe('Taking in 40 files. This can take a while with many files; please keep this window open.');
    expect(buttonNamed('Take them in')?.disabled).toBe(true);
    await advance(clock, 2_000);
    expect(result()).toContain('2 seconds so far.');
    emit('takein.progress', { done: 20, total: 40 });
    expect(result()).toBe('Taking in: 20 of 40 files (50 %). Please keep this window open. 2 seconds so far.');
    emit('takein.progress', { done: 10, total: 40 });
    await advance(clock, 1_000);
    expect(result()).toBe('Taking in: 20 of 40 files (50 %). Please keep this window open. 3 seconds so far.');
    engine.answers[LIST] = files(2, 0);
    engine.release(TAKE_IN, { taken_in: 40, already_photos: 0, changed_or_gone: 0 });
    await settle();
    expect(result()).toBe('40 files were taken in.');
    expect(rows()).toBe(2);
    expect(host.textContent).toContain('2 files in the photo folder');
    expect(clock.pending()).toEqual([]);
  });

  it.each([
    [refusal(409, 'conflict', { reason: 'running' }), 'Files are being taken in already. Try again in a moment.'],
    ['fail', 'The files could not be taken in. Try again.'],
  ])('words a refused take-in by its status', async (answer, text) => {
    engine.answers[LIST] = files(3, 3);
    engine.answers[TAKE_IN] = answer;
    await mount();
    buttonNamed('Show')!.click();
    await settle();
    buttonNamed('Take them in')!.click();
    (document.querySelector('[aria-labelledby="nfp-ask"] button') as HTMLButtonElement).click();
    await settle();
    expect(result()).toBe(text);
  });
});
