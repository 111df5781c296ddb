// The first start: the four-step wizard that makes this computer the
// family's Photo home, shown in place of the app shell while there is no
// family. A reload moves on to the step the engine names.

import type { QorClient } from '../../api/client';
import { el, mount } from '../../ui/dom';
import { familyTitle } from '../../ui/family-name';
import { banner, button, icon } from '../../ui/pieces';
import { STEP_NAMES, familyHint, whenShownAgain } from './first-start-model';
import { renderFolderStep } from './first-start-folder';
import { renderContinueFamily } from './continue-family';
import { renderJoinChoice } from './join-family';
import { EARLIER_KEY_NOTICE, KEYCHAIN_NOTE, KEYRING_NOTE, KEY_FILE_NOTE, keyStoreWaitText } from './key-store-text';
import { keyStuckPanel } from './key-stuck-panel';
import { firstStartNotice } from '../help/legal-texts';
import { startNetworkCheck } from '../help/network-check';
import { renderRecoveryWordsFlow } from '../settings/recovery-words';
import { TERMS_VERSION } from '../help/terms';
import { pinnedActions, stepsChrome, why } from './wizard';

export type FirstStartOptions = {
  onFinished: () => void;
  onContinued: () => void;
  onShownAgain: () => void;
};

export const FILL_BOTH_TEXT = 'Please fill in both names.';
export const FINISH_FAILED_TEXT = 'This did not work. Try again in a moment.';
const EXAMPLE_HINT = 'For example, if you type Smith, the app says "the Smith family".';
const NAMES_WHY =
  "Names help everyone see whose photos are whose. They stay on your family's devices. There is no account and no email.";

const KEY_NOTES: Record<string, string> = {
  file: KEY_FILE_NOTE,
  secret_service: KEYRING_NOTE,
  keychain: KEYCHAIN_NOTE,
};

const READY_LINES = [
  [
    'shield',
    'Only your family sees the photos',
    'Only phones and computers you add with the square code can see them. We cannot see them.',
  ],
  [
    'home',
    'The photos stay in the house',
    'Phones copy straight to this computer on your Wi-Fi. Nothing goes through the internet.',
  ],
  ['phone', 'Nothing is deleted from the phones', 'Quorrel only copies. Each phone keeps all its photos.'],
] as const;

const present = (v: unknown) => v !== undefined && v !== null;

type Field = HTMLDivElement & { input: HTMLInputElement };

function field(id: string, label: string, value: string, below: HTMLElement): Field {
  const input = el('input', { type: 'text', id, autocomplete: 'off', 'aria-describedby': `${id}-line` });
  input.value = value;
  below.id = `${id}-line`;
  const box = el('div', { class: 'form-field' }, el('label', { for: id }, label), input, below);
  return Object.assign(box, { input });
}

export function renderFirstStart(container: HTMLElement, client: QorClient, options: FirstStartOptions): void {
  let familyName = '';
  let yourName = '';
  let stopStep: (() => void) | undefined;

  const leaveStep = () => {
    stopStep?.();
    stopStep = undefined;
  };

  const showNames = (): HTMLInputElement => {
    leaveStep();
    const hint = el('p', { class: 'muted' }, EXAMPLE_HINT);
    const family = field('family-name', 'Family name', familyName, hint);
    const youLine = el('p', { class: 'muted' }, "Your phone's photos will go to a folder with this name.");
    const you = field('your-name', 'Your name', yourName, youLine);
    const error = el('p', { class: 'prob-text', role: 'alert' });
    const keySlot = el('div', { class: 'key-note' });
    family.input.addEventListener('input', () => (hint.textContent = familyHint(family.input.value)));
    if (familyName !== '') hint.textContent = familyHint(familyName);
    const create = button('Create the family', {
      large: true,
      onclick: () => {
        const f = family.input.value.trim();
        const y = you.input.value.trim();
        if (f === '' || y === '') {
          error.textContent = FILL_BOTH_TEXT;
          return;
        }
        familyName = f;
        yourName = y;
        showFolder();
      },
    });
    // Enter in either name acts as the step's button, as in any form; not
    // while an input method is still composing a word.
    for (const input of [family.input, you.input]) {
      input.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || e.isComposing) return;
        e.preventDefault();
        create.click();
      });
    }
    const body = el(
      'div',
      { class: 'names-step' },
      el('h1', { class: 'pc-h1' }, 'Welcome to Quorrel'),
      el(
        'p',
        { class: 'pc-sub' },
        'This computer will keep every photo from every phone in your family. Setup takes about 2 minutes.',
      ),
      family,
      you,
      error,
      keySlot,
      why(NAMES_WHY),
      firstStartNotice(),
      pinnedActions(button('Continue a family that already exists', { kind: 'secondary', onclick: showJoin }), create),
    );
    mount(container, stepsChrome(STEP_NAMES, 0, body));
    family.input.focus();

    void client.engine().then(
      (info: any) => {
        if (!keySlot.isConnected || typeof info !== 'object' || info === null) return;
        if (present(info.key_store_problem)) {
          mount(keySlot, keyStuckPanel(client, info.key_store_problem, () => void showNames()));
        } else if (present(info.key_store_wait)) {
          mount(keySlot, banner('att', 'attn', keyStoreWaitText(info.key_store_wait)));
        } else {
          const note = typeof info.key_store === 'string' ? KEY_NOTES[info.key_store] : undefined;
          mount(
            keySlot,
            note ? banner('att', 'shield', note) : null,
            info.key_store_notice === 'earlier_key_set_aside' ? banner('att', 'attn', EARLIER_KEY_NOTICE) : null,
          );
        }
      },
      () => {},
    );
    return family.input;
  };

  const showJoin = (): void => {
    leaveStep();
    stopStep = renderJoinChoice(container, client, {
      onBack: () => void showNames(),
      onRecovery: showContinue,
      onJoined: continued,
    });
  };

  const showContinue = (): void => {
    leaveStep();
    stopStep = renderContinueFamily(container, client, { onBack: showJoin, onFinished: continued });
  };

  // The terms are recorded first; a failure is left to Home, which asks once more.
  const continued = (): void => {
    const done = () => options.onContinued();
    void client.acceptTerms(TERMS_VERSION).then(done, done);
  };

  const showFolder = (): void => {
    leaveStep();
    renderFolderStep(container, client, {
      familyName,
      yourName,
      onBack: () => void showNames(),
      onKeyStuck: () => void showNames(),
      onContinueFamily: (found) => {
        stopStep = renderContinueFamily(container, client, { found, onBack: () => void showNames(), onFinished: continued });
      },
      onCreated: () => {
        // A failure is left to Home, which asks once more.
        void client.acceptTerms(TERMS_VERSION).then(
          () => {},
          () => {},
        );
        showRecovery();
      },
    });
  };

  const showRecovery = (): void => {
    leaveStep();
    stopStep = renderRecoveryWordsFlow(container, client, {
      allowLater: true,
      chrome: (body) => stepsChrome(STEP_NAMES, 2, body),
      ...(familyName !== '' ? { familyName } : {}),
      onSaved: showReady,
      onLater: showReady,
    });
  };

  const showReady = (): void => {
    leaveStep();
    const title = el('h1', { class: 'pc-h1' }, `The ${familyTitle(familyName || 'family')} is ready`);
    const networkPlace = el('div', { class: 'network-place' });
    const error = el('p', { class: 'prob-text', role: 'alert' });
    const line = (iconName: string, bold: string, text: string) =>
      el(
        'div',
        { class: 'ready-line' },
        icon(iconName),
        el('div', null, el('strong', null, bold), el('div', { class: 'muted' }, text)),
      );
    let finishing = false;
    const add = button([icon('plus'), ' Add the first phone'], {
      large: true,
      onclick: () => {
        if (finishing) return;
        finishing = true;
        add.disabled = true;
        error.textContent = '';
        client.setupFinish().then(
          () => {
            if (!add.isConnected) return;
            leaveStep();
            options.onFinished();
          },
          () => {
            finishing = false;
            add.disabled = false;
            if (add.isConnected) error.textContent = FINISH_FAILED_TEXT;
          },
        );
      },
    });
    const body = el(
      'div',
      { class: 'ready-step' },
      el('div', { class: 'title-row' }, el('span', { class: 'ready-mark' }, icon('check')), title),
      el('p', { class: 'pc-sub' }, 'Your Photo home is ready to receive photos.'),
      el(
        'div',
        { class: 'ready-lines' },
        READY_LINES.map(([iconName, bold, text]) => line(iconName, bold, text)),
      ),
      networkPlace,
      error,
      pinnedActions(add),
    );
    mount(container, stepsChrome(STEP_NAMES, 3, body));
    const stopCheck = startNetworkCheck(networkPlace, client, { show: 'setup' });
    // Closing the window only hides it; when it comes back the setup is
    // done and Home opens, once.
    const stopWatch = whenShownAgain(document, () => {
      stopWatch();
      if (!add.isConnected || finishing) return;
      client.setupFinish().then(
        () => {
          if (!add.isConnected) return;
          leaveStep();
          options.onShownAgain();
        },
        () => {},
      );
    });
    stopStep = () => {
      stopCheck();
      stopWatch();
    };
    if (familyName === '') {
      void client.engine().then(
        (info: any) => {
          const name = typeof info?.family_name === 'string' ? info.family_name.trim() : '';
          if (name !== '' && title.isConnected) title.textContent = `The ${familyTitle(name)} is ready`;
        },
        () => {},
      );
    }
  };

  const first = showNames();
  // A page loaded again while the engine kept running: go on where setup
  // stands, unless the person already began typing. The family's name comes
  // from the engine, for the printout and the Ready step's title.
  const stillFirst = () => first.isConnected && first.value === '';
  void client.setup().then(
    async (answer: any) => {
      if (answer?.family_created !== true || !stillFirst()) return;
      if (answer.step !== 'recovery_key' && answer.step !== 'ready') return;
      try {
        const info = await client.engine();
        if (typeof info?.family_name === 'string') familyName = info.family_name.trim();
      } catch {
        // Ready asks again for its title.
      }
      if (!stillFirst()) return;
      if (answer.step === 'recovery_key') showRecovery();
      else showReady();
    },
    () => {},
  );
}
