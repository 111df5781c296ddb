import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeEngine, advance, refusal, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { FILL_BOTH_TEXT, FINISH_FAILED_TEXT, renderFirstStart } from './first-start';
import {
  CHOOSE_FOLDER_TEXT,
  DISK_FULL_TEXT,
  DRIVES_FAILED_TEXT,
  FOLDER_FAILED_TEXT,
  NOT_WRITABLE_TEXT,
  TYPING_PAUSE_MS,
} from './first-start-folder';
import { FOLDER_REFUSED_TEXT } from './folder-refused';
import { KEYRING_NOTE, KEY_FILE_NOTE, keyStuckText } from './key-store-text';
import { START_OVER_FAILED_TEXT } from './key-stuck-panel';

const WORDS = ['apple', 'brick', 'cloud', 'delta', 'eagle', 'fern', 'grape', 'house', 'iron', 'jazz', 'kite', 'lemon'];
const CHECK = 'POST /setup/folder-check';
const CREATE = 'POST /setup/create';
const DRIVES = {
  drives: [
    { id: '/', label: 'System', kind: 'internal', free_bytes: 4e10, total_bytes: 1e11, recommended: false, suggested_folder: '/home/a/Quorrel', note: 'small_system_drive' },
    { id: '/media/a/Big', label: 'Big', kind: 'internal', free_bytes: 9e11, total_bytes: 1e12, recommended: true, suggested_folder: '/media/a/Big/Family Photos' },
    { id: '/media/a/Stick', label: '', kind: 'usb', free_bytes: 1e9, total_bytes: 2e9, recommended: false },
  ],
};
const FINE = { writable: true, refused: null, warnings: [], existing_family: null };

let clock: ManualClock;
let engine: FakeEngine;
let container: HTMLElement;
let outcome: string[];

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  Object.assign(engine.answers, {
    'GET /engine': { setup_done: false, key_store: 'file', platform: 'linux' },
    'GET /setup': { family_created: false, step: 'names' },
    'GET /setup/drives': DRIVES,
    [CHECK]: FINE,
    [CREATE]: { family_id: 'f1' },
    'POST /terms/accept': {},
    'GET /setup/recovery-words': { words: WORDS },
    'POST /setup/recovery-words/later': {},
    'POST /setup/finish': { step: 'done' },
    'GET /network/diagnostics': { firewall: { kind: 'none', blocks_now: false }, local_network_permission: 'granted' },
  });
  document.body.replaceChildren();
  container = document.createElement('main');
  document.body.append(container);
  outcome = [];
});
afterEach(() => {
  vi.restoreAllMocks();
  delete window.webkit;
});

async function start() {
  renderFirstStart(container, engine.client(), {
    onFinished: () => outcome.push('finished'),
    onContinued: () => outcome.push('continued'),
    onShownAgain: () => outcome.push('shown again'),
  });
  await settle();
}
const h1 = () => container.querySelector('h1')?.textContent;
const input = (id: string) => container.querySelector<HTMLInputElement>(`#${id}`)!;
function type(id: string, text: string) {
  const f = input(id);
  f.value = text;
  f.dispatchEvent(new Event('input'));
}
async function press(label: string) {
  const b = [...container.querySelectorAll('button')].find((x) => x.textContent?.trim() === label);
  if (!b) throw new Error(`no button "${label}"`);
  b.click();
  await settle();
}
const status = () => container.querySelector('.folder-status')?.textContent;
async function toFolderStep(family = 'Smith') {
  await start();
  type('family-name', family);
  type('your-name', 'Anna');
  await press('Create the family');
}

describe('step 1', () => {
  it('starts in "Family name" and says the family title as it is typed', async () => {
    await start();
    expect(h1()).toBe('Welcome to Quorrel');
    expect(container.querySelector('.step-count')?.textContent).toBe('Step 1 of 4');
    expect(document.activeElement).toBe(input('family-name'));
    const hint = () => container.querySelector('#family-name-line')?.textContent;
    expect(hint()).toBe('For example, if you type Smith, the app says "the Smith family".');
    type('family-name', 'Smith');
    expect(hint()).toBe('The app will say "the Smith family".');
    type('family-name', 'Carter family');
    expect(hint()).toBe('The app will say "the Carter family".');
    expect(container.querySelector('.wizard-foot')?.textContent).toBe('Continue a family that already existsCreate the family');
    expect(container.textContent).toContain('By clicking Create the family you accept the terms of use and have read the privacy policy.');
  });

  it.each([
    ['', 'Anna'],
    ['Smith', '   '],
    ['  ', ''],
  ])('names %j and %j say "Please fill in both names." and go nowhere', async (family, you) => {
    await start();
    type('family-name', family);
    type('your-name', you);
    await press('Create the family');
    expect(container.querySelector('[role=alert]')?.textContent).toBe(FILL_BOTH_TEXT);
    expect(h1()).toBe('Welcome to Quorrel');
    expect(engine.calls('GET /setup/drives')).toEqual([]);
  });

  it.each([
    [{ key_store: 'file' }, [KEY_FILE_NOTE]],
    [{ key_store: 'secret_service', key_store_notice: 'earlier_key_set_aside' }, [KEYRING_NOTE, 'A family key of an earlier installation']],
    [{ key_store: 'something_else' }, []],
    [{ key_store: 'file', key_store_wait: 'not_available' }, ["Waiting for this computer's key store to start."]],
    [{ key_store: 'file', key_store_wait: 'marker_unreadable', key_store_problem: 'marker' }, [keyStuckText('marker')]],
  ])('the key note for %j', async (info, texts) => {
    engine.answers['GET /engine'] = { setup_done: false, ...info };
    await start();
    const banners = [...container.querySelectorAll('.key-note .banner')].map((b) => b.textContent ?? '');
    expect(banners).toHaveLength(texts.length);
    texts.forEach((t, i) => expect(banners[i]).toContain(t));
  });
});

describe('the stuck panel', () => {
  it('enables its button only for "start over" typed, and starts over', async () => {
    engine.answers['GET /engine'] = [{ setup_done: false, key_store_problem: 'lost' }, { setup_done: false, key_store: 'file' }];
    engine.answers['POST /setup/start-over'] = [refusal(500, 'internal'), {}];
    await start();
    const go = () => [...container.querySelectorAll('button')].find((b) => b.textContent === 'Start over on this computer')!;
    expect(container.textContent).toContain('Type "start over" to confirm.');
    expect(input('start-over-words').placeholder).toBe('start over');
    for (const [typed, enabled] of [
      ['', false],
      ['startover', false],
      ['start  over', false],
      ['  START OVER ', true],
      ['Start Over', true],
    ] as const) {
      type('start-over-words', typed);
      expect(go().disabled, typed).toBe(!enabled);
    }
    go().click();
    expect(go().disabled).toBe(true);
    await settle();
    expect(container.querySelector('.key-stuck')?.textContent).toContain(START_OVER_FAILED_TEXT);
    expect(go().disabled).toBe(false);
    go().click();
    await settle();
    expect(engine.bodies('POST /setup/start-over')).toEqual([{ confirm_family_name: 'start over' }, { confirm_family_name: 'start over' }]);
    expect(container.querySelector('.key-stuck')).toBeNull();
    expect(container.querySelector('.key-note')?.textContent).toBe(KEY_FILE_NOTE);
  });
});

describe('step 2', () => {
  it('shows the drives with the recommended one chosen and its folder', async () => {
    await toFolderStep('Carter family');
    expect(h1()).toBe('Where should the Carter family photos live?');
    const cards = [...container.querySelectorAll('.drive-card')];
    expect(cards.map((c) => c.getAttribute('aria-pressed'))).toEqual(['false', 'true', 'false']);
    expect(cards.map((c) => c.querySelector('strong')?.textContent)).toEqual(['System · /', 'Big · /media/a/Big', '/media/a/Stick']);
    expect(cards[1]?.textContent).toContain('Recommended');
    expect(cards[2]?.textContent).toContain('USB drive, 2.0 GB');
    expect(input('photo-folder').value).toBe('/media/a/Big/Family Photos');
    expect(container.querySelector('.why')?.textContent).toContain('like /media/a/Big/Family Photos/Anna/2026/07,');
    expect(container.querySelector<HTMLElement>('.mac-note')?.hidden).toBe(true);
    expect(engine.calls(CHECK)).toEqual([]);
  });

  it('checks a typed folder 400 ms after the last keystroke, and a same folder not again', async () => {
    engine.answers[CHECK] = (body: { path: string }) => (body.path.includes('old') ? { ...FINE, existing_family: { family_name: 'Jones' } } : FINE);
    await toFolderStep();
    type('photo-folder', '/srv/ol');
    await advance(clock, 300);
    type('photo-folder', '/srv/old');
    await advance(clock, TYPING_PAUSE_MS - 1);
    expect(engine.calls(CHECK)).toEqual([]);
    await advance(clock, 1);
    expect(engine.bodies(CHECK)).toEqual([{ path: '/srv/old' }]);
    expect(status()).toBe(
      'This folder already holds the Jones family. Continue that family here, or choose a different, empty folder. Continue this family',
    );
    type('photo-folder', ' /srv/old/ ');
    await advance(clock, 1_000);
    expect(engine.calls(CHECK)).toHaveLength(1);
    expect(status()).toContain('Jones family');
    type('photo-folder', '/srv/OLD');
    expect(status()).toBe('');
    await advance(clock, TYPING_PAUSE_MS);
    expect(engine.bodies(CHECK)).toEqual([{ path: '/srv/old' }, { path: '/srv/OLD' }]);
  });

  it('never shows an answer for a folder left meanwhile; a card and a pick check at once', async () => {
    const picked: unknown[] = [];
    window.webkit = {
      messageHandlers: { qor: { postMessage: async (m) => (picked.push(m), m.cmd === 'pick_folder' ? '/mnt/b' : null) } },
    };
    engine.answers[CHECK] = 'hold';
    await toFolderStep();
    container.querySelectorAll<HTMLElement>('.drive-card')[0]!.click();
    await settle();
    expect(input('photo-folder').value).toBe('/home/a/Quorrel');
    await press('Change folder');
    expect(picked).toEqual([{ cmd: 'pick_folder', args: { start: '/home/a/Quorrel' } }]);
    expect(input('photo-folder').value).toBe('/mnt/b');
    expect(engine.bodies(CHECK)).toEqual([{ path: '/home/a/Quorrel' }, { path: '/mnt/b' }]);
    engine.release(CHECK, { ...FINE, refused: 'fat32_4gb_limit' });
    await settle();
    expect(status()).toBe('');
    engine.release(CHECK, { ...FINE, refused: true });
    await settle();
    expect(status()).toBe(FOLDER_REFUSED_TEXT);
  });

  it('warns once per folder: a second "Continue" makes the family, a folder left and come back to warns again', async () => {
    engine.answers[CHECK] = (body: { path: string }) =>
      body.path.includes('Dropbox') ? { ...FINE, warnings: ['cloud_synced_folder'] } : FINE;
    await toFolderStep();
    type('photo-folder', '/home/a/Dropbox/Photos');
    await press('Continue');
    const warning =
      'This folder is inside a cloud-synced folder (OneDrive, iCloud Drive or Dropbox), which can clash with it. Click Continue again to use this folder anyway.';
    expect(status()).toBe(warning);
    type('photo-folder', '/home/a/Elsewhere');
    await advance(clock, TYPING_PAUSE_MS);
    type('photo-folder', '/home/a/Dropbox/Photos/');
    await advance(clock, TYPING_PAUSE_MS);
    expect(status()).toBe('');
    await press('Continue');
    expect(status()).toBe(warning);
    expect(engine.calls(CREATE)).toEqual([]);
    await press('Continue');
    expect(engine.bodies(CREATE)).toEqual([{ family_name: 'Smith', your_name: 'Anna', folder: '/home/a/Dropbox/Photos/' }]);
    expect(engine.bodies('POST /terms/accept')).toEqual([{ version: '2026-10-12' }]);
    expect(container.querySelector('.step-count')?.textContent).toBe('Step 3 of 4');
    expect(container.querySelectorAll('.word-list li')).toHaveLength(12);
  });

  it('drops a "Continue" answer for a folder changed meanwhile', async () => {
    engine.answers[CHECK] = 'hold';
    await toFolderStep();
    await press('Continue');
    expect(status()).toBe('Checking the folder…');
    type('photo-folder', '/elsewhere');
    engine.release(CHECK, FINE);
    await settle();
    expect(engine.calls(CREATE)).toEqual([]);
  });

  it.each([
    [{ ...FINE, writable: false }, NOT_WRITABLE_TEXT],
    [{ ...FINE, refused: 'fat32_4gb_limit' }, FOLDER_REFUSED_TEXT],
    [{ ...FINE, existing_family: { family_name: 'Jones family' } }, 'This folder already holds the Jones family.'],
  ])('"Continue" on %j says so', async (answer, text) => {
    engine.answers[CHECK] = answer;
    await toFolderStep();
    await press('Continue');
    expect(status()).toContain(text);
    expect(engine.calls(CREATE)).toEqual([]);
  });

  it('"Continue this family" continues the family found in the checked folder, at its words, and Back returns to step 1', async () => {
    engine.answers[CHECK] = { ...FINE, existing_family: { family_name: 'Jones', devices: 3 } };
    await toFolderStep();
    type('photo-folder', '  /srv/old/Family Photos ');
    await advance(clock, TYPING_PAUSE_MS);
    await press('Continue this family');
    expect(h1()).toBe('Type your family recovery key');
    expect(engine.calls(CREATE)).toEqual([]);
    // The words' Back shows the folder and family that were found.
    await press('Back');
    expect(input('cf-folder').value).toBe('/srv/old/Family Photos');
    await settle();
    expect(container.querySelector('.cf-found')?.textContent).toBe('/srv/old/Family Photos holds the Jones family3 phones and computers wrote to it.');
    await press('Back');
    expect(h1()).toBe('Welcome to Quorrel');
  });

  it('an empty drive list leaves the field empty, and "Continue" asks for a folder', async () => {
    engine.answers['GET /setup/drives'] = { drives: [] };
    await toFolderStep();
    expect(container.querySelectorAll('.drive-card')).toHaveLength(0);
    expect(input('photo-folder').value).toBe('');
    await press('Continue');
    expect(status()).toBe(CHOOSE_FOLDER_TEXT);
  });

  it('a drive list that timed out is asked once more 5 s later, by itself', async () => {
    engine.answers['GET /setup/drives'] = ['hold', DRIVES];
    await toFolderStep();
    await advance(clock, 120_000);
    expect(container.textContent).toContain(DRIVES_FAILED_TEXT);
    await advance(clock, 5_000);
    expect(engine.calls('GET /setup/drives')).toHaveLength(2);
    expect(container.querySelectorAll('.drive-card')).toHaveLength(3);
  });

  it('shows the Mac note only on a Mac', async () => {
    engine.answers['GET /engine'] = { setup_done: false, platform: 'macos' };
    await toFolderStep();
    expect(container.querySelector<HTMLElement>('.mac-note')?.hidden).toBe(false);
  });

  it('Back shows step 1 with the names typed', async () => {
    await toFolderStep();
    await press('Back');
    expect(input('family-name').value).toBe('Smith');
    expect(input('your-name').value).toBe('Anna');
  });
});

describe('a failed creation', () => {
  it.each([
    [refusal(507, 'disk_full'), DISK_FULL_TEXT],
    [refusal(422, 'validation_failed', { reason: 'fat32_4gb_limit' }), FOLDER_REFUSED_TEXT],
    [refusal(422, 'validation_failed', { fields: { family_name: 'too_long' } }), FOLDER_FAILED_TEXT],
    ['fail', FOLDER_FAILED_TEXT],
  ])('%j: step 2 again with the folder tried and %j', async (answer, text) => {
    engine.answers[CREATE] = answer;
    await toFolderStep();
    type('photo-folder', '/srv/photos');
    await press('Continue');
    await settle();
    expect(h1()).toBe('Where should the Smith family photos live?');
    expect(input('photo-folder').value).toBe('/srv/photos');
    expect(status()).toBe(text);
  });

  it.each([
    [refusal(409, 'key_store_refused', { reason: 'other_user' }), 'The folder for the family key belongs to another user.'],
    [refusal(409, 'key_store_locked', { reason: 'not_available' }), 'then press Back and try again.'],
  ])('%j: the key refused screen, whose Back draws step 2 anew', async (answer, text) => {
    engine.answers[CREATE] = answer;
    await toFolderStep();
    type('photo-folder', '/srv/photos');
    await press('Continue');
    expect(container.querySelector('.key-refused .banner')?.textContent).toContain(text);
    await press('Back');
    expect(input('photo-folder').value).toBe('/media/a/Big/Family Photos');
    expect(status()).toBe('');
  });

  it('a lost key goes back to step 1, whose panel shows it', async () => {
    engine.answers[CREATE] = refusal(409, 'key_store_lost');
    engine.answers['GET /engine'] = [{ setup_done: false, key_store: 'file' }, {}, { key_store_problem: 'lost' }];
    await toFolderStep();
    await press('Continue');
    expect(h1()).toBe('Welcome to Quorrel');
    expect(input('family-name').value).toBe('Smith');
    expect(container.querySelector('.key-stuck')).not.toBeNull();
  });
});

describe('steps 3 and 4', () => {
  async function toReady() {
    await toFolderStep();
    await press('Continue');
    await press('Later');
  }

  it('"Later" opens Ready, whose button finishes the setup', async () => {
    engine.answers['POST /setup/finish'] = [refusal(500, 'internal'), { step: 'done' }];
    await toReady();
    expect(h1()).toBe('The Smith family is ready');
    expect(container.querySelector('.step-count')?.textContent).toBe('Step 4 of 4');
    expect([...container.querySelectorAll('.step-names li')].map((l) => l.textContent)).toEqual([
      '✓ Your family',
      '✓ Where photos live',
      '✓ Recovery key',
      'Ready',
    ]);
    expect(container.querySelector('.network-place')?.textContent).toBe('Phones on your home network can reach this computer.');
    await press('Add the first phone');
    expect(container.textContent).toContain(FINISH_FAILED_TEXT);
    await press('Add the first phone');
    expect(outcome).toEqual(['finished']);
  });

  it('the window shown again finishes the setup and opens Home, once', async () => {
    let state: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state);
    const set = async (next: DocumentVisibilityState) => {
      state = next;
      document.dispatchEvent(new Event('visibilitychange'));
      await settle();
    };
    await toReady();
    await set('hidden');
    await set('visible');
    await set('hidden');
    await set('visible');
    expect(outcome).toEqual(['shown again']);
    expect(engine.calls('POST /setup/finish')).toHaveLength(1);
  });

  it.each([
    ['recovery_key', 'Step 3 of 4'],
    ['ready', 'Step 4 of 4'],
  ])('a reload with the family made goes on at %s', async (step, shown) => {
    engine.answers['GET /setup'] = { family_created: true, step };
    engine.answers['GET /engine'] = { setup_done: false, family_name: 'Carter family' };
    await start();
    expect(container.querySelector('.step-count')?.textContent).toBe(shown);
    if (step === 'ready') expect(h1()).toBe('The Carter family is ready');
  });

  it('a reload answer that comes after typing began stays on step 1', async () => {
    engine.answers['GET /setup'] = 'hold';
    await start();
    type('family-name', 'S');
    engine.release('GET /setup', { family_created: true, step: 'ready' });
    await settle();
    expect(h1()).toBe('Welcome to Quorrel');
  });
});
