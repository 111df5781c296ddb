// Continuing a family on this computer, apart from any element: how typed
// and pasted recovery words are read (wherever old words are asked for),
// where each refusal of a restore sends the person and in which words,
// and the sentences of the wait for a family phone and of the last step.

import { ApiError } from '../../api/errors';
import { hasFieldProblem } from '../../api/validation-fields';
import { formatCount } from '../../ui/format';
import { FOLDER_REFUSED_TEXT } from './folder-refused';
import { waitMinutes } from '../settings/new-recovery-key-model';

export const WORDS_NEW = 12;
export const WORDS_OLD = 24;

// The shape of a Family code; it belongs to no family.
export const FAMILY_CODE_EXAMPLE = 'ABCDE-FGHJK-MNPQR-STUVW-XYZ23-45678';

// The first 12 words of a 24-word key pass the key's check now and then,
// so the engine can only say that such words are bad or fit no family.
export const KEY_HAS_24_WORDS_HINT = 'If your key has 24 words, press My key has 24 words.';

export const RESTORE_POLL_MS = 1_000;

export type RestoreStep = 'folder' | 'words' | 'reason';

export type RestoreProblem = {
  step: RestoreStep;
  text: string;
  field?: 'family_code';
  // 1 to 24: the word that is not in the list.
  index?: number;
  hint?: string;
};

// A printed key carries numbers beside its words ("1. apple"): those
// pieces are dropped.
export function splitWords(text: string): string[] {
  return text
    .toLowerCase()
    .split(/\s+/u)
    .filter((piece) => piece !== '' && !/^\d+[.)]?$/u.test(piece));
}

export function wordCountForPaste(pasted: number, current: number): number {
  return pasted > WORDS_NEW ? WORDS_OLD : current;
}

export function wordsHint(filled: number, n: number): string {
  return `${filled} of ${n} words. The first 4 letters of a word are enough.`;
}

// Fewer words than a key are the start of one typed in pieces.
export function pastedCountProblem(pasted: number): string | undefined {
  if (pasted <= WORDS_NEW || pasted === WORDS_OLD) return undefined;
  return `You pasted ${pasted} words. A recovery key has 12 words, or 24 words for an older family. Check your paper.`;
}

export const noFamilyText = (folder: string) =>
  `${folder} has no family's photos. Choose the folder or drive that holds them.`;

const AGAIN_TEXT = 'This computer could not continue the family. Try again.';

export function restoreProblem(error: unknown, folder: string, sent: readonly string[]): RestoreProblem {
  const e = error instanceof ApiError ? error : undefined;
  const status = e?.status;
  const reason = e?.details?.reason;
  const hint = sent.length === WORDS_NEW ? { hint: KEY_HAS_24_WORDS_HINT } : {};
  if (status === 422 && reason === 'fat32_4gb_limit') return { step: 'folder', text: FOLDER_REFUSED_TEXT };
  if (status === 422 && e?.details?.field === 'family_code') {
    return {
      step: 'words',
      field: 'family_code',
      text:
        reason === 'checksum_failed'
          ? 'The Family code has a mistake in it. Check each letter and number.'
          : `This is not a Family code. It has 30 letters and numbers, for example ${FAMILY_CODE_EXAMPLE}.`,
    };
  }
  if (status === 403 && reason === 'family_code_does_not_match_folder') {
    return { step: 'words', field: 'family_code', text: `This Family code belongs to a different family than the photos in ${folder}.` };
  }
  // The engine counts the words from 0; the person, and the fields, from 1.
  const at = e?.details?.index;
  const position = typeof at === 'number' && Number.isInteger(at) ? at + 1 : undefined;
  if (status === 422 && reason === 'word_not_in_list' && position !== undefined && position >= 1 && position <= sent.length) {
    return { step: 'words', index: position, text: `Word ${position}, "${sent[position - 1] ?? ''}", is not in the list. Check it.` };
  }
  if (status === 422 && reason === 'checksum_failed') {
    return { step: 'words', text: 'The words do not fit together. Check their order.', ...hint };
  }
  if (status === 422 && reason === 'wrong_count') {
    return { step: 'words', text: 'A recovery key has 12 words, or 24 words for an older family. Check how many words you typed.' };
  }
  if (status === 403 && reason === 'words_do_not_match_family') {
    return { step: 'words', text: `These words belong to a different family than the photos in ${folder}.`, ...hint };
  }
  if (status === 429) {
    const m = waitMinutes(e?.retryAfterMs);
    return { step: 'words', text: `Too many wrong tries. Try again in ${m} minute${m === 1 ? '' : 's'}.` };
  }
  if (status === 501) return { step: 'folder', text: noFamilyText(folder) };
  if (status === 409 && reason === 'no_address') {
    return { step: 'reason', text: 'Connect this computer to your Wi-Fi first, then try again.' };
  }
  if (e && hasFieldProblem(e, ['folder'], 'not_writable')) {
    return { step: 'folder', text: `${folder} cannot be written to. Choose another folder.` };
  }
  return { step: 'reason', text: AGAIN_TEXT };
}

// The restore wait as the page reads it.
export type RestoreWait = {
  state: string;
  qrSvg: string | undefined;
  familyName: string | undefined;
  phoneName: string | undefined;
  removedDevices: string[];
  error: string | undefined;
};

const text = (v: unknown): string | undefined => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined);

export function readRestoreWait(answer: unknown): RestoreWait {
  const a = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  const removed = Array.isArray(a.removed_devices) ? a.removed_devices : [];
  return {
    state: typeof a.state === 'string' ? a.state : '',
    qrSvg: typeof a.qr_svg === 'string' && a.qr_svg !== '' ? a.qr_svg : undefined,
    familyName: text(a.family_name),
    phoneName: text(a.phone_name),
    removedDevices: removed.flatMap((d) => (typeof d === 'string' && d.trim() !== '' ? [d.trim()] : [])),
    error: text(a.error),
  };
}

export function waitProblem(error: string | undefined): string {
  if (error === 'cancelled') return 'Stopped. Nothing changed on this computer.';
  if (error === 'timeout') {
    return 'No family phone scanned the code within 30 minutes. Nothing changed. Try again when a phone is at hand.';
  }
  return AGAIN_TEXT;
}

export function readyText(folder: string, wait: RestoreWait | undefined, removed: number): string {
  if (!wait) {
    return `${removed >= 1 ? 'The old computer was removed from the family. ' : ''}The photos stay in ${folder}.`;
  }
  const names = wait.removedDevices;
  const gone =
    names.length === 0
      ? ''
      : `${names.join(' and ')}${names.length === 1 ? ' was removed from the family. ' : ' were removed from the family. '}`;
  const phone = wait.phoneName ? `${wait.phoneName} is connected and sends its photos again. ` : '';
  return `${gone}${phone}New photos go to ${folder}.`;
}

export function devicesLine(n: number): string {
  return n === 1 ? '1 phone or computer wrote to it.' : `${formatCount(n)} phones and computers wrote to it.`;
}
