// "Continue this family": this computer takes the place of a Photo home
// that is lost, broken or replaced. The person names the folder with the
// family's photos, types the recovery words and says why the old computer
// leaves; the words go to the engine once, with the last step, and a
// refusal brings the person back to the step that can mend it with what
// was typed kept. A folder without a family waits for a family phone.

import type { QorClient } from '../../api/client';
import type { TimerId } from '../../clock';
import { el, mount } from '../../ui/dom';
import { familyTitle } from '../../ui/family-name';
import { banner, button, icon } from '../../ui/pieces';
import {
  devicesLine,
  FAMILY_CODE_EXAMPLE,
  noFamilyText,
  pastedCountProblem,
  readRestoreWait,
  readyText,
  restoreProblem,
  RESTORE_POLL_MS,
  splitWords,
  waitProblem,
  wordCountForPaste,
  wordsHint,
  WORDS_NEW,
  WORDS_OLD,
  type RestoreProblem,
  type RestoreWait,
} from './continue-family-model';
import { LatestOnly } from './first-start-model';
import { FOLDER_REFUSED_TEXT } from './folder-refused';
import { buttonNotice, CONTINUE_FAMILY_BUTTON } from '../help/legal-texts';
import { reconnectCard } from '../devices/reconnect-code';
import { pinnedActions, stepsChrome, why } from './wizard';
import { isRecord } from '../../ui/json';

export const FOLDER_PAUSE_MS = 400;

export type FoundFamily = { family_name: string; devices: number };

export type ContinueFamilyOptions = {
  // The folder and family the first start found: the screen opens at the words.
  found?: { folder: string; family: FoundFamily };
  onBack: () => void;
  onFinished: () => void;
};

type Reason = 'lost_or_stolen' | 'sold_or_replaced';
type Mark = 'blue' | 'att' | 'safe';

const STEPS = ['Photos folder', 'Recovery words', 'Old computer', 'Ready'] as const;
const STEPS_EMPTY = ['Photos folder', 'Recovery words', 'Old computer', 'A family phone', 'Ready'] as const;

// The family a folder check found, or none.
export function readFound(answer: unknown): FoundFamily | undefined {
  const found = isRecord(answer) ? answer.existing_family : undefined;
  if (!isRecord(found)) return undefined;
  return {
    family_name: typeof found.family_name === 'string' ? found.family_name : '',
    devices: typeof found.devices === 'number' ? found.devices : 0,
  };
}

function heading(mark: Mark, iconName: string, title: string, line: string): HTMLElement[] {
  return [
    el('div', { class: 'title-row' }, el('span', { class: `cf-mark ${mark}` }, icon(iconName)), el('h1', { class: 'pc-h1' }, title)),
    el('p', { class: 'pc-sub' }, line),
  ];
}

export function renderContinueFamily(container: HTMLElement, client: QorClient, options: ContinueFamilyOptions): () => void {
  const clock = client.clock;
  let folder = options.found?.folder ?? '';
  let family: FoundFamily | undefined = options.found?.family;
  let empty = false;
  const words: string[] = new Array<string>(WORDS_OLD).fill('');
  let wordCount = WORDS_NEW;
  let pasteNote = '';
  let reason: Reason = 'lost_or_stolen';
  let familyCode = '';
  let left = false;
  let stopStep: (() => void) | undefined;

  const leaveStep = () => {
    stopStep?.();
    stopStep = undefined;
  };
  const names = () => (empty ? STEPS_EMPTY : STEPS);
  const show = (index: number, ...body: Parameters<typeof el>[2][]) => {
    leaveStep();
    mount(container, stepsChrome(names(), index, el('div', { class: 'continue-family' }, ...body)));
  };

  const folderStep = (problem?: string) => {
    const latest = new LatestOnly();
    let pause: TimerId | undefined;
    let suggesting = folder === '';
    const field = el('input', {
      type: 'text',
      id: 'cf-folder',
      class: 'field',
      autocomplete: 'off',
      spellcheck: 'false',
      'aria-label': "Folder with the family's photos",
    });
    field.value = folder;
    const problemLine = el('p', { class: 'prob-text', role: 'alert' }, problem ?? '');
    const result = el('div', { class: 'cf-result', role: 'status' });
    const go = button(CONTINUE_FAMILY_BUTTON, { large: true, disabled: family === undefined, onclick: () => wordsStep() });

    const foundCard = (f: FoundFamily) =>
      el(
        'div',
        { class: 'card cf-found' },
        el('span', { class: 'cf-mark safe' }, icon('check')),
        el('div', null, el('strong', null, `${folder} holds the ${familyTitle(f.family_name || 'family')}`), el('p', null, devicesLine(f.devices))),
      );
    const emptyCard = (trimmed: string, writable: boolean, byPerson: boolean) => [
      byPerson ? el('p', { class: 'prob-text cf-no-family' }, noFamilyText(trimmed)) : null,
      el(
        'div',
        { class: 'card cf-empty' },
        el('strong', null, 'Are the old computer and its photos gone?'),
        el(
          'p',
          null,
          'The family can continue in this folder. A family phone brings the list of your phones and people, and the phones then send their photos again. Photos that were only on the old computer do not come back.',
        ),
        writable
          ? button('Continue the family in this folder', {
              kind: 'secondary',
              onclick: () => {
                empty = true;
                family = undefined;
                folder = trimmed;
                wordsStep();
              },
            })
          : el('p', { class: 'prob-text' }, 'This folder cannot be written to. Choose another one.'),
      ),
    ];

    const look = (byPerson: boolean) => {
      clock.clearTimeout(pause);
      const trimmed = field.value.trim();
      const fresh = latest.begin();
      if (trimmed === '') {
        mount(result, el('p', { class: 'prob-text' }, 'Choose a folder.'));
        return;
      }
      go.disabled = true;
      mount(result, el('p', { class: 'muted' }, 'Looking in the folder…'));
      client.setupFolderCheck(trimmed).then(
        (answer: unknown) => {
          if (left || !fresh()) return;
          const a = isRecord(answer) ? answer : {};
          if (a.refused === true || (typeof a.refused === 'string' && a.refused !== '')) {
            mount(result, el('p', { class: 'prob-text' }, FOLDER_REFUSED_TEXT));
            return;
          }
          const found = readFound(a);
          if (!found) {
            mount(result, emptyCard(trimmed, a.writable === true, byPerson));
            return;
          }
          folder = trimmed;
          family = found;
          mount(result, foundCard(found));
          go.disabled = false;
        },
        () => {
          if (!left && fresh()) mount(result, el('p', { class: 'prob-text' }, 'The folder could not be read. Try again.'));
        },
      );
    };

    field.addEventListener('input', () => {
      suggesting = false;
      folder = field.value;
      family = undefined;
      empty = false;
      go.disabled = true;
      latest.cancel();
      clock.clearTimeout(pause);
      problemLine.textContent = '';
      mount(result);
      if (field.value.trim() !== '') pause = clock.setTimeout(() => look(false), FOLDER_PAUSE_MS);
    });
    field.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      look(true);
    });

    show(
      0,
      ...heading('blue', 'folder', "Where are the family's photos?", "Choose the drive or folder that holds them, for example the old computer's disk or a restored backup."),
      el('div', { class: 'row cf-folder-row' }, field, button('Look in this folder', { kind: 'secondary', onclick: () => look(true) })),
      problemLine,
      result,
      why("The family's record of phones, computers and albums is in a hidden folder next to the photos. This computer continues from there."),
      pinnedActions(button('Back', { kind: 'quiet', onclick: () => (leave(), options.onBack()) }), go),
    );
    stopStep = () => {
      latest.cancel();
      clock.clearTimeout(pause);
    };
    if (folder !== '' && problem === undefined) look(false);
    else field.focus();
    if (suggesting) {
      client.setupDrives().then(
        (answer: unknown) => {
          if (left || !suggesting || !field.isConnected || field.value !== '') return;
          const drives = isRecord(answer) && Array.isArray(answer.drives) ? answer.drives.filter(isRecord) : [];
          const drive = drives.find((d) => d.recommended === true) ?? drives[0];
          const suggested = typeof drive?.suggested_folder === 'string' ? drive.suggested_folder : '';
          if (suggested === '') return;
          field.value = suggested;
          folder = suggested;
          look(false);
        },
        () => {},
      );
    }
  };

  const wordsStep = (problem?: RestoreProblem) => {
    let fields: HTMLInputElement[] = [];
    const codeProblem = problem?.field === 'family_code' ? problem : undefined;
    const shown = problem !== undefined && problem.field === undefined ? problem : undefined;
    const hint = el('p', { class: 'muted cf-words-hint', 'aria-live': 'polite' });
    const go = button('Continue', { large: true, onclick: () => next() });
    const filled = () => words.slice(0, wordCount).filter((w) => w.trim() !== '').length;
    const refresh = () => {
      if (pasteNote !== '') {
        hint.className = 'prob-text cf-words-hint';
        hint.textContent = pasteNote;
      } else {
        hint.className = 'muted cf-words-hint';
        hint.textContent = wordsHint(filled(), wordCount);
      }
      go.disabled = filled() < wordCount;
    };
    const next = () => {
      if (filled() < wordCount) return;
      reasonStep();
    };
    const redraw = () => wordsStep();

    const onInput = (i: number, f: HTMLInputElement) => {
      f.classList.remove('bad');
      f.removeAttribute('aria-invalid');
      const value = f.value;
      if (!/\s/u.test(value)) {
        pasteNote = '';
        words[i] = value.toLowerCase();
        refresh();
        return;
      }
      const pasted = splitWords(value);
      pasteNote = i === 0 && pasted.length > 1 ? (pastedCountProblem(pasted.length) ?? '') : '';
      if (i === 0 && wordCount === WORDS_NEW && wordCountForPaste(pasted.length, wordCount) === WORDS_OLD) {
        wordCount = WORDS_OLD;
        pasted.slice(0, WORDS_OLD).forEach((w, k) => (words[k] = w));
        redraw();
        return;
      }
      if (pasted.length === 0) {
        words[i] = '';
        f.value = '';
        refresh();
        return;
      }
      let last = i;
      for (let k = 0; k < pasted.length && i + k < wordCount; ++k) {
        last = i + k;
        words[last] = pasted[k] ?? '';
        const target = fields[last];
        if (target) target.value = words[last] ?? '';
      }
      refresh();
      fields[Math.min(last + 1, wordCount - 1)]?.focus();
    };
    const enter = (e: KeyboardEvent) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      if (!go.disabled) next();
    };

    fields = Array.from({ length: wordCount }, (_, i) => {
      const bad = problem?.index === i + 1;
      const f = el('input', {
        type: 'text',
        id: `cf-word-${i + 1}`,
        autocomplete: 'off',
        autocapitalize: 'off',
        autocorrect: 'off',
        spellcheck: 'false',
        class: bad ? 'bad' : undefined,
        'aria-invalid': bad ? 'true' : undefined,
      });
      f.value = words[i] ?? '';
      f.addEventListener('input', () => onInput(i, f));
      f.addEventListener('keydown', enter);
      return f;
    });
    const code = el('input', {
      type: 'text',
      id: 'cf-family-code',
      class: codeProblem ? 'field bad' : 'field',
      placeholder: FAMILY_CODE_EXAMPLE,
      autocomplete: 'off',
      autocapitalize: 'characters',
      spellcheck: 'false',
      'aria-invalid': codeProblem ? 'true' : undefined,
      'aria-describedby': 'cf-family-code-help cf-family-code-problem',
    });
    code.value = familyCode;
    const codeLine = el('p', { class: 'prob-text', id: 'cf-family-code-problem', role: 'alert' }, codeProblem?.text ?? '');
    code.addEventListener('input', () => {
      familyCode = code.value;
      code.classList.remove('bad');
      code.removeAttribute('aria-invalid');
      codeLine.textContent = '';
    });
    code.addEventListener('keydown', enter);
    const switchCount = button(wordCount === WORDS_NEW ? 'My key has 24 words' : 'My key has 12 words', {
      kind: 'quiet',
      onclick: () => {
        if (wordCount === WORDS_OLD) for (let k = WORDS_NEW; k < WORDS_OLD; ++k) words[k] = '';
        wordCount = wordCount === WORDS_NEW ? WORDS_OLD : WORDS_NEW;
        pasteNote = '';
        redraw();
      },
    });

    show(
      1,
      ...heading(
        shown ? 'att' : 'blue',
        'key',
        'Type your family recovery key',
        `The ${wordCount} words you saved when the family was made. You can paste all ${wordCount} at once.`,
      ),
      shown
        ? el(
            'div',
            { role: 'alert' },
            banner('prob', 'stop', el('div', null, shown.text), shown.hint ? el('div', null, shown.hint) : null),
          )
        : null,
      el(
        'div',
        { class: 'word-grid' },
        fields.map((f, i) => el('div', { class: 'word-cell' }, el('label', { for: f.id }, `${i + 1}`), f)),
      ),
      hint,
      switchCount,
      el(
        'div',
        { class: 'form-field cf-code' },
        el('label', { for: code.id }, 'Family code (only if you have it)'),
        code,
        el(
          'p',
          { class: 'muted', id: 'cf-family-code-help' },
          'A family phone shows it in Settings, Family. Use it when your words were replaced by a new key.',
        ),
        codeLine,
      ),
      pinnedActions(button('Back', { kind: 'quiet', onclick: () => folderStep() }), go),
    );
    refresh();
    const marked = problem?.index !== undefined ? fields[problem.index - 1] : undefined;
    (marked ?? (codeProblem ? code : undefined) ?? fields.find((f) => f.value.trim() === '') ?? fields[fields.length - 1])?.focus();
  };

  const reasonStep = (problem?: string) => {
    const choice = (value: Reason, title: string, line: string) => {
      const input = el('input', { type: 'radio', name: 'cf-reason', value, id: `cf-reason-${value}` });
      input.checked = reason === value;
      input.addEventListener('change', () => {
        if (input.checked) reason = value;
      });
      return el(
        'label',
        { class: 'cf-reason', for: input.id },
        input,
        el('span', null, el('strong', null, title), el('span', { class: 'muted' }, line)),
      );
    };
    show(
      2,
      ...heading(
        problem ? 'att' : 'blue',
        'computer',
        'The old computer will be removed from the family',
        'This computer takes its place. If the old computer works again later, it can join as a new computer.',
      ),
      el(
        'fieldset',
        { class: 'card cf-why' },
        el('legend', null, 'Why?'),
        choice('lost_or_stolen', 'It broke, or was lost or stolen', "It can no longer reach the family's phones."),
        choice('sold_or_replaced', 'It was sold or replaced', 'It will not be used for the family again.'),
      ),
      problem ? el('div', { role: 'alert' }, banner('prob', 'stop', problem)) : null,
      buttonNotice(CONTINUE_FAMILY_BUTTON),
      pinnedActions(
        button('Back', { kind: 'quiet', onclick: () => wordsStep() }),
        button(CONTINUE_FAMILY_BUTTON, { large: true, onclick: send }),
      ),
    );
  };

  function send(): void {
    show(2, el('p', { class: 'muted cf-sending', role: 'status' }, 'Continuing the family…'));
    const sent = words.slice(0, wordCount).map((w) => w.trim());
    const sentFolder = folder.trim();
    let gone = false;
    stopStep = () => {
      gone = true;
    };
    client.setupRestore(sentFolder, sent, reason, familyCode).then(
      (answer: unknown) => {
        sent.fill('');
        if (left || gone) return;
        const a = isRecord(answer) ? answer : {};
        if (isRecord(a.restore)) {
          phoneStep(readRestoreWait(a.restore));
          return;
        }
        const job = isRecord(a.job) ? a.job : {};
        const result = isRecord(job.result) ? job.result : {};
        const removed = Array.isArray(result.removed_devices) ? result.removed_devices.length : 0;
        readyStep(undefined, removed);
      },
      (e: unknown) => {
        const problem = restoreProblem(e, sentFolder, sent);
        sent.fill('');
        if (left || gone) return;
        if (problem.step === 'words') wordsStep(problem);
        else if (problem.step === 'folder') folderStep(problem.text);
        else reasonStep(problem.text);
      },
    );
  }

  const phoneStep = (first: RestoreWait) => {
    let poll: TimerId | undefined;
    let ended = false;
    const waiting = el('span', { role: 'status' }, 'Waiting for a family phone…');
    const showWait = (w: RestoreWait) => {
      if (ended || left) return;
      if (w.state === 'done') {
        ended = true;
        readyStep(w, 0);
      } else if (w.state === 'failed') {
        ended = true;
        reasonStep(waitProblem(w.error));
      } else if (w.state === 'setting_up') {
        waiting.textContent = 'A phone has answered. Setting the family up on this computer…';
      }
    };
    const schedule = () => {
      clock.clearTimeout(poll);
      poll = clock.setTimeout(() => {
        poll = undefined;
        client.setupRestoreStatus().then(
          (answer: unknown) => showWait(readRestoreWait(answer)),
          () => {},
        ).finally(() => {
          if (!ended && !left) schedule();
        });
      }, RESTORE_POLL_MS);
    };
    const cancel = () => {
      // A phone may answer in the same moment: what the engine says next is shown.
      client.setupRestoreCancel().then(
        () => client.setupRestoreStatus().then((answer: unknown) => showWait(readRestoreWait(answer))),
        () => {},
      ).catch(() => {});
    };
    const svg = first.qrSvg;
    show(
      3,
      ...heading(
        'blue',
        'qr',
        'Now scan this code with a family phone',
        "This computer has your recovery key. The list of your family's phones and people is on the phones: one phone brings it.",
      ),
      el(
        'div',
        { class: 'card cf-phone' },
        svg
          ? el('img', { class: 'qr', alt: 'The code for a family phone', src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}` })
          : null,
        el(
          'ol',
          { class: 'steps' },
          el('li', null, 'On a family phone, open Quorrel, then Settings, then ', el('strong', null, 'Reconnect to a computer'), '.'),
          el('li', null, 'Scan this code. The phone must be on the same Wi-Fi as this computer.'),
        ),
        el('p', { class: 'cf-waiting' }, el('span', { class: 'cf-dot', 'aria-hidden': 'true' }), waiting),
      ),
      el(
        'p',
        { class: 'muted' },
        `Nothing is written to ${folder.trim()} before a phone has answered. This computer waits 30 minutes; after that you type the words again.`,
      ),
      pinnedActions(button('Cancel', { kind: 'quiet', onclick: cancel })),
    );
    stopStep = () => {
      ended = true;
      clock.clearTimeout(poll);
    };
    schedule();
  };

  const readyStep = (wait: RestoreWait | undefined, removed: number) => {
    let opening = false;
    const name = wait?.familyName ?? family?.family_name ?? '';
    const open = button('Open Quorrel', {
      large: true,
      onclick: () => {
        if (opening) return;
        opening = true;
        open.disabled = true;
        // The engine set the family up already: a failed finish is asked again later.
        const done = () => {
          if (left) return;
          leave();
          options.onFinished();
        };
        client.setupFinish().then(done, done);
      },
    });
    show(
      names().length - 1,
      ...heading('safe', 'check', `This computer keeps the ${familyTitle(name || 'family')}'s photos now`, readyText(folder.trim(), wait, removed)),
      reconnectCard(client),
      el('p', { class: 'muted' }, 'The code stays in Devices, under Reconnect phones.'),
      pinnedActions(open),
    );
  };

  function leave(): void {
    left = true;
    leaveStep();
    words.fill('');
  }

  if (options.found) wordsStep();
  else folderStep();
  return leave;
}
