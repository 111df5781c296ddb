// The rules and words of the two deletes: "Delete for good on this
// computer" and "Delete extra copies", their review lists, questions and
// results. What the engine sends is read defensively: a row without paths
// or sizes, a count below 0 or a job past its total never throws here.

import { formatBytes, formatCount } from '../../ui/format';
import { trashWord } from '../../ui/platform-words';
import { longDay } from './library-model';

export { trashWord };

export const REVIEW_ROW_H = 72;
export const EXTRA_ROW_H = 80;
export const REVIEW_PAGE = 100;
export const ROWS_BEYOND_VIEW = 6;
export const JOB_POLL_MS = 200;
export const JOB_MISSES_MAX = 300;
export const QUESTION_PICTURES_MAX = 6;

// A whole count of at least 0 from a number or the length of a list.
export function count(v: unknown): number {
  if (Array.isArray(v)) return v.length;
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0;
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string') : []);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const sizeOf = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : undefined);

const plural = (n: number, one: string, many: string) => `${formatCount(n)} ${n === 1 ? one : many}`;
const photos = (n: number) => plural(n, 'photo', 'photos');

export type PhotoReviewItem = {
  hash: string;
  file_name: string;
  format: string;
  local: string[];
  size_bytes: number | undefined;
  extra_bytes: number | undefined;
  person_id: string;
  source_device: string;
  local_date: string;
  will_delete: string[];
  stays: string[];
  file_missing: boolean;
  changed: string[];
  not_a_photo: boolean;
  skip: string;
  keep_basis: string;
};

export function reviewItem(raw: unknown): PhotoReviewItem {
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  return {
    hash: text(r.hash),
    file_name: text(r.file_name),
    format: text(r.format),
    local: strings(r.local),
    size_bytes: sizeOf(r.size_bytes),
    extra_bytes: sizeOf(r.extra_bytes),
    person_id: text(r.person_id),
    source_device: text(r.source_device),
    local_date: text(r.local_date),
    will_delete: strings(r.will_delete),
    stays: strings(r.stays),
    file_missing: r.file_missing === true,
    changed: strings(r.changed),
    not_a_photo: r.not_a_photo === true,
    skip: text(r.skip),
    keep_basis: text(r.keep_basis),
  };
}

export type OtherCopies = 'none' | 'backup' | 'unknown';

const items = (answer: unknown): unknown[] => {
  const list = (answer as { items?: unknown } | null | undefined)?.items;
  return Array.isArray(list) ? list : [];
};

// Any drive or Mirror keeps a copy; another full computer may or may not.
export function otherCopies(mirrors: unknown, devices: unknown): OtherCopies {
  if (items(mirrors).length > 0) return 'backup';
  const otherComputer = items(devices).some((d) => {
    const dev = (d ?? {}) as Record<string, unknown>;
    return dev.kind === 'computer' && dev.this !== true && dev.role !== 'viewer';
  });
  return otherComputer ? 'unknown' : 'none';
}

export function otherCopiesLine(kind: OtherCopies): string {
  if (kind === 'none') return 'No other family computer or backup drive has these photos. Nothing is deleted from the phones.';
  if (kind === 'backup') return 'The backup drive keeps its copy. Nothing is deleted from the phones.';
  return 'Nothing is deleted from the phones.';
}

export function confirmTitle(n: number, computer: string): string {
  return `Delete ${photos(n)} for good on ${computer}?`;
}

export function confirmText(computer: string, bin: string): string {
  return `They go to the ${bin}. After that, ${computer} does not take them again, and the phones show them as "Not kept on ${computer} by choice". Their previews are deleted too.`;
}

export function missingNote(n: number, computer: string, bin: string): string {
  return n === 1
    ? `1 of these has no file on the disk any more. It is only taken out of the library on ${computer}, with its previews. Nothing goes to the ${bin} for it.`
    : `${formatCount(n)} of these have no file on the disk any more. They are only taken out of the library on ${computer}, with their previews. Nothing goes to the ${bin} for them.`;
}

export function noTrashText(n: number, computer: string, bin: string): string {
  const which = n === 1 ? 'the 1 photo is' : `the ${formatCount(n)} photos are`;
  return `This cannot be undone. This drive has no ${bin}, so ${which} deleted from ${computer} at once. Nothing is deleted from the phones.`;
}

export const NO_TRASH_TITLE = 'Delete for good now?';
export const DELETE_FAILED_TEXT = 'The photos could not be deleted. Try again.';
export const STILL_RUNNING_TEXT = 'The delete is still running. Open Library again in a moment to see what is left.';
export const NO_RESULT_TEXT = 'The delete finished, but its result could not be read. Look at the library to see what is left.';

export function deleteRefusalText(code: string): string {
  if (code === 'role_not_allowed') return 'Only a Photo home can delete photos for good.';
  if (code === 'not_found') return 'These photos are already gone.';
  return DELETE_FAILED_TEXT;
}

export function skippedText(n: number): string {
  return n === 1
    ? '1 photo was changed after the list was made and was not deleted.'
    : `${formatCount(n)} photos were changed after the list was made and were not deleted.`;
}

export function partialText(done: number, failed: number, bin: string): string {
  return `${photos(done)} went to the ${bin}. ${photos(failed)} could not be moved there.`;
}

export function deletedText(n: number, gone: number, toBin: number, computer: string, skipped: number, bin: string): string {
  const parts = [`${photos(n)} deleted for good on ${computer}.`];
  if (gone > 0) parts.push(`${formatCount(gone)} had no file on the disk any more and only left the library. The previews are removed.`);
  // Nothing went to the bin when every photo only left the library.
  if (gone < n && toBin > 0) parts.push(`Changed your mind? Restore them from the ${bin}, and ${computer} keeps them again.`);
  if (skipped > 0) parts.push(skippedText(skipped));
  return parts.join(' ');
}

export type DeleteHereResult = { deleted: string[]; needsConfirm: string[]; skippedChanged: number; gone: number; toBin: number };

export function deleteHereResult(raw: unknown): DeleteHereResult | undefined {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return undefined;
  const r = raw as Record<string, unknown>;
  return {
    deleted: strings(r.deleted),
    needsConfirm: strings(r.needs_confirm),
    skippedChanged: count(r.skipped_changed),
    gone: count(r.gone_from_library),
    toBin: count(r.to_recycle_bin),
  };
}

export type Job = { state: string; done: number; total: number | undefined; result: unknown };

// A job as the page follows it; `done` never reads above `total`.
export function readJob(raw: unknown): Job {
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  const total = typeof r.total === 'number' && Number.isFinite(r.total) && r.total > 0 ? Math.floor(r.total) : undefined;
  const done = count(r.done);
  return { state: text(r.state), done: total === undefined ? done : Math.min(done, total), total, result: r.result };
}

// The rows drawn: those in view and six more on each side.
export function reviewWindow(scrollTop: number, viewH: number, rowH: number, rows: number): { first: number; last: number } {
  if (rows <= 0) return { first: 0, last: -1 };
  const height = Number.isFinite(viewH) ? Math.max(0, viewH) : 0;
  // A scroll read while the list shrank may lie past its end.
  const top = Number.isFinite(scrollTop) ? Math.min(Math.max(0, scrollTop), Math.max(0, rows * rowH - height)) : 0;
  const first = Math.max(0, Math.floor(top / rowH) - ROWS_BEYOND_VIEW);
  const last = Math.min(rows - 1, Math.ceil((top + height) / rowH) - 1 + ROWS_BEYOND_VIEW);
  return { first, last };
}

// The offsets of the pages of rows first..last not asked yet.
export function pagesToLoad(first: number, last: number, asked: ReadonlySet<number>, page = REVIEW_PAGE): number[] {
  const out: number[] = [];
  if (last < first) return out;
  for (let offset = Math.floor(first / page) * page; offset <= last; offset += page) if (!asked.has(offset)) out.push(offset);
  return out;
}

export const MISSING_FILE_LINE = 'The file is not on the disk any more. Only the preview is left.';
export const NO_FILE_HERE_LINE = 'No file of this photo can be deleted here.';
export const CHANGED_LINE = 'This file was changed after the list was read. It is skipped and stays where it is.';
export const NOT_A_PHOTO_LINE = 'This photo is not in the library any more. It is skipped.';

const more = (n: number) => (n === 1 ? '1 more file' : `${formatCount(n)} more files`);

export function pathLine(item: PhotoReviewItem): string {
  const [first, ...rest] = item.will_delete;
  if (first !== undefined) return rest.length > 0 ? `${first} (and ${more(rest.length)})` : first;
  return item.file_missing ? MISSING_FILE_LINE : NO_FILE_HERE_LINE;
}

export function staysLine(item: PhotoReviewItem): string {
  const [first] = item.stays;
  if (first === undefined) return '';
  return item.stays.length === 1
    ? `A copy stays where it is: ${first}`
    : `${formatCount(item.stays.length)} copies stay where they are, for example ${first}`;
}

export function detailLine(item: PhotoReviewItem, personName: string | undefined, phoneName: string | undefined): string {
  return [item.size_bytes === undefined ? '' : formatBytes(item.size_bytes), personName ?? '', phoneName ?? '', longDay(item.local_date)]
    .filter((p) => p !== '')
    .join(' · ');
}

// A photo that is no photo here or whose file changed is left out as soon
// as its row is read.
export function leftOutOnRead(item: PhotoReviewItem): boolean {
  return item.not_a_photo || item.changed.length > 0;
}

export type LeftOut = { bytes: number };

export function tally(listed: number, totalBytes: number | undefined, leftOut: readonly LeftOut[]): { count: number; bytes: number | undefined } {
  const out = leftOut.reduce((sum, l) => sum + (Number.isFinite(l.bytes) && l.bytes > 0 ? l.bytes : 0), 0);
  return {
    count: Math.max(0, listed - leftOut.length),
    bytes: totalBytes === undefined || !Number.isFinite(totalBytes) ? undefined : Math.max(0, totalBytes - out),
  };
}

export function headline(t: { count: number; bytes: number | undefined }, leftOut: number): string {
  const size = t.bytes === undefined ? '' : `, ${formatBytes(t.bytes)}`;
  const line = `${photos(t.count)}${size} will be deleted.`;
  return leftOut > 0 ? `${line} ${formatCount(leftOut)} left out.` : line;
}

export const PAGE_FAILED_NOTE = 'Some photos of the list could not be read. Close this list and try again.';

export function reviewButtonLabel(n: number): string {
  return `Delete ${photos(n)}…`;
}

// Extra copies.

export type ExtraLeftOut = { files: number; bytes: number };
export type ExtraTally = { files: number; photos: number; bytes: number };

export function extraTally(
  total: { files: number; photos: number; bytes: number },
  leftOut: readonly ExtraLeftOut[],
): ExtraTally {
  const files = leftOut.reduce((sum, l) => sum + Math.max(0, l.files), 0);
  const bytes = leftOut.reduce((sum, l) => sum + Math.max(0, l.bytes), 0);
  return {
    files: Math.max(0, total.files - files),
    photos: Math.max(0, total.photos - leftOut.length),
    bytes: Math.max(0, total.bytes - bytes),
  };
}

// What unticking one photo leaves out: its extra files and their bytes.
export function extraLeftOutOf(item: PhotoReviewItem): ExtraLeftOut {
  const files = item.will_delete.length;
  return { files, bytes: item.extra_bytes ?? files * (item.size_bytes ?? 0) };
}

const extraCopies = (n: number) => plural(n, 'extra copy', 'extra copies');

export function extraHeadline(t: ExtraTally, leftOut: number, skipped: number, bin: string): string {
  const parts = [`${extraCopies(t.files)} of ${photos(t.photos)}, ${formatBytes(t.bytes)}, will go to the ${bin}.`];
  if (leftOut > 0) parts.push(`${photos(leftOut)} left out.`);
  if (skipped > 0) parts.push(`${photos(skipped)} skipped.`);
  return parts.join(' ');
}

export const NOTHING_EXTRA_TEXT = 'No extra copy can be deleted here.';
export const EXTRA_COPY_EXPLAINED = 'An extra copy is a file with the same photo inside as another file.';
export const SKIPPED_NOTE = 'Skipped photos are not counted and not touched. Close this list and open it again to check them.';
export const EXTRA_READ_FAILED = 'The extra copies could not be read.';
export const EXTRA_READ_FAILED_NOTE = 'Close this list and try again.';
export const READING_FILES = 'Reading the files…';

export function personOnlyLine(n: number, listed: number): string {
  if (n <= 0) return '';
  return n === 1
    ? `1 of the ${formatCount(listed)} has all its copies in person folders. Files in person folders are never deleted here, so this photo is not in this list.`
    : `${formatCount(n)} of the ${formatCount(listed)} have all their copies in person folders. Files in person folders are never deleted here, so these ${formatCount(n)} photos are not in this list.`;
}

export function extraSkipLine(skip: string): string {
  if (skip === 'changed')
    return 'A file of this photo was changed after the list was read. It is skipped: all its files stay where they are.';
  if (skip === 'keep_missing')
    return 'The file that should stay is not on the disk any more. It is skipped, so no copy of this photo is deleted.';
  if (skip === 'nothing_to_delete') return 'This photo has no extra copy any more. It is skipped.';
  return '';
}

export function extraSkipped(item: PhotoReviewItem): boolean {
  return item.not_a_photo || item.skip !== '';
}

export function goesLine(item: PhotoReviewItem): string {
  const [first, ...rest] = item.will_delete;
  if (first === undefined) return '';
  return rest.length > 0 ? `${first} and ${plural(rest.length, 'more copy', 'more copies')}` : first;
}

export function staysExtraLine(item: PhotoReviewItem): string {
  const [first, ...rest] = item.stays;
  if (first === undefined) return '';
  const others = rest.length > 0 ? ` and ${more(rest.length)}` : '';
  return `${first}${others}${item.keep_basis === 'first_seen' ? ' (the file the app saw first)' : ''}`;
}

// The name a row's tick box gives: the file that stays, else the row's own.
export function extraRowName(item: PhotoReviewItem): string {
  const stays = item.stays[0];
  if (stays !== undefined) return stays.split('/').pop() || stays;
  return item.file_name;
}

export function extraButtonLabel(files: number): string {
  return `Delete ${extraCopies(files)}…`;
}

export function extraDeleteLabel(files: number): string {
  return `Delete ${extraCopies(files)}`;
}

export function extraQuestionTitle(files: number, computer: string): string {
  return `Delete ${extraCopies(files)} on ${computer}?`;
}

export function extraQuestionText(bytes: number, photoCount: number, bin: string): string {
  const stay = photoCount === 1 ? 'The 1 photo stays' : `The ${formatCount(photoCount)} photos stay`;
  return `They go to the ${bin}, ${formatBytes(bytes)} in all. ${stay} in the library, each with the file marked "Stays". The folders you made stay, also when they are empty.`;
}

export const EXTRA_QUESTION_NOTHING = 'Nothing is deleted from the phones, from other family computers or from the backup drive.';
export const EXTRA_FAILED_TEXT = 'The extra copies could not be deleted. Try again.';
export const EXTRA_NO_RESULT_TEXT = 'The delete finished, but its result could not be read. Open the list again to see what is left.';
export const DELETING_TEXT = 'Deleting…';

export function extraProgress(done: number, total: number): string {
  return `Deleting… ${formatCount(done)} of ${photos(total)}`;
}

export function extraNoTrashText(files: number | undefined, photoCount: number, computer: string, bin: string): string {
  const which =
    files === undefined
      ? `the extra copies of ${photos(photoCount)} are`
      : files === 1
        ? 'the 1 extra copy is'
        : `the ${formatCount(files)} extra copies are`;
  return `This cannot be undone. This drive has no ${bin}, so ${which} deleted from ${computer} at once. Each photo keeps one file. Nothing is deleted from the phones.`;
}

export function extraResult(raw: unknown, bin: string): { text: string; attention: boolean } {
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  const notes: string[] = [];
  const skipped = count(r.skipped_changed) + count(r.skipped_keep);
  if (skipped > 0)
    notes.push(
      skipped === 1
        ? '1 photo was changed after the list was made. Its files were not touched. Open the list again to check it.'
        : `${formatCount(skipped)} photos were changed after the list was made. Their files were not touched. Open the list again to check them.`,
    );
  const unreadable = count(r.skipped_unreadable);
  if (unreadable > 0)
    notes.push(
      `${photos(unreadable)} could not be finished: a file may be open in another program. Close that program and open the list again.`,
    );
  const noTrash = count(r.no_trash_count);
  if (noTrash > 0)
    notes.push(
      noTrash === 1
        ? `1 photo was not touched because this drive has no ${bin}. Open the list again to decide about it.`
        : `${formatCount(noTrash)} photos were not touched because this drive has no ${bin}. Open the list again to decide about them.`,
    );
  const files = count(r.deleted_files);
  if (files === 0) return { text: ['No extra copy was deleted.', ...notes].join(' '), attention: true };
  const head = `${extraCopies(files)} of ${photos(count(r.photos))} deleted, ${formatBytes(count(r.bytes))}.`;
  if (notes.length > 0) return { text: [head, ...notes].join(' '), attention: true };
  const restore = count(r.to_recycle_bin) === files ? ` Changed your mind? Restore the files from the ${bin}.` : '';
  return { text: `${head} Each photo keeps one file.${restore}`, attention: false };
}

// Small words for the Library's selection bar and match line.
export function extraBarLine(files: number, bytes: number): string {
  return `${extraCopies(files)} can be deleted, ${formatBytes(bytes)}`;
}

export function extraMatchLine(files: number, bytes: number): string {
  return `${extraCopies(files)}, ${formatBytes(bytes)}.`;
}

export function filesTag(n: number): string {
  return `${formatCount(n)} files`;
}

export const EXTRA_PERSON_ONLY_NOTE = 'These photos have their copies in person folders only. Files there are never deleted here.';
