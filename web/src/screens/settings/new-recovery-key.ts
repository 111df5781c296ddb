// "Make a new recovery key": the old words typed or pasted, the engine's
// replacement, then the new words as at first start. The old words live
// only in this dialog and are wiped when sent or when it is left.

import type { AppContext } from '../../context';
import { el } from '../../ui/dom';
import { dialogHeading, openModal } from '../../ui/modal';
import { banner, button } from '../../ui/pieces';
import { splitWords, wordCountForPaste, wordsHint, WORDS_NEW, WORDS_OLD } from '../first-start/continue-family-model';
import {
  NEW_KEY_BUSY,
  NEW_KEY_GO,
  NEW_KEY_OLD_WORDS_INTRO,
  NEW_KEY_TITLE,
  NEW_KEY_WARNING,
  replaceProblem,
} from './new-recovery-key-model';
import { renderRecoveryWordsFlow } from './recovery-words';

export const NEW_KEY_WIDTH = 640;

export type NewRecoveryKeyOptions = { familyName?: string; onFinished: (saved: boolean) => void };

export function openNewRecoveryKey(ctx: AppContext, options: NewRecoveryKeyOptions): () => void {
  const words: string[] = new Array<string>(WORDS_OLD).fill('');
  let count = WORDS_NEW;
  let running = false;
  let inNewWords = false;
  let problem: { text: string; index?: number } | undefined;
  let stopFlow: (() => void) | undefined;

  const wipe = () => words.fill('');
  let saved = false;
  const modal = openModal({
    width: NEW_KEY_WIDTH,
    label: NEW_KEY_TITLE,
    // Escape leaves as Cancel does, never while the key is being made or
    // the new words are shown (their flow has its own way out).
    escapeCloses: () => !running && !inNewWords,
    onClose: () => {
      wipe();
      stopFlow?.();
      options.onFinished(saved);
    },
  });
  const finish = (done: boolean) => {
    saved = done;
    modal.close();
  };

  let fields: HTMLInputElement[] = [];
  let go: HTMLButtonElement;
  let hint: HTMLElement;

  const filled = () => words.slice(0, count).filter((w) => w.trim() !== '').length;
  const refresh = () => {
    hint.textContent = wordsHint(filled(), count);
    go.disabled = running || filled() < count;
  };
  const focusFirstEmpty = () => {
    const marked = problem?.index !== undefined ? fields[problem.index - 1] : undefined;
    (marked ?? fields.find((f) => f.value.trim() === '') ?? fields[fields.length - 1])?.focus();
  };

  const onInput = (i: number, field: HTMLInputElement) => {
    if (problem?.index === i + 1) {
      field.classList.remove('bad');
      field.removeAttribute('aria-invalid');
    }
    const value = field.value;
    if (!/\s/u.test(value)) {
      words[i] = value.toLowerCase();
      refresh();
      return;
    }
    const pasted = splitWords(value);
    if (i === 0 && count === WORDS_NEW && wordCountForPaste(pasted.length, count) === WORDS_OLD) {
      count = WORDS_OLD;
      pasted.slice(0, WORDS_OLD).forEach((w, k) => (words[k] = w));
      draw();
      return;
    }
    if (pasted.length === 0) {
      words[i] = '';
      field.value = '';
      refresh();
      return;
    }
    let last = i;
    for (let k = 0; k < pasted.length && i + k < count; ++k) {
      last = i + k;
      words[last] = pasted[k] ?? '';
      const f = fields[last];
      if (f) f.value = words[last] ?? '';
    }
    refresh();
    fields[Math.min(last + 1, count - 1)]?.focus();
  };

  const send = () => {
    if (running || filled() < count) return;
    const sent = words.slice(0, count).map((w) => w.trim());
    running = true;
    problem = undefined;
    draw();
    ctx.client.recoveryKeyReplace(sent).then(
      () => {
        running = false;
        sent.fill('');
        wipe();
        if (modal.isOpen()) showNewWords();
      },
      (e: unknown) => {
        running = false;
        problem = replaceProblem(e, sent);
        sent.fill('');
        if (modal.isOpen()) draw();
      },
    );
  };

  const draw = () => {
    fields = Array.from({ length: count }, (_, i) => {
      const bad = problem?.index === i + 1;
      const f = el('input', {
        type: 'text',
        id: `new-key-word-${i + 1}`,
        autocomplete: 'off',
        autocapitalize: 'off',
        spellcheck: 'false',
        class: bad ? 'bad' : undefined,
        'aria-invalid': bad ? 'true' : undefined,
        disabled: running,
      });
      f.value = words[i] ?? '';
      f.addEventListener('input', () => onInput(i, f));
      f.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !go.disabled) {
          e.preventDefault();
          send();
        }
      });
      return f;
    });
    go = button(running ? NEW_KEY_BUSY : NEW_KEY_GO, { kind: 'danger', onclick: send });
    hint = el('p', { class: 'muted', 'aria-live': 'polite' });
    const switchCount = button(count === WORDS_NEW ? 'My key has 24 words' : 'My key has 12 words', {
      kind: 'quiet',
      disabled: running,
      onclick: () => {
        if (count === WORDS_OLD) for (let k = WORDS_NEW; k < WORDS_OLD; ++k) words[k] = '';
        count = count === WORDS_NEW ? WORDS_OLD : WORDS_NEW;
        draw();
      },
    });
    modal.show(
      dialogHeading(NEW_KEY_TITLE),
      el('p', null, NEW_KEY_OLD_WORDS_INTRO),
      el(
        'div',
        { class: 'word-grid' },
        fields.map((f, i) =>
          el('div', { class: 'word-cell' }, el('label', { for: f.id }, `${i + 1}`), f),
        ),
      ),
      hint,
      switchCount,
      banner('att', 'attn', NEW_KEY_WARNING),
      el('p', { class: 'prob-text', role: 'alert' }, problem?.text ?? ''),
      el(
        'div',
        { class: 'row end' },
        button('Cancel', { kind: 'quiet', disabled: running, onclick: () => finish(false) }),
        go,
      ),
    );
    refresh();
    if (!running) focusFirstEmpty();
  };

  const showNewWords = () => {
    inNewWords = true;
    const host = el('div', { class: 'new-key-words' });
    modal.show(host);
    stopFlow = renderRecoveryWordsFlow(host, ctx.client, {
      allowLater: false,
      ...(options.familyName === undefined ? {} : { familyName: options.familyName }),
      onSaved: () => finish(true),
      onLater: () => finish(false),
    });
  };

  draw();
  return () => finish(false);
}
