// The Devices screen: every device of the family in one list that follows
// the engine's events, the cameras imported from, the Viewer computers and
// the backup drive group. Each group draws into a host made at the start,
// so that an answer that comes after the screen was left draws into
// nothing that is shown.

import type { AppContext } from '../../context';
import { el, mount } from '../../ui/dom';
import { folderToShowByHand, showFolderByHand } from '../library/folder-by-hand';
import { formatRelative } from '../../ui/format';
import { reloadOn } from '../../reload-on';
import { banner, button, card, icon, tag } from '../../ui/pieces';
import { showToast } from '../../ui/toast';
import {
  cameraRow,
  computerRoleText,
  folderOpenMessage,
  groupDevices,
  phoneHasFolder,
  photosLine,
  thisComputer,
} from './devices-model';
import { thisRole } from './devices-rename-model';
import { renameButton, type RenameInfo } from './devices-rename';
import { renderBackupDrive } from './drives';
import { renderViewerCards } from './drives-viewer-cards';
import { devicesAfterProgress, initialOf, phoneWithBackupProgress, readBackupProgress, type BackupProgress } from '../home/home-model';
import type { Json } from '../../ui/json';
import { LEFT_OUT_HELP, leftOutLine } from './left-out-line';
import { leftText, phoneStatusTag } from './phone-status';
import { showReconnectDialog } from './reconnect-code';
import { renderRemoveDeviceDialog } from './remove-device';

export type DevicesOptions = { focus?: 'backup-drive' };

const LIST_EVENTS = ['device.online', 'device.offline', 'device.changed', 'backup.started', 'backup.finished', 'record.changed'];
const CAMERA_EVENTS = ['camera.changed', 'record.changed', 'backup.finished'];

const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

export function renderDevices(container: HTMLElement, ctx: AppContext, options: DevicesOptions = {}): () => void {
  const { client, clock } = ctx;
  const head = el('div', { class: 'screen-head' }, el('h1', { class: 'pc-h1' }, 'Devices'), el('div', { class: 'row' }));
  const list = el('div', { class: 'devices-list' }, el('p', { class: 'muted', role: 'status' }, 'Loading…'));
  const viewers = el('div', { class: 'devices-viewers' });
  const cameras = el('div', { class: 'devices-cameras' });
  const drives = el('div', { class: 'devices-backup-drive' });
  mount(container, head, list, viewers, cameras, drives);

  let left = false;
  let shown: Json[] | undefined;
  let viewer = false;
  const rows = new Map<string, HTMLElement>();
  const newest = new Map<string, { n: number; p: BackupProgress }>();
  let progressCount = 0;
  let finished = 0;
  let known: Json[] | undefined;
  let camerasFailed = false;
  let camerasAnswered = false;
  let focusPending = options.focus === 'backup-drive';

  // --- rows ------------------------------------------------------------------

  const openFolder = async (which: Parameters<typeof client.openFolder>[0]) => {
    try {
      await client.openFolder(which);
    } catch (e) {
      const path = folderToShowByHand(e);
      if (path) showFolderByHand(path);
      else showToast(folderOpenMessage(e), { failed: true, clock });
    }
  };

  const renameInfo = (): RenameInfo => ({ all: shown ?? [], thisRole: thisRole(shown ?? []), onDone: () => void load() });

  const removeButton = (d: Json) =>
    button('Remove', {
      kind: 'danger-quiet',
      onclick: () => void renderRemoveDeviceDialog(ctx, d, () => void load()),
    });

  const phoneRow = (d: Json): HTMLElement => {
    const id = textOf(d.id);
    const last =
      typeof d.last_backup_ms === 'number' && Number.isFinite(d.last_backup_ms)
        ? `last backup ${formatRelative(d.last_backup_ms, clock.now())}`
        : 'not backed up yet';
    const stats = typeof d.stats === 'object' && d.stats !== null ? (d.stats as Json) : undefined;
    const line = [textOf(d.model), stats ? photosLine(stats) : '', last].filter((t) => t !== '').join(' · ');
    const leftOut = stats ? leftOutLine(stats.left_out) : undefined;
    const hasFolder = phoneHasFolder(d, viewer);
    return el(
      'div',
      { class: 'device-row phone', 'data-device': id },
      el('span', { class: 'avatar', 'aria-hidden': 'true' }, initialOf(d.name)),
      el(
        'div',
        { class: 'who' },
        el('div', { class: 'device-name' }, textOf(d.name)),
        el('div', { class: 'muted' }, line),
        leftOut ? el('div', { class: 'muted left-out', title: LEFT_OUT_HELP }, leftOut) : null,
        el(
          'div',
          { class: 'row links' },
          button('See its photos', { kind: 'quiet', onclick: () => ctx.navigate({ name: 'photos', device: id }) }),
          button('Open folder', {
            kind: 'quiet',
            disabled: !hasFolder,
            onclick: () => void openFolder({ which: 'device', device_id: id }),
          }),
        ),
      ),
      el('div', { class: 'state' }, phoneStatusTag(d, clock.now())),
      renameButton(ctx, d, renameInfo()),
      removeButton(d),
    );
  };

  const leftRow = (d: Json): HTMLElement =>
    el(
      'div',
      { class: 'device-row left', 'data-device': textOf(d.id) },
      el('span', { class: 'avatar sign', 'aria-hidden': 'true' }, initialOf(d.name)),
      el(
        'div',
        { class: 'who' },
        el('div', { class: 'device-name' }, textOf(d.name)),
        el(
          'div',
          { class: 'muted' },
          d.kind === 'phone'
            ? [textOf(d.model), 'Its photos stay on this computer.'].filter((t) => t !== '').join(' · ')
            : computerRoleText(d.role),
        ),
      ),
      el('div', { class: 'state' }, tag('neutral', null, leftText(d))),
      removeButton(d),
    );

  const computerRow = (d: Json, photoHome: boolean): HTMLElement =>
    el(
      'div',
      { class: 'device-row computer', 'data-device': textOf(d.id) },
      el('span', { class: 'avatar sign', 'aria-hidden': 'true' }, icon('computer')),
      el(
        'div',
        { class: 'who' },
        el('div', { class: 'device-name' }, textOf(d.name), d.this === true ? el('span', { class: 'muted' }, ' (this computer)') : null),
        el('div', { class: 'muted' }, computerRoleText(d.role)),
      ),
      renameButton(ctx, d, renameInfo()),
      d.this === true
        ? photoHome
          ? button('Move to a new computer', { kind: 'secondary', onclick: () => ctx.navigate({ name: 'move' }) })
          : null
        : removeButton(d),
    );

  // --- the list ---------------------------------------------------------------

  const drawList = (items: Json[]) => {
    shown = items;
    const me = thisComputer(items);
    viewer = me.viewer;
    mount(
      head.querySelector('.row') as HTMLElement,
      me.photoHome
        ? [
            button('Reconnect phones', { kind: 'secondary', onclick: () => void showReconnectDialog(client) }),
            button([icon('plus'), ' Add a computer'], { kind: 'secondary', onclick: () => ctx.navigate({ name: 'add-computer' }) }),
          ]
        : null,
      button([icon('plus'), ' Add a phone'], { onclick: () => ctx.navigate({ name: 'add-phone' }) }),
    );
    const groups = groupDevices(items);
    rows.clear();
    const phones = groups.phones.map((d) => {
      const row = phoneRow(d);
      rows.set(textOf(d.id), row);
      return row;
    });
    const computers = [...groups.computers.map((d) => computerRow(d, me.photoHome)), ...groups.leftComputers.map(leftRow)];
    mount(
      list,
      el('h2', { class: 'pc-h2' }, 'Phones'),
      phones.length + groups.left.length > 0
        ? el('div', { class: 'card rows' }, phones, groups.left.map(leftRow))
        : card(undefined, 'No phones yet.'),
      el('h2', { class: 'pc-h2' }, 'Computers'),
      el('div', { class: 'card rows' }, computers),
    );
  };

  let listAsk = 0;
  const load = async () => {
    listAsk += 1;
    const mine = listAsk;
    const fromProgress = progressCount;
    const fromFinished = finished;
    let items: Json[];
    try {
      const answer = await client.devices();
      items = Array.isArray(answer?.items) ? answer.items.filter((d: unknown) => typeof d === 'object' && d !== null) : [];
    } catch {
      if (!left && shown === undefined && mine === listAsk) {
        mount(list, banner('prob', 'stop', 'The device list could not be loaded. Try again.'));
      }
      return;
    }
    if (left || mine !== listAsk) return;
    // The load that the finish brings draws the end of that backup.
    if (finished !== fromFinished) return;
    const events = [...newest.values()].filter((x) => x.n > fromProgress).map((x) => x.p);
    drawList(devicesAfterProgress(items, events).devices);
    drawCameras();
    focusOnce();
  };

  const onProgress = (data: unknown) => {
    const p = readBackupProgress(data);
    if (!p) return;
    progressCount += 1;
    newest.set(p.device_id, { n: progressCount, p });
    if (!shown) return;
    const at = shown.findIndex((d) => d.kind === 'phone' && d.id === p.device_id);
    const row = rows.get(p.device_id);
    const phone = shown[at];
    if (at < 0 || !phone || !row?.isConnected) return;
    const moved = phoneWithBackupProgress(phone, p);
    shown = shown.slice();
    shown[at] = moved;
    const next = phoneRow(moved);
    row.replaceWith(next);
    rows.set(p.device_id, next);
  };

  const onFinished = (data: unknown) => {
    finished += 1;
    const id = typeof data === 'object' && data !== null ? (data as Json).device_id : undefined;
    if (typeof id === 'string') newest.delete(id);
  };

  // --- cameras ---------------------------------------------------------------

  const drawCameras = () => {
    if (shown === undefined) return;
    if (viewer) {
      mount(cameras);
      return;
    }
    if (known === undefined) {
      mount(cameras, camerasFailed ? [el('h2', { class: 'pc-h2' }, 'Cameras'), card(undefined, 'The cameras could not be loaded.')] : null);
      return;
    }
    const now = clock.now();
    mount(
      cameras,
      el('h2', { class: 'pc-h2' }, 'Cameras'),
      known.length === 0
        ? card(undefined, 'Cameras you import from appear here.')
        : el(
            'div',
            { class: 'card rows' },
            known.map((c) => {
              const words = cameraRow(c, now);
              const id = textOf(c.id);
              return el(
                'div',
                { class: 'device-row camera', 'data-camera': id },
                el('span', { class: 'avatar sign', 'aria-hidden': 'true' }, icon('camera')),
                el(
                  'div',
                  { class: 'who' },
                  el('div', { class: 'device-name' }, words.title),
                  el('div', { class: 'muted' }, words.owner),
                  el(
                    'div',
                    { class: 'row links' },
                    button('See its photos', { kind: 'quiet', onclick: () => ctx.navigate({ name: 'photos', camera: id }) }),
                    button('Open folder', {
                      kind: 'quiet',
                      disabled: !words.hasItems,
                      onclick: () => void openFolder({ which: 'camera', camera_id: id }),
                    }),
                  ),
                ),
                el(
                  'div',
                  { class: 'state' },
                  el('div', null, words.items),
                  words.lastImport ? el('div', { class: 'muted', title: words.lastImport.exact }, words.lastImport.text) : null,
                ),
              );
            }),
          ),
    );
  };

  let cameraAsk = 0;
  const loadCameras = async () => {
    cameraAsk += 1;
    const mine = cameraAsk;
    try {
      const answer = await client.knownCameras();
      if (left || mine !== cameraAsk) return;
      known = Array.isArray(answer?.items) ? answer.items.filter((c: unknown) => typeof c === 'object' && c !== null) : [];
    } catch {
      if (left || mine !== cameraAsk) return;
      // A later failure keeps the list that is shown.
      camerasFailed = known === undefined;
    }
    camerasAnswered = true;
    drawCameras();
    focusOnce();
  };

  // Once the groups above it are drawn, so that they do not push it away.
  const focusOnce = () => {
    if (!focusPending || left || shown === undefined) return;
    if (!viewer && !camerasAnswered) return;
    focusPending = false;
    drives.scrollIntoView({ block: 'start' });
  };

  // --- start -------------------------------------------------------------------

  const stops = [renderViewerCards(viewers, ctx), renderBackupDrive(drives, ctx, { embedded: true })];
  void load();
  void loadCameras();
  const offs = [
    reloadOn(ctx, LIST_EVENTS, load),
    reloadOn(ctx, CAMERA_EVENTS, loadCameras),
    ctx.onEvent('backup.progress', onProgress),
    ctx.onEvent('backup.finished', onFinished),
  ];
  return () => {
    left = true;
    for (const stop of [...offs, ...stops]) {
      try {
        stop();
      } catch (e) {
        console.warn('a Devices group failed to stop', e);
      }
    }
  };
}
