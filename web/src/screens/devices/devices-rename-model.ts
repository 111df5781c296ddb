// Renaming a device, apart from any element: who may rename what, the
// checks of a typed name and folder, the folder name the engine will make,
// the key under which two names are the same, and the dialog's words.

import { ApiError, clockWrongText, isClockSkew } from '../../api/errors';
import { isRecord, type Json } from '../../ui/json';
import { fieldProblems } from '../../api/validation-fields';
import { shorten, tidy } from '../first-start/first-start-model';

export const NAME_MAX = 100;
export const FOLDER_MAX = 40;
const FOLDER_BYTES = 255;

export const RENAME_LABEL = 'Rename';
export const NAME_LABEL = 'Name';
export const NAME_HINT = 'Shown on every computer of the family. The folder keeps its name.';
export const SAVE_NAME = 'Save name';
export const SAVING = 'Saving ...';
export const FOLDER_HEADING = 'Folder';
export const FOLDER_LABEL = 'New folder name';
export const FOLDER_BUTTON = 'Rename folder ...';
export const CONFIRM_BUTTON = 'Rename folder';
export const BACK = 'Back';
export const CANCEL = 'Cancel';
export const CLOSE = 'Close';
export const NAME_NEEDED = 'Type a name.';
export const NAME_SAME = 'This is the name it has now.';
export const NAME_TAKEN_HINT = 'Another device already has this name. You can use it, but the two will be hard to tell apart.';
export const FOLDER_NEEDED = 'Type a folder name.';
export const FOLDER_UNUSABLE = 'A folder cannot be called this. Type another name.';
export const FOLDER_SAME = 'This is the folder name it has now.';
export const FOLDER_REPLACED =
  'A folder cannot hold the characters < > : " / \\ | ? *, a dot or a space at the end, or a name like CON. They are replaced or taken off.';
export const FOLDER_CUT = `A folder name has ${FOLDER_MAX} characters at most. The end is cut off.`;
export const BACKING_UP_NOTE =
  'This phone is sending photos now. The folder is renamed when no file in it is in use, which may be a little later.';

export type Role = 'photo_home' | 'mirror' | 'viewer';
export type Allowed = { name: boolean; folder: boolean };

export type NameCheck = {
  state: 'ok' | 'same' | 'empty' | 'long';
  name: string;
  text: string | undefined;
  taken: boolean;
};

export type FolderCheck = {
  state: 'ok' | 'same' | 'empty' | 'unusable';
  cleaned: string;
  changed: boolean;
  cut: boolean;
  clash: boolean;
  text: string | undefined;
};

// This computer's role as its own row of the list gives it; a missing
// role is the Photo home's.
export function thisRole(all: readonly unknown[]): Role | undefined {
  for (const d of all) {
    if (!isRecord(d) || d.kind !== 'computer' || d.this !== true) continue;
    return d.role === 'mirror' || d.role === 'viewer' ? d.role : 'photo_home';
  }
  return undefined;
}

export function mayRename(device: Json, role: Role | undefined): Allowed {
  const left = device.status === 'left';
  return {
    name: !left && (role === 'photo_home' || device.this === true),
    folder: !left && device.kind === 'phone' && deviceFolder(device.folder_name) !== '',
  };
}

// Code points, as the engine counts a name.
export function nameLength(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

function cleanName(text: string): string {
  return text.normalize('NFC').trim();
}

// Full case folding by lower, upper and lower case again, one character at
// a time so that a final sigma folds like any other. The dotless ı stays:
// folded through "I" it would meet the plain i.
export function nameKey(text: string): string {
  let key = '';
  for (const c of text.normalize('NFC')) key += c === '\u0131' ? c : c.toLowerCase().toUpperCase().toLowerCase();
  return key;
}

export function sameFolderKey(a: string, b: string): boolean {
  return nameKey(a) === nameKey(b);
}

export function checkName(typed: string, current: string, others: readonly string[]): NameCheck {
  const name = cleanName(typed);
  const key = nameKey(name);
  const taken = name !== '' && others.some((o) => nameKey(cleanName(o)) === key);
  const n = nameLength(name);
  if (n === 0) return { state: 'empty', name, text: NAME_NEEDED, taken };
  if (n > NAME_MAX) return { state: 'long', name, text: `A name has ${NAME_MAX} characters at most. This one has ${n}.`, taken };
  if (name === cleanName(current)) return { state: 'same', name, text: NAME_SAME, taken };
  return { state: 'ok', name, text: undefined, taken };
}

// The device folder name the engine makes of a typed one, with no name to
// fall back on: "" when nothing usable is left.
export function cleanFolderName(typed: string): string {
  return cleanedFolder(typed).name;
}

function cleanedFolder(typed: string): { name: string; cut: boolean } {
  const replaced = typed.normalize('NFC').replace(/[<>:/\\|?*"\u0000-\u001f\u007f-\u009f]/g, '_');
  const tidied = tidy(replaced.replace(/ +$/, ''));
  const short = shorten(tidied, FOLDER_MAX, FOLDER_BYTES);
  return { name: tidy(short), cut: short !== tidied };
}

export function checkFolder(typed: string, current: string, siblings: readonly string[]): FolderCheck {
  const trimmed = typed.normalize('NFC').trim();
  const { name: cleaned, cut } = cleanedFolder(trimmed);
  const changed = cleaned !== trimmed;
  const clash = cleaned !== '' && siblings.some((s) => sameFolderKey(s, cleaned));
  const base = { cleaned, changed, cut, clash };
  if (trimmed === '') return { ...base, state: 'empty', text: FOLDER_NEEDED };
  if (cleaned === '') return { ...base, state: 'unusable', text: FOLDER_UNUSABLE };
  if (cleaned === current.normalize('NFC')) return { ...base, state: 'same', text: FOLDER_SAME };
  return { ...base, state: 'ok', text: undefined };
}

// The device's camera folders of its person: live cameras first (they name
// their folder), then remembered ones by name.
export function cameraFolderNames(remembered: unknown, live: unknown, personId: unknown): string[] {
  if (typeof personId !== 'string' || personId === '') return [];
  const items = (list: unknown): Json[] => {
    const all = isRecord(list) && Array.isArray(list.items) ? list.items : Array.isArray(list) ? list : [];
    return all.filter((c): c is Json => isRecord(c) && c.person_id === personId);
  };
  const out: string[] = [];
  for (const c of items(live)) if (typeof c.device_folder === 'string' && c.device_folder !== '') out.push(c.device_folder);
  for (const c of items(remembered)) if (typeof c.name === 'string' && c.name !== '') out.push(c.name);
  return out;
}

// The engine lists a phone's folder with its person's folder in front
// ("Ada/Ada's Pixel"); the phone's own folder is the last part, the one a
// rename changes.
export function deviceFolder(folderName: unknown): string {
  if (typeof folderName !== 'string') return '';
  return folderName.slice(folderName.lastIndexOf('/') + 1);
}

export function siblingFolders(device: Json, all: readonly unknown[], cameraFolders: readonly string[]): string[] {
  const out: string[] = [];
  for (const d of all) {
    if (!isRecord(d) || d.id === device.id || d.kind !== 'phone') continue;
    if (d.person_id !== device.person_id) continue;
    const folder = deviceFolder(d.folder_name);
    if (folder !== '') out.push(folder);
  }
  for (const c of cameraFolders) {
    const cleaned = cleanFolderName(c);
    if (cleaned !== '') out.push(cleaned);
  }
  return out;
}

export type Renamed = 'name' | 'folder';

export function renameRefusal(error: unknown, what: Renamed): string {
  // No answer at all, a time-out among them.
  if (!(error instanceof ApiError)) {
    return 'Quorrel does not answer. Nothing was changed. Try again in a moment.';
  }
  if (isClockSkew(error)) return clockWrongText('Nothing was changed.');
  switch (error.code) {
    case 'role_not_allowed':
      return what === 'name'
        ? 'Only a Photo home can rename another device. Nothing was changed.'
        : 'Only a computer can rename a device folder. Nothing was changed.';
    case 'not_found':
      return 'This device is not in the family any more. Nothing was changed.';
    case 'validation_failed':
      return refusedField(error, what) === 'folder_name' ? FOLDER_UNUSABLE : 'The name needs 1 to 100 characters. Nothing was changed.';
    default:
      return what === 'name'
        ? 'The name could not be saved. Nothing was changed. Try again.'
        : 'The folder could not be renamed. Nothing was changed. Try again.';
  }
}

function refusedField(error: ApiError, what: Renamed): string {
  return fieldProblems(error)[0]?.field ?? (what === 'folder' ? 'folder_name' : 'name');
}

export function nameTitle(device: Json): string {
  return device.kind === 'phone' ? 'Rename this phone' : 'Rename this computer';
}

export function folderIs(folder: string, person: string | undefined): string {
  return person === undefined
    ? `Photos from this phone are stored in the folder "${folder}".`
    : `Photos from this phone are stored in the folder "${folder}", inside "${person}".`;
}

export function folderWillBe(cleaned: string): string {
  return `The folder will be called "${cleaned}".`;
}

export function folderClash(person: string | undefined): string {
  return `Another phone or camera of ${person ?? 'this person'} has a folder with this name. The one that joined later gets a number at the end, so this folder or the other one may be renamed.`;
}

// The hint under the folder field: the problem, else what the engine will
// make of the name and why it differs from what was typed.
export function folderHint(check: FolderCheck, person: string | undefined): string {
  if (check.state !== 'ok') return check.text ?? '';
  const parts = [folderWillBe(check.cleaned)];
  if (check.changed) parts.push(check.cut ? FOLDER_CUT : FOLDER_REPLACED);
  if (check.clash) parts.push(folderClash(person));
  return parts.join(' ');
}

export function confirmTitle(from: string, to: string): string {
  return `Rename the folder "${from}" to "${to}"?`;
}

export function confirmLines(from: string, to: string): string[] {
  return [
    `Every computer of the family that holds these photos renames the folder "${from}" to "${to}". The photos stay in it. Nothing is copied or deleted.`,
    'A program that opened a photo from the old folder will not find it under the old name.',
    'If a file in the folder is in use, the rename waits. Quorrel tries again every 30 seconds by itself.',
    'The name of the phone in the app does not change.',
  ];
}

export function nameSavedLine(name: string): string {
  return `Done. The name is now "${name}".`;
}

export function renamedLine(folder: string): string {
  return `Done. The folder is now called "${folder}".`;
}

export function folderWaitsLine(old: string, asked: string): string {
  return `The folder is still called "${old}". The new name "${asked}" is saved for the family. This computer renames the folder when no file in it is in use, and tries again by itself every 30 seconds.`;
}
