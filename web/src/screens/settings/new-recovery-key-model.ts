// The words of "Make a new recovery key" and of its place in Settings, and
// how each refusal of a replacement reads. A refusal always left the key
// as it was.

import { ApiError, isClockSkew } from '../../api/errors';

export const NEW_KEY_BUTTON = 'Make a new recovery key…';
export const NEW_KEY_SECTION_TITLE = 'Recovery key';
export const NEW_KEY_SECTION_TEXT =
  'Make a new recovery key if someone else may have seen your 12 words. The old words stop working. Your photos and your family stay as they are.';
export const NEW_KEY_TITLE = 'Make a new recovery key';
export const NEW_KEY_OLD_WORDS_INTRO =
  'To make a new key, type the old key first. This shows that you are the one who may change it. You can paste all the words at once.';
export const NEW_KEY_WARNING = 'After this, only the new words work. Nobody can make a new key without the old words.';
export const NEW_KEY_GO = 'Make a new key';
export const NEW_KEY_BUSY = 'Making a new key…';

export type ReplaceProblem = { text: string; index?: number };

// The wait the engine asks for, in whole minutes, at least 1; ten minutes
// when it names none.
export function waitMinutes(retryAfterMs: number | undefined): number {
  const ms = retryAfterMs ?? 600_000;
  return Math.max(1, Math.ceil(ms / 60_000));
}

export function replaceProblem(error: unknown, sent: readonly string[]): ReplaceProblem {
  const status = error instanceof ApiError ? error.status : undefined;
  const details = error instanceof ApiError ? error.details : undefined;
  const reason = details?.reason;
  // The engine counts the words from 0; the person, and the fields, from 1.
  const at = details?.index;
  const position = typeof at === 'number' && Number.isInteger(at) ? at + 1 : undefined;
  if (status === 422 && reason === 'word_not_in_list' && position !== undefined && position >= 1 && position <= sent.length) {
    return { text: `Word ${position}, "${sent[position - 1] ?? ''}", is not in the list. Check it.`, index: position };
  }
  if (status === 422 && reason === 'checksum_failed') return { text: 'The words do not fit together. Check their order.' };
  if (status === 422 && reason === 'wrong_count') {
    return {
      text: 'A recovery key has 12 words, or 24 words for an older family. Check how many words you typed.',
    };
  }
  if (status === 403 && reason === 'words_not_current') {
    return {
      text: 'These words were the family\'s key before, but they are not the key now. Type the newest words you saved.',
    };
  }
  if (status === 403 && reason === 'words_do_not_match_family') {
    return { text: 'These words belong to a different family. Check your paper.' };
  }
  if (status === 403) return { text: 'Only the Photo home can make a new recovery key.' };
  if (status === 429) {
    const m = waitMinutes(error instanceof ApiError ? error.retryAfterMs : undefined);
    return { text: `Too many wrong tries. Try again in ${m} minute${m === 1 ? '' : 's'}.` };
  }
  if (status === 503) {
    return {
      text: 'This computer could not keep the new key. Nothing was changed. Unlock the place where this computer keeps its keys, or sign in again, then try again.',
    };
  }
  if (isClockSkew(error)) {
    return { text: 'The clock of this computer is wrong. Set the right date and time, then try again.' };
  }
  return { text: 'The new key could not be made. Nothing was changed. Try again.' };
}

// Only a Photo home may change the words, and only saved words can be
// typed to prove it.
export function offersNewKey(role: unknown, keyState: unknown): boolean {
  return role === 'photo_home' && keyState === 'saved';
}

export function keyReplacedLine(date: string, computer?: string | null): string {
  const on = typeof computer === 'string' ? computer.trim() : '';
  return on === ''
    ? `The family recovery key was replaced on ${date}.`
    : `The family recovery key was replaced on ${date} on ${on}.`;
}
