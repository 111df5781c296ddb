// Adding a phone, apart from any element: who is chosen at first, which
// name chips show, the countdown, the device folder draft and the words.

import { ApiError, clockWrongText, isClockSkew } from '../../api/errors';
import { isRecord, type Json } from '../../ui/json';
import { hasFieldProblem } from '../../api/validation-fields';
import { checkFolder, FOLDER_CUT, FOLDER_REPLACED, FOLDER_UNUSABLE } from './devices-rename-model';

export const FAMILY_ID = 'family';
export const QUICK_NAMES = ['Dad', 'Grandma', 'Grandpa', 'Kid 2'] as const;

// The session's own timings are those of every pairing screen (pairing-parts).
export const SAME_PERSON_WAIT_MS = 5_000;
export const PREVIEW_AFTER_MS = 250;

export const FOLDER_FIELD_LABEL = 'Folder name for this phone:';
export const FOLDER_NEEDS_NAME = 'The folder needs a name.';
export const FOLDER_DONE = 'Done';
export const FOLDER_CANCEL = 'Back';

export type Person = { id: string; name: string; shared: boolean };

export function readPeople(answer: unknown): Person[] {
  const items = isRecord(answer) && Array.isArray(answer.items) ? answer.items : [];
  const out: Person[] = [];
  for (const p of items) {
    if (!isRecord(p) || typeof p.id !== 'string' || p.id === '') continue;
    out.push({ id: p.id, name: typeof p.name === 'string' ? p.name : '', shared: p.shared === true });
  }
  return out;
}

// Only the first phone of a family of one person: a later phone may be
// someone else's, and a wrong guess puts photos in the wrong person's
// folder. An unknown device list chooses nobody.
export function preselectedPersonId(people: readonly Person[], devices: readonly unknown[] | undefined): string | undefined {
  if (devices === undefined || people.length !== 1) return undefined;
  if (devices.some((d) => isRecord(d) && d.kind === 'phone')) return undefined;
  return people[0]?.id;
}

const folded = (text: string) => text.trim().toLowerCase();

export function quickNamesToShow(people: readonly Person[]): string[] {
  const taken = new Set(people.map((p) => folded(p.name)));
  return QUICK_NAMES.filter((n) => !taken.has(folded(n)));
}

export function showFamilyChip(people: readonly Person[]): boolean {
  return !people.some((p) => p.shared || folded(p.name) === FAMILY_ID);
}

// The quick chip lit by a typed name.
export function quickNameOf(typed: string): string | undefined {
  const t = folded(typed);
  return QUICK_NAMES.find((n) => folded(n) === t);
}

// "Jess’" and "Max’s": a name that ends in s takes the mark alone.
export function possessive(name: string): string {
  return /s$/i.test(name) ? `${name}’` : `${name}’s`;
}

export function isNameExists(error: unknown): boolean {
  return error instanceof ApiError && hasFieldProblem(error, ['new_person_name'], 'exists');
}

export function nameExistsText(name: string | undefined): string {
  const who = name === undefined || name.trim() === '' ? 'A person with this name' : `A person named ${name.trim()}`;
  return `${who} is already in the family. If it is the same person, choose the name above. If not, type another name.`;
}

export function folderTakenText(who: string | undefined, asked: string, gets: string): string {
  return `${who === undefined || who === '' ? 'This person' : who} already has a folder ${asked}. This phone gets ${gets}.`;
}

export type Draft = { ok: true; cleaned: string; hint: string | undefined } | { ok: false; problem: string };

export function checkDraft(text: string): Draft {
  if (text.trim() === '') return { ok: false, problem: FOLDER_NEEDS_NAME };
  const check = checkFolder(text, '', []);
  if (check.cleaned === '') return { ok: false, problem: FOLDER_UNUSABLE };
  return { ok: true, cleaned: check.cleaned, hint: check.cut ? FOLDER_CUT : check.changed ? FOLDER_REPLACED : undefined };
}

export function secondsLeft(expiresMs: number, nowMs: number): number {
  return Math.max(0, Math.round((expiresMs - nowMs) / 1000));
}

export function countdownText(expiresMs: number, nowMs: number): string {
  const s = secondsLeft(expiresMs, nowMs);
  if (s === 0) return 'This code has expired';
  const m = Math.ceil(s / 60);
  return m === 1 ? 'This code works for 1 more minute' : `This code works for ${m} more minutes`;
}

// Who the confirm button names.
export function confirmLabel(personId: string | undefined, who: string | undefined): string {
  if (personId === FAMILY_ID) return 'Yes, add this phone for everyone';
  if (who !== undefined && who.trim() !== '') return `Yes, add ${possessive(who.trim())} phone`;
  return 'Add this phone';
}

export function addedText(answer: Json): string {
  const folder = typeof answer.device_folder === 'string' && answer.device_folder !== '' ? answer.device_folder : answer.person_folder;
  if (answer.removed_device !== undefined && answer.removed_device !== null) {
    return `The phone was added. The old phone was removed from the family; the new phone goes on in ${answer.device_folder ?? folder}.`;
  }
  return `The phone was added. Photos will go to ${folder ?? 'its folder'}.`;
}

export function confirmErrorText(error: unknown, typedName: string | undefined): string {
  if (isClockSkew(error)) return clockWrongText('Nothing was added.');
  if (isNameExists(error)) return nameExistsText(typedName);
  if (error instanceof ApiError && error.code === 'conflict') return 'This code was already used. Show a new code and try again.';
  if (error instanceof ApiError && error.code === 'validation_failed') return 'That name or folder name cannot be used. Try a different one.';
  return 'The phone could not be added. Try again.';
}

export function sameModelLine(model: string | undefined): string {
  return model === undefined || model === '' ? 'phone' : model;
}
