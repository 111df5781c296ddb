import { describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import {
  addedText,
  checkDraft,
  confirmErrorText,
  confirmLabel,
  countdownText,
  folderTakenText,
  nameExistsText,
  possessive,
  preselectedPersonId,
  quickNameOf,
  quickNamesToShow,
  readPeople,
  showFamilyChip,
  type Person,
} from './add-phone-model';
import { FOLDER_CUT, FOLDER_REPLACED } from './devices-rename-model';

const ada: Person = { id: 'p1', name: 'Ada', shared: false };
const ben: Person = { id: 'p2', name: 'Ben', shared: false };
const family: Person = { id: 'p3', name: 'Family', shared: true };
const refused = (status: number, code: string, details?: Record<string, unknown>) =>
  new ApiError(status, { error: { code, message: 'never shown', details } });

describe('who is chosen at first', () => {
  it.each([
    ['one person, no phone', [ada], [{ kind: 'computer', this: true }], 'p1'],
    ['one person, an empty list', [ada], [], 'p1'],
    ['two people', [ada, ben], [], undefined],
    ['one person who has a phone', [ada], [{ kind: 'phone', person_id: 'p1' }], undefined],
    ['an unreadable device list', [ada], undefined, undefined],
    ['nobody', [], [], undefined],
  ] as const)('%s', (_, people, devices, want) => {
    expect(preselectedPersonId(people, devices)).toBe(want);
  });

  it('reads people without ids as none', () => {
    expect(readPeople({ items: [{ id: 'p1', name: 'Ada' }, { name: 'No id' }, null, { id: 'f', shared: true }] })).toEqual([
      ada,
      { id: 'f', name: '', shared: true },
    ]);
    expect(readPeople('junk')).toEqual([]);
  });
});

describe('name chips', () => {
  it('leaves out a quick name that a person has, in any case', () => {
    expect(quickNamesToShow([ada])).toEqual(['Dad', 'Grandma', 'Grandpa', 'Kid 2']);
    expect(quickNamesToShow([{ ...ada, name: ' dAD ' }, { ...ben, name: 'KID 2' }])).toEqual(['Grandma', 'Grandpa']);
  });

  it('shows the Family chip only while no person is the shared owner or called family', () => {
    expect(showFamilyChip([ada, ben])).toBe(true);
    expect(showFamilyChip([ada, family])).toBe(false);
    expect(showFamilyChip([ada, { ...ben, name: 'FAMILY' }])).toBe(false);
  });

  it('lights the quick chip of a typed name', () => {
    expect(quickNameOf(' dad ')).toBe('Dad');
    expect(quickNameOf('Daddy')).toBeUndefined();
  });
});

describe('words', () => {
  it.each([
    ['Jess', 'Jess’'],
    ['Max', 'Max’s'],
    ['JAMES', 'JAMES’'],
  ])('the possessive of %j is %j', (name, want) => {
    expect(possessive(name)).toBe(want);
  });

  it.each([
    ['family', undefined, 'Yes, add this phone for everyone'],
    ['p1', 'Jess', 'Yes, add Jess’ phone'],
    [undefined, ' Max ', 'Yes, add Max’s phone'],
    [undefined, '  ', 'Add this phone'],
  ])('the confirm button for %j, %j', (id, who, want) => {
    expect(confirmLabel(id, who)).toBe(want);
  });

  it.each([
    [600_000, 'This code works for 10 more minutes'],
    // Seconds are rounded before minutes are rounded up.
    [540_501, 'This code works for 10 more minutes'],
    [540_499, 'This code works for 9 more minutes'],
    [540_000, 'This code works for 9 more minutes'],
    [60_000, 'This code works for 1 more minute'],
    [1_000, 'This code works for 1 more minute'],
    [499, 'This code has expired'],
    [-5_000, 'This code has expired'],
  ])('%i ms before the end: %j', (left, want) => {
    expect(countdownText(1_000_000 + left, 1_000_000)).toBe(want);
  });

  it('words the added phone and a refused one', () => {
    expect(addedText({ device_folder: 'Ada\\Pixel 8', person_folder: 'Ada' })).toBe('The phone was added. Photos will go to Ada\\Pixel 8.');
    expect(addedText({ person_folder: 'Ada' })).toBe('The phone was added. Photos will go to Ada.');
    expect(addedText({ removed_device: 'd1', device_folder: 'Pixel' })).toBe(
      'The phone was added. The old phone was removed from the family; the new phone goes on in Pixel.',
    );
    expect(folderTakenText('Ada', 'Pixel', 'Pixel 2')).toBe('Ada already has a folder Pixel. This phone gets Pixel 2.');
    expect(folderTakenText(undefined, 'Pixel', 'Pixel 2')).toBe('This person already has a folder Pixel. This phone gets Pixel 2.');
    expect(nameExistsText(undefined)).toMatch(/^A person with this name is already/);
    const exists = refused(422, 'validation_failed', { fields: [{ field: 'new_person_name', problem: 'exists' }] });
    expect(confirmErrorText(exists, 'Ben')).toBe(
      'A person named Ben is already in the family. If it is the same person, choose the name above. If not, type another name.',
    );
    expect(confirmErrorText(refused(409, 'conflict'), undefined)).toBe('This code was already used. Show a new code and try again.');
    expect(confirmErrorText(refused(409, 'conflict', { reason: 'clock_skew' }), undefined)).toMatch(/^Nothing was added. The clock/);
    expect(confirmErrorText(refused(422, 'validation_failed'), undefined)).toBe('That name or folder name cannot be used. Try a different one.');
    expect(confirmErrorText(new Error('x'), undefined)).toBe('The phone could not be added. Try again.');
  });
});

describe('checkDraft', () => {
  it.each([
    ['  ', { ok: false, problem: 'The folder needs a name.' }],
    ['...', { ok: false, problem: 'A folder cannot be called this. Type another name.' }],
    ['Pixel 8', { ok: true, cleaned: 'Pixel 8', hint: undefined }],
    ['Pixel: 8', { ok: true, cleaned: 'Pixel_ 8', hint: FOLDER_REPLACED }],
    ['x'.repeat(45), { ok: true, cleaned: 'x'.repeat(40), hint: FOLDER_CUT }],
  ])('%j', (text, want) => {
    expect(checkDraft(text)).toEqual(want);
  });
});
