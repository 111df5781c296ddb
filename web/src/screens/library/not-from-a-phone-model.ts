// Files put into the photo folder by hand: the words of the line, the list
// and the take-in, and how a page of the list joins the rows shown.

import { formatCount } from '../../ui/format';

export const NOT_FROM_PHONE_PAGE = 50;

export type NotFromPhoneFile = { id: string; path: string; size_bytes: number; not_media?: boolean };
export type TakeInResult = {
  taken_in?: unknown;
  already_photos?: unknown;
  changed_or_gone?: unknown;
  stay_listed_because?: { not_photos_or_videos?: unknown };
};

export const LIST_TITLE = 'Files not from a family phone';
export const LIST_HELP =
  'The app leaves these files where they are. Files on this list are not copied to other computers and are not put in albums.';
export const LIST_HELP_TAKEABLE = " A file that is inside a person's folder can be taken in as a photo of that person.";
export const TAKE_IN_HELP =
  'They become photos of the person whose folder they are in. They are copied to your other family computers and can appear in albums. The files stay where they are.';
export const LIST_FAILED = 'The list could not be loaded. ';
export const LIST_EMPTY = 'There are no such files now.';
export const NOT_MEDIA = 'Not a photo or a video';
export const FILE_GONE = 'This file is not in the folder any more.';
export const TAKING_IN_ALREADY = 'Files are being taken in already. Try again in a moment.';
export const TAKE_IN_FAILED = 'The files could not be taken in. Try again.';

const count = (n: unknown): number => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0);

export function notFromPhoneLine(total: unknown): string {
  if (typeof total !== 'number' || !Number.isFinite(total) || total < 1) return '';
  const n = Math.floor(total);
  return n === 1
    ? '1 file in the photo folder did not come from a family phone.'
    : `${formatCount(n)} files in the photo folder did not come from a family phone.`;
}

export function takeInTitle(n: number): string {
  return n === 1 ? 'Take 1 file in as a photo?' : `Take ${formatCount(n)} files in as photos?`;
}

export function takeInStayText(n: number): string {
  if (n < 1) return '';
  return n === 1
    ? "1 file is not in a person's folder and stays on this list."
    : `${formatCount(n)} files are not in a person's folder and stay on this list.`;
}

export function takeInNotMediaText(n: number): string {
  if (n < 1) return '';
  return n === 1
    ? '1 file is not a photo or a video and stays on this list.'
    : `${formatCount(n)} files are not photos or videos and stay on this list.`;
}

function soFar(seconds: number): string {
  return seconds >= 2 ? ` ${formatCount(Math.floor(seconds))} seconds so far.` : '';
}

export function takeInWorkingText(files: number, seconds: number): string {
  const what = files === 1 ? '1 file' : `${formatCount(files)} files`;
  return `Taking in ${what}. This can take a while with many files; please keep this window open.${soFar(seconds)}`;
}

export function takeInProgressText(done: number, total: number, seconds: number): string {
  const percent = Math.min(100, Math.floor((done * 100) / total));
  return `Taking in: ${formatCount(done)} of ${formatCount(total)} files (${percent} %). Please keep this window open.${soFar(seconds)}`;
}

export type Progress = { done: number; total: number };

// Only a sound event counts, and one that came late (a lower count of the
// same total, from another thread) does not move the line back.
export function takeInProgressFrom(data: unknown, last: Progress | undefined): Progress | undefined {
  if (!data || typeof data !== 'object') return last;
  const { done, total } = data as { done?: unknown; total?: unknown };
  if (typeof done !== 'number' || typeof total !== 'number' || !Number.isFinite(done) || !Number.isFinite(total)) return last;
  if (total < 1 || done < 0) return last;
  const next = { done: Math.min(Math.floor(done), total), total };
  if (last && last.total === next.total && next.done < last.done) return last;
  return next;
}

export function takeInResultText(result: TakeInResult): string {
  const taken = count(result.taken_in);
  const already = count(result.already_photos);
  const gone = count(result.changed_or_gone);
  const notMedia = count(result.stay_listed_because?.not_photos_or_videos);
  const parts = [
    taken === 0 ? 'No files were taken in.' : taken === 1 ? '1 file was taken in.' : `${formatCount(taken)} files were taken in.`,
  ];
  if (already > 0)
    parts.push(
      already === 1
        ? '1 was already a photo; it counts as one more copy.'
        : `${formatCount(already)} were already photos; they count as one more copy.`,
    );
  if (gone > 0) parts.push(gone === 1 ? '1 changed or is gone; look again.' : `${formatCount(gone)} changed or are gone; look again.`);
  if (notMedia > 0)
    parts.push(
      notMedia === 1
        ? '1 is not a photo or a video and stays on the list.'
        : `${formatCount(notMedia)} are not photos or videos and stay on the list.`,
    );
  return parts.join(' ');
}

// A page's files after those shown, leaving out any already shown.
export function appendFiles(shown: readonly NotFromPhoneFile[], page: unknown): NotFromPhoneFile[] {
  const seen = new Set(shown.map((f) => f.id));
  const out = [...shown];
  for (const f of Array.isArray(page) ? page : []) {
    if (!f || typeof f !== 'object' || typeof f.id !== 'string' || seen.has(f.id)) continue;
    seen.add(f.id);
    out.push({
      id: f.id,
      path: typeof f.path === 'string' ? f.path : '',
      size_bytes: count(f.size_bytes),
      ...(f.not_media === true ? { not_media: true } : {}),
    });
  }
  return out;
}
