import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import { advance, FakeEngine, refusal } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { FOLDER_REFUSED_TEXT } from './folder-refused';
import { renderJoinChoice } from './join-family';
import { folderErrorText, JOIN_POLL_MS, joinErrorText } from './join-family-model';

const GB = 1_000_000_000;
const FOLDER = '/media/usb/Family Photos';
let clock: ManualClock;
let engine: FakeEngine;
let host: HTMLElement;
let joined: number;
let stop: () => void = () => {};

const options = {
  free_bytes: 20 * GB,
  library_bytes: 10 * GB,
  options: [
    { role: 'photo_home', fits: true, needs_bytes: 11 * GB, suggested: false },
    { role: 'mirror', fits: true, needs_bytes: 11 * GB, suggested: false },
    { role: 'viewer', fits: true, needs_bytes: 50_000_000, suggested: true },
  ],
};
const choosing = { state: 'choose_role', code: '4821', photo_home_name: 'Study', family_name: 'Smith', proposed_role: null, role_options: options };

beforeEach(() => {
  clock = new ManualClock();
  engine = new FakeEngine(clock);
  joined = 0;
  host = document.createElement('main');
  document.body.replaceChildren(host);
  engine.answers['GET /setup/drives'] = { drives: [{ id: '/media/usb', recommended: true, suggested_folder: FOLDER }] };
  engine.answers['POST /setup/folder-check'] = { writable: true };
  engine.answers['POST /setup/join'] = { join_id: 'jn_1', state: 'connecting' };
  engine.answers['GET /setup/join'] = { state: 'connecting' };
});
afterEach(() => stop());

async function open(way: string) {
  stop = renderJoinChoice(host, engine.client(), { onBack: () => {}, onJoined: () => joined++ });
  [...host.querySelectorAll<HTMLButtonElement>('.join-option')].find((b) => b.textContent?.includes(way))?.click();
  await advance(clock, 0);
}
const press = async (label: string) => {
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label)?.click();
  await advance(clock, 0);
};
const typeLink = (text: string) => {
  const box = host.querySelector<HTMLInputElement>('.join-link') as HTMLInputElement;
  box.value = text;
};

describe('the join page', () => {
  it('checks the suggested folder at once; a FAT32 folder stays refused for a move without a request', async () => {
    engine.answers['POST /setup/folder-check'] = { writable: true, refused: 'fat32_4gb_limit' };
    await open('My old computer still works');
    expect(host.querySelector<HTMLInputElement>('.join-folder')?.value).toBe(FOLDER);
    expect(engine.bodies('POST /setup/folder-check')).toEqual([{ path: FOLDER }]);
    expect(host.querySelector('.folder-line')?.textContent).toBe(FOLDER_REFUSED_TEXT);
    typeLink('qor://pair?v=1');
    await press('Join');
    expect(engine.calls('POST /setup/join')).toHaveLength(0);
    expect(host.querySelector('.folder-line')?.textContent).toBe(FOLDER_REFUSED_TEXT);
  });

  it('accepts the same folder for a second computer', async () => {
    engine.answers['POST /setup/folder-check'] = { writable: true, refused: 'fat32_4gb_limit' };
    await open('Add this computer as a second computer');
    expect(host.querySelector('.folder-line')?.textContent).toBe('');
    typeLink(' qor://pair?v=1 ');
    await press('Join');
    expect(engine.bodies('POST /setup/join')).toEqual([{ pair_link: 'qor://pair?v=1', folder: FOLDER }]);
  });

  it('asks for the link first, and shows a refused join only for the folder it was sent for', async () => {
    await open('Add this computer as a second computer');
    await press('Join');
    expect(host.querySelector('.join-error')?.textContent).toBe('Paste the link from the Photo home first.');
    engine.answers['POST /setup/join'] = 'hold';
    typeLink('https://example.com');
    await press('Join');
    engine.release('POST /setup/join', refusal(422, 'validation_failed', { reason: 'not_a_link' }));
    await advance(clock, 0);
    expect(host.querySelector('.join-error')?.textContent).toBe('This is not the link from Add a computer. Copy the whole link and try again.');

    engine.answers['POST /setup/join'] = 'hold';
    await press('Join');
    const field = host.querySelector<HTMLInputElement>('.join-folder') as HTMLInputElement;
    field.value = '/elsewhere';
    field.dispatchEvent(new Event('input'));
    engine.release('POST /setup/join', refusal(422, 'validation_failed', { reason: 'expired' }));
    await advance(clock, 0);
    expect(host.querySelector('.join-error')?.textContent).toBe('');
  });
});

describe('the wait', () => {
  it('keeps the role dialog and the choice while the answer stays the same, and sends the role', async () => {
    engine.answers['GET /setup/join'] = choosing;
    engine.answers['POST /setup/join/role'] = {};
    await open('Add this computer as a second computer');
    typeLink('qor://pair?v=1');
    await press('Join');
    const dialog = host.querySelector('.dialog');
    expect(dialog?.getAttribute('aria-label')).toBe('Role of this computer');
    expect(dialog?.textContent).toContain('This computer has 20.0 GB free. The family photos take 10.0 GB, so a full copy fits.');
    expect(dialog?.textContent).toContain('Study shows these numbers too:');
    const mirror = host.querySelector<HTMLInputElement>('.dialog input[value=mirror]') as HTMLInputElement;
    mirror.checked = true;
    mirror.dispatchEvent(new Event('change'));
    await advance(clock, JOIN_POLL_MS * 3);
    expect(host.querySelector('.dialog')).toBe(dialog);
    expect(host.querySelector<HTMLInputElement>('.dialog input:checked')?.value).toBe('mirror');
    await press('Make it a Mirror');
    expect(engine.bodies('POST /setup/join/role')).toEqual([{ role: 'mirror' }]);

    engine.answers['GET /setup/join'] = { ...choosing, state: 'waiting_for_photo_home', proposed_role: 'mirror' };
    await advance(clock, JOIN_POLL_MS);
    expect(host.querySelector('h1')?.textContent).toBe('Check the numbers on Study');
    expect(host.textContent).toContain('You asked to be a Mirror. Study can choose another role.');
    engine.answers['GET /setup/join'] = { state: 'done' };
    await advance(clock, JOIN_POLL_MS);
    expect(joined).toBe(1);
  });

  it('keeps "Finding" through failed polls, and goes back with the folder kept and the link emptied on a failure', async () => {
    engine.answers['GET /setup/join'] = 'fail';
    await open('Add this computer as a second computer');
    typeLink('qor://pair?v=1');
    await press('Join');
    await advance(clock, JOIN_POLL_MS * 3);
    expect(host.querySelector('.join-finding')?.textContent).toBe('Finding the Photo home…');
    engine.answers['GET /setup/join'] = { state: 'failed', error: 'timeout', photo_home_name: 'Study' };
    await advance(clock, JOIN_POLL_MS);
    expect(host.querySelector<HTMLInputElement>('.join-link')?.value).toBe('');
    expect(host.querySelector<HTMLInputElement>('.join-folder')?.value).toBe(FOLDER);
    expect(host.querySelector('.join-error')?.textContent).toBe(
      'Study did not answer. Check that both computers are on and on the same home network, then try again.',
    );
  });

  it('offers only "Back" when not even a Viewer fits, which cancels the join', async () => {
    const small = { ...options, free_bytes: 10_000_000, options: options.options.map((o) => ({ ...o, fits: false, suggested: false })) };
    engine.answers['GET /setup/join'] = { ...choosing, role_options: small };
    engine.answers['DELETE /setup/join'] = {};
    await open('Add this computer as a second computer');
    typeLink('qor://pair?v=1');
    await press('Join');
    expect(host.querySelector('.dialog h2')?.textContent).toBe('This drive is too small');
    expect(host.querySelector('.dialog')?.textContent).toContain('Even a Viewer needs about 50 MB free.');
    expect([...host.querySelectorAll('.dialog button')].map((b) => b.textContent)).toEqual(['Back']);
    await press('Back');
    expect(engine.calls('DELETE /setup/join')).toHaveLength(1);
  });
});

describe('the words', () => {
  const refused = (status: number, code: string, details?: Record<string, unknown>) => new ApiError(status, { error: { code, details } });
  it.each([
    [refused(422, 'validation_failed', { reason: 'folder_has_family' }), 'second', 'This folder already holds a family. Choose an empty folder.'],
    [refused(422, 'validation_failed', { reason: 'expired' }), 'move', 'This link has expired. Open Move to a new computer on the old computer again for a new link.'],
    [refused(422, 'validation_failed', { reason: 'fat32_4gb_limit' }), 'move', FOLDER_REFUSED_TEXT],
    [refused(507, 'disk_full'), 'move', 'There is not enough free space on this drive.'],
    [refused(412, 'precondition_failed'), 'second', 'This computer is already in a family.'],
    [refused(500, 'internal'), 'second', 'Joining did not start. Try again.'],
    [new Error('offline'), 'move', 'Joining did not start. Try again.'],
  ] as const)('a refused join %#', (error, kind, want) => {
    expect(joinErrorText(error, kind)).toBe(want);
  });

  it.each([
    ['linux', 'Type the whole path of the folder, like /media/usb/Family Photos.'],
    ['windows', 'Type the whole path of the folder, with the drive, like D:\\Family Photos.'],
  ])('a relative path on %s', (platform, want) => {
    const e = refused(422, 'validation_failed', { fields: [{ field: 'path', problem: 'not_absolute' }] });
    expect(folderErrorText(e, platform)).toBe(want);
  });
});
