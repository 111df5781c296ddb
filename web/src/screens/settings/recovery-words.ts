// The recovery words flow: show the words, print them, check three of them,
// "Saved". It runs as a step of the first start and in dialogs; only a
// dialog can be left with Escape, and leaving never tells the engine.

import type { QorClient } from '../../api/client';
import { ApiError } from '../../api/errors';
import { el, mount, type Child } from '../../ui/dom';
import { familyTitle } from '../../ui/family-name';
import { banner, button, icon } from '../../ui/pieces';
import { PRINT_WARNING } from '../devices/copy-warnings';
import { recoveryWordsProblemText } from '../first-start/key-store-text';
import { NO_COPY_OF_KEY } from '../help/legal-texts';
import { pickCheckPositions, wordMatches } from './recovery-check';

export type RecoveryWordsFlowOptions = {
  // True only inside the first-start wizard; false runs the flow as a dialog.
  allowLater: boolean;
  chrome?: (body: HTMLElement) => HTMLElement;
  familyName?: string;
  onSaved: () => void;
  onLater: () => void;
  onCancelled?: () => void;
};

export const LOADING_TEXT = 'Loading the recovery key…';
const WORD_COUNTS = [12, 24];

// The engine's list, when it is one: 12 or 24 single words. Anything else
// is treated as words that could not be loaded rather than shown: a short
// or padded list would have the person check and keep a wrong copy.
function wordsOf(answer: unknown): string[] | undefined {
  const words = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>).words : undefined;
  if (!Array.isArray(words) || !WORD_COUNTS.includes(words.length)) return undefined;
  if (!words.every((w) => typeof w === 'string' && /^\S+$/u.test(w))) return undefined;
  return words as string[];
}

export function wrongWordText(n: number): string {
  return `Word ${n} does not match. Look at word ${n} on your paper again.`;
}

// Answers the function that ends the flow where it stands (its print sheet
// and key listener go); the words stay with the engine.
export function renderRecoveryWordsFlow(
  container: HTMLElement,
  client: QorClient,
  options: RecoveryWordsFlowOptions,
): () => void {
  const dialog = !options.allowLater;
  const leave = options.onCancelled ?? options.onLater;
  let view = 0;
  let words: string[] = [];
  let printed = false;
  let how: 'printed' | 'written' = 'written';
  let positions: [number, number, number] = [1, 1, 1];
  let sheet: HTMLElement | undefined;
  let escape: ((e: KeyboardEvent) => void) | undefined;

  // In the wizard the view is the whole step, so its heading is the page's
  // first-level one, as on the other steps; a dialog's sits under the page's.
  const heading = (text: string) => (dialog ? el('h2', { class: 'pc-h2' }, text) : el('h1', { class: 'pc-h1' }, text));

  const removeSheet = () => {
    sheet?.remove();
    sheet = undefined;
  };
  const stopEscape = () => {
    if (escape) document.removeEventListener('keydown', escape);
    escape = undefined;
  };
  // Each view takes a number; work begun for an older view draws nothing.
  const show = (body: HTMLElement, escapeLeaves: boolean): number => {
    removeSheet();
    stopEscape();
    mount(container, options.chrome ? options.chrome(body) : body);
    if (dialog && escapeLeaves) {
      escape = (e) => {
        if (!container.isConnected) return stopEscape();
        if (e.key !== 'Escape') return;
        e.preventDefault();
        finish(leave);
      };
      document.addEventListener('keydown', escape);
    }
    return ++view;
  };
  const isCurrent = (n: number) => n === view && container.isConnected;
  const finish = (next: () => void) => {
    removeSheet();
    stopEscape();
    ++view;
    next();
  };

  const load = () => {
    const n = show(el('p', { class: 'muted', role: 'status' }, LOADING_TEXT), false);
    client.setupRecoveryWords().then(
      (answer: unknown) => {
        if (!isCurrent(n)) return;
        const got = wordsOf(answer);
        if (got) {
          words = got;
          showWords();
        } else {
          showProblem(undefined);
        }
      },
      (e: unknown) => {
        if (isCurrent(n)) showProblem(e);
      },
    );
  };

  const later = (pressed: HTMLButtonElement, n: number) => {
    pressed.disabled = true;
    client.setupRecoveryWordsLater().then(
      () => {
        if (isCurrent(n)) finish(options.onLater);
      },
      () => {
        if (isCurrent(n)) pressed.disabled = false;
      },
    );
  };

  const showProblem = (error: unknown) => {
    const code = error instanceof ApiError ? error.code : undefined;
    const details = error instanceof ApiError ? error.details : undefined;
    const laterButton = button('Later', { kind: 'quiet' });
    const body = el(
      'div',
      { class: 'recovery-problem' },
      banner('prob', 'stop', recoveryWordsProblemText(code, details)),
      el(
        'div',
        { class: 'row' },
        code === 'key_store_lost' ? null : button('Try again', { onclick: load }),
        dialog ? button('Close', { kind: 'quiet', onclick: () => finish(leave) }) : laterButton,
      ),
    );
    const n = show(body, true);
    laterButton.onclick = () => later(laterButton, n);
  };

  const print = async (n: number) => {
    printed = true;
    let name: string | undefined;
    try {
      const info = await client.engine();
      const got = typeof info?.family_name === 'string' ? info.family_name.trim() : '';
      if (got) name = got;
    } catch {
      // The name the caller knows serves.
    }
    if (!isCurrent(n)) return;
    name ??= options.familyName?.trim() || undefined;
    removeSheet();
    // A sheet an ended flow left behind holds words too.
    document.querySelectorAll('.print-sheet').forEach((old) => old.remove());
    sheet = el(
      'div',
      { class: 'print-sheet', 'aria-hidden': 'true' },
      name ? el('p', { class: 'print-family' }, `The ${familyTitle(name)}`) : null,
      el('h1', null, 'Family recovery key'),
      el('ol', { class: 'print-words' }, words.map((w) => el('li', null, w))),
    );
    document.body.append(sheet);
    window.print();
  };

  const showWords = () => {
    const laterButton = button('Later', { kind: 'quiet' });
    const printButton = button('Print it', { kind: 'secondary' });
    const body = el(
      'div',
      { class: 'recovery-words' },
      el(
        'div',
        { class: 'title-row' },
        icon('key', 'mark'),
        heading('Save your family recovery key'),
      ),
      el(
        'p',
        null,
        'If this is your only computer and it breaks, these words bring your family back on a new computer. ',
        el('strong', null, 'Without them, every phone must join again from zero.'),
        ' ',
        el('strong', null, NO_COPY_OF_KEY),
        ' Keep them safe: lost words cannot be replaced.',
      ),
      el(
        'ol',
        { class: 'card word-list' },
        words.map((w, i) =>
          el('li', null, el('span', { class: 'n' }, String(i + 1)), ' ', el('span', { class: 'w' }, w)),
        ),
      ),
      el(
        'div',
        { class: 'row' },
        printButton,
        button('I have my copy: check it', { onclick: () => startCheck() }),
        dialog ? button('Not now', { kind: 'quiet', onclick: () => finish(leave) }) : null,
      ),
      el('p', { class: 'muted' }, PRINT_WARNING),
      el(
        'p',
        { class: 'muted' },
        'Keep it on paper, away from this computer. After you check your copy, Quorrel forgets the words and cannot show them again.',
      ),
      dialog
        ? el(
            'p',
            { class: 'muted' },
            'Not now: nothing changes. The words stay on this computer until you save them, and Home reminds you.',
          )
        : el(
            'div',
            { class: 'later' },
            laterButton,
            el(
              'p',
              { class: 'muted' },
              'Later: Home will remind you. The words stay on this computer until you save them.',
            ),
          ),
    );
    const n = show(body, true);
    printButton.onclick = () => void print(n);
    laterButton.onclick = () => later(laterButton, n);
  };

  const startCheck = () => {
    how = printed ? 'printed' : 'written';
    positions = pickCheckPositions(words.length);
    showCheck(['', '', ''], new Set());
  };

  const showCheck = (typed: readonly string[], wrong: ReadonlySet<number>) => {
    const fields = positions.map((p, i) => {
      const input = el('input', {
        type: 'text',
        id: `recovery-word-${i}`,
        autocomplete: 'off',
        autocapitalize: 'off',
        spellcheck: 'false',
        'aria-invalid': wrong.has(p) ? 'true' : undefined,
        class: wrong.has(p) ? 'bad' : undefined,
      });
      input.value = typed[i] ?? '';
      return input;
    });
    const rows: Child[] = positions.map((p, i) =>
      el(
        'div',
        { class: 'check-row' },
        el('label', { for: `recovery-word-${i}` }, `Word ${p}`),
        fields[i],
        wrong.has(p) ? el('p', { class: 'att-text', role: 'alert' }, wrongWordText(p)) : null,
      ),
    );
    const checkButton = button('Check and continue', { large: true });
    const body = el(
      'div',
      { class: 'recovery-check' },
      heading('Check your copy'),
      el('p', null, 'Type three words from your paper. Then Quorrel forgets the words and can never show them again.'),
      rows,
      el(
        'div',
        { class: 'row' },
        button('Back to the words', { kind: 'quiet', onclick: () => showWords() }),
        dialog ? button('Not now', { kind: 'quiet', onclick: () => finish(leave) }) : null,
        checkButton,
      ),
    );
    const n = show(body, true);
    checkButton.onclick = () => {
      const now = fields.map((f) => f.value);
      const wrongNow = new Set(positions.filter((p, i) => !wordMatches(now[i] ?? '', words, p)));
      if (wrongNow.size > 0) {
        showCheck(now, wrongNow);
        container.querySelector<HTMLInputElement>('input.bad')?.focus();
        return;
      }
      checkButton.disabled = true;
      client.setupRecoveryWordsSaved(how).then(
        () => {
          if (isCurrent(n)) showSaved();
        },
        () => {
          if (isCurrent(n)) showCheck(now, new Set());
        },
      );
    };
  };

  const showSaved = () => {
    show(
      el(
        'div',
        { class: 'recovery-saved' },
        el('div', { class: 'title-row' }, icon('check', 'mark safe'), heading('Saved')),
        el(
          'p',
          null,
          'Keep the paper somewhere safe, away from this computer. Nobody can show the words again: not Quorrel, and not us.',
        ),
        button('Continue', { large: true, onclick: () => finish(options.onSaved) }),
      ),
      false,
    );
  };

  load();
  return () => {
    removeSheet();
    stopEscape();
    ++view;
  };
}
