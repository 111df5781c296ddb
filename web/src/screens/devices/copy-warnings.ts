// Warnings shown where a secret leaves the screen.

import { thisPlatform } from '../../ui/platform-words';

export const PRINT_WARNING =
  'A printout goes through the print queue of this computer. Use a printer you trust, and take the page from it at once.';

// Windows can keep a history of everything copied, and so can the
// clipboard managers of Linux desktops, so a link copied there outlives the
// pairing unless it is cleared. Only the Mac keeps none.
export const LINK_COPY_WARNING = 'Share the link only with the other computer.';
export const LINK_COPY_WARNING_WINDOWS =
  'The link can stay in the clipboard history of Windows. Share it only with the other computer, then clear the history (Windows key + V).';
export const LINK_COPY_WARNING_LINUX =
  'The link can stay in the clipboard history of this computer. Share it only with the other computer, then clear the history.';

// Until the engine has said which system this is, the warning assumes the
// one with the history.
export function linkCopyWarning(p: string | undefined = thisPlatform()): string {
  if (p === 'macos') return LINK_COPY_WARNING;
  if (p === 'linux') return LINK_COPY_WARNING_LINUX;
  return LINK_COPY_WARNING_WINDOWS;
}
