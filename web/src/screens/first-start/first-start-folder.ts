// The first start's second step: the drive and folder for the family's
// photos, the folder checks while the person chooses, and the creation of
// the family with every way it can fail.

import type { QorClient } from '../../api/client';
import { ApiError } from '../../api/errors';
import type { TimerId } from '../../clock';
import { el, mount } from '../../ui/dom';
import { familyTitle } from '../../ui/family-name';
import { formatBytes } from '../../ui/format';
import { pickFolder } from '../../native';
import { newAutoRetry, resetAutoRetry, retryOnceAfterTimeout } from '../../retry';
import { banner, button, tag } from '../../ui/pieces';
import {
  LatestOnly,
  STEP_NAMES,
  driveNote,
  driveTitle,
  examplePath,
  existingFamilyText,
  macNetworkQuestionNote,
  readDrives,
  recommendedDrive,
  sameFolder,
  warningsText,
  type SetupDrive,
} from './first-start-model';
import { readFound, type FoundFamily } from './continue-family';
import { FOLDER_REFUSED_TEXT } from './folder-refused';
import { keyRefusedText, keyStoreProblemText } from './key-store-text';
import { pinnedActions, stepsChrome, why } from './wizard';

export const TYPING_PAUSE_MS = 400;

export const LOOKING_TEXT = 'Looking at the drives on this computer…';
export const DRIVES_FAILED_TEXT = 'The drives could not be read. Try again.';
export const CHOOSE_FOLDER_TEXT = 'Choose a folder.';
export const CHECKING_FOLDER_TEXT = 'Checking the folder…';
export const NOT_WRITABLE_TEXT = 'This folder cannot be written to. Choose another one.';
export const CREATING_TEXT = 'Setting up the family…';
export const DISK_FULL_TEXT = 'There is not enough free space on this drive.';
export const FOLDER_FAILED_TEXT = 'The folder could not be used. Try again.';

// What a step drawn again after a failed creation shows.
export type Tried = { folder: string; problem: string };

export type FolderStepGiven = {
  familyName: string;
  yourName: string;
  tried?: Tried;
  onBack: () => void;
  // The family exists; the caller records the terms and goes on.
  onCreated: () => void;
  // The key of this computer cannot be used: back to the first step, whose
  // panel says so.
  onKeyStuck: () => void;
  // The folder holds a family already, and the person continues it here.
  onContinueFamily: (found: { folder: string; family: FoundFamily }) => void;
};

// `found`: the line offers to continue the family found in the folder.
type Line = { text: string; kind: 'prob' | 'att' | 'muted'; found?: { folder: string; family: FoundFamily } };

function record(answer: unknown): Record<string, unknown> {
  return typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
}

// An answer's `refused` is true or a reason word when the disk cannot hold
// a large video.
function isRefused(answer: Record<string, unknown>): boolean {
  const r = answer.refused;
  return r === true || (typeof r === 'string' && r !== '');
}

export function renderFolderStep(container: HTMLElement, client: QorClient, given: FolderStepGiven): void {
  const clock = client.clock;
  const memory = newAutoRetry();
  let retry: TimerId | undefined;
  const chrome = (body: HTMLElement) => stepsChrome(STEP_NAMES, 1, body);

  const load = () => {
    clock.clearTimeout(retry);
    const body = el('div', null, el('p', { class: 'muted', role: 'status' }, LOOKING_TEXT));
    mount(container, chrome(body));
    client.setupDrives().then(
      (answer: unknown) => {
        if (!body.isConnected) return;
        resetAutoRetry(memory);
        draw(readDrives(answer));
      },
      (e: unknown) => {
        if (!body.isConnected) return;
        const problem = el(
          'div',
          null,
          banner('prob', 'stop', DRIVES_FAILED_TEXT),
          el('div', { class: 'row' }, button('Try again', { onclick: load })),
        );
        mount(container, chrome(problem));
        retry = retryOnceAfterTimeout(e, memory, () => {
          if (problem.isConnected) load();
        }, clock);
      },
    );
  };

  const draw = (drives: SetupDrive[]) => {
    let selected = recommendedDrive(drives);
    const field = el('input', {
      type: 'text',
      id: 'photo-folder',
      autocomplete: 'off',
      spellcheck: 'false',
      'aria-label': 'Photo folder',
    });
    field.value = given.tried?.folder ?? selected?.suggested_folder ?? '';
    const status = el('div', { class: 'folder-status', role: 'status' });
    const cards = el('div', { class: 'drive-cards' });
    const macNote = el('div', { class: 'banner info mac-note', hidden: true });
    const latest = new LatestOnly();
    let pending: TimerId | undefined;
    let lastChecked: string | undefined;
    let warned: string | undefined;

    const say = (line: Line | undefined) => {
      if (!line) return mount(status);
      const found = line.found;
      mount(
        status,
        el(
          'p',
          { class: `${line.kind}-text` },
          line.text,
          found ? button('Continue this family', { kind: 'secondary', onclick: () => given.onContinueFamily(found) }) : null,
        ),
      );
    };
    // `folder`: the trimmed folder the answer is about.
    const answerLine = (a: Record<string, unknown>, folder: string): Line | undefined => {
      if (isRefused(a)) return { text: FOLDER_REFUSED_TEXT, kind: 'prob' };
      const family = readFound(a);
      if (family) return { text: existingFamilyText(family.family_name), kind: 'att', found: { folder, family } };
      return undefined;
    };

    const check = (text: string) => {
      const fresh = latest.begin();
      const folder = text.trim();
      client.setupFolderCheck(folder).then(
        (answer: unknown) => {
          if (!fresh() || !status.isConnected) return;
          say(answerLine(record(answer), folder));
        },
        // "Continue" checks again and says what failed.
        () => {},
      );
    };

    // What the status line says belongs to the folder it was checked for.
    const folderChanged = (text: string, typed: boolean) => {
      if (lastChecked !== undefined && sameFolder(text, lastChecked)) return;
      say(undefined);
      warned = undefined;
      latest.cancel();
      clock.clearTimeout(pending);
      lastChecked = text;
      if (text.trim() === '') return;
      if (typed) pending = clock.setTimeout(() => check(text), TYPING_PAUSE_MS);
      else check(text);
    };

    const drawCards = () => {
      mount(
        cards,
        drives.map((d) =>
          el(
            'button',
            {
              type: 'button',
              class: 'card drive-card',
              'aria-pressed': d === selected ? 'true' : 'false',
              onclick: () => {
                selected = d;
                if (d.suggested_folder !== undefined) field.value = d.suggested_folder;
                folderChanged(field.value, false);
                drawCards();
              },
            },
            el(
              'span',
              { class: 'what' },
              el('strong', null, driveTitle(d.id, d.label)),
              el('br'),
              el('span', { class: 'muted' }, driveNote(d, formatBytes(d.total_bytes))),
            ),
            el(
              'span',
              { class: 'room' },
              el('strong', null, formatBytes(d.free_bytes)),
              el('br'),
              el('span', { class: 'muted' }, 'free'),
              d.recommended ? el('br') : null,
              d.recommended ? tag('safe', null, 'Recommended') : null,
            ),
          ),
        ),
      );
    };

    field.addEventListener('input', () => folderChanged(field.value, true));
    const change = button('Change folder', {
      kind: 'secondary',
      onclick: () => {
        const start = field.value.trim();
        void pickFolder(start === '' ? undefined : start).then((chosen) => {
          if (!field.isConnected) return;
          if (chosen === undefined) return field.focus();
          field.value = chosen;
          folderChanged(chosen, false);
        });
      },
    });

    const go = button('Continue', { large: true });
    go.addEventListener('click', () => {
      const folder = field.value.trim();
      if (folder === '') return say({ text: CHOOSE_FOLDER_TEXT, kind: 'prob' });
      clock.clearTimeout(pending);
      latest.cancel();
      const fresh = latest.begin();
      lastChecked = field.value;
      go.disabled = true;
      say({ text: CHECKING_FOLDER_TEXT, kind: 'muted' });
      const current = () => fresh() && field.isConnected && sameFolder(field.value, folder);
      client.setupFolderCheck(folder).then(
        (answer: unknown) => {
          if (!current()) return;
          go.disabled = false;
          const a = record(answer);
          const line = answerLine(a, folder);
          if (line) return say(line);
          if (a.writable === false) return say({ text: NOT_WRITABLE_TEXT, kind: 'prob' });
          const warnings = Array.isArray(a.warnings) ? a.warnings : [];
          if (warnings.length > 0 && !(warned !== undefined && sameFolder(warned, folder))) {
            warned = folder;
            return say({ text: warningsText(warnings), kind: 'att' });
          }
          create(folder);
        },
        (e: unknown) => {
          if (current()) failed(e, folder);
        },
      );
    });

    drawCards();
    const example = examplePath(field.value, given.yourName);
    const body = el(
      'div',
      { class: 'folder-step' },
      el('h1', { class: 'pc-h1' }, `Where should the ${familyTitle(given.familyName)} photos live?`),
      el('p', { class: 'pc-sub' }, 'Choose the drive with the most space. All phones will copy their photos here.'),
      cards,
      el('div', { class: 'row' }, field, change),
      status,
      why(
        `Every family photo will be stored here, for years. Photos are normal files in normal folders, like ${example}, ` +
          'so you can open them without Quorrel. Quorrel always leaves 2% of the disk or 10 GB free, whichever is more.',
      ),
      macNote,
      pinnedActions(button('Back', { kind: 'quiet', onclick: given.onBack }), go),
    );
    mount(container, chrome(body));
    if (given.tried) say({ text: given.tried.problem, kind: 'prob' });

    void client.engine().then(
      (info: any) => {
        const note = macNetworkQuestionNote(info?.platform);
        if (!note || !macNote.isConnected) return;
        macNote.textContent = note;
        macNote.hidden = false;
      },
      () => {},
    );
  };

  const create = (folder: string) => {
    const body = el('div', null, el('p', { class: 'muted', role: 'status' }, CREATING_TEXT));
    mount(container, chrome(body));
    client.setupCreate(given.familyName, given.yourName, folder).then(
      () => {
        if (body.isConnected) given.onCreated();
      },
      (e: unknown) => {
        if (body.isConnected) failed(e, folder);
      },
    );
  };

  // The same table for a failed check at "Continue" and a failed creation.
  const failed = (e: unknown, folder: string) => {
    const code = e instanceof ApiError ? e.code : undefined;
    const details = e instanceof ApiError ? e.details : undefined;
    const again = (problem: string) => renderFolderStep(container, client, { ...given, tried: { folder, problem } });
    if (code === 'key_store_refused') return refusedScreen(keyRefusedText(details?.reason));
    if (code === 'key_store_locked') return refusedScreen(keyStoreProblemText(code, details));
    if (code === 'key_store_conflict' || code === 'key_store_lost') return given.onKeyStuck();
    if (code === 'disk_full') return again(DISK_FULL_TEXT);
    if (details?.reason === 'fat32_4gb_limit') return again(FOLDER_REFUSED_TEXT);
    again(FOLDER_FAILED_TEXT);
  };

  // Nothing was made; Back draws the step anew.
  const refusedScreen = (text: string) => {
    const { tried: _tried, ...fresh } = given;
    mount(
      container,
      chrome(
        el(
          'div',
          { class: 'key-refused' },
          banner('prob', 'stop', text),
          el(
            'div',
            { class: 'row' },
            button('Back', { kind: 'secondary', onclick: () => renderFolderStep(container, client, fresh) }),
          ),
        ),
      ),
    );
  };

  load();
}
