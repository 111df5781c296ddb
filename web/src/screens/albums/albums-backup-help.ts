// The help "If you back up the family folder": album photos are second
// names of the same files, which most backup and copy programs do not
// know, and what to do about that in each.

import type { QorClient } from '../../api/client';
import { el } from '../../ui/dom';
import { openModal } from '../../ui/modal';
import { button } from '../../ui/pieces';

export type BackupProgram = { name: string; steps: string };
export type BackupHelp = { title: string; paragraphs: readonly string[]; programs: readonly BackupProgram[] };

const TITLE = 'If you back up the family folder';
const PARAGRAPHS = [
  "The photos in the Albums folder are not copies. Each one is the same file as in the person's folder, under a second name, so an album takes no extra room on this disk.",
  'Most backup programs do not know this and store every album photo twice. To avoid that, leave the Albums folder out of your backup. Nothing is lost: Quorrel can always make the album folders again.',
];

const WINDOWS: readonly BackupProgram[] = [
  {
    name: 'File History on Windows 10',
    steps:
      'Open Settings, then Update & Security, Backup, More options. Under "Exclude these folders", press "Add a folder" and choose the Albums folder.',
  },
  {
    name: 'File History on Windows 11',
    steps:
      'Open Control Panel, then System and Security, File History, "Exclude folders". Press "Add" and choose the Albums folder.',
  },
  { name: 'Robocopy', steps: 'Add /XD and the path of the Albums folder to your command.' },
];

const MAC: readonly BackupProgram[] = [
  { name: 'Other backup programs', steps: "Add the Albums folder to the program's list of folders to leave out." },
  {
    name: 'Time Machine',
    steps:
      'On a Time Machine disk that uses APFS, the Albums folder takes no extra room, so you do not need to leave it out. A restore through the Time Machine screen brings album photos back as full copies: restore only the person folders and let Quorrel make the Albums folder again. After such a restore an album folder may show a photo twice, once with "(2)" in its name; that is a different picture with the same name, and both stay. Or restore in Terminal with tmutil restore, which keeps the albums as they are.',
  },
  {
    name: 'Copying the family folder to another disk',
    steps:
      'Do not copy the family folder with Finder. Finder makes every album photo a full copy, about 2.5 times as large and no longer linked. Copy only the person folders, or use ditto in Terminal: ditto and rsync -aH keep the albums, while cp -R and rsync -a without the H option make full copies. If you leave the Albums folder out, Quorrel makes it again.',
  },
  {
    name: 'Folder sizes in Finder',
    steps:
      'Finder, in Get Info and with “Calculate all sizes” in the list view, adds up every album name, so the family folder looks bigger than it is. The Albums folder uses no extra room, and the free space that Quorrel shows is right.',
  },
];

const LINUX: readonly BackupProgram[] = [
  {
    name: 'Copying the family folder to another disk',
    steps:
      'rsync -aH and cp -a keep the albums as they are. cp -r and rsync -a without the H option make every album photo a full copy. If you leave the Albums folder out, Quorrel makes it again.',
  },
  { name: 'Backup programs', steps: "Add the Albums folder to the program's list of folders to leave out." },
];

// "macos" gives the Mac's programs and "linux" the Linux ones; any other
// answer, or none, the Windows ones.
export function albumsBackupHelp(platform: unknown): BackupHelp {
  const programs = platform === 'macos' ? MAC : platform === 'linux' ? LINUX : WINDOWS;
  return { title: TITLE, paragraphs: PARAGRAPHS, programs };
}

export async function showAlbumsBackupHelp(client: QorClient): Promise<void> {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  let platform: unknown;
  try {
    platform = (await client.engine())?.platform;
  } catch {
    platform = undefined;
  }
  const help = albumsBackupHelp(platform);
  // The engine was asked first: the focus goes back to the button pressed
  // then, wherever it went meanwhile.
  const modal = openModal({ width: 640, escapeCloses: () => true, onClose: () => opener?.focus() });
  const closeButton = button('Close', { kind: 'quiet', onclick: () => modal.close() });
  modal.show(
    el('h2', { class: 'pc-h2' }, help.title),
    help.paragraphs.map((p) => el('p', null, p)),
    el(
      'ul',
      { class: 'backup-programs' },
      help.programs.map((p) => el('li', null, el('strong', null, p.name), el('p', null, p.steps))),
    ),
    el('div', { class: 'row end' }, closeButton),
  );
  closeButton.focus();
}
