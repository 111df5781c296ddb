import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { settle } from '../../testing/fake-engine';
import { Popups, addToAlbumDialog, type AddTarget } from './album-change';

const ALBUMS = [
  { id: 'a1', name: 'Cyprus', start_date: '2026-07-10', end_date: '2026-07-12', photo_count: 40 },
  { id: 'a2', name: 'Crete', start_date: '2026-08-01', end_date: '2026-08-01', photo_count: 1 },
];

let ran: AddTarget[];
let lastClosed: number;
let popups: Popups;

beforeEach(() => {
  document.body.replaceChildren();
  ran = [];
  lastClosed = 0;
  popups = new Popups(() => (lastClosed += 1));
});
afterEach(() => popups.closeAll());

async function open(count: number, offered: Promise<typeof ALBUMS> = Promise.resolve(ALBUMS)) {
  addToAlbumDialog(popups, count, offered, (t) => ran.push(t));
  await settle();
}
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
const addButton = () => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Add')!;
const field = () => document.querySelector<HTMLInputElement>('input[aria-label="New album name"]')!;
const radio = (label: string) =>
  [...document.querySelectorAll<HTMLLabelElement>('label.choice')].find((l) => l.textContent?.startsWith(label))!.querySelector('input')!;
const typeName = (text: string) => {
  field().value = text;
  field().dispatchEvent(new Event('input'));
};
const pick = (label: string) => {
  radio(label).checked = true;
  radio(label).dispatchEvent(new Event('change'));
};

describe('adding photos to an album', () => {
  it.each([
    [1, 'Add 1 photo to an album'],
    [1_200, 'Add 1,200 photos to an album'],
  ])('names %i photos in its title', async (count, title) => {
    await open(count);
    expect(dialog()?.querySelector('h2')?.textContent).toBe(title);
    expect(dialog()?.getAttribute('aria-label')).toBe(title);
    expect(popups.open()).toBe(true);
  });

  it('offers the albums given with their dates and counts, and adds to the one chosen', async () => {
    await open(3);
    expect([...document.querySelectorAll('label.choice')].map((l) => l.textContent)).toEqual([
      'Cyprus10 to 12 Jul 2026 · 40 photos',
      'Crete1 Aug 2026 · 1 photo',
      'A new album',
    ]);
    expect(addButton().disabled).toBe(true);
    pick('Crete');
    expect(addButton().disabled).toBe(false);
    addButton().click();
    expect(ran).toEqual([{ album: ALBUMS[1] }]);
    expect([dialog(), popups.open(), lastClosed]).toEqual([null, false, 1]);
  });

  it.each([
    ['', true, ''],
    ['   ', true, ''],
    ['x'.repeat(81), true, 'Write a name, up to 80 characters.'],
    ["  Kid's play ", false, ''],
  ])('a new album named %j: Add off %j, problem %j', async (name, off, problem) => {
    await open(3);
    pick('Cyprus');
    typeName(name);
    expect(radio('A new album').checked).toBe(true);
    expect(addButton().disabled).toBe(off);
    expect(document.querySelector('.prob-text')?.textContent).toBe(problem);
  });

  it('makes a new album by its trimmed name on Enter', async () => {
    await open(3);
    typeName("  Kid's play ");
    field().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(ran).toEqual([{ name: "Kid's play" }]);
    expect(dialog()).toBeNull();
  });

  it('does nothing on Enter with no name, and closes on Escape without adding', async () => {
    await open(3);
    field().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(dialog()).not.toBeNull();
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect([ran, dialog(), popups.open()]).toEqual([[], null, false]);
  });

  it.each([
    ['no album', () => Promise.resolve([]), 'No albums yet.'],
    ['a failed read', () => Promise.reject(new Error('down')), 'The albums could not be loaded. A new album still works.'],
  ])('with %s it says so and a new album still works', async (_what, offered, line) => {
    await open(2, offered() as Promise<typeof ALBUMS>);
    expect(dialog()?.textContent).toContain(line);
    typeName('Summer');
    addButton().click();
    expect(ran).toEqual([{ name: 'Summer' }]);
  });

  it('stays loading while the albums are read, and draws nothing once closed', async () => {
    let answer: (albums: typeof ALBUMS) => void = () => {};
    await open(
      2,
      new Promise((r) => {
        answer = r;
      }),
    );
    expect(dialog()?.textContent).toContain('Loading albums…');
    popups.closeAll();
    answer(ALBUMS);
    await settle();
    expect(document.querySelectorAll('label.choice').length).toBe(0);
  });
});
