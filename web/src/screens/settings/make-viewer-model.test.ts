import { describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import {
  canLowerToViewer,
  confirmLines,
  makeViewerAvailability,
  NEEDS_ANOTHER_PHOTO_HOME,
  readRoleOptions,
  refusalText,
  roomLine,
} from './make-viewer-model';

const refused = (status: number, details?: Record<string, unknown>) =>
  new ApiError(status, { error: { code: 'x', message: 'never shown', details } });

describe('who can become a Viewer', () => {
  it('lowers only a Photo home and a Mirror', () => {
    expect(['photo_home', 'mirror', 'viewer', '', undefined].map(canLowerToViewer)).toEqual([true, true, false, false, false]);
  });

  it('needs another Photo home for a Photo home, unless the device list was not read', () => {
    const me = { id: 'me', kind: 'computer', role: 'photo_home' };
    const other = { id: 'o', kind: 'computer', role: 'photo_home' };
    const mirror = { id: 'm', kind: 'computer', role: 'mirror' };
    expect(makeViewerAvailability('photo_home', [me, mirror], 'me')).toEqual({ enabled: false, reason: NEEDS_ANOTHER_PHOTO_HOME });
    expect(makeViewerAvailability('photo_home', [me, other], 'me')).toEqual({ enabled: true });
    expect(makeViewerAvailability('photo_home', undefined, 'me')).toEqual({ enabled: true });
    expect(makeViewerAvailability('mirror', [me], 'me')).toEqual({ enabled: true });
    expect(makeViewerAvailability('viewer', [me, other], 'me')).toEqual({ enabled: false });
    // Devices without roles or kinds, and entries that are no device, are no other Photo home.
    const junk = [me, { id: 'x', kind: 'computer' }, { id: 'y', role: 'photo_home' }, null, 'photo_home', 7];
    expect(makeViewerAvailability('photo_home', junk, 'me')).toEqual({ enabled: false, reason: NEEDS_ANOTHER_PHOTO_HOME });
    expect(makeViewerAvailability('photo_home', { items: [other] }, 'me')).toEqual({ enabled: true });
  });

  it('reads the room, leaving out what is missing or negative', () => {
    expect(roomLine(readRoleOptions({ free_bytes: 12_300_000_000, library_bytes: 4_500_000_000 }) ?? {})).toBe(
      "Free space on this computer: 12.3 GB. The family's photos take 4.5 GB.",
    );
    expect(roomLine(readRoleOptions({ free_bytes: 2_000_000, library_bytes: -5 }) ?? {})).toBe('Free space on this computer: 2.0 MB.');
    expect(roomLine(readRoleOptions({ free_bytes: -1 }) ?? {})).toBeUndefined();
    expect(readRoleOptions(null)).toBeUndefined();
  });

  it('says what changes for each role', () => {
    expect(confirmLines('mirror', '/data/Photos')).toEqual([
      'This computer will show every photo with a small preview and keep only the albums you choose.',
      'Nothing is deleted. The photos already on this computer stay in /data/Photos, so no space is freed yet.',
      'This computer keeps a backup copy now. As a Viewer it is not a backup any more.',
    ]);
    const home = confirmLines('photo_home', undefined);
    expect(home[1]).toBe('Nothing is deleted. The photos already on this computer stay in the photo folder, so no space is freed yet.');
    expect(home.slice(2)).toEqual([
      'Phones will not back up to this computer any more.',
      'First, Quorrel checks that another computer holds every photo that is on this one.',
    ]);
  });
});

describe('refusalText', () => {
  it('words each refusal, first match first', () => {
    const tail = '. No other Photo home or Mirror holds them yet. Nothing was changed. Wait until another computer has copied them, then try again.';
    const cases: [unknown, string][] = [
      [refused(409, { reason: 'clock_skew' }), 'Nothing was changed. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.'],
      [refused(409, { reason: 'only_copy', photos: 1 }), `1 photo is only on this computer${tail}`],
      [refused(409, { reason: 'only_copy', photos: 3 }), `3 photos are only on this computer${tail}`],
      [refused(409, { reason: 'only_copy', photos: 12_345 }), `12,345 photos are only on this computer${tail}`],
      [refused(409, { reason: 'only_copy' }), `Some photos are only on this computer${tail}`],
      [refused(409, { reason: 'last_photo_home' }), "This is the family's only Photo home. Another Photo home is needed first. Nothing was changed."],
      [refused(403), 'This computer cannot take this role. Nothing was changed.'],
      [refused(409, { reason: 'unheard_of' }), 'The role could not be changed. Nothing was changed. Try again.'],
      [new TypeError('Failed to fetch'), 'The role could not be changed. Nothing was changed. Try again.'],
    ];
    for (const [error, text] of cases) expect(refusalText(error)).toBe(text);
  });
});
