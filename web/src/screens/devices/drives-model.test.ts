// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { ApiError, EngineUnreachableError } from '../../api/errors';
import {
  addableDrives,
  addRowView,
  calendarDaysAgo,
  cardView,
  computerMirrors,
  computerName,
  copyRefusal,
  daysAgoText,
  fsLabel,
  guardDrive,
  guardExamples,
  guardSub,
  homeLines,
  lastCopyAge,
  lastCopyDetail,
  makeFailedText,
  makeText,
  type Mirror,
  progressLine,
  removableTitle,
  removeFailedText,
  reportNotice,
  reportOfResult,
  restoreResultText,
  splitDrives,
  splitPath,
  trashWhen,
  usbDrives,
} from './drives-model';

function apiError(status: number, details?: Record<string, unknown>): ApiError {
  return new ApiError(status, { error: { code: 'x', message: 'engine words', details } });
}

// Local times, so that the tests hold in any time zone.
const NOW = new Date(2026, 8, 25, 10, 30).getTime();
const at = (month: number, day: number, h = 12, m = 0) => new Date(2026, month, day, h, m).getTime();

const DRIVE: Mirror = {
  id: 'd1',
  kind: 'usb',
  name: 'TESTDRIVE',
  plugged_in: true,
  state: 'up_to_date',
  last_complete_ms: at(8, 25, 9, 5),
  age_days: 0,
  photo_count: 12_408,
  photos_bytes: 61_500_000_000,
  trash_count: 3,
  free_bytes: 400_000_000_000,
  total_bytes: 1_000_000_000_000,
  file_system: 'exfat',
  internal: false,
  warnings: ['no_album_folders'],
};

const notices = (m: Mirror, seen = {}) => cardView(m, NOW, seen).notices.map((n) => n.bold + n.text);

describe('names and days', () => {
  it.each([
    ['exfat', 'exFAT'],
    ['FAT32', 'FAT32'],
    ['ntfs', 'NTFS'],
    ['ext4', 'ext4'],
    ['apfs', 'APFS'],
    ['HFSplus', 'Mac OS Extended'],
    ['other', ''],
    ['', ''],
    [undefined, ''],
    [42, ''],
    ['btrfs', 'btrfs'],
    ['xfs', 'xfs'],
  ])('fsLabel(%j) is %j', (word, label) => {
    expect(fsLabel(word)).toBe(label);
  });

  it('titles drives and computers when their names are blank', () => {
    expect(removableTitle({ label: 'TESTDRIVE' })).toBe('TESTDRIVE');
    expect(removableTitle({ label: '  ', kind: 'fixed_disk' })).toBe('Internal disk');
    expect(removableTitle({ internal: true })).toBe('Internal disk');
    expect(removableTitle({ kind: 'removable', internal: true })).toBe('USB drive');
    expect(removableTitle({})).toBe('USB drive');
    expect([computerName('  Den PC '), computerName(' '), computerName(null)]).toEqual(['Den PC', 'Computer', 'Computer']);
  });

  it('sorts the list into drives and computers, dropping other kinds', () => {
    const items = [DRIVE, { id: 'c', kind: 'computer' }, { id: 'x', kind: 'cloud' }, null, 'usb'];
    expect(usbDrives(items).map((m) => m.id)).toEqual(['d1']);
    expect(computerMirrors(items).map((m) => m.id)).toEqual(['c']);
    expect(usbDrives({ items })).toEqual([]);
  });

  it.each([
    [0, 'today'],
    [-2, 'today'],
    [1, 'yesterday'],
    [2, '2 days ago'],
    [1500, '1,500 days ago'],
  ])('daysAgoText(%i) is %j', (n, words) => {
    expect(daysAgoText(n)).toBe(words);
  });

  it('counts calendar days, not spans of 24 hours', () => {
    expect(calendarDaysAgo(at(8, 24, 23, 50), at(8, 25, 0, 10))).toBe(1);
    expect(calendarDaysAgo(at(8, 25, 0, 1), at(8, 25, 23, 59))).toBe(0);
    // Across the turn of the clocks in spring and autumn in many zones.
    expect(calendarDaysAgo(at(2, 1), at(3, 1))).toBe(31);
    expect(calendarDaysAgo(at(9, 1), at(10, 1))).toBe(31);
  });

  it("takes a copy's age from the engine's number over the calendar", () => {
    expect(lastCopyAge({ last_complete_ms: at(8, 24), age_days: 41 }, NOW)).toBe('41 days ago');
    expect(lastCopyAge({ last_complete_ms: at(8, 24), age_days: null }, NOW)).toBe('yesterday');
    expect(lastCopyAge({ last_complete_ms: at(8, 24, 23, 59) }, NOW)).toBe('yesterday');
    expect(lastCopyAge({ last_complete_ms: null, age_days: 3 }, NOW)).toBeUndefined();
  });

  it.each([
    [at(8, 25, 9, 5), 'Today, 09:05'],
    [at(8, 24, 23, 59), 'Yesterday, 23:59'],
    [at(8, 21, 7, 0), 'Mon 21 Sep 2026, 07:00'],
    [new Date(2025, 0, 3, 18, 40).getTime(), 'Fri 3 Jan 2025, 18:40'],
  ])('lastCopyDetail(%i) is %j', (ms, words) => {
    expect(lastCopyDetail(ms, NOW)).toBe(words);
  });
});

describe('copy reports', () => {
  it.each([
    [undefined, 'Copying…'],
    [{ done: 5, total: 0 }, 'Copying…'],
    [{ done: 0, total: 1 }, 'Copying: 0 of 1 file'],
    [{ done: 1_200, total: 60_000 }, 'Copying: 1,200 of 60,000 files'],
    [{ done: 70, total: 60 }, 'Copying: 60 of 60 files'],
  ])('progressLine(%j) is %j', (progress, words) => {
    expect(progressLine(progress)).toBe(words);
  });

  it.each([
    [{ outcome: 'incomplete', failed: 0 }, 'Not everything was copied. Press "Copy now" to try again.'],
    [{ outcome: 'incomplete' }, 'Not everything was copied. Press "Copy now" to try again.'],
    [{ outcome: 'incomplete', failed: 1 }, 'Not everything was copied. 1 file could not be copied. Press "Copy now" to try again.'],
    [
      { outcome: 'incomplete', failed: 2_500 },
      'Not everything was copied. 2,500 files could not be copied. Press "Copy now" to try again.',
    ],
    [
      { outcome: 'drive_full', failed: 9 },
      'The drive is full. Some files were not copied. Free space on the drive, then press "Copy now".',
    ],
    [{ outcome: 'complete', failed: 0 }, undefined],
    [
      { outcome: 'complete', failed: 0, warnings: ['the record refused the entry'] },
      'The copy is done, but the family record could not note it. The next copy notes it.',
    ],
    [{ outcome: 'complete', failed: 0, warnings: [] }, undefined],
    [{ outcome: 'interrupted' }, undefined],
    [{ outcome: 'something_new' }, undefined],
    [null, undefined],
  ])('a job result %j reads %j', (result, words) => {
    const notice = reportNotice(reportOfResult(result));
    expect(notice && notice.bold + notice.text).toBe(words);
  });

  it('words a failed job and the refusals of a copy', () => {
    const words = (r: Parameters<typeof reportNotice>[0]) => {
      const n = reportNotice(r);
      return n && n.bold + n.text;
    };
    expect(words({ kind: 'job_failed' })).toBe('The copy could not run. Try again.');
    expect(words(copyRefusal(apiError(409, { reason: 'not_plugged_in' })))).toBe(
      'The drive is not plugged in. Plug it in and try again.',
    );
    for (const error of [apiError(409, { reason: 'already_copying' }), apiError(404), new EngineUnreachableError()]) {
      expect(words(copyRefusal(error))).toBe('The copy could not be started. Try again.');
    }
  });
});

describe('the drive card', () => {
  it('shows an up-to-date USB drive with its facts and room', () => {
    const v = cardView(DRIVE, NOW);
    expect(v).toMatchObject({
      id: 'd1',
      title: 'TESTDRIVE',
      sub: 'USB drive · exFAT',
      tag: { kind: 'safe', icon: 'check', text: 'Up to date' },
      headline: 'Last mirror copy: today',
      detail: 'Today, 09:05',
      advice: undefined,
      notices: [],
      photosFact: '12,408 · 61.5 GB',
      trashFact: '30 days (3 now)',
      bar: { percent: 60, kind: 'normal' },
      freeLine: 'Free on the drive: 400.0 GB of 1000.0 GB',
      note: 'Plug the drive in once a week. Quorrel starts copying by itself. You can open the drive on any computer, without Quorrel.',
      copyNow: { on: true, main: false },
      showTrash: true,
    });
    expect(cardView({ ...DRIVE, internal: true }, NOW)).toMatchObject({
      sub: 'Internal disk · exFAT',
      note: 'Quorrel copies to this disk by itself while the computer is on. The disk is inside this computer, so keep a copy somewhere else too.',
    });
  });

  it.each([
    // state, plugged in, tag, icon, kind, copy now [on, main]
    ['up_to_date', true, 'Up to date', 'check', 'safe', [true, false]],
    ['copying', true, 'Copying', 'sync', 'action', [false, false]],
    ['old', true, 'Old copy', 'clock', 'att', [true, true]],
    ['old', false, 'Old copy', 'clock', 'att', [false, false]],
    ['not_plugged_in', true, 'Not plugged in', 'drive', 'away', [false, false]],
    ['first_copy_needed', true, 'Waiting to copy', 'clock', 'neutral', [true, true]],
    ['first_copy_needed', false, 'Not plugged in', 'drive', 'away', [false, false]],
    ['paused_by_guard', true, 'Stopped', 'stop', 'prob', [false, false]],
    ['melting', true, 'Not copying', 'drive', 'neutral', [false, false]],
    [undefined, true, 'Not copying', 'drive', 'neutral', [false, false]],
  ] as const)('%s, plugged in %s: tag %j', (state, plugged, words, icon, kind, [on, main]) => {
    const v = cardView({ ...DRIVE, state, plugged_in: plugged }, NOW);
    expect(v.tag).toEqual({ kind, icon, text: words });
    expect(v.copyNow).toEqual({ on, main });
  });

  it('gives each state its advice, notice and note', () => {
    const old = { ...DRIVE, state: 'old', age_days: 41, last_complete_ms: at(7, 15) };
    expect(cardView(old, NOW).advice).toBe(
      'Photos taken since then are not on this drive. The drive is plugged in: press "Copy now" to bring it up to date.',
    );
    const away = cardView({ ...old, plugged_in: false, free_bytes: null, total_bytes: null }, NOW);
    expect(away.advice).toBe(
      'Photos taken in the last 41 days are not on this drive. Plug it in: Quorrel copies them by itself.',
    );
    expect(away).toMatchObject({
      sub: 'USB drive · exFAT · not plugged in',
      headline: 'Last mirror copy: 41 days ago',
      trashFact: '30 days',
      bar: undefined,
      freeLine: 'Free on the drive: not plugged in',
      showTrash: false,
    });
    expect(cardView({ ...old, plugged_in: false, age_days: null }, NOW).advice).toBe(
      'Photos taken in the last 0 days are not on this drive. Plug it in: Quorrel copies them by itself.',
    );
    expect(cardView({ ...DRIVE, state: 'not_plugged_in' }, NOW).advice).toBe(
      'Plug the drive in to copy the newest photos. It starts by itself.',
    );
    const first = { ...DRIVE, state: 'first_copy_needed', last_complete_ms: null, age_days: null, photo_count: 0 };
    expect(cardView(first, NOW)).toMatchObject({
      headline: 'No copy yet',
      detail: undefined,
      photosFact: 'None yet',
      advice: 'The first copy has not run yet. It starts by itself, or press "Copy now".',
      showTrash: false,
    });
    expect(cardView({ ...first, plugged_in: false }, NOW).advice).toBe(
      'Plug the drive in. Quorrel makes the first copy by itself.',
    );
    expect(notices({ ...DRIVE, state: 'paused_by_guard' })).toEqual([
      'Stopped: many photos changed at once. Copying to this drive is stopped. Nothing is lost.',
    ]);
  });

  it('draws a copy with its progress, and the first copy as the long one', () => {
    const copying = { ...DRIVE, state: 'copying' };
    expect(cardView(copying, NOW, { progress: { done: 30, total: 120 } })).toMatchObject({
      headline: 'Last mirror copy: today',
      detail: 'Copying: 30 of 120 files',
      bar: { percent: 25 },
      note: 'You can keep using the computer. If you pull the drive out, the copy goes on when you plug it in again.',
    });
    const first = { ...copying, last_complete_ms: null, age_days: null, photo_count: 0 };
    expect(cardView(first, NOW)).toMatchObject({
      headline: 'First copy is running',
      detail: 'Copying…',
      bar: { percent: 4 },
      note: 'You can keep using the computer. If you pull the drive out, the copy goes on when you plug it in again. The first copy can take many hours.',
    });
    // A copy this screen just started is drawn as running before the list says so.
    expect(cardView(DRIVE, NOW, { started: true }).tag.text).toBe('Copying');
  });

  it.each([
    [['drive_almost_full'], ['The drive is almost full. New photos may not fit. Free space on the drive, or use a bigger drive.']],
    [[{ code: 'fat32_4gb_limit', too_large_count: 1 }], ['1 file is left out. ']],
    [[{ code: 'fat32_4gb_limit', too_large_count: 1_234 }], ['1,234 files are left out. ']],
    [[{ code: 'fat32_4gb_limit' }], ['Some files are left out. ']],
    [[{ code: 'fat32_4gb_limit', too_large_count: 'many' }], ['Some files are left out. ']],
    [['fat32_4gb_limit'], ['Some files are left out. ']],
    [['no_album_folders', 'new_warning', { code: 7 }, null, { nothing: true }], []],
    ['drive_almost_full', []],
  ])('warnings %j give notices %j', (warnings, starts) => {
    const v = cardView({ ...DRIVE, warnings }, NOW);
    expect(v.notices.map((n) => (n.bold.endsWith('left out. ') ? n.bold : n.bold + n.text))).toEqual(starts);
    for (const n of v.notices.filter((n) => n.bold.endsWith('left out. '))) {
      expect(n.text).toBe(
        'They are 4 GB or more, and a FAT32 drive cannot hold them. Use an exFAT or NTFS drive to copy them.',
      );
    }
    expect(v.bar?.kind).toBe(starts.some((s) => s.startsWith('The drive is almost')) ? 'att' : 'normal');
  });

  it('puts the report of a copy first, and a full drive into the tag once the copy ended', () => {
    const full = reportOfResult({ outcome: 'drive_full', failed: 3 });
    const warned = { ...DRIVE, warnings: ['drive_almost_full'] };
    const v = cardView(warned, NOW, { report: full });
    expect(v.tag).toEqual({ kind: 'prob', icon: 'stop', text: 'Drive is full' });
    expect(v.bar?.kind).toBe('prob');
    expect(v.notices.map((n) => n.bold)).toEqual(['The drive is full. ', 'The drive is almost full. ']);
    expect(cardView({ ...warned, state: 'copying' }, NOW, { report: full }).tag.text).toBe('Copying');
    expect(notices(DRIVE, { report: reportOfResult({ outcome: 'incomplete', failed: 0 }) })).toEqual([
      'Not everything was copied. Press "Copy now" to try again.',
    ]);
  });

  it('keeps to what it can read of a broken entry', () => {
    const v = cardView({ state: 'up_to_date', warnings: 'x', photo_count: -4, last_complete_ms: 'soon' }, NOW);
    expect(v).toMatchObject({
      id: '',
      title: '',
      sub: 'USB drive',
      headline: 'No copy yet',
      photosFact: 'None yet',
      trashFact: '30 days (0 now)',
      freeLine: 'Free on the drive: not plugged in',
      notices: [],
    });
  });
});

describe('adding a drive', () => {
  const usb = { id: '/media/a', label: 'TESTDRIVE', kind: 'removable', fits: true, needs_bytes: 1_572_864, free_bytes: 21_474_836_480, total_bytes: 32_000_000_000, file_system: 'ext4' };

  it('offers the drives that are not mirrors yet, fixed disks apart, in the engine order', () => {
    const drives = [
      { ...usb, id: 'a', internal: true, kind: 'fixed_disk' },
      { ...usb, id: 'b' },
      { ...usb, id: 'c', already_mirror: true },
      { ...usb, id: 'd', kind: undefined, internal: true },
      { ...usb, id: 'e', kind: undefined },
      'junk',
    ];
    const { usb: shown, fixed } = splitDrives(addableDrives(drives));
    expect(shown.map((d) => d.id)).toEqual(['b', 'e']);
    expect(fixed.map((d) => d.id)).toEqual(['a', 'd']);
    expect(addableDrives(undefined)).toEqual([]);
  });

  it.each([
    [usb, 'TESTDRIVE', 'ext4 · 21.5 GB free of 32.0 GB', true],
    [{ ...usb, file_system: 'other' }, 'TESTDRIVE', '21.5 GB free of 32.0 GB', true],
    [{ ...usb, label: '', kind: 'fixed_disk', file_system: 'ntfs' }, 'Internal disk', 'Internal disk, not a USB drive · NTFS · 21.5 GB free of 32.0 GB', true],
    [{ ...usb, fits: false, needs_bytes: 90_000_000_000 }, 'TESTDRIVE', 'The photos need 90.0 GB. This drive has 21.5 GB free.', false],
  ])('row %#', (drive, title, line, canMake) => {
    expect(addRowView(drive)).toEqual({ title, line, tooSmall: !canMake, canMake });
  });

  it('says the size of the first copy only when it is known', () => {
    expect(makeText(61_500_000_000)).toBe(
      'Quorrel copies all your photos (about 61.5 GB) into a new folder "Family Photos" on this drive. The files that are on the drive now are not changed or deleted. The first copy can take many hours. You can keep using the computer.',
    );
    expect(makeText(0)).toMatch(/^Quorrel copies all your photos into a new folder "Family Photos"/);
  });

  it.each([
    [apiError(409, { reason: 'clock_skew' }), 'Nothing was changed. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.'],
    [apiError(507, { needs_bytes: 90_000_000_000, room_bytes: 1 }), 'There is not enough room on the drive. The photos need 90.0 GB.'],
    [apiError(507), 'There is not enough room on the drive.'],
    [apiError(507, { needs_bytes: 'lots' }), 'There is not enough room on the drive.'],
    [apiError(409, { reason: 'already_mirror' }), 'This drive is a backup drive already.'],
    [apiError(409, { reason: 'other_family' }), 'This drive is a backup drive of another family. Quorrel does not change it.'],
    [apiError(409, { reason: 'already_copying' }), 'A copy to this drive is running already.'],
    [apiError(409, { reason: 'not_plugged_in' }), 'The drive is not plugged in any more. Plug it in and try again.'],
    [apiError(422, { reason: 'read_only' }), 'The drive is write-protected. Turn off its lock switch, or choose another drive.'],
    [apiError(422, { reason: 'system_drive' }), 'The computer runs from this drive. It cannot be a backup drive.'],
    [apiError(422, { reason: 'photo_home_disk' }), 'The photos are on this drive already. A backup needs another drive.'],
    [apiError(422, { reason: 'unsupported_disk' }), 'This kind of drive cannot be a backup drive.'],
    [apiError(422, { fields: [{ field: 'drive_id', problem: 'required' }] }), 'This kind of drive cannot be a backup drive.'],
    [apiError(403), 'A backup drive is set up on the computer that holds the photos. Open Quorrel there.'],
    [apiError(409, { reason: 'read_only' }), 'The drive could not be made a mirror. Try again.'],
    [apiError(404), 'The drive could not be made a mirror. Try again.'],
    [apiError(500), 'The drive could not be made a mirror. Try again.'],
    [new EngineUnreachableError(), 'The drive could not be made a mirror. Try again.'],
    [undefined, 'The drive could not be made a mirror. Try again.'],
  ])('makeFailedText row %#', (error, words) => {
    expect(makeFailedText(error)).toBe(words);
  });

  it('words a failed removal', () => {
    expect(removeFailedText(apiError(409, { reason: 'clock_skew' }))).toMatch(/^Nothing was changed\. The clock on a phone/);
    expect(removeFailedText(apiError(404))).toBe('The drive could not be removed from the list. Try again.');
  });
});

describe('the guard', () => {
  const drives: Mirror[] = [DRIVE, { ...DRIVE, id: 'd2', name: 'Blue' }];

  it.each([
    [{ triggered: true, changed_files: 25, files_total: 400, mirror_id: 'd1' }, '25 of 400 photos on TESTDRIVE would be changed. '],
    [{ triggered: true, changed_files: 1, files_total: 1, mirror_id: 'd2' }, '1 of 1 photo on Blue would be changed. '],
    [{ triggered: true, changed_files: 2_500, files_total: 12_000, mirror_id: 'gone' }, '2,500 of 12,000 photos on the drive would be changed. '],
    [{ triggered: true, changed_files: 3, files_total: 0, mirror_id: 'd1' }, 'Many photos on TESTDRIVE would be changed. '],
    [{ triggered: true, changed_files: null, files_total: null, mirror_id: 'd1' }, 'Many photos on TESTDRIVE would be changed. '],
  ])('a stopped drive %#', (guard, start) => {
    expect(guardSub(guard, guardDrive(guard, drives))).toBe(
      `${start}This can happen when a virus locks files. Quorrel stopped copying, so the good copies stay as they are. Nothing has been changed on the drive.`,
    );
  });

  it.each([
    [{ triggered: true, at_ms: null, changed_files: 25, files_total: 400 }, '25 of 400 photos in the photo folder'],
    [{ triggered: true, changed_files: null, files_total: 400 }, 'Many photos in the photo folder'],
    [{ triggered: true }, 'Many photos in the photo folder'],
  ])('the photo folder stopped %#', (guard, start) => {
    expect(guardSub(guard, guardDrive(guard, drives))).toBe(
      `${start} were changed or went away within the last hour. This can happen when a virus locks files, or when files with the same names are copied over your photos. Quorrel stopped copying, so the good copies stay as they are. Nothing has been deleted.`,
    );
  });

  it('shows at most three examples', () => {
    expect(guardExamples({ examples: ['a/1.jpg', 7, 'b/2.jpg', 'c/3.jpg', 'd/4.jpg'] })).toEqual(['a/1.jpg', 'b/2.jpg', 'c/3.jpg']);
    expect(guardExamples({})).toEqual([]);
    expect(guardDrive(undefined, drives)).toBeUndefined();
  });
});

describe('deleted photos', () => {
  it('says why and when a photo went, and where it lies', () => {
    const item = { moved_ms: at(8, 1, 9), delete_after_ms: at(9, 1, 9) };
    expect(trashWhen({ ...item, why: 'removed_in_app' })).toBe('Removed in the app · Deleted 1 Sep 2026, kept until 1 Oct 2026');
    expect(trashWhen({ ...item, why: 'replaced_by_new_version' })).toMatch(/^Replaced by a newer version · /);
    expect(trashWhen({ ...item, why: 'eaten' })).toMatch(/^Deleted · Deleted 1 Sep/);
    expect(splitPath('2026/09 Paphos/IMG_1.jpg')).toEqual({ name: 'IMG_1.jpg', folder: '2026/09 Paphos' });
    expect(splitPath('IMG_1.jpg')).toEqual({ name: 'IMG_1.jpg', folder: '' });
  });

  const entry = (photo_home?: unknown) => ({ hash: 'h', path: 'p', photo_home });

  it.each([
    [[entry('copied')], [], 'the drive', '1 photo was put back on the drive and in the photo folder.'],
    [
      [entry('already_here'), entry('copied')],
      [],
      'the drive',
      '2 photos were put back on the drive. 1 is in the photo folder again. The photo folder already had 1 of them.',
    ],
    [[], [], 'the drive', 'Nothing was put back.'],
    [[], ['h1', 'h2'], 'the drive', 'Nothing was put back. 2 could not be found.'],
    [[entry('already_here')], ['h1'], 'the drive', '1 photo was put back on the drive. The photo folder already had it. 1 could not be found.'],
    [[entry('no_room')], [], 'the drive', '1 photo was put back on the drive. There is not enough room on this computer, so it is not in the photo folder.'],
    [[entry('failed')], [], 'the drive', '1 photo was put back on the drive. It could not be copied to the photo folder.'],
    [
      [entry('copied'), entry('copied'), entry('no_room'), entry('failed'), entry('failed'), entry('already_here'), entry('already_here')],
      [],
      'the drive',
      '7 photos were put back on the drive. 2 are in the photo folder again. The photo folder already had 2 of them. There is not enough room on this computer for 1 of them. 2 of them could not be copied to the photo folder.',
    ],
    [[entry('copied'), entry('copied'), entry('eaten')], [], 'the drive', '3 photos were put back on the drive. 2 are in the photo folder again.'],
    [[entry(), entry()], [], 'the drive', '2 photos were put back on the drive.'],
    [[entry('copied'), entry()], [], 'this computer', '2 photos were put back on this computer.'],
    [[entry('no_room')], ['h'], 'this computer', '1 photo was put back on this computer. 1 could not be found.'],
  ] as const)('restoreResultText %#', (restored, notFound, where, words) => {
    expect(restoreResultText({ restored, not_found: notFound }, where)).toBe(words);
  });

  it('reads a result that is not one as nothing put back', () => {
    expect(restoreResultText(null, 'the drive')).toBe('Nothing was put back.');
    expect(restoreResultText({ restored: 'all', not_found: 3 }, 'this computer')).toBe('Nothing was put back.');
  });
});

describe("Home's lines", () => {
  const old = { ...DRIVE, id: 'd2', name: 'Blue', state: 'old', age_days: 41, last_complete_ms: at(7, 15) };
  const mirrors = [
    { id: 'c1', kind: 'computer', name: ' Den PC ', state: 'old', last_complete_ms: at(8, 24), age_days: null },
    DRIVE,
    old,
    { ...old, id: 'd3', name: 'Red', plugged_in: false, last_complete_ms: null, age_days: null },
    { id: 'c2', kind: 'computer', name: '', state: 'paused_by_guard' },
    { id: 'c3', kind: 'computer', name: 'Attic', state: 'melting' },
  ];
  const line = (l: { bold: string; text: string; button: string; kind: string }) => `${l.kind} ${l.bold}${l.text} [${l.button}]`;

  it('puts the stops first, then the old copies, drives before computers', () => {
    expect(homeLines(mirrors, { triggered: true, mirror_id: 'd2' }, NOW).map(line)).toEqual([
      'prob Many photos changed at once. Copying to Blue is stopped. Nothing is lost. [Look]',
      'prob Many photos changed at once. Copying to Computer is stopped. Nothing is lost. [Look]',
      'att Last mirror copy: 41 days ago. Photos taken since then are not on Blue. It is plugged in: open Devices, Backup drive, and press "Copy now". [Backup drive]',
      'att Last mirror copy: a long time ago. Photos taken since then are not on Red. Plug it in to copy them. [Backup drive]',
      'att Last mirror copy: yesterday. Photos taken since then are not on Den PC. Turn it on to copy them. [Backup drive]',
    ]);
  });

  it('names this computer when the stop is not on a drive card, and shows nothing without answers', () => {
    expect(homeLines([], { triggered: true }, NOW).map(line)).toEqual([
      'prob Many photos changed at once. Copying to this computer is stopped. Nothing is lost. [Look]',
    ]);
    expect(homeLines([DRIVE], { triggered: false, mirror_id: 'd1' }, NOW)).toEqual([]);
    expect(homeLines(undefined, undefined, NOW)).toEqual([]);
  });
});
