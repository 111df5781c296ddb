// The words of opening photos and folders in the system's own programs.

import { openFolderLabel as platformOpenFolderLabel, showInFolderLabel as platformShowInFolderLabel } from '../../ui/platform-words';

export const OPEN_IN_PLAYER = 'Open in the system player';
export const VIDEO_OPEN_FAILED = 'Could not open the video. Find it in the folder instead.';
export const SHOW_IN_FOLDER = 'Show in folder';
export const FOLDER_OPEN_FAILED = 'Could not open the folder.';
export const OPENING_FOLDER = 'Opening the folder…';
export const FOLDER_NOT_HERE_YET = 'This folder is not on this computer yet.';

export function showInFolderLabel(platform?: string): string {
  return platformShowInFolderLabel(platform);
}

export function openFolderLabel(platform?: string): string {
  return platformOpenFolderLabel(platform);
}

export function openFolderHelp(personName?: string | null): string {
  return personName ? `Opens the folder of ${personName}` : "Opens the folder that holds the family's photos";
}
