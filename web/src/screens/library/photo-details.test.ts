import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { Popups } from '../albums/album-change';
import { openPhotoDetails } from './photo-details';

let popups: Popups;
let shown: number;
let heard: string[];
const hear = (e: KeyboardEvent) => heard.push(e.key);

beforeEach(() => {
  document.body.replaceChildren();
  popups = new Popups();
  shown = 0;
  heard = [];
  document.addEventListener('keydown', hear);
});
afterEach(() => {
  popups.closeAll();
  document.removeEventListener('keydown', hear);
});

const open = (showLabel: string | undefined, returnTo: HTMLElement | null = null) =>
  openPhotoDetails(
    { fileName: 'IMG_1.JPG', lines: ['Fri 25 Sep 2026', 'Ana', '', '2.5 MB'], showLabel, onShow: () => (shown += 1), returnFocusTo: () => returnTo },
    popups,
  );
const buttons = () => [...document.querySelectorAll<HTMLButtonElement>('.dialog button')].map((b) => b.textContent);

describe('the Details dialog', () => {
  it('heads with the file name, lists the lines given, starts on Close and shows the file', () => {
    open('Show in folder');
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.querySelector('h2')?.textContent).toBe('IMG_1.JPG');
    expect([...dialog.querySelectorAll('li')].map((l) => l.textContent)).toEqual(['Fri 25 Sep 2026', 'Ana', '2.5 MB']);
    expect(buttons()).toEqual(['Show in folder', 'Close']);
    expect(document.activeElement?.textContent).toBe('Close');
    (dialog.querySelector('button') as HTMLButtonElement).click();
    expect(shown).toBe(1);
    expect(popups.open()).toBe(true);
  });

  it('has no show button when the file is not held here', () => {
    open(undefined);
    expect(buttons()).toEqual(['Close']);
  });

  it('closes on Escape without anything under it hearing the key, and gives the focus back', () => {
    const tile = document.createElement('button');
    document.body.append(tile);
    tile.focus();
    open(undefined);
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect([document.querySelector('[role="dialog"]'), heard, document.activeElement, popups.open()]).toEqual([null, [], tile, false]);
  });

  it('gives the focus to the place the screen names when the element that had it is gone', () => {
    const tile = document.createElement('button');
    const redrawn = document.createElement('button');
    document.body.append(tile, redrawn);
    tile.focus();
    const close = open(undefined, redrawn);
    tile.remove();
    close();
    close();
    expect(document.activeElement).toBe(redrawn);
  });
});
