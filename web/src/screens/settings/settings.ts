// Settings: what this computer is, its own switches, and, apart from the
// rest, "Start over on this computer". Only the first three reads are
// needed; every later one may fail and its part is left out.

import type { AppContext } from '../../context';
import { el, mount, ownScreen } from '../../ui/dom';
import { formatDate } from '../../ui/format';
import { openStartupSettings, startupLine, type StartupLine } from '../../native';
import { banner, button } from '../../ui/pieces';
import { noRecoveryKeyText, NO_RECOVERY_KEY_ROW, recoveryKeyOf, type RecoveryKeyShown } from '../first-start/key-store-text';
import { loadMakeViewer, makeViewerSection } from './make-viewer';
import {
  keyReplacedLine,
  NEW_KEY_BUTTON,
  NEW_KEY_SECTION_TEXT,
  NEW_KEY_SECTION_TITLE,
  offersNewKey,
} from './new-recovery-key-model';
import { openNewRecoveryKey } from './new-recovery-key';
import { startSwitch } from './start-switch';
import { openStartOver } from './start-over';
import { moveNotOver, MOVE_NOT_OVER_TEXT } from './start-over-model';
import { redrawsAfterCheck, startupNote, startupRowValue, STARTUP_ROW_LABEL } from './startup-line';

export const SETTINGS_LOAD_FAILED = 'The settings could not be loaded: the background part of Quorrel does not answer.';

const KEY_WORDS: Record<RecoveryKeyShown, string> = {
  lost: NO_RECOVERY_KEY_ROW,
  saved: 'Saved',
  not_saved: 'Not saved yet',
};

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

function row(label: string, value: string): HTMLElement {
  return el('div', { class: 'settings-row' }, el('span', { class: 'muted' }, label), el('strong', null, value));
}

export function renderSettings(host: HTMLElement, ctx: AppContext): () => void {
  let left = false;
  let draws = 0;
  let onFocus: (() => void) | undefined;
  const own = ownScreen(host);
  const stopFocus = () => {
    if (onFocus) window.removeEventListener('focus', onFocus);
    onFocus = undefined;
  };

  const draw = async (): Promise<void> => {
    const n = ++draws;
    const current = () => !left && n === draws && own.isConnected;
    stopFocus();
    own.replaceChildren(el('p', { class: 'muted' }, 'Loading…'));
    let engine: any;
    let status: any;
    let storage: any;
    try {
      [engine, status, storage] = await Promise.all([ctx.client.engine(), ctx.client.status(), ctx.client.storage()]);
    } catch {
      if (current()) own.replaceChildren(banner('prob', 'stop', SETTINGS_LOAD_FAILED));
      return;
    }
    if (!current()) return;
    const role: unknown = engine?.this_device?.role;
    const folder = text(status?.folder) || text(storage?.main_folder);
    const key = recoveryKeyOf(status?.attention);
    const notOver = moveNotOver(status);
    const removed = status?.state === 'removed';

    const viewer = await loadMakeViewer(ctx).catch(() => undefined);
    if (!current()) return;
    let switchOn: boolean | undefined;
    try {
      const s = await ctx.client.settings();
      if (typeof s?.start_with_computer === 'boolean') switchOn = s.start_with_computer;
    } catch {
      // No switch section.
    }
    if (!current()) return;
    const word: StartupLine = await startupLine('hidden', ctx.clock);
    if (!current()) return;
    const newKey = offersNewKey(role, key);
    let replaced: string | undefined;
    if (newKey) {
      try {
        const k = await ctx.client.recoveryKeySettings();
        const at = k?.replaced?.at_ms;
        if (typeof at === 'number' && at > 0) replaced = keyReplacedLine(formatDate(at), k.replaced.computer);
      } catch {
        // No line about a replaced key.
      }
      if (!current()) return;
    }

    const rowValue = startupRowValue(word);
    const note = startupNote(word);
    const moveLine = () => (notOver ? el('p', { class: 'muted' }, MOVE_NOT_OVER_TEXT) : null);
    mount(
      own,
      el('h1', { class: 'pc-h1' }, 'Settings'),
      el('h2', { class: 'pc-h2' }, 'This computer'),
      el(
        'div',
        { class: 'card settings-rows' },
        row('Family', text(engine?.family_name)),
        row('Photo folder', folder),
        row('Recovery key', KEY_WORDS[key]),
        rowValue ? row(STARTUP_ROW_LABEL, rowValue) : null,
      ),
      note
        ? banner(
            'att',
            'attn',
            el('p', null, note.text),
            note.opensSettings
              ? button('Open System Settings', { kind: 'secondary', onclick: () => void openStartupSettings() })
              : null,
          )
        : null,
      key === 'lost' ? banner('att', 'attn', noRecoveryKeyText(folder)) : null,
      newKey
        ? el(
            'section',
            { class: 'settings-section new-key' },
            el('h2', { class: 'pc-h2' }, NEW_KEY_SECTION_TITLE),
            el('p', null, NEW_KEY_SECTION_TEXT),
            replaced ? el('p', { class: 'muted' }, replaced) : null,
            button(NEW_KEY_BUTTON, {
              kind: 'secondary',
              disabled: notOver,
              onclick: () =>
                void openNewRecoveryKey(ctx, {
                  familyName: text(engine?.family_name),
                  onFinished: () => {
                    if (!left) void draw();
                  },
                }),
            }),
            moveLine(),
          )
        : null,
      viewer ? makeViewerSection(ctx, viewer, folder) : null,
      switchOn === undefined ? null : startSwitch(ctx.client, switchOn),
      el(
        'section',
        { class: 'settings-section start-over-section' },
        el('h2', { class: 'pc-h2' }, 'Start over on this computer'),
        el('p', null, `Remove this computer from the family and set it up again. Your photos stay in ${folder}.`),
        button('Start over on this computer…', {
          kind: 'danger-quiet',
          disabled: notOver,
          onclick: () => openStartOver(ctx, removed),
        }),
        moveLine(),
      ),
    );

    if (note) {
      const shown = word;
      const noteOnPage = () => own.isConnected && !left && n === draws;
      onFocus = () => {
        if (!noteOnPage()) {
          stopFocus();
          return;
        }
        void startupLine('unknown', ctx.clock).then((now) => {
          if (noteOnPage() && redrawsAfterCheck(shown, now)) void draw();
        });
      };
      window.addEventListener('focus', onFocus);
    }
  };

  void draw();
  return () => {
    left = true;
    stopFocus();
  };
}
