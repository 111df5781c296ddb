import { describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import {
  isOnlyPhotoHome,
  moveNotOver,
  nameMatches,
  recoveryNote,
  startOverErrorText,
  tellsFamilyWhenStartingOver,
  willHappen,
  willNotHappen,
  type StartOverFacts,
} from './start-over-model';

const refused = (status: number, details?: Record<string, unknown>) =>
  new ApiError(status, { error: { code: 'x', message: 'never shown', details } });

const facts = (given: Partial<StartOverFacts> = {}): StartOverFacts => ({
  familyName: 'Carter',
  folder: '/home/ada/Photos',
  recoveryKey: 'not_saved',
  onlyComputer: false,
  removed: false,
  tellsFamily: false,
  ...given,
});

describe('who may start over and how', () => {
  it.each([
    ['carter', 'Carter', true],
    ['  CARTER  ', ' Carter ', true],
    ['Carte', 'Carter', false],
    ['   ', '   ', false],
    ['', '', false],
    ['Carter family', 'Carter', false],
  ])('nameMatches(%j, %j) is %s', (typed, name, want) => {
    expect(nameMatches(typed, name)).toBe(want);
  });

  it('counts only another computer that is a Photo home and not removed', () => {
    const me = { id: 'me', kind: 'computer', role: 'photo_home' };
    expect(isOnlyPhotoHome([me], 'me')).toBe(true);
    expect(isOnlyPhotoHome([me, { id: 'm', kind: 'computer', role: 'mirror' }, { id: 'v', kind: 'computer', role: 'viewer' }], 'me')).toBe(true);
    expect(isOnlyPhotoHome([me, { id: 'p', kind: 'phone', role: 'photo_home' }], 'me')).toBe(true);
    expect(isOnlyPhotoHome([me, { id: 'h', kind: 'computer', role: 'photo_home', status: 'removed' }], 'me')).toBe(true);
    expect(isOnlyPhotoHome([me, { id: 'h', kind: 'computer', role: 'photo_home', status: 'away' }], 'me')).toBe(false);
    // Devices without roles, and answers that are no list at all.
    expect(isOnlyPhotoHome([{ id: 'x', kind: 'computer' }, null, 3], 'me')).toBe(true);
    expect(isOnlyPhotoHome(undefined, 'me')).toBe(true);
  });

  it.each([
    [true, false, true],
    [true, true, false],
    [false, false, false],
    ['yes', false, false],
    [undefined, false, false],
  ])('tellsFamilyWhenStartingOver(%j, removed %s) is %s', (canLeave, removed, want) => {
    expect(tellsFamilyWhenStartingOver(canLeave, removed)).toBe(want);
  });

  it.each([
    [{ move: { state: 'waiting' } }, true],
    [{ move: { state: 'copying' } }, true],
    [{ move: { state: 'done' } }, false],
    [{ move: { state: 'none' }, copying: [{ state: 'done' }, { state: 'waiting' }] }, true],
    [{ move: { state: 'none' }, copying: [{ state: 'copying' }] }, true],
    [{ move: { state: 'none' }, copying: [{ state: 'done' }, { state: 'failed' }] }, false],
    [{ move: { state: 'sideways' }, copying: 'lots' }, false],
    [{}, false],
    [undefined, false],
  ])('moveNotOver(%j) is %s', (status, want) => {
    expect(moveNotOver(status)).toBe(want);
  });
});

describe('what the dialog says', () => {
  it('says what will and will not happen by whether the family is told', () => {
    expect(willHappen(facts({ tellsFamily: true }))[1]).toMatch(/^The family is told that this computer left/);
    expect(willHappen(facts())).toEqual([
      'This computer forgets the family "Carter" and its key.',
      'The phones see this computer as away. They stop backing up to it.',
      'Quorrel shows the first start again.',
    ]);
    expect(willNotHappen(facts({ tellsFamily: true }))).toMatch(/^Your photos stay in \/home\/ada\/Photos\. .*one new entry/);
    expect(willNotHappen(facts())).toMatch(/is deleted or changed\. The computer only closes/);
  });

  it('picks the recovery note by the first fact that holds', () => {
    const cases: [Partial<StartOverFacts>, string, RegExp | undefined][] = [
      [{ removed: true, recoveryKey: 'lost', onlyComputer: true }, 'none', undefined],
      [{ recoveryKey: 'lost', onlyComputer: true }, 'no_key', /^This family has no recovery key.*\/home\/ada\/Photos stay/],
      [{ recoveryKey: 'saved', onlyComputer: true }, 'saved', /^The recovery key is saved\./],
      [{ onlyComputer: true }, 'warning', /and this is the only computer of the family/],
      [{}, 'warning', /^The recovery key is not saved yet\. If you start over now, you can never see it again/],
    ];
    for (const [given, kind, text] of cases) {
      const note = recoveryNote(facts(given));
      expect(note.kind, JSON.stringify(given)).toBe(kind);
      if (text) expect('text' in note ? note.text : '').toMatch(text);
    }
  });

  it('words every refusal of a start over, first match first', () => {
    const cases: [unknown, string][] = [
      [refused(409, { reason: 'carried_photos_waiting', count: 1 }), 'This computer still carries 1 photo that has not reached the Photo home yet. Bring it home first, then try again.'],
      [refused(409, { reason: 'carried_photos_waiting', count: 3 }), 'This computer still carries 3 photos that have not reached the Photo home yet. Bring it home first, then try again.'],
      [refused(409, { reason: 'carried_photos_waiting' }), 'This computer still carries photos that have not reached the Photo home yet. Bring it home first, then try again.'],
      [refused(422, { reason: 'name_does_not_match' }), 'That is not the family name.'],
      [refused(409, { reason: 'move_running' }), 'A "Move to a new computer" is not finished. Finish it or stop it first, then start over.'],
      [refused(409, { reason: 'running' }), 'A start over is already running. Wait a moment.'],
      [refused(412), 'This computer has no family any more. Open the app again.'],
      [refused(500, { reason: 'start_over_unfinished' }), 'Starting over is not finished. Close Quorrel and open it again. It finishes by itself.'],
      [refused(501), 'This version cannot start over here.'],
      [refused(422, { reason: 'wrong' }), 'Starting over did not work. Try again.'],
      [new TypeError('Failed to fetch'), 'Starting over did not work. Try again.'],
    ];
    for (const [error, text] of cases) expect(startOverErrorText(error)).toBe(text);
  });
});
