import { afterEach, describe, expect, it, vi } from 'vitest';

import { isByDate } from './screens/albums/by-date-model';
import { el, mount, ownScreen } from './ui/dom';
import { familyTitle } from './ui/family-name';
import { ICON_NAMES, iconDrawing } from './ui/icons';
import { openFolderHelp, openFolderLabel, showInFolderLabel } from './screens/library/open-in-system-model';
import { fileManagerName, trashWord } from './ui/platform-words';
import { captureSpot, forgetSpots, recallSpot, rememberSpot, spotTop } from './scroll-spot';
import { videoLength, videoMark } from './screens/library/tile-parts';
import { button, overlay } from './ui/pieces';

describe('el', () => {
  it('sets attributes by their kinds and skips empty children at any depth', () => {
    const clicks: string[] = [];
    const node = el(
      'div',
      { class: 'a b', hidden: true, draggable: false, title: undefined, 'data-n': 3, onClick: () => clicks.push('c'), style: 'color: red' },
      'one',
      [null, ['two', false, [undefined, el('span', null, 3)]]],
    );
    expect(node.className).toBe('a b');
    expect(node.getAttribute('hidden')).toBe('');
    expect(node.hasAttribute('draggable')).toBe(false);
    expect(node.hasAttribute('title')).toBe(false);
    expect(node.getAttribute('data-n')).toBe('3');
    expect(node.hasAttribute('style')).toBe(true);
    expect(node.style.color).toBe('red');
    expect(node.textContent).toBe('onetwo3');
    node.click();
    expect(clicks).toEqual(['c']);
  });

  it('mount replaces; ownScreen gives a fresh element that a later mount orphans', () => {
    const host = el('main', null, 'old');
    const own = ownScreen(host);
    expect(host.firstChild).toBe(own);
    mount(host, el('p', null, 'next'));
    own.append('late answer');
    expect(host.textContent).toBe('next');
  });

  it('buttons carry their kind; the overlay its width', () => {
    expect(button('Go').className).toBe('btn primary');
    expect(button('Go', { kind: 'danger-quiet', large: true, disabled: true }).outerHTML).toBe(
      '<button type="button" class="btn danger-quiet lg" disabled="">Go</button>',
    );
    const o = overlay('x', 420);
    expect(o.className).toBe('overlay');
    expect((o.firstChild as HTMLElement).style.width).toBe('420px');
  });
});

describe('small shared rules', () => {
  it('names the family', () => {
    expect(familyTitle('Smith')).toBe('Smith family');
    expect(familyTitle('Carter family')).toBe('Carter family');
    expect(familyTitle('  FAMILY  ')).toBe('FAMILY');
    expect(familyTitle('The Family')).toBe('The Family');
    expect(familyTitle('Familyman')).toBe('Familyman family');
  });

  it('gives video lengths and marks only videos', () => {
    expect(videoLength(3_725_000)).toBe('1:02:05');
    expect(videoLength(42_000)).toBe('0:42');
    expect(videoLength(59_999)).toBe('0:59');
    expect(videoMark({ media: 'photo' })).toBeNull();
    expect(videoMark({ media: 'video', duration_ms: 'long' })?.textContent).toBe('');
    expect(videoMark({ media: 'video', duration_ms: 42_000 })?.textContent).toBe('0:42');
    expect(isByDate({ by_date: true })).toBe(true);
    expect(isByDate({ by_date: 'true' })).toBe(false);
  });

  it('words the system by its platform; Linux has its own words', () => {
    expect([showInFolderLabel('linux'), openFolderLabel('linux'), trashWord('linux'), fileManagerName('linux')]).toEqual([
      'Show in folder',
      'Open the photo folder',
      'Trash',
      'the file manager',
    ]);
    expect([showInFolderLabel('macos'), openFolderLabel('macos'), trashWord('macos'), fileManagerName('macos')]).toEqual([
      'Show in Finder',
      'Open in Finder',
      'Trash',
      'Finder',
    ]);
    expect([showInFolderLabel(undefined), openFolderLabel(undefined), trashWord(undefined), fileManagerName(undefined)]).toEqual([
      'Show in folder',
      'Open the photo folder',
      'Recycle Bin',
      'File Explorer',
    ]);
    expect(openFolderHelp('Ada')).toBe('Opens the folder of Ada');
    expect(openFolderHelp()).toBe("Opens the folder that holds the family's photos");
  });

  it('has its 38 icons and draws nothing for an unknown name', () => {
    expect(ICON_NAMES).toHaveLength(38);
    for (const name of ICON_NAMES) expect(iconDrawing(name)).not.toBe('');
    expect(iconDrawing('nope')).toBe('');
    expect(iconDrawing('constructor')).toBe('');
  });
});

describe('scroll places', () => {
  const boxes = [
    { id: 'a', top: 0 },
    { id: 'b', top: 0 },
    { id: 'c', top: 300 },
    { id: 'd', top: 300 },
    { id: 'e', top: 600 },
  ];
  afterEach(() => forgetSpots());

  it('anchors on the first thing of the lowest row at or above the top', () => {
    expect(captureSpot(420.4, boxes, 40, 'p1')).toEqual({ anchor: 'c', offset: 120, top: 420, shown: 40, extra: 'p1' });
    expect(captureSpot(-3, boxes.slice(2))).toEqual({ anchor: null, offset: 0, top: 0, shown: 0, extra: null });
  });

  it('puts the list back by its anchor, or by pixels when the anchor is gone', () => {
    const spot = captureSpot(420, boxes);
    expect(spotTop(spot, [{ id: 'c', top: 700 }])).toBe(820);
    expect(spotTop(spot, [{ id: 'x', top: 700 }])).toBe(420);
    rememberSpot('albums', spot);
    expect(recallSpot('albums')).toBe(spot);
    forgetSpots();
    expect(recallSpot('albums')).toBeUndefined();
  });
});

describe('the shell bridge', () => {
  afterEach(() => {
    delete window.webkit;
    vi.useRealTimers();
  });

  it('answers empty values without a bridge', async () => {
    const native = await import('./native');
    expect(await native.startupLine('unknown')).toBe('hidden');
    expect(await native.pickFolder()).toBeUndefined();
    expect(await native.openStartupSettings()).toBe(false);
    expect(await native.openSitePage('terms')).toBe(false);
    await native.pageDrawn();
  });

  it('reads the answers of the shell strictly', async () => {
    const { ManualClock } = await import('./testing/manual-clock');
    const native = await import('./native');
    const answers: Record<string, () => Promise<unknown>> = {};
    const sent: unknown[] = [];
    window.webkit = {
      messageHandlers: {
        qor: {
          postMessage: (m) => {
            sent.push(m);
            return (answers[m.cmd] ?? (() => Promise.reject(new Error('refused'))))();
          },
        },
      },
    };
    answers.pick_folder = async () => '';
    expect(await native.pickFolder('/home')).toBeUndefined();
    answers.pick_folder = async () => '/home/ada/Photos';
    expect(await native.pickFolder()).toBe('/home/ada/Photos');
    answers.open_site_page = async () => 'true';
    expect(await native.openSitePage('privacy')).toBe(false);
    answers.open_site_page = async () => true;
    expect(await native.openSitePage('privacy')).toBe(true);
    expect(await native.openStartupSettings()).toBe(false);
    expect(sent.slice(0, 2)).toEqual([
      { cmd: 'pick_folder', args: { start: '/home' } },
      { cmd: 'pick_folder', args: {} },
    ]);

    const clock = new ManualClock();
    for (const [answer, fallback, want] of [
      ['needs_approval', 'hidden', 'needs_approval'],
      ['move_to_applications', 'unknown', 'move_to_applications'],
      ['unknown', 'unknown', 'unknown'],
      ['unknown', 'hidden', 'hidden'],
      ['something new', 'unknown', 'hidden'],
      [42, 'unknown', 'hidden'],
    ] as const) {
      answers.startup_line = async () => answer;
      expect(await native.startupLine(fallback, clock)).toBe(want);
      expect(clock.pending()).toEqual([]);
    }
    answers.startup_line = () => Promise.reject(new Error('x'));
    expect(await native.startupLine('unknown', clock)).toBe('unknown');
    // An answer after 2 s is too late: the fallback.
    let late: (v: unknown) => void = () => {};
    answers.startup_line = () => new Promise((resolve) => (late = resolve));
    const pending = native.startupLine('unknown', clock);
    await Promise.resolve();
    clock.advance(native.STARTUP_LINE_WAIT_MS);
    expect(await pending).toBe('unknown');
    late('needs_approval');
  });
});

describe('a folder to open by hand', () => {
  afterEach(() => {
    document.body.replaceChildren();
    vi.unstubAllGlobals();
  });

  it('is shown only for a file manager that did not start, with a folder', async () => {
    const { ApiError } = await import('./api/errors');
    const { folderToShowByHand } = await import('./screens/library/folder-by-hand');
    const refusal = (details: unknown) => new ApiError(502, { error: { code: 'x', details } });
    expect(folderToShowByHand(refusal({ reason: 'start_failed', folder: '/home/ada/Photos' }))).toBe('/home/ada/Photos');
    expect(folderToShowByHand(refusal({ reason: 'start_failed', folder: '' }))).toBeUndefined();
    expect(folderToShowByHand(refusal({ reason: 'start_failed', folder: 7 }))).toBeUndefined();
    expect(folderToShowByHand(refusal({ reason: 'other', folder: '/x' }))).toBeUndefined();
    expect(folderToShowByHand(new Error('start_failed'))).toBeUndefined();
  });

  it('copies the path, or says how when the clipboard refuses; only Close removes it', async () => {
    const { showFolderByHand } = await import('./screens/library/folder-by-hand');
    const flush = () => new Promise((r) => setTimeout(r, 0));
    for (const [clipboardWorks, copyWorks, note] of [
      [true, false, 'The path is copied.'],
      [false, true, 'The path is copied.'],
      [false, false, 'Press Ctrl+C to copy the selected path.'],
    ] as const) {
      vi.stubGlobal('navigator', {
        clipboard: { writeText: () => (clipboardWorks ? Promise.resolve() : Promise.reject(new Error('no'))) },
      });
      document.execCommand = () => copyWorks;
      const layer = showFolderByHand('/home/ada/Photos');
      expect(layer.style.zIndex).toBe('60');
      expect(layer.querySelector<HTMLInputElement>('input[aria-label="Folder path"]')?.value).toBe('/home/ada/Photos');
      const [copy, close] = [...layer.querySelectorAll('button')];
      copy?.click();
      await flush();
      expect(layer.querySelector('.note')?.textContent).toBe(note);
      layer.click();
      expect(layer.isConnected).toBe(true);
      close?.click();
      expect(layer.isConnected).toBe(false);
    }
  });
});
