import { describe, expect, it } from 'vitest';

import {
  confirmTitle,
  count,
  deleteHereResult,
  deletedText,
  detailLine,
  extraButtonLabel,
  extraHeadline,
  extraLeftOutOf,
  extraNoTrashText,
  extraProgress,
  extraQuestionText,
  extraResult,
  extraRowName,
  extraTally,
  goesLine,
  headline,
  missingNote,
  noTrashText,
  otherCopies,
  otherCopiesLine,
  pagesToLoad,
  partialText,
  pathLine,
  personOnlyLine,
  readJob,
  reviewButtonLabel,
  reviewItem,
  reviewWindow,
  staysExtraLine,
  staysLine,
  tally,
  trashWord,
} from './library-review-model';

const row = (more: Record<string, unknown>) => reviewItem({ hash: 'h', file_name: 'IMG_1.JPG', ...more });

describe('reading what the engine sends', () => {
  it.each([
    [3, 3],
    [2.9, 2],
    [-4, 0],
    [Number.NaN, 0],
    ['7', 0],
    [['a', 'b'], 2],
    [undefined, 0],
  ])('counts %j as %i', (v, n) => {
    expect(count(v)).toBe(n);
  });

  it('reads a row without paths, sizes or flags as an empty one', () => {
    const r = reviewItem({ hash: 'h', will_delete: 'a/b.jpg', size_bytes: -1, stays: [3, 'x/y.jpg'], file_missing: 'yes' });
    expect(r).toMatchObject({ will_delete: [], stays: ['x/y.jpg'], size_bytes: undefined, file_missing: false, changed: [] });
    expect(reviewItem(null).hash).toBe('');
  });

  it.each([
    [{ state: 'running', done: 5, total: 3 }, { state: 'running', done: 3, total: 3 }],
    [{ state: 'running', done: -2 }, { state: 'running', done: 0, total: undefined }],
    [{ state: 'done', done: 1, total: 0 }, { state: 'done', done: 1, total: undefined }],
    [null, { state: '', done: 0, total: undefined }],
  ])('follows the job %j as %j', (raw, job) => {
    expect(readJob(raw)).toMatchObject(job);
  });

  it('reads a delete result of lists or counts, and none that is no object', () => {
    expect(deleteHereResult({ deleted: ['a', 7], needs_confirm: ['b'], skipped_changed: ['c'], gone_from_library: 2, to_recycle_bin: -1 })).toEqual({
      deleted: ['a'],
      needsConfirm: ['b'],
      skippedChanged: 1,
      gone: 2,
      toBin: 0,
    });
    expect([deleteHereResult(null), deleteHereResult([]), deleteHereResult('done')]).toEqual([undefined, undefined, undefined]);
  });
});

describe('the question', () => {
  it.each([
    ['macos', 'Trash'],
    ['linux', 'Trash'],
    ['windows', 'Recycle Bin'],
    [undefined, 'Recycle Bin'],
  ])('names the bin of %j %j', (platform, word) => {
    expect(trashWord(platform)).toBe(word);
  });

  it.each([
    [{ items: [{ id: 'd1', kind: 'usb' }] }, { items: [] }, 'backup'],
    [{ items: [] }, { items: [{ kind: 'computer', this: true }, { kind: 'phone' }] }, 'none'],
    [{ items: [] }, { items: [{ kind: 'computer', this: true }, { kind: 'computer', role: 'viewer' }] }, 'none'],
    [{ items: [] }, { items: [{ kind: 'computer', this: true }, { kind: 'computer', role: 'mirror' }] }, 'unknown'],
    [{ items: [] }, { items: [{ kind: 'computer' }] }, 'unknown'],
    [null, { items: 'x' }, 'none'],
  ] as const)('other copies of mirrors %j and devices %j: %s', (mirrors, devices, kind) => {
    expect(otherCopies(mirrors, devices)).toBe(kind);
  });

  it('words the title, the missing files, the second question and the partial move', () => {
    expect([confirmTitle(1, 'Den'), confirmTitle(1_200, 'Den')]).toEqual([
      'Delete 1 photo for good on Den?',
      'Delete 1,200 photos for good on Den?',
    ]);
    expect(missingNote(1, 'Den', 'Trash')).toBe(
      '1 of these has no file on the disk any more. It is only taken out of the library on Den, with its previews. Nothing goes to the Trash for it.',
    );
    expect(missingNote(3, 'Den', 'Trash')).toBe(
      '3 of these have no file on the disk any more. They are only taken out of the library on Den, with their previews. Nothing goes to the Trash for them.',
    );
    expect(noTrashText(1, 'Den', 'Trash')).toBe(
      'This cannot be undone. This drive has no Trash, so the 1 photo is deleted from Den at once. Nothing is deleted from the phones.',
    );
    expect(noTrashText(4, 'Den', 'Trash')).toContain('so the 4 photos are deleted from Den at once.');
    expect(partialText(1, 2, 'Trash')).toBe('1 photo went to the Trash. 2 photos could not be moved there.');
    expect(otherCopiesLine('unknown')).toBe('Nothing is deleted from the phones.');
  });
});

describe('after "Delete for good"', () => {
  it.each([
    [3, 0, 3, 0, '3 photos deleted for good on Den. Changed your mind? Restore them from the Trash, and Den keeps them again.'],
    [1, 0, 1, 2, '1 photo deleted for good on Den. Changed your mind? Restore them from the Trash, and Den keeps them again. 2 photos were changed after the list was made and were not deleted.'],
    [3, 1, 2, 0, '3 photos deleted for good on Den. 1 had no file on the disk any more and only left the library. The previews are removed. Changed your mind? Restore them from the Trash, and Den keeps them again.'],
    // Every photo only left the library: nothing to restore from the bin.
    [2, 2, 0, 1, '2 photos deleted for good on Den. 2 had no file on the disk any more and only left the library. The previews are removed. 1 photo was changed after the list was made and was not deleted.'],
    // Deleted at once on a disk without a bin.
    [2, 0, 0, 0, '2 photos deleted for good on Den.'],
  ])('%i deleted, %i gone, %i to the bin, %i skipped', (n, gone, toBin, skipped, text) => {
    expect(deletedText(n, gone, toBin, 'Den', skipped, 'Trash')).toBe(text);
  });
});

describe('the review list', () => {
  it.each([
    [0, 720, 100, { first: 0, last: 15 }],
    [7_200, 720, 1_000, { first: 94, last: 115 }],
    [1_000_000, 720, 100, { first: 84, last: 99 }],
    [-50, Number.NaN, 3, { first: 0, last: 2 }],
    [0, 720, 0, { first: 0, last: -1 }],
  ])('at scroll %i in a view %i high over %i rows draws %j', (top, height, rows, range) => {
    expect(reviewWindow(top, height, 72, rows)).toEqual(range);
  });

  it.each([
    [0, 15, [], [0]],
    [94, 115, [0], [100]],
    [94, 215, [100], [0, 200]],
    [5, 3, [], []],
  ])('rows %i to %i with pages %j asked need pages %j', (first, last, asked, pages) => {
    expect(pagesToLoad(first, last, new Set(asked))).toEqual(pages);
  });

  it.each([
    [{ will_delete: ['Ana/a.jpg'] }, 'Ana/a.jpg'],
    [{ will_delete: ['Ana/a.jpg', 'b.jpg'] }, 'Ana/a.jpg (and 1 more file)'],
    [{ will_delete: ['a', 'b', 'c', 'd'] }, 'a (and 3 more files)'],
    [{ file_missing: true }, 'The file is not on the disk any more. Only the preview is left.'],
    [{}, 'No file of this photo can be deleted here.'],
  ])('the path line of %j is %j', (given, line) => {
    expect(pathLine(row(given))).toBe(line);
  });

  it.each([
    [[], ''],
    [['Ana/a.jpg'], 'A copy stays where it is: Ana/a.jpg'],
    [['Ana/a.jpg', 'x.jpg', 'y.jpg'], '3 copies stay where they are, for example Ana/a.jpg'],
  ])('the stays line of %j is %j', (stays, line) => {
    expect(staysLine(row({ stays }))).toBe(line);
  });

  it('joins size, person, phone and day, leaving out what is not known', () => {
    expect(detailLine(row({ size_bytes: 2_500_000, local_date: '2026-09-25' }), 'Ana', 'Pixel')).toBe('2.5 MB · Ana · Pixel · Fri 25 Sep 2026');
    expect(detailLine(row({ local_date: 'later' }), undefined, '')).toBe('');
  });

  it.each([
    [3, 9_000_000, [], { count: 3, bytes: 9_000_000 }, '3 photos, 9.0 MB will be deleted.'],
    [3, undefined, [{ bytes: 4 }], { count: 2, bytes: undefined }, '2 photos will be deleted. 1 left out.'],
    [1, 3_000_000, [], { count: 1, bytes: 3_000_000 }, '1 photo, 3.0 MB will be deleted.'],
    // A size that went over the total never reads below 0.
    [2, 1_000, [{ bytes: 5_000 }, { bytes: Number.NaN }], { count: 0, bytes: 0 }, '0 photos, 0 bytes will be deleted. 2 left out.'],
  ])('%i listed of %j bytes, left out %j', (listed, bytes, leftOut, t, line) => {
    expect(tally(listed, bytes, leftOut)).toEqual(t);
    expect(headline(t, leftOut.length)).toBe(line);
  });

  it('labels the delete button by the ticked count', () => {
    expect([reviewButtonLabel(1), reviewButtonLabel(2_000)]).toEqual(['Delete 1 photo…', 'Delete 2,000 photos…']);
  });
});

describe('extra copies', () => {
  it.each([
    [1, 3, '1 of the 3 has all its copies in person folders. Files in person folders are never deleted here, so this photo is not in this list.'],
    [2, 1_500, '2 of the 1,500 have all their copies in person folders. Files in person folders are never deleted here, so these 2 photos are not in this list.'],
    [0, 3, ''],
    [-1, 3, ''],
  ])('%i of %i in person folders only', (n, listed, line) => {
    expect(personOnlyLine(n, listed)).toBe(line);
  });

  it('takes an unticked photo out of the tally by its extra bytes, else its files times its size', () => {
    const a = extraLeftOutOf(row({ will_delete: ['x', 'y'], extra_bytes: 500 }));
    const b = extraLeftOutOf(row({ will_delete: ['x'], size_bytes: 300 }));
    const c = extraLeftOutOf(row({}));
    expect([a, b, c]).toEqual([
      { files: 2, bytes: 500 },
      { files: 1, bytes: 300 },
      { files: 0, bytes: 0 },
    ]);
    expect(extraTally({ files: 5, photos: 3, bytes: 1_000 }, [a, b])).toEqual({ files: 2, photos: 1, bytes: 200 });
    expect(extraTally({ files: 1, photos: 1, bytes: 100 }, [a, b])).toEqual({ files: 0, photos: 0, bytes: 0 });
  });

  it.each([
    [{ files: 2, photos: 1, bytes: 6_000_000 }, 0, 0, '2 extra copies of 1 photo, 6.0 MB, will go to the Trash.'],
    [{ files: 1, photos: 1, bytes: 1_000 }, 2, 1, '1 extra copy of 1 photo, 1.0 KB, will go to the Trash. 2 photos left out. 1 photo skipped.'],
  ])('the headline of %j', (t, leftOut, skipped, line) => {
    expect(extraHeadline(t, leftOut, skipped, 'Trash')).toBe(line);
  });

  it.each([
    [{ will_delete: ['Albums/a.jpg'], stays: ['Ana/a.jpg'] }, 'Albums/a.jpg', 'Ana/a.jpg', 'a.jpg'],
    [{ will_delete: ['x', 'y', 'z'], stays: ['Ana/a.jpg', 'b'], keep_basis: 'first_seen' }, 'x and 2 more copies', 'Ana/a.jpg and 1 more file (the file the app saw first)', 'a.jpg'],
    [{ will_delete: ['x', 'y'], stays: [] }, 'x and 1 more copy', '', 'IMG_1.JPG'],
  ])('row %j goes %j and stays %j', (given, goes, stays, name) => {
    const r = row(given);
    expect([goesLine(r), staysExtraLine(r), extraRowName(r)]).toEqual([goes, stays, name]);
  });

  it('words the button, question, progress and the second question', () => {
    expect([extraButtonLabel(1), extraButtonLabel(3)]).toEqual(['Delete 1 extra copy…', 'Delete 3 extra copies…']);
    expect(extraQuestionText(2_000_000, 1, 'Trash')).toBe(
      'They go to the Trash, 2.0 MB in all. The 1 photo stays in the library, each with the file marked "Stays". The folders you made stay, also when they are empty.',
    );
    expect([extraProgress(1, 1), extraProgress(3, 12)]).toEqual(['Deleting… 1 of 1 photo', 'Deleting… 3 of 12 photos']);
    expect(extraNoTrashText(undefined, 2, 'Den', 'Trash')).toBe(
      'This cannot be undone. This drive has no Trash, so the extra copies of 2 photos are deleted from Den at once. Each photo keeps one file. Nothing is deleted from the phones.',
    );
    expect(extraNoTrashText(1, 1, 'Den', 'Trash')).toContain('so the 1 extra copy is deleted');
    expect(extraNoTrashText(5, 2, 'Den', 'Trash')).toContain('so the 5 extra copies are deleted');
  });

  it.each([
    [{ deleted_files: 2, photos: 1, bytes: 6_000_000, to_recycle_bin: 2 }, false, '2 extra copies of 1 photo deleted, 6.0 MB. Each photo keeps one file. Changed your mind? Restore the files from the Trash.'],
    [{ deleted_files: 2, photos: 1, bytes: 6_000_000, to_recycle_bin: 0 }, false, '2 extra copies of 1 photo deleted, 6.0 MB. Each photo keeps one file.'],
    [
      { deleted_files: 1, photos: 1, bytes: 10, skipped_changed: ['a'], skipped_keep: ['b'], skipped_unreadable: ['c'], no_trash_count: 1.7 },
      true,
      '1 extra copy of 1 photo deleted, 10 bytes. 2 photos were changed after the list was made. Their files were not touched. Open the list again to check them. 1 photo could not be finished: a file may be open in another program. Close that program and open the list again. 1 photo was not touched because this drive has no Trash. Open the list again to decide about it.',
    ],
    [{ deleted_files: 0, skipped_keep: ['b'] }, true, 'No extra copy was deleted. 1 photo was changed after the list was made. Its files were not touched. Open the list again to check it.'],
    [{ deleted_files: -3, no_trash_count: 0.5 }, true, 'No extra copy was deleted.'],
  ])('the result %j', (result, attention, text) => {
    expect(extraResult(result, 'Trash')).toEqual({ text, attention });
  });
});
