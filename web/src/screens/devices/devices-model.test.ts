import { describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import {
  cameraRow,
  computerRoleText,
  folderOpenMessage,
  groupDevices,
  phoneHasFolder,
  photosLine,
  removeRefusal,
  thisComputer,
  whatStays,
} from './devices-model';
import { leftOutLine } from './left-out-line';
import { notSeenForDays, phoneStatusTag } from './phone-status';

const NOW = new Date(2026, 8, 25, 10, 30).getTime();
const DAY = 24 * 60 * 60 * 1000;
const tagText = (d: Record<string, unknown>) => phoneStatusTag(d, NOW).textContent;

describe('the groups of the list', () => {
  it('puts phones that left under the phones, newest first, and leaves out removed devices and odd items', () => {
    const groups = groupDevices([
      { id: 'a', kind: 'phone', name: 'A' },
      { id: 'week', kind: 'phone', status: 'left', left_ms: NOW - 7 * DAY },
      { id: 'never', kind: 'phone', status: 'left' },
      { id: 'day', kind: 'phone', status: 'left', left_ms: NOW - DAY },
      // A time in the future still sorts by its number.
      { id: 'future', kind: 'phone', status: 'left', left_ms: NOW + DAY },
      { id: 'gone', kind: 'phone', status: 'removed' },
      { id: 'pc', kind: 'computer' },
      { id: 'old-pc', kind: 'computer', status: 'left', left_ms: 1 },
      null,
      'text',
      [],
    ]);
    expect(groups.phones.map((d) => d.id)).toEqual(['a']);
    expect(groups.left.map((d) => d.id)).toEqual(['future', 'day', 'week', 'never']);
    expect(groups.computers.map((d) => d.id)).toEqual(['pc']);
    expect(groups.leftComputers.map((d) => d.id)).toEqual(['old-pc']);
    expect(groupDevices({ items: 'no list' })).toEqual({ phones: [], left: [], computers: [], leftComputers: [] });
  });

  it('reads this computer from its own row, a missing role as the Photo home', () => {
    const table: [unknown[], { photoHome: boolean; viewer: boolean }][] = [
      [[{ kind: 'computer', this: true }], { photoHome: true, viewer: false }],
      [[{ kind: 'computer', this: true, role: 'viewer' }], { photoHome: false, viewer: true }],
      [[{ kind: 'computer', this: true, role: 'mirror' }], { photoHome: false, viewer: false }],
      [[{ kind: 'computer', role: 'photo_home' }], { photoHome: false, viewer: false }],
    ];
    for (const [items, want] of table) expect(thisComputer(items as Record<string, unknown>[])).toEqual(want);
    expect(computerRoleText(undefined)).toBe('Photo home · a full copy of every photo');
    expect(computerRoleText('carrier')).toBe('carrier');
  });
});

describe('the row lines', () => {
  it.each([
    [{ on_phone: 1 }, '1 photo'],
    [{ on_phone: 12_345, copies: 0 }, '12,345 photos'],
    [{ on_phone: 3, copies: 1 }, '3 photos · 1 is a copy of a photo already here'],
    [{ on_phone: 3, copies: 2 }, '3 photos · 2 are copies of photos already here'],
    [{ on_phone: -4, copies: Number.NaN }, '0 photos'],
    [undefined, '0 photos'],
  ])('photosLine(%j) is "%s"', (stats, line) => expect(photosLine(stats)).toBe(line));

  it('names the left-out kinds by count, ties in the order of the phone, dropping what is no count', () => {
    expect(leftOutLine({})).toBeUndefined();
    expect(leftOutLine({ screenshots: 0, other: -1, documents: Number.POSITIVE_INFINITY, price_tags: '3' })).toBeUndefined();
    expect(leftOutLine({ screenshots: 1 })).toBe('Left out on this phone: 1 photo · 1 screenshot');
    expect(
      leftOutLine({
        other: 2,
        parked_car: 2,
        near_copies: 1_200,
        not_from_camera: 2,
        screenshots: 5,
        presentation_slides: 1,
      }),
    ).toBe(
      'Left out on this phone: 1,212 photos · 1,200 near copies · 5 screenshots · 2 not from the camera · 2 parked car · 2 other · 1 presentation slide',
    );
  });

  it('opens a phone folder except on a Viewer or when nothing was stored', () => {
    expect(phoneHasFolder({}, false)).toBe(true);
    expect(phoneHasFolder({ stats: { stored: 3 } }, false)).toBe(true);
    expect(phoneHasFolder({ stats: { stored: 0 } }, false)).toBe(false);
    expect(phoneHasFolder({ stats: { stored: 3 } }, true)).toBe(false);
  });

  it('words a folder that could not be opened by the answer', () => {
    expect(folderOpenMessage(new ApiError(404, {}))).toMatch(/nothing has been copied from this device/);
    expect(folderOpenMessage(new ApiError(409, { error: { details: { reason: 'file_in_use' } } }))).toMatch(/another program/);
    expect(folderOpenMessage(new TypeError('offline'))).toBe('The folder could not be opened. Please try again.');
  });
});

describe("a phone's status tag", () => {
  it.each([
    [{ status: 'backing_up', progress: { done_items: 40, total_items: 100, eta_s: 90 } }, 'Backing up 40 of 100. about 2 minutes left'],
    // Done above total: the bar is full, the numbers are the engine's.
    [{ status: 'backing_up', progress: { done_items: 120, total_items: 100 } }, 'Backing up 120 of 100'],
    [{ status: 'backing_up', progress: {} }, 'Backing up 0 of 0'],
    [{ status: 'waiting', last_seen_ms: NOW - 30 * DAY }, 'Not seen for 30 days'],
    [{ status: 'waiting', stats: { to_copy: 2, not_looked_at: 3 } }, '5 photos waiting'],
    [{ status: 'waiting', stats: { to_copy: 1 } }, '1 photo waiting'],
    [{ status: 'stopped', stop_reason: 'permission' }, 'Cannot see all its photos'],
    [{ status: 'stopped' }, 'Stopped'],
    [{ status: 'left', left_ms: NOW - 30 * DAY, last_seen_ms: NOW - 60 * DAY }, 'Left the family on Wed 26 Aug 2026'],
    [{ status: 'left', left_ms: 'yesterday' }, 'Left the family'],
    [{ status: 'backing_up' }, 'Backing up now'],
    [{}, 'Waiting for the first backup'],
    [{ status: 'up_to_date' }, 'Up to date'],
    [{ status: 'something new' }, 'Up to date'],
  ])('%j shows "%s"', (device, text) => expect(tagText(device)).toContain(text));

  it('fills the bar to the share done, at most whole', () => {
    const bar = (p: object) => (phoneStatusTag({ status: 'backing_up', progress: p }, NOW).querySelector('.fill') as HTMLElement).style.width;
    expect(bar({ done_items: 40, total_items: 100 })).toBe('40%');
    expect(bar({ done_items: 120, total_items: 100 })).toBe('100%');
    expect(bar({ done_items: 5, total_items: 0 })).toBe('0%');
  });

  it('counts a phone not seen for 30 days only while it is away and its last contact lies in the past', () => {
    const table: [Record<string, unknown>, boolean][] = [
      [{ last_seen_ms: NOW - 30 * DAY }, true],
      [{ last_seen_ms: NOW - 30 * DAY + 1 }, false],
      [{ last_seen_ms: NOW - 30 * DAY, online: true }, false],
      [{ last_seen_ms: NOW - 90 * DAY, status: 'backing_up' }, false],
      [{ last_seen_ms: NOW + 40 * DAY }, false],
      [{ last_seen_ms: Number.NaN }, false],
      [{}, false],
    ];
    for (const [device, want] of table) expect(notSeenForDays(device, NOW), JSON.stringify(device)).toBe(want);
  });
});

describe('camera rows', () => {
  it('says whose camera it is and what was imported', () => {
    expect(cameraRow({ name: ' ', items: 0, last_import_ms: null }, NOW)).toEqual({
      title: 'Camera',
      owner: 'Owner not known',
      items: 'Nothing imported yet',
      hasItems: false,
    });
    expect(cameraRow({ name: 'X-T5', person_name: 'Family', items: 1, last_import_ms: NOW - 2 * DAY }, NOW)).toEqual({
      title: 'X-T5',
      owner: 'Family camera',
      items: '1 item',
      hasItems: true,
      lastImport: { text: 'last import 2 days ago', exact: 'Wed 23 Sep 2026, 10:30' },
    });
    expect(cameraRow({ name: 'G7', person_name: 'Ada', items: 1_500, last_import_ms: NOW }, NOW).owner).toBe("Ada's camera");
    expect(cameraRow({ name: 'G7', items: 3 }, NOW).items).toBe('Nothing imported yet');
  });
});

describe('the remove dialog words', () => {
  it('says what stays, in the folder of the phone', () => {
    expect(whatStays({ kind: 'phone', folder_name: 'Pixel 8', stats: { stored: 1 } })).toBe(
      "Its 1 photo stays in Pixel 8. From now on it cannot back up or see the family's photos.",
    );
    expect(whatStays({ kind: 'phone', stats: { stored: 2_000 } })).toBe(
      "Its 2,000 photos stay in its folder. From now on it cannot back up or see the family's photos.",
    );
    expect(whatStays({ kind: 'phone' })).toMatch(/^Its 0 photos stay in its folder\./);
    expect(whatStays({ kind: 'computer' })).toMatch(/^Its photos stay on that computer\./);
  });

  it('words a refusal by its code', () => {
    const refused = (code: string) => new ApiError(403, { error: { code } });
    expect(removeRefusal(refused('role_not_allowed'), 'phone')).toBe('Only a Photo home can remove a device.');
    expect(removeRefusal(refused('not_found'), 'phone')).toBe('This device is already gone.');
    expect(removeRefusal(new TypeError('offline'), 'computer')).toBe('The computer could not be removed. Try again.');
  });
});
