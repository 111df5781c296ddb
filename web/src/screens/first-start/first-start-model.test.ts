import { describe, expect, it, vi } from 'vitest';

import {
  LatestOnly,
  driveNote,
  driveTitle,
  examplePath,
  familyHint,
  macNetworkQuestionNote,
  personFolderName,
  readDrives,
  sameFolder,
  warningsText,
  whenShownAgain,
} from './first-start-model';
import { FOLDER_REFUSED_TEXT } from './folder-refused';

describe('the family name hint', () => {
  it.each([
    ['', 'The app will say "the Smith family".'],
    ['   ', 'The app will say "the Smith family".'],
    ['Smith', 'The app will say "the Smith family".'],
    ['  Carter family ', 'The app will say "the Carter family".'],
    ['Family', 'The app will say "the Family".'],
    ['Familyman', 'The app will say "the Familyman family".'],
  ])('%j: %s', (typed, hint) => {
    expect(familyHint(typed)).toBe(hint);
  });
});

describe("a person's folder name", () => {
  const grin = '\u{1F600}';
  // The engine's own answers for the same names.
  it.each([
    ['COM1', 'COM1_'],
    ['LPT¹.log', 'LPT¹_.log'],
    ['COM', 'COM'],
    ['COM10', 'COM10'],
    ['con.txt', 'con_.txt'],
    ['lpt9.x.y', 'lpt9_.x.y'],
    ['Nul', 'Nul_'],
    ['console', 'console'],
    ['..', 'Person'],
    ['  ', 'Person'],
    ['...', 'Person'],
    ['..x', '__x'],
    [' .x', '_x'],
    ['a..b', 'a..b'],
    ['name. . ', 'name'],
    ["Mum's: photos?", "Mum's_ photos_"],
    ['a"b*c/d:e<f>g?h\\i|j\u0001k\u009f l\u00a0m', 'a_b_c_d_e_f_g_h_i_j_k_ l\u00a0m'],
    ['A\u030asa', '\u00c5sa'],
    ['a'.repeat(38) + ' .bbb', 'a'.repeat(38)],
    ['z'.repeat(100), 'z'.repeat(40)],
    [grin.repeat(30), grin.repeat(20)],
    ['ab' + grin.repeat(20), 'ab' + grin.repeat(19)],
  ])('%j is %j', (name, folder) => {
    expect(personFolderName(name)).toBe(folder);
  });
});

describe('the example path', () => {
  it.each([
    ['/media/anna/Photos/', 'Anna', '/media/anna/Photos/Anna/2026/07'],
    ['  /home/a/Family Photos  ', 'Mum: Jo', '/home/a/Family Photos/Mum_ Jo/2026/07'],
    ['', 'Anna', 'F:\\Family Photos\\Anna\\2026\\07'],
    ['D:\\Fotos\\\\', '', 'D:\\Fotos\\Person\\2026\\07'],
  ])('%j and %j: %s', (folder, person, path) => {
    expect(examplePath(folder, person)).toBe(path);
  });
});

describe('drives', () => {
  it('titles a drive by its label and folder', () => {
    expect(driveTitle('/media/a/USB', 'USB')).toBe('USB · /media/a/USB');
    expect(driveTitle('/', '')).toBe('/');
  });

  it('leaves out drives it cannot use and reads a missing label as none', () => {
    const answer = {
      drives: [
        { id: '/', label: 'System', kind: 'internal', free_bytes: 5e9, total_bytes: 1e10, recommended: true },
        { id: '/media/x', kind: 'usb', free_bytes: 'lots', total_bytes: 2e9, suggested_folder: '  ' },
        { label: 'No folder', kind: 'usb' },
        { id: 'relative/path', label: 'Odd' },
        null,
        'drive',
      ],
    };
    expect(readDrives(answer)).toEqual([
      { id: '/', label: 'System', kind: 'internal', free_bytes: 5e9, total_bytes: 1e10, recommended: true },
      { id: '/media/x', label: '', kind: 'usb', free_bytes: 0, total_bytes: 2e9, recommended: false },
    ]);
    expect(readDrives({ drives: 'none' })).toEqual([]);
    expect(readDrives(undefined)).toEqual([]);
  });

  it.each([
    ['small_system_drive', 'internal', 'The system drive. Small: better for a Viewer computer.'],
    ['better_as_backup_drive', 'usb', 'A USB drive is better as a backup drive (Mirror).'],
    ['network_drive', 'nfs', 'A network drive.'],
    ['no_hard_links', 'usb', 'Albums would use extra disk space here.'],
    ['fat32_4gb_limit', 'usb', FOLDER_REFUSED_TEXT],
    [undefined, 'internal', 'Internal drive, 1.0 TB'],
    ['something_new', 'usb', 'USB drive, 1.0 TB'],
    [undefined, 'smb', 'Network drive, 1.0 TB'],
  ])('note %j of a %s drive: %s', (note, kind, line) => {
    const drive = { id: '/', label: '', kind, free_bytes: 0, total_bytes: 0, recommended: false, ...(note ? { note } : {}) };
    expect(driveNote(drive, '1.0 TB')).toBe(line);
  });

  it('words the warnings, a word it does not know as it is', () => {
    expect(warningsText(['cloud_synced_folder', 'new_word'])).toBe(
      'This folder is inside a cloud-synced folder (OneDrive, iCloud Drive or Dropbox), which can clash with it. new_word Click Continue again to use this folder anyway.',
    );
  });

  it('notes the network question only on a Mac', () => {
    expect(macNetworkQuestionNote('macos')).toContain('Choose Allow');
    expect(macNetworkQuestionNote('linux')).toBeUndefined();
  });
});

describe('the same folder', () => {
  it.each([
    ['/a/b', '/a/b/', true],
    [' /a/b ', '/a/b//', true],
    ['C:\\x\\', 'C:\\x', true],
    ['/a/B', '/a/b', false],
    ['/a/b', '/a/bc', false],
  ])('%j and %j: %s', (a, b, same) => {
    expect(sameFolder(a, b)).toBe(same);
  });
});

describe('LatestOnly', () => {
  it('only the newest check is current; cancel makes every one old', () => {
    const latest = new LatestOnly();
    const a = latest.begin();
    const b = latest.begin();
    expect([a(), b()]).toEqual([false, true]);
    latest.cancel();
    expect(b()).toBe(false);
    expect(latest.begin()()).toBe(true);
  });
});

describe('whenShownAgain', () => {
  it('fires each time the page is shown after being hidden, never for a page never hidden', () => {
    let state: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state);
    const set = (next: DocumentVisibilityState) => {
      state = next;
      document.dispatchEvent(new Event('visibilitychange'));
    };
    const shown = vi.fn();
    const stop = whenShownAgain(document, shown);
    set('visible');
    expect(shown).not.toHaveBeenCalled();
    set('hidden');
    set('visible');
    set('visible');
    expect(shown).toHaveBeenCalledTimes(1);
    set('hidden');
    set('visible');
    expect(shown).toHaveBeenCalledTimes(2);
    stop();
    set('hidden');
    set('visible');
    expect(shown).toHaveBeenCalledTimes(2);
    vi.restoreAllMocks();
  });
});
