// The red card of a copy that the mass-change guard stopped: what happened,
// a few of the files, and the two answers. The caller owns the state and
// draws the card again after every change of it.

import type { QorClient } from '../../api/client';
import { el } from '../../ui/dom';
import { button, icon } from '../../ui/pieces';
import { GUARD_FAILED_TEXT, GUARD_TITLE, MAX_GUARD_EXAMPLES, record } from './drives-model';

export type GuardAction = 'continue' | 'keep_paused';

export type GuardCardOptions = {
  title?: string;
  sentence: string;
  examples: readonly string[];
  // Bold and plain parts in turn: the button words are the bold ones.
  question: readonly string[];
  keptText: string;
  // "Keep stopped" was pressed for the stop shown now.
  kept: boolean;
  failed: boolean;
  // An answer is on its way.
  busy: boolean;
  onAnswer: (action: GuardAction) => void;
};

let cards = 0;

export function guardCard(options: GuardCardOptions): HTMLElement {
  const examples = options.examples.slice(0, MAX_GUARD_EXAMPLES);
  cards += 1;
  const titleId = `guard-title-${cards}`;
  return el(
    'section',
    { class: 'card guard-card', 'aria-labelledby': titleId },
    el('div', { class: 'title-row' }, icon('stop', 'prob-text'), el('h3', { id: titleId }, options.title ?? GUARD_TITLE)),
    el('p', null, options.sentence),
    examples.length > 0
      ? [el('p', null, 'For example:'), el('ul', { class: 'guard-examples mono' }, examples.map((e) => el('li', null, e)))]
      : null,
    el(
      'p',
      null,
      options.question.map((part, i) => (i % 2 === 0 ? el('strong', null, part) : part)),
    ),
    el(
      'div',
      { class: 'row' },
      button('Continue', { disabled: options.busy, onclick: () => options.onAnswer('continue') }),
      button('Keep stopped', {
        kind: 'secondary',
        disabled: options.busy || options.kept,
        onclick: () => options.onAnswer('keep_paused'),
      }),
    ),
    options.kept ? el('p', null, el('strong', null, options.keptText)) : null,
    options.failed ? el('p', { class: 'prob-text', role: 'alert' }, GUARD_FAILED_TEXT) : null,
  );
}

// What a screen keeps about answering the stop shown now.
export type GuardMarks = { kept: boolean; failed: boolean; busy: boolean };

export function freshGuardMarks(): GuardMarks {
  return { kept: false, failed: false, busy: false };
}

export type GuardAnswerEnv = {
  client: QorClient;
  marks: GuardMarks;
  redraw: () => void;
  isLeft: () => boolean;
  // Takes the guard's state that the answer brings, before the redraw.
  took?: (answer: Record<string, unknown>) => void;
  readAgain: () => void;
  later: (run: () => void, ms: number) => void;
};

// After "Continue" the copy starts at once, and its state shows a moment
// later; after "Keep stopped" there is nothing to wait for.
export const READ_AFTER_CONTINUE_MS = 600;

export async function sendGuardAnswer(env: GuardAnswerEnv, action: GuardAction): Promise<void> {
  const { marks } = env;
  if (marks.busy) return;
  marks.busy = true;
  marks.failed = false;
  env.redraw();
  try {
    const answer = record(await env.client.resolveGuard(action));
    if (env.isLeft()) return;
    env.took?.(answer);
    marks.kept = action === 'keep_paused' && answer.triggered === true;
    marks.busy = false;
    env.redraw();
    if (action === 'continue') env.later(env.readAgain, READ_AFTER_CONTINUE_MS);
    else env.readAgain();
  } catch {
    if (env.isLeft()) return;
    marks.busy = false;
    marks.failed = true;
    env.redraw();
  }
}
