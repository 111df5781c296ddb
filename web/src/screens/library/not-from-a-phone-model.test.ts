// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  appendFiles,
  notFromPhoneLine,
  takeInNotMediaText,
  takeInProgressFrom,
  takeInProgressText,
  takeInResultText,
  takeInStayText,
  takeInTitle,
  takeInWorkingText,
  type Progress,
} from './not-from-a-phone-model';

describe('the words', () => {
  it.each([
    [undefined, ''],
    [Number.NaN, ''],
    [0, ''],
    [0.5, ''],
    [1, '1 file in the photo folder did not come from a family phone.'],
    [42, '42 files in the photo folder did not come from a family phone.'],
  ])('line for %s: %j', (total, line) => {
    expect(notFromPhoneLine(total)).toBe(line);
  });

  it('asks and says what stays', () => {
    expect([takeInTitle(1), takeInTitle(40)]).toEqual(['Take 1 file in as a photo?', 'Take 40 files in as photos?']);
    expect([takeInStayText(0), takeInStayText(1), takeInStayText(2)]).toEqual([
      '',
      "1 file is not in a person's folder and stays on this list.",
      "2 files are not in a person's folder and stay on this list.",
    ]);
    expect([takeInNotMediaText(0), takeInNotMediaText(1), takeInNotMediaText(3)]).toEqual([
      '',
      '1 file is not a photo or a video and stays on this list.',
      '3 files are not photos or videos and stay on this list.',
    ]);
  });

  it.each([
    [takeInWorkingText(1, 1), 'Taking in 1 file. This can take a while with many files; please keep this window open.'],
    [takeInWorkingText(2000, 2), 'Taking in 2,000 files. This can take a while with many files; please keep this window open. 2 seconds so far.'],
    [takeInProgressText(999, 2000, 14), 'Taking in: 999 of 2,000 files (49 %). Please keep this window open. 14 seconds so far.'],
    [takeInProgressText(2000, 2000, 0), 'Taking in: 2,000 of 2,000 files (100 %). Please keep this window open.'],
  ])('%s', (text, want) => {
    expect(text).toBe(want);
  });

  it.each([
    [{ taken_in: 0 }, 'No files were taken in.'],
    [{ taken_in: 1, already_photos: 1, changed_or_gone: 1, stay_listed_because: { not_photos_or_videos: 1 } },
      '1 file was taken in. 1 was already a photo; it counts as one more copy. 1 changed or is gone; look again. 1 is not a photo or a video and stays on the list.'],
    [{ taken_in: 40, already_photos: 2, changed_or_gone: 3, stay_listed_because: { not_photos_or_videos: 4 } },
      '40 files were taken in. 2 were already photos; they count as one more copy. 3 changed or are gone; look again. 4 are not photos or videos and stay on the list.'],
    [{ taken_in: 'x', already_photos: -1 }, 'No files were taken in.'],
  ])('result %j', (result, text) => {
    expect(takeInResultText(result)).toBe(text);
  });
});

describe('progress events', () => {
  const start: Progress = { done: 10, total: 100 };
  it.each<[string, unknown, Progress | undefined, Progress | undefined]>([
    ['a first event', { done: 3.7, total: 20 }, undefined, { done: 3, total: 20 }],
    ['onwards', { done: 20, total: 100 }, start, { done: 20, total: 100 }],
    ['a late one', { done: 5, total: 100 }, start, start],
    ['a new total', { done: 5, total: 200 }, start, { done: 5, total: 200 }],
    ['done past the total', { done: 150, total: 100 }, undefined, { done: 100, total: 100 }],
    ['no total', { done: 1, total: 0 }, start, start],
    ['a negative count', { done: -1, total: 10 }, undefined, undefined],
    ['not numbers', { done: '1', total: 10 }, start, start],
    ['nothing', null, start, start],
  ])('%s', (_, data, last, want) => {
    expect(takeInProgressFrom(data, last)).toEqual(want);
  });
});

it('leaves out files already shown and keeps only what a row needs', () => {
  const shown = appendFiles([], [{ id: '1', path: 'a.jpg', size_bytes: 10 }, { id: '2', path: 'b.txt', size_bytes: 3, not_media: true }]);
  const more = appendFiles(shown, [{ id: '2', path: 'b.txt', size_bytes: 3 }, { id: '3', path: 7, size_bytes: -4 }, null, { path: 'no id' }]);
  expect(more).toEqual([
    { id: '1', path: 'a.jpg', size_bytes: 10 },
    { id: '2', path: 'b.txt', size_bytes: 3, not_media: true },
    { id: '3', path: '', size_bytes: 0 },
  ]);
  expect(appendFiles(shown, 'not a list')).toEqual(shown);
});
