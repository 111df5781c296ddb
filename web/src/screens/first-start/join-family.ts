// Joining a family that exists: the choice of how, the join page with the
// link and the folder, and the wait for the other computer, with the role
// dialog of a second computer. The engine runs the join; the page asks it
// how far it is every second.

import type { QorClient } from '../../api/client';
import type { TimerId } from '../../clock';
import { el, mount } from '../../ui/dom';
import { familyTitle } from '../../ui/family-name';
import { pickFolder } from '../../native';
import { button, icon } from '../../ui/pieces';
import { LatestOnly, readDrives, recommendedDrive, sameFolder } from './first-start-model';
import { FOLDER_REFUSED_TEXT } from './folder-refused';
import {
  folderErrorText,
  FOLDER_PAUSE_MS,
  homeWord,
  JOIN_POLL_MS,
  joinErrorText,
  joinFailedText,
  readJoinStatus,
  statusView,
  type JoinKind,
  type JoinStatus,
} from './join-family-model';
import { renderJoinRoleDialog } from './join-role-dialog';
import type { CameraParts } from './join-scan';
import { scanPanel } from './join-scan-panel';
import { digitsRow } from '../devices/pairing-parts';
import { buttonNotice, JOIN_BUTTON } from '../help/legal-texts';
import { ROLE_TITLE, roleErrorText } from '../devices/role-choice-model';
import { isRecord } from '../../ui/json';

export type JoinFamilyOptions = {
  onBack: () => void;
  // The continue screen, for a lost or broken old computer; without it the
  // choice does not offer that way.
  onRecovery?: () => void;
  onJoined: () => void;
  // For tests: the camera and the QR reader, and the scan's time limit.
  camera?: CameraParts;
  scanTimeoutMs?: number;
};

// What the join page keeps for the pages after it.
type Kept = { link: string; folder: string | undefined; problem: string | undefined };

export function renderJoinChoice(container: HTMLElement, client: QorClient, options: JoinFamilyOptions): () => void {
  const clock = client.clock;
  let stopPage: (() => void) | undefined;
  const leave = () => {
    stopPage?.();
    stopPage = undefined;
  };

  const choice = () => {
    leave();
    const option = (mark: string, title: string, line: string, onclick: () => void) =>
      el(
        'button',
        { type: 'button', class: 'join-option', onclick },
        icon(mark),
        el('span', { class: 'join-option-text' }, el('strong', null, title), el('span', { class: 'muted' }, line)),
      );
    mount(
      container,
      el(
        'div',
        { class: 'join-choice' },
        el('h1', { class: 'pc-h1' }, 'Continue your family on this computer'),
        el('p', { class: 'pc-sub' }, 'What do you want to do?'),
        el(
          'div',
          { class: 'join-options' },
          option(
            'sync',
            'My old computer still works',
            'The photos come over your home network from the old computer. When they are all here, the old computer leaves the family by itself.',
            () => joinPage('move', { link: '', folder: undefined, problem: undefined }),
          ),
          option(
            'computer',
            'Add this computer as a second computer',
            'The family keeps its Photo home. This computer joins it. You choose its role on the next pages: Photo home, Mirror (a backup copy) or Viewer (a window on the photos).',
            () => joinPage('second', { link: '', folder: undefined, problem: undefined }),
          ),
          options.onRecovery
            ? option(
                'key',
                'My old computer is lost or broken',
                'You need your family recovery key: the words you saved when you set up the family.',
                () => {
                  leave();
                  options.onRecovery?.();
                },
              )
            : null,
        ),
        el('div', { class: 'row' }, button('Back', { kind: 'quiet', onclick: () => (leave(), options.onBack()) })),
      ),
    );
  };

  const joinPage = (kind: JoinKind, kept: Kept) => {
    leave();
    const move = kind === 'move';
    let left = false;
    const latest = new LatestOnly();
    let pause: TimerId | undefined;
    let lastChecked: string | undefined;
    let refused: string | undefined;
    let sending = false;

    const linkBox = el('input', {
      type: 'text',
      class: 'field join-link',
      placeholder: 'Paste the link here',
      autocomplete: 'off',
      spellcheck: 'false',
      'aria-label': 'The link',
    });
    linkBox.value = kept.link;
    const folderField = el('input', {
      type: 'text',
      class: 'field join-folder',
      autocomplete: 'off',
      spellcheck: 'false',
      'aria-label': 'Folder for the photos',
    });
    const folderLine = el('p', { class: 'prob-text folder-line', role: 'status' });
    const errorLine = el('p', { class: 'prob-text join-error', role: 'alert' }, kept.problem ?? '');
    const scan = scanPanel({
      clock,
      ...(options.camera ? { parts: options.camera } : {}),
      ...(options.scanTimeoutMs !== undefined ? { timeoutMs: options.scanTimeoutMs } : {}),
      onCode: (code) => {
        linkBox.value = code;
        errorLine.textContent = '';
      },
    });

    const check = (folder: string) => {
      clock.clearTimeout(pause);
      const fresh = latest.begin();
      lastChecked = folder;
      client.setupFolderCheck(folder).then(
        (answer: unknown) => {
          if (left || !fresh()) return;
          const a = isRecord(answer) ? answer : {};
          const isRefused = a.refused === true || (typeof a.refused === 'string' && a.refused !== '');
          if (isRefused && move) {
            refused = folder;
            folderLine.textContent = FOLDER_REFUSED_TEXT;
          } else if (isRecord(a.existing_family)) {
            folderLine.textContent = 'This folder already holds a family. Choose an empty folder.';
          } else if (a.writable === false) {
            folderLine.textContent = 'This folder cannot be written to. Choose another one.';
          } else {
            folderLine.textContent = '';
          }
        },
        (e: unknown) => {
          if (!left && fresh()) folderLine.textContent = folderErrorText(e);
        },
      );
    };
    const folderChanged = (now: boolean) => {
      const folder = folderField.value;
      if (lastChecked !== undefined && sameFolder(folder, lastChecked)) return;
      folderLine.textContent = '';
      if (errorLine.textContent === FOLDER_REFUSED_TEXT) errorLine.textContent = '';
      refused = undefined;
      latest.cancel();
      lastChecked = undefined;
      clock.clearTimeout(pause);
      if (folder.trim() === '') return;
      if (now) check(folder.trim());
      else pause = clock.setTimeout(() => check(folder.trim()), FOLDER_PAUSE_MS);
    };
    folderField.addEventListener('input', () => folderChanged(false));
    const change = button('Change folder', {
      kind: 'secondary',
      onclick: () => {
        void pickFolder(folderField.value.trim() || undefined).then((picked) => {
          if (left) return;
          if (picked === undefined) return folderField.focus();
          folderField.value = picked;
          folderChanged(true);
        });
      },
    });

    const join = button(JOIN_BUTTON, { large: true });
    join.onclick = () => {
      if (sending) return;
      scan.stop();
      latest.cancel();
      clock.clearTimeout(pause);
      const checkedBefore = lastChecked;
      lastChecked = undefined;
      const link = linkBox.value.trim();
      const folder = folderField.value.trim();
      if (link === '') {
        if (folder !== '') check(folder);
        errorLine.textContent = move ? 'Paste the link from the old computer first.' : 'Paste the link from the Photo home first.';
        return;
      }
      if (folder === '') {
        errorLine.textContent = 'Choose a folder for the photos.';
        return;
      }
      if (refused !== undefined && sameFolder(folder, refused)) {
        // Still refused: nothing is sent, and the folder stays checked.
        lastChecked = checkedBefore;
        folderLine.textContent = FOLDER_REFUSED_TEXT;
        return;
      }
      folderLine.textContent = '';
      errorLine.textContent = '';
      sending = true;
      join.disabled = true;
      client.setupJoin(link, folder).then(
        () => {
          if (left) return;
          wait(kind, { link, folder, problem: undefined });
        },
        (e: unknown) => {
          sending = false;
          join.disabled = false;
          if (left || !sameFolder(folderField.value, folder)) return;
          errorLine.textContent = joinErrorText(e, kind);
        },
      );
    };

    const step = (...children: Parameters<typeof el>[2][]) => el('li', null, ...children);
    mount(
      container,
      el(
        'div',
        { class: 'join-page' },
        el('h1', { class: 'pc-h1' }, move ? 'Join with the old computer' : 'Add this computer to the family'),
        el(
          'div',
          { class: 'card' },
          el(
            'ol',
            { class: 'steps' },
            step(
              move ? 'On the old computer, open ' : 'On the Photo home, open ',
              el('strong', null, 'Devices'),
              ', then ',
              el('strong', null, move ? 'Move to a new computer' : 'Add a computer'),
              '.',
            ),
            step(
              'Copy the link it shows to this computer, then paste it here.',
              linkBox,
              el('div', { class: 'row scan-row' }, scan.button, el('span', { class: 'muted' }, "Or hold the code that it shows in front of this computer's camera.")),
              scan.view,
              scan.line,
            ),
            step(
              move
                ? 'The photos will be copied to this folder. Use an empty folder on a drive with enough space.'
                : 'The photos go to this folder. A Viewer keeps only small previews there. Use an empty folder on a drive with enough space.',
              el('div', { class: 'row' }, folderField, change),
              folderLine,
            ),
          ),
          errorLine,
        ),
        buttonNotice(JOIN_BUTTON),
        el('div', { class: 'row' }, button('Back', { kind: 'quiet', onclick: choice }), join),
      ),
    );
    linkBox.focus();
    stopPage = () => {
      left = true;
      scan.stop();
      latest.cancel();
      clock.clearTimeout(pause);
    };

    const start = (folder: string) => {
      folderField.value = folder;
      if (folder.trim() !== '') check(folder.trim());
    };
    if (kept.folder !== undefined) start(kept.folder);
    else {
      client.setupDrives().then(
        (answer: unknown) => {
          if (left || folderField.value !== '') return;
          const drives = readDrives(answer);
          start((recommendedDrive(drives) ?? drives[0])?.suggested_folder ?? '');
        },
        () => {},
      );
    }
  };

  const wait = (kind: JoinKind, kept: Kept) => {
    leave();
    const move = kind === 'move';
    let left = false;
    let poll: TimerId | undefined;
    let shownView: string | undefined;
    let homeName: string | undefined;
    const headingText = move ? 'Join with the old computer' : 'Add this computer to the family';
    const cancel = () =>
      button('Cancel', {
        kind: 'quiet',
        onclick: () => {
          // The next poll shows what followed.
          void client.setupJoinCancel().catch(() => {});
        },
      });
    const schedule = (ms: number) => {
      clock.clearTimeout(poll);
      poll = clock.setTimeout(() => void pollOnce(), ms);
    };
    const pollOnce = async () => {
      poll = undefined;
      let s: JoinStatus;
      try {
        s = readJoinStatus(await client.setupJoinStatus());
      } catch {
        if (!left) schedule(JOIN_POLL_MS);
        return;
      }
      if (left) return;
      if (s.homeName !== undefined) homeName = s.homeName;
      const status = { ...s, homeName };
      if (s.state === 'done') {
        leave();
        options.onJoined();
        return;
      }
      if (s.state === 'failed') {
        joinPage(kind, { link: '', folder: kept.folder, problem: joinFailedText(status, kind) });
        return;
      }
      const view = statusView(s);
      if (view !== shownView) {
        shownView = view;
        draw(status);
      }
      schedule(JOIN_POLL_MS);
    };
    const draw = (s: JoinStatus) => {
      const home = homeWord(s, kind);
      // A name as it was given; the words standing for one open with a capital.
      const lead = s.homeName ?? home.charAt(0).toUpperCase() + home.slice(1);
      if (s.state === 'choose_role' && !move) {
        mount(
          container,
          el(
            'div',
            { class: 'join-wait' },
            el('h1', { class: 'pc-h1' }, headingText),
            s.familyName ? el('p', { class: 'pc-sub' }, `Joining the ${familyTitle(s.familyName)}`) : null,
          ),
        );
        renderJoinRoleDialog(container, s, {
          onChoose: async (role) => {
            try {
              await client.setupJoinRole(role);
            } catch (e) {
              return roleErrorText(e, 'joining');
            }
            if (!left) schedule(0);
            return undefined;
          },
          onCancel: () => void client.setupJoinCancel().catch(() => {}),
        });
        return;
      }
      if (s.state === 'waiting_for_photo_home' && s.code) {
        const code = s.code;
        mount(
          container,
          el(
            'div',
            { class: 'join-wait' },
            el('h1', { class: 'pc-h1' }, `Check the numbers on ${home}`),
            el(
              'div',
              { class: 'card join-numbers' },
              digitsRow(code),
              el(
                'p',
                null,
                `${lead} shows the same 4 numbers. `,
                move ? 'Click "Yes, move" there.' : 'Click "Yes, add" there.',
                s.familyName ? ` This computer then joins the ${familyTitle(s.familyName)}.` : '',
              ),
              !move && s.proposed
                ? el('p', null, 'You asked to be a ', el('strong', null, ROLE_TITLE[s.proposed]), `. ${lead} can choose another role.`)
                : null,
            ),
            el('div', { class: 'row' }, cancel()),
          ),
        );
        return;
      }
      mount(
        container,
        el(
          'div',
          { class: 'join-wait' },
          el('h1', { class: 'pc-h1' }, headingText),
          el('div', { class: 'card join-finding' }, icon('sync', 'turning'), el('p', { role: 'status' }, `Finding ${home}…`)),
          el('div', { class: 'row' }, cancel()),
        ),
      );
    };
    draw(readJoinStatus({}));
    shownView = undefined;
    stopPage = () => {
      left = true;
      clock.clearTimeout(poll);
    };
    void pollOnce();
  };

  choice();
  return leave;
}
