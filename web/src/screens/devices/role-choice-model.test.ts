import { describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import { FOLDER_REFUSED_TEXT } from '../first-start/folder-refused';
import {
  aboutBytes,
  addedText,
  askedText,
  firstChoice,
  nothingFits,
  readRoleOptions,
  roleCards,
  roleErrorText,
  roleNote,
  roomSentence,
  secondComputerFailedText,
  smallestNeed,
  viewerBytes,
  type RoleOptions,
} from './role-choice-model';

const GB = 1_000_000_000;
const opts = (free: number, library: number, ...options: [string, boolean, number, boolean?][]): RoleOptions =>
  readRoleOptions({
    free_bytes: free,
    library_bytes: library,
    options: options.map(([role, fits, needs_bytes, suggested]) => ({ role, fits, needs_bytes, suggested: suggested === true })),
  }) as RoleOptions;
const refused = (status: number, code: string, details?: Record<string, unknown>) =>
  new ApiError(status, { error: { code, message: 'never shown', details } });

describe('sizes', () => {
  it.each([
    [0, 'less than 1 MB'],
    [999_999, 'less than 1 MB'],
    [1_000_000, 'about 1 MB'],
    [1_499_999_999, 'about 1 GB'],
    [1_500_000_000, 'about 2 GB'],
    [250 * GB, 'about 250 GB'],
  ])('aboutBytes(%d) is %s', (bytes, want) => {
    expect(aboutBytes(bytes)).toBe(want);
  });

  it.each([
    [0, 0],
    [1000, 5],
    [1001, 6],
    [4_000_000, 20_000],
  ])('a Viewer of a %d-byte library keeps %d bytes', (library, want) => {
    expect(viewerBytes(library)).toBe(want);
  });
});

describe('the cards', () => {
  it('lists the roles in their order with the suggested ones first, the others keeping theirs', () => {
    const o = opts(500 * GB, 100 * GB, ['viewer', true, GB, true], ['mirror', true, 110 * GB, true], ['photo_home', true, 110 * GB]);
    expect(roleCards(o, 'Attic', undefined).map((c) => c.role)).toEqual(['mirror', 'viewer', 'photo_home']);
    const one = opts(500 * GB, 100 * GB, ['photo_home', true, 110 * GB], ['mirror', true, 110 * GB], ['viewer', true, GB, true]);
    expect(roleCards(one, 'Attic', undefined).map((c) => c.role)).toEqual(['viewer', 'photo_home', 'mirror']);
  });

  it('says what a full copy needs, and what this computer has when it does not fit', () => {
    const o = opts(50 * GB, 100 * GB, ['photo_home', false, 110 * GB], ['mirror', false, 110 * GB], ['viewer', true, 500_000_000, true]);
    const cards = roleCards(o, 'Attic', undefined);
    expect(cards.map((c) => [c.role, c.need, c.selectable])).toEqual([
      ['viewer', undefined, true],
      ['photo_home', 'Needs about 110 GB free. Attic has 50.0 GB.', false],
      ['mirror', 'Needs about 110 GB free. Attic has 50.0 GB.', false],
    ]);
    expect(cards[0]?.sentence).toBe('Shows every photo and album. Keeps only small previews, about 500 MB. It is not a backup.');
    expect(roomSentence(o, 'Attic')).toBe('Attic has 50.0 GB free. The family photos take 100.0 GB, so a full copy does not fit.');
  });

  it('keeps a proposed role that does not fit choosable, and chooses it first', () => {
    const o = opts(50 * GB, 100 * GB, ['mirror', false, 110 * GB], ['viewer', false, 60 * GB]);
    const cards = roleCards(o, 'Attic', 'mirror');
    expect(cards.map((c) => [c.role, c.selectable, c.need])).toEqual([
      ['mirror', true, 'Needs about 110 GB free. Attic has 50.0 GB.'],
      ['viewer', false, 'Needs about 60 GB free. Attic has 50.0 GB.'],
    ]);
    expect(nothingFits(cards)).toBe(false);
    expect(firstChoice(cards, 'mirror')).toBe('mirror');
    expect(nothingFits(roleCards(o, 'Attic', undefined))).toBe(true);
    expect(firstChoice(roleCards(o, 'Attic', undefined), undefined)).toBeUndefined();
  });

  it.each([
    ['the proposed role when it can be chosen', 'photo_home', 'photo_home'],
    ['the suggested one when the proposal does not fit', 'mirror', 'viewer'],
    ['the suggested one without a proposal', undefined, 'viewer'],
  ] as const)('chooses first %s', (_, proposed, want) => {
    const o = opts(50 * GB, 10 * GB, ['photo_home', true, 11 * GB], ['mirror', false, 11 * GB], ['viewer', true, GB, true]);
    // Cards drawn without the proposal: a Mirror that does not fit cannot be chosen.
    const cards = roleCards(o, 'Attic', undefined);
    expect(firstChoice(cards, proposed)).toBe(want);
  });

  it('chooses the first choosable card when none is suggested', () => {
    const o = opts(50 * GB, 10 * GB, ['photo_home', false, 60 * GB], ['mirror', true, 11 * GB], ['viewer', true, GB]);
    expect(firstChoice(roleCards(o, 'Attic', undefined), undefined)).toBe('mirror');
  });

  it('has no Viewer card, and no smallest need, when the options list no Viewer', () => {
    const o = opts(5 * GB, 10 * GB, ['photo_home', false, 11 * GB], ['mirror', false, 11 * GB]);
    expect(roleCards(o, 'Attic', undefined).map((c) => c.role)).toEqual(['photo_home', 'mirror']);
    expect(smallestNeed(o)).toBeUndefined();
    expect(smallestNeed(opts(5 * GB, 10 * GB, ['viewer', false, 7 * GB]))).toBe(7 * GB);
  });

  it('stops the room sentence after the free space, and the Viewer sentence before a size, for an empty library', () => {
    const o = opts(5 * GB, 0, ['viewer', true, 1, true]);
    expect(roomSentence(o, 'This computer')).toBe('This computer has 5.0 GB free.');
    expect(roleCards(o, 'x', undefined)[0]?.sentence).toBe('Shows every photo and album. Keeps only small previews. It is not a backup.');
    expect(roomSentence(opts(200 * GB, 10 * GB, ['mirror', true, 11 * GB]), 'Attic')).toBe(
      'Attic has 200.0 GB free. The family photos take 10.0 GB, so a full copy fits.',
    );
  });

  it.each([
    ['not an object', 'options'],
    ['no list', { free_bytes: 1 }],
  ])('reads %s as no options', (_, v) => {
    expect(readRoleOptions(v)).toBeUndefined();
  });

  it('reads negative sizes as none and drops unknown or repeated roles', () => {
    const o = readRoleOptions({
      free_bytes: -5,
      library_bytes: -1,
      options: [{ role: 'phone', fits: true }, { role: 'viewer', fits: true, needs_bytes: -3 }, { role: 'viewer', fits: false }, 7],
    });
    expect(o).toEqual({ free_bytes: 0, library_bytes: -1, options: [{ role: 'viewer', fits: true, needs_bytes: 0, suggested: false }] });
  });
});

describe('the words about a role', () => {
  it.each([
    ['viewer', 'joining', 'Attic', { kind: 'att', bold: 'A Viewer is not a backup.', text: 'Your photos stay safe on Attic.' }],
    ['viewer', 'joining', undefined, { kind: 'att', bold: 'A Viewer is not a backup.', text: 'Your photos stay safe on the Photo home.' }],
    ['viewer', 'photo_home', undefined, { kind: 'att', bold: 'A Viewer is not a backup.', text: 'The photos stay safe on this computer.' }],
    ['photo_home', 'joining', undefined, { kind: 'info', text: 'A second Photo home can add phones and computers too. Phones can send their photos to it.' }],
  ] as const)('the note of a %s on the %s side', (role, side, home, want) => {
    expect(roleNote(role, side, home)).toMatchObject(want);
  });

  it('has no note for a Mirror', () => {
    expect(roleNote('mirror', 'joining')).toBeUndefined();
  });

  it('names the asked role only when it is known', () => {
    expect(askedText('viewer')).toBe(' It asked to be a Viewer.');
    expect(askedText('phone')).toBe('');
    expect(askedText(null)).toBe('');
    expect(addedText('Attic', 'viewer')).toBe("Attic was added as a Viewer. It shows the family's photos and keeps small previews.");
  });

  it.each([
    ['a clock refusal', refused(409, 'conflict', { reason: 'clock_skew' }), 'Nothing was added. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.', 'same'],
    ['a FAT32 disk', refused(422, 'validation_failed', { reason: 'fat32_4gb_limit' }), FOLDER_REFUSED_TEXT, 'same'],
    ['a role that does not fit', refused(422, 'validation_failed', { reason: 'does_not_fit' }), 'This role does not fit the free space of this computer. Choose another one.', 'This computer does not have room for that role. Choose another one.'],
    ['a conflict', refused(409, 'conflict'), 'The Photo home has already decided. Wait a moment.', 'This link was already used. Show a new link and try again.'],
    ['a session that is gone', refused(404, 'not_found'), 'The Photo home has already decided. Wait a moment.', 'This link was already used. Show a new link and try again.'],
    ['an error without details', refused(500, 'internal'), 'The role could not be sent. Try again.', 'The computer could not be added. Try again.'],
    ['no answer', new Error('offline'), 'The role could not be sent. Try again.', 'The computer could not be added. Try again.'],
  ])('words %s on both sides', (_, error, joining, home) => {
    expect(roleErrorText(error, 'joining')).toBe(joining);
    expect(roleErrorText(error, 'photo_home')).toBe(home === 'same' ? joining : home);
  });

  it.each([
    ['numbers_differ', 'The numbers were different, so nothing changed. Show a new link on the Photo home and try again.'],
    ['timeout', 'Attic did not answer. Check that both computers are on and on the same home network, then try again.'],
    ['cancelled', 'Joining was stopped. Nothing changed.'],
    ['expired', 'This link has expired. Show a new link on the Photo home and try again.'],
    ['fat32_4gb_limit', FOLDER_REFUSED_TEXT],
    ['key_store_locked', 'The place where this computer keeps the family key is locked or not running. Unlock it, then try again with a new link. Nothing was made.'],
    ['something_new', 'Joining did not work. Try again with a new link.'],
  ])('a second computer that failed with %s', (reason, want) => {
    expect(secondComputerFailedText(reason, 'Attic')).toBe(want);
  });

  it('names the Photo home when its name is unknown', () => {
    expect(secondComputerFailedText('timeout', undefined)).toMatch(/^The Photo home did not answer\./);
  });
});
