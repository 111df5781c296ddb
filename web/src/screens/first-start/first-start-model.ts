// The first start's decisions and words that need no page: folder names,
// the example path, drive titles and notes, folder warnings, and the two
// small helpers that keep late answers and a hidden window in order.

import { familyTitle } from '../../ui/family-name';
import { FOLDER_REFUSED_TEXT } from './folder-refused';

export const STEP_NAMES = ['Your family', 'Where photos live', 'Recovery key', 'Ready'] as const;

const PERSON_FOLDER_UNITS = 40;
const FOLDER_NAME_BYTES = 255;

// The hint under "Family name" as the name is typed.
export function familyHint(typed: string): string {
  const name = typed.trim();
  return `The app will say "the ${familyTitle(name === '' ? 'Smith' : name)}".`;
}

// Leading spaces go, then trailing dots and spaces, then each leading dot
// becomes "_"; a reserved device name before the first dot gets a "_".
export function tidy(name: string): string {
  let s = name.replace(/^ +/, '').replace(/[. ]+$/, '');
  s = s.replace(/^\.+/, (dots) => '_'.repeat(dots.length));
  const dot = s.indexOf('.');
  const stem = dot < 0 ? s : s.slice(0, dot);
  if (/^(con|prn|aux|nul|(com|lpt)[0-9¹²³])$/i.test(stem)) s = `${stem}_${s.slice(stem.length)}`;
  return s;
}

// Whole grapheme clusters, stopping at the first that would pass either limit.
export function shorten(name: string, units: number, bytes: number): string {
  const encoder = new TextEncoder();
  let out = '';
  let usedBytes = 0;
  for (const { segment } of new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(name)) {
    const b = encoder.encode(segment).length;
    if (out.length + segment.length > units || usedBytes + b > bytes) break;
    out += segment;
    usedBytes += b;
  }
  return out;
}

// The folder name the engine makes from a person's name.
export function personFolderName(name: string): string {
  const replaced = name.normalize('NFC').replace(/[<>:/\\|?*"\u0000-\u001f\u007f-\u009f]/g, '_');
  const cut = tidy(shorten(tidy(replaced), PERSON_FOLDER_UNITS, FOLDER_NAME_BYTES));
  return cut === '' ? 'Person' : cut;
}

// Where the person's photos of a July would lie, as the folder step shows it.
export function examplePath(folder: string, personName: string): string {
  const base = folder.trim().replace(/[/\\]+$/, '') || 'F:\\Family Photos';
  const separator = base.includes('/') ? '/' : '\\';
  return [base, personFolderName(personName), '2026', '07'].join(separator);
}

const MAC_NETWORK_QUESTION =
  'Next, your Mac will ask whether Quorrel may find devices on your network. Choose Allow: that is how your phones reach this computer.';

export function macNetworkQuestionNote(platform: unknown): string | undefined {
  return platform === 'macos' ? MAC_NETWORK_QUESTION : undefined;
}

// A drive here is a folder where it is mounted, with no drive letter.
export function driveTitle(id: string, label: string): string {
  return label === '' ? id : `${label} · ${id}`;
}

export type SetupDrive = {
  id: string;
  label: string;
  kind: string;
  free_bytes: number;
  total_bytes: number;
  recommended: boolean;
  suggested_folder?: string;
  note?: string;
};

// The engine's drives as the page can use them: one without a mount folder
// cannot be chosen and is left out; a missing label reads as none.
export function readDrives(answer: unknown): SetupDrive[] {
  const list = Array.isArray(answer)
    ? answer
    : typeof answer === 'object' && answer !== null && Array.isArray((answer as Record<string, unknown>).drives)
      ? ((answer as Record<string, unknown>).drives as unknown[])
      : [];
  const drives: SetupDrive[] = [];
  for (const item of list) {
    if (typeof item !== 'object' || item === null) continue;
    const d = item as Record<string, unknown>;
    if (typeof d.id !== 'string' || !d.id.startsWith('/')) continue;
    const number = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
    const drive: SetupDrive = {
      id: d.id,
      label: typeof d.label === 'string' ? d.label : '',
      kind: typeof d.kind === 'string' ? d.kind : '',
      free_bytes: number(d.free_bytes),
      total_bytes: number(d.total_bytes),
      recommended: d.recommended === true,
    };
    if (typeof d.suggested_folder === 'string' && d.suggested_folder.trim() !== '') {
      drive.suggested_folder = d.suggested_folder;
    }
    if (typeof d.note === 'string') drive.note = d.note;
    drives.push(drive);
  }
  return drives;
}

export function recommendedDrive(drives: readonly SetupDrive[]): SetupDrive | undefined {
  return drives.find((d) => d.recommended) ?? drives[0];
}

// The line under a drive's title; `size` is the formatted total size.
export function driveNote(drive: SetupDrive, size: string): string {
  switch (drive.note) {
    case 'small_system_drive':
      return 'The system drive. Small: better for a Viewer computer.';
    case 'better_as_backup_drive':
      return 'A USB drive is better as a backup drive (Mirror).';
    case 'network_drive':
      return 'A network drive.';
    case 'no_hard_links':
      return 'Albums would use extra disk space here.';
    case 'fat32_4gb_limit':
      return FOLDER_REFUSED_TEXT;
    default: {
      const kind = drive.kind === 'internal' ? 'Internal drive' : drive.kind === 'usb' ? 'USB drive' : 'Network drive';
      return `${kind}, ${size}`;
    }
  }
}

const WARNINGS: Record<string, string> = {
  network_drive: 'This is a network drive. Quorrel works, but it is slower than a local disk.',
  cloud_synced_folder:
    'This folder is inside a cloud-synced folder (OneDrive, iCloud Drive or Dropbox), which can clash with it.',
  no_hard_links: 'Albums here will use extra disk space (this drive cannot make links).',
  fat32_4gb_limit: FOLDER_REFUSED_TEXT,
  inside_system_folder: 'This folder is inside a system folder. Choose an ordinary folder instead.',
};

// A warning word the page does not know is shown as it is.
export function warningsText(words: readonly unknown[]): string {
  const texts = words.filter((w): w is string => typeof w === 'string' && w !== '').map((w) => WARNINGS[w] ?? w);
  return `${texts.join(' ')} Click Continue again to use this folder anyway.`;
}

export function existingFamilyText(familyName: string): string {
  const title = familyTitle(familyName);
  return `This folder already holds the ${title}. Continue that family here, or choose a different, empty folder. `;
}

// The same folder typed with a trailing separator or spaces; letter case
// counts, as it does on the file systems the engine runs on.
export function sameFolder(a: string, b: string): boolean {
  const plain = (s: string) => s.trim().replace(/[/\\]+$/, '');
  return plain(a) === plain(b);
}

// Only the newest of a run of checks may draw its answer.
export class LatestOnly {
  #n = 0;

  begin(): () => boolean {
    const mine = ++this.#n;
    return () => mine === this.#n;
  }

  cancel(): void {
    ++this.#n;
  }
}

// Calls `shown` each time the document becomes visible after it was hidden;
// answers the function that stops watching.
export function whenShownAgain(doc: Document, shown: () => void): () => void {
  let hidden = doc.visibilityState === 'hidden';
  const changed = () => {
    if (doc.visibilityState === 'hidden') {
      hidden = true;
    } else if (hidden) {
      hidden = false;
      shown();
    }
  };
  doc.addEventListener('visibilitychange', changed);
  return () => doc.removeEventListener('visibilitychange', changed);
}
