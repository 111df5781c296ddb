// The row and the note about starting at sign-in, by the shell's word.
// Only two words are shown; any other word shows nothing, so the page
// never says what it does not know.

import type { StartupLine } from '../../native';

export const STARTUP_ROW_LABEL = 'Start when you sign in';

export type StartupNote = { text: string; opensSettings: boolean };

export function startupRowValue(word: StartupLine): string | undefined {
  if (word === 'needs_approval') return 'Needs your approval in System Settings';
  if (word === 'move_to_applications') return 'Move the app to Applications first';
  return undefined;
}

export function startupNote(word: StartupLine): StartupNote | undefined {
  if (word === 'needs_approval') {
    return {
      text: 'Your Mac has not allowed Quorrel to start when you sign in. Turn it on in System Settings, General, Login Items. Until then Quorrel starts only when you open it, and your phones cannot back up while it is closed.',
      opensSettings: true,
    };
  }
  if (word === 'move_to_applications') {
    return {
      text: 'Move the app to Applications first. macOS runs it from a temporary read-only copy now, so it cannot start when you sign in or install updates. Drag Quorrel to Applications, then open it from there.',
      opensSettings: false,
    };
  }
  return undefined;
}

// A check made while the note is on screen redraws only for an answer the
// shell is sure of that differs from the shown one.
export function redrawsAfterCheck(shown: StartupLine, now: StartupLine): boolean {
  return now !== 'unknown' && now !== shown;
}
