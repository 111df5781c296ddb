// Every sentence about this computer's key store: where the family key is
// kept, a store that is locked or not running, a key that cannot be used,
// a family without a recovery key, and the move without one.

export const START_OVER_WORDS = 'start over';

export const KEY_FILE_NOTE =
  'This computer keeps the family\'s secret key in a file that only your user can read. If someone steals the computer, they could read it, unless the disk is encrypted. Turn on disk encryption to protect it.';
export const KEYRING_NOTE =
  "This computer keeps the family's secret key in the keyring (the safe where your desktop keeps passwords). While the keyring is open, any program that runs as your user can ask it for the key, just as it could read a key file of yours. If your computer signs you in without a password, the keyring may have no password. A backup of your home folder may include the keyring file. Keep disk encryption on.";
export const KEYCHAIN_NOTE =
  "This Mac keeps the family's secret key in the login keychain (the safe where your Mac keeps passwords). While it is unlocked, a program that runs as your user can ask for the key, and the Mac may or may not ask you first. A backup of your user folder may include the keychain file. Keep disk encryption (FileVault) on.";
export const EARLIER_KEY_NOTICE =
  'A family key of an earlier installation of Quorrel was found in the keyring. It was not used. It is kept there under another name, and this computer made a new key.';

const NOT_ALLOWED =
  "This computer's family key is in the keyring or keychain, and this copy of the program may not use it. Use the installed, signed app.";

function unlockHint(store: unknown): string {
  return store === 'keychain'
    ? 'the login keychain (the safe where your Mac keeps passwords; open Keychain Access)'
    : 'the login keyring (the safe where your desktop keeps passwords; open Passwords and Keys, or KDE Wallet)';
}

function reasonOf(details: unknown): unknown {
  return typeof details === 'object' && details !== null ? (details as Record<string, unknown>).reason : undefined;
}

function storeOf(details: unknown): unknown {
  return typeof details === 'object' && details !== null ? (details as Record<string, unknown>).store : undefined;
}

// Why the recovery words could not be shown.
export function recoveryWordsProblemText(code: string | undefined, details?: unknown): string {
  const reason = reasonOf(details);
  switch (code) {
    case 'key_store_lost':
      return 'The recovery words are not kept on this computer any more, so they cannot be shown. They cannot be made again. Your photos and your family are not harmed, and the family works while this computer works. Without the words, the family cannot be brought back on a new computer if this one is lost.';
    case 'key_store_locked':
      if (reason === 'not_available') {
        return "The program that keeps this computer's family key is not running now. Sign in again, or start it, then press Try again. The words are not shown or changed.";
      }
      if (reason === 'not_allowed') return NOT_ALLOWED;
      return `The place where this computer keeps the family key is locked. Unlock ${unlockHint(storeOf(details))}, then press Try again. The words are not shown or changed.`;
    case 'key_store_refused':
      return "The recovery words cannot be read from this computer's key store now. Press Try again. Nothing was changed. If Try again still fails after you restart the computer and sign in, the words may be gone. Your photos are not harmed. Keep a copy of the photo folder.";
    default:
      return 'The recovery words could not be loaded. Try again.';
  }
}

export type WaitScreenText = { title: string; body: string };

// The wait screen that stands in place of the first start.
export function keyStoreWaitScreen(wait: unknown, store: unknown): WaitScreenText {
  const keychain = store === 'keychain';
  const safe = keychain
    ? 'the login keychain (the safe where your Mac keeps passwords)'
    : 'the keyring (the safe where your desktop keeps passwords)';
  const Safe = safe.charAt(0).toUpperCase() + safe.slice(1);
  const opener = keychain ? 'open Keychain Access' : 'open Passwords and Keys, or KDE Wallet';
  const N = 'Nothing was made and nothing was changed.';
  const F = 'If this computer already has a family, the family and its photos are still here.';
  const G = 'This screen goes on by itself when it is ready.';
  if (wait === 'not_available') {
    return {
      title: "Waiting for this computer's key store",
      body: `${Safe} holds this computer's family key, and it is not running now. ${N} ${F} Sign out and sign in again, or start it. ${G}`,
    };
  }
  if (wait === 'not_allowed') {
    return {
      title: 'This program may not use the family key',
      body: `This computer's family key is in ${safe}, and this copy of the program may not use it. Use the installed, signed app. ${N}`,
    };
  }
  return { title: "Waiting for this computer's key store", body: `${Safe} is locked. Unlock it (${opener}). ${N} ${F} ${G}` };
}

// The banner on the first start's first step.
export function keyStoreWaitText(wait: unknown): string {
  switch (wait) {
    case 'not_available':
      return "Waiting for this computer's key store to start. When it runs, this goes on by itself.";
    case 'marker_unreadable':
      return 'The note that says where this computer keeps its family key is damaged, so the program cannot tell where the key is.';
    case 'not_allowed':
      return NOT_ALLOWED;
    default:
      return "Waiting for this computer's key store to unlock. Unlock it, and this goes on by itself.";
  }
}

const WAY_OUT =
  ' The way out is "Start over on this computer", then "Continue this family" with the recovery words. Your photos and the family folder stay where they are. ';
const OVERWRITE = 'Start over removes the key and the key file; it does not overwrite the old key file first.';

// A key of this computer that cannot be used: only starting over helps.
export function keyStuckText(problem: unknown): string {
  switch (problem) {
    case 'conflict':
      return `This computer has two different family keys: one in the keyring or keychain and one in a file. Nothing was changed, and neither is used.${WAY_OUT}${OVERWRITE}`;
    case 'denied':
      return `The Keychain does not let this program use this computer's family key (the app may have been signed with another certificate than the one that made it). No new key was made.${WAY_OUT}${OVERWRITE} The old key stays in the Keychain: to remove it, open Keychain Access and delete the item named com.brenmoor.quorrel.device.`;
    case 'marker':
      return `The note that says where this computer keeps its family key is damaged, so the program cannot tell where the key is. Nothing was changed, and no key was made.${WAY_OUT}${OVERWRITE}`;
    case 'lost_new':
      return `The key for this computer could not be stored, and no new key was made. Press "Start over on this computer" to try again. No family and no photo of yours is touched. ${OVERWRITE}`;
    default:
      return `This computer's family key is not in the keyring or keychain any more (it may have been reset or deleted). No new key was made.${WAY_OUT}${OVERWRITE}`;
  }
}

// The first start's answer to a creation the key store refused.
export function keyStoreProblemText(code: string | undefined, details?: unknown): string {
  const reason = reasonOf(details);
  if (code === 'key_store_conflict') return keyStuckText('conflict');
  if (code === 'key_store_lost') return keyStuckText(reason === 'denied' || reason === 'marker' ? reason : 'lost');
  if (reason === 'not_allowed') return `${NOT_ALLOWED} Nothing was made.`;
  if (reason === 'not_available') {
    return "The program that keeps this computer's family key is not running now. Sign in again, or start it, then press Back and try again. Nothing was made, so this computer does not become a new computer in the family.";
  }
  return `The place where this computer keeps the family key is locked. Unlock ${unlockHint(storeOf(details))}, then press Back and try again. Nothing was made.`;
}

// The key store would not keep the key at all.
export function keyRefusedText(reason: unknown): string {
  if (reason === 'other_user') {
    return 'The folder for the family key belongs to another user. Ask the person who set up this computer to give it to you.';
  }
  if (reason === 'not_private') {
    return 'This disk cannot keep a file private. Choose a disk with Linux file rights for the Quorrel data.';
  }
  return 'The family key cannot be kept safely here. Nothing was made.';
}

export type RecoveryKeyShown = 'saved' | 'not_saved' | 'lost';

// A kind the page does not know reads as not saved, so that a newer engine
// can never make the page say "saved".
export function recoveryKeyOf(attention: unknown): RecoveryKeyShown {
  const kinds = Array.isArray(attention)
    ? attention.map((a) => (typeof a === 'object' && a !== null ? (a as Record<string, unknown>).kind : undefined))
    : [];
  if (kinds.includes('recovery_key_lost')) return 'lost';
  if (kinds.some((k) => typeof k === 'string' && k.startsWith('recovery_key'))) return 'not_saved';
  return 'saved';
}

export const NO_RECOVERY_KEY_TITLE = 'This family has no recovery key';
export const NO_RECOVERY_KEY_ROW = 'No recovery key';
export const NO_RECOVERY_KEY_NOT_NOW = 'Not now';

export function noRecoveryKeyText(folder: string): string {
  return `If this computer breaks or is lost, the family cannot be brought back. Your photos are plain files in ${folder}: keep a copy of that folder on another disk. Your phones keep their own photos.`;
}

export function noRecoveryKeyStartOverWarning(folder: string): string {
  return `This family has no recovery key, so it cannot be continued afterwards. You would start a new family in another, empty folder; the phones join again and copy their photos again. The photos in ${folder} stay where they are, outside the new family.`;
}

export const MOVE_NEEDS_KEY_TEXT = 'Save the recovery key first. After the move this computer cannot show it any more.';
export const MOVE_NO_KEY_TEXT =
  'This family has no recovery key, so the new computer will not have one either. The move goes on without one.';
