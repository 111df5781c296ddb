import { describe, expect, it } from 'vitest';

import { ApiError, EngineTimeoutError, EngineUnreachableError } from '../../api/errors';
import {
  cameraFolderNames,
  checkFolder,
  checkName,
  cleanFolderName,
  FOLDER_CUT,
  FOLDER_REPLACED,
  FOLDER_UNUSABLE,
  folderHint,
  mayRename,
  nameKey,
  renameRefusal,
  sameFolderKey,
  siblingFolders,
  thisRole,
} from './devices-rename-model';

const refused = (status: number, code: string, details?: Record<string, unknown>) =>
  new ApiError(status, { error: { code, message: 'never shown', details } });

describe('who may rename', () => {
  const phone = { id: 'p', kind: 'phone', folder_name: 'Pixel' };
  const other = { id: 'c', kind: 'computer', role: 'mirror' };
  const me = { id: 'm', kind: 'computer', this: true };
  it.each([
    ['a Photo home, a phone', phone, 'photo_home', { name: true, folder: true }],
    ['a Mirror, a phone', phone, 'mirror', { name: false, folder: true }],
    ['a Viewer, a phone', phone, 'viewer', { name: false, folder: true }],
    ['a Photo home, another computer', other, 'photo_home', { name: true, folder: false }],
    ['a Mirror, another computer', other, 'mirror', { name: false, folder: false }],
    ['a Viewer, itself', me, 'viewer', { name: true, folder: false }],
    ['a Photo home, a phone with no folder', { id: 'p', kind: 'phone' }, 'photo_home', { name: true, folder: false }],
    ['a Photo home, a phone that left', { ...phone, status: 'left' }, 'photo_home', { name: false, folder: false }],
  ] as const)('%s', (_, device, role, want) => {
    expect(mayRename(device, role)).toEqual(want);
  });

  it('takes this computer role from its own row, a missing role as the Photo home', () => {
    expect(thisRole([{ kind: 'phone', this: true, role: 'viewer' }, { kind: 'computer', this: true }])).toBe('photo_home');
    expect(thisRole([{ kind: 'computer', this: true, role: 'viewer' }])).toBe('viewer');
    expect(thisRole([{ kind: 'computer', role: 'mirror' }, null, 'x'])).toBeUndefined();
  });
});

describe('checkName', () => {
  const a = (n: number) => 'a'.repeat(n);
  it.each([
    ['', 'empty', 'Type a name.'],
    ['   ', 'empty', 'Type a name.'],
    [a(100), 'ok', undefined],
    [a(101), 'long', 'A name has 100 characters at most. This one has 101.'],
    // Code points, not UTF-16 units: 100 emoji are 200 units.
    ['😀'.repeat(100), 'ok', undefined],
    ['😀'.repeat(101), 'long', 'A name has 100 characters at most. This one has 101.'],
    ['  Den  ', 'same', 'This is the name it has now.'],
    // A decomposed é is the same name once in NFC.
    ['Rene\u0301', 'ok', undefined],
    ['Den 2', 'ok', undefined],
  ])('%j is %s', (typed, state, text) => {
    const check = checkName(typed, 'Den', []);
    expect([check.state, check.text]).toEqual([state, text]);
  });

  it('counts a name of another device in any letter case as taken, which may still be saved', () => {
    expect(checkName(' SAM’s phone ', 'Den', ['Dad', 'sam’s PHONE'])).toMatchObject({ state: 'ok', taken: true });
    expect(checkName('Straße', 'Den', ['STRASSE'])).toMatchObject({ state: 'ok', taken: true });
    expect(checkName('Sam', 'Den', ['Samuel'])).toMatchObject({ state: 'ok', taken: false });
  });
});

describe('cleanFolderName', () => {
  it.each([
    ['CON', 'CON_'],
    ['con.txt', 'con_.txt'],
    ['Aux', 'Aux_'],
    ['COM¹.txt', 'COM¹_.txt'],
    ['lpt9', 'lpt9_'],
    ['COM10', 'COM10'],
    ['CONSOLE', 'CONSOLE'],
    ['Pixel...', 'Pixel'],
    ['Pixel. . ', 'Pixel'],
    ['..Pixel', '__Pixel'],
    ['  Pixel  ', 'Pixel'],
    ['a<b>c:d"e/f\\g|h?i*j', 'a_b_c_d_e_f_g_h_i_j'],
    ['tab\there\u0000\u001f\u007f\u0085\u009f', 'tab_here_____'],
    ['Rene\u0301', 'René'],
    ['...', ''],
    [' . . ', ''],
    ['', ''],
    // Reserved once the dots are gone.
    ['CON...', 'CON_'],
    ['a'.repeat(45), 'a'.repeat(40)],
    // An emoji of two units does not fit into the 40th unit: it goes whole.
    [`${'a'.repeat(39)}👍`, 'a'.repeat(39)],
    // A family emoji is one cluster of eight units.
    [`${'a'.repeat(35)}👨‍👩‍👧 end`, 'a'.repeat(35)],
    // The cut leaves a space at the end, which is tidied away again.
    [`${'a'.repeat(39)} bcd`, 'a'.repeat(39)],
    // One letter with 45 accents is a single cluster too long to keep.
    [`ab${'e'}${'\u0301'.repeat(45)}`, 'ab'],
  ])('%j → %j', (typed, want) => {
    expect(cleanFolderName(typed)).toBe(want);
  });
});

describe('checkFolder', () => {
  it.each([
    ['', 'empty', 'Type a folder name.'],
    ['   ', 'empty', 'Type a folder name.'],
    ['...', 'unusable', FOLDER_UNUSABLE],
    ['Pixel', 'same', 'This is the folder name it has now.'],
    ['  Pixel. ', 'same', 'This is the folder name it has now.'],
    // Letter case alone is a rename.
    ['PIXEL', 'ok', undefined],
  ])('%j is %s', (typed, state, text) => {
    const check = checkFolder(typed, 'Pixel', []);
    expect([check.state, check.text]).toEqual([state, text]);
  });

  it('says why the cleaned name differs and whether a sibling has it', () => {
    const long = checkFolder('b'.repeat(45), 'Pixel', []);
    expect(long).toMatchObject({ state: 'ok', cleaned: 'b'.repeat(40), changed: true, cut: true, clash: false });
    expect(folderHint(long, 'Ada')).toBe(`The folder will be called "${'b'.repeat(40)}". ${FOLDER_CUT}`);

    const replaced = checkFolder('Ada: phone?', 'Pixel', ['ADA_ PHONE_']);
    expect(replaced).toMatchObject({ cleaned: 'Ada_ phone_', changed: true, cut: false, clash: true });
    expect(folderHint(replaced, undefined)).toBe(
      `The folder will be called "Ada_ phone_". ${FOLDER_REPLACED} Another phone or camera of this person has a folder with this name. The one that joined later gets a number at the end, so this folder or the other one may be renamed.`,
    );
    // Spaces around the name are trimmed before it is compared, not counted as a change.
    expect(checkFolder('  Moto  ', 'Pixel', [])).toMatchObject({ cleaned: 'Moto', changed: false });
    expect(folderHint(checkFolder('...', 'Pixel', []), 'Ada')).toBe(FOLDER_UNUSABLE);
  });
});

describe('nameKey', () => {
  // Python's unicodedata.normalize('NFC', s).casefold(), computed once with
  // Python 3.11 (Unicode 14) and written down here, so that the units need
  // no Python. nameKey matches it on every case below. Compared over every
  // code point, the keys differ in two ways: Cherokee letters fold to their
  // capitals in Python but to their small letters here (each side still
  // gives both forms one key), and letters newer than Unicode 14 (U+1C89,
  // U+A7CB to U+A7DC, Garay U+10D50 on) fold only here.
  it.each([
    ['ß', 'ss'],
    ['Straße', 'strasse'],
    ['ẞ', 'ss'],
    ['ǅ', 'ǆ'],
    ['Ǆ', 'ǆ'],
    ['ı', 'ı'],
    ['I', 'i'],
    ['İ', 'i\u0307'],
    ['Σ', 'σ'],
    ['ς', 'σ'],
    ['ΟΔΟΣ', 'οδοσ'],
    ['οδος', 'οδοσ'],
    ['ﬁ', 'fi'],
    ['Rene\u0301', 'rené'],
  ])('%j → %j as in Python', (text, python) => {
    expect(nameKey(text)).toBe(python);
  });

  it('keeps the dotless ı apart from i, and meets letter case and sharp s', () => {
    expect(sameFolderKey('Işık', 'ISIK')).toBe(false);
    expect(sameFolderKey('Işık', 'işık')).toBe(true);
    expect(sameFolderKey('STRASSE', 'straße')).toBe(true);
    expect(sameFolderKey('Ꭰ', 'ꭰ')).toBe(true);
  });
});

describe('sibling folders', () => {
  const me = { id: 'p1', kind: 'phone', person_id: 'ada', folder_name: 'Pixel' };
  const all = [
    me,
    { id: 'p2', kind: 'phone', person_id: 'ada', folder_name: 'Ada/Moto' },
    { id: 'p3', kind: 'phone', person_id: 'ben', folder_name: 'Other' },
    { id: 'c1', kind: 'computer', person_id: 'ada', folder_name: 'Not a phone' },
    { id: 'p4', kind: 'phone', person_id: 'ada' },
    null,
  ];

  it('lists the same person phones by their own folder (the engine puts the person folder in front), then the cleaned camera folders', () => {
    expect(siblingFolders(me, all, ['Canon: EOS', '...'])).toEqual(['Moto', 'Canon_ EOS']);
  });

  it('takes live camera folders first, then remembered names, of the person only', () => {
    const live = { items: [{ person_id: 'ada', device_folder: 'EOS R' }, { person_id: 'ben', device_folder: 'X' }, { person_id: 'ada' }] };
    const remembered = { items: [{ person_id: 'ada', name: 'Old Canon' }, { person_id: 'ada', name: '' }] };
    expect(cameraFolderNames(remembered, live, 'ada')).toEqual(['EOS R', 'Old Canon']);
    expect(cameraFolderNames(remembered, live, undefined)).toEqual([]);
    expect(cameraFolderNames(undefined, 'junk', 'ada')).toEqual([]);
  });
});

describe('renameRefusal', () => {
  const noAnswer = 'Quorrel does not answer. Nothing was changed. Try again in a moment.';
  it.each([
    [new EngineUnreachableError(), 'name', noAnswer],
    [new EngineTimeoutError(10_000), 'folder', noAnswer],
    [refused(403, 'role_not_allowed'), 'name', 'Only a Photo home can rename another device. Nothing was changed.'],
    [refused(403, 'role_not_allowed'), 'folder', 'Only a computer can rename a device folder. Nothing was changed.'],
    [refused(404, 'not_found'), 'folder', 'This device is not in the family any more. Nothing was changed.'],
    [refused(422, 'validation_failed', { fields: [{ field: 'folder_name', problem: 'x' }] }), 'folder', FOLDER_UNUSABLE],
    [refused(422, 'validation_failed', { fields: [{ field: 'name', problem: 'x' }] }), 'folder', 'The name needs 1 to 100 characters. Nothing was changed.'],
    [refused(422, 'validation_failed'), 'folder', FOLDER_UNUSABLE],
    [refused(422, 'validation_failed'), 'name', 'The name needs 1 to 100 characters. Nothing was changed.'],
    [refused(500, 'internal'), 'name', 'The name could not be saved. Nothing was changed. Try again.'],
    [refused(409, 'conflict'), 'folder', 'The folder could not be renamed. Nothing was changed. Try again.'],
    [
      refused(409, 'conflict', { reason: 'clock_skew' }),
      'name',
      'Nothing was changed. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.',
    ],
  ] as const)('%s for the %s', (error, what, want) => {
    expect(renameRefusal(error, what)).toBe(want);
  });
});
