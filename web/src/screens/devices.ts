// The Devices screen: its title and the hosts of its groups. The Viewer
// computers and the backup drive group run on their own; the screen only
// gives each a place and stops them when it is left.

import type { AppContext } from '../context';
import { el, mount } from '../dom';
import { banner, button, icon } from '../ui';
import { renderBackupDrive } from './drives';
import { renderViewerCards } from './drives-viewer-cards';
import { thisRole } from './devices-rename-model';
import { renameButton } from './devices-rename';
import type { Json } from './home-model';

export type DevicesOptions = { focus?: 'backup-drive' };

export function renderDevices(container: HTMLElement, ctx: AppContext, options: DevicesOptions = {}): () => void {
  const list = el('div', { class: 'devices-list' }, el('p', { class: 'muted' }, 'Loading…'));
  // Only a Photo home adds computers; it shows once the list says which this is.
  const addComputer = el('span', { class: 'devices-add-computer' });
  const viewers = el('div', { class: 'devices-viewers' });
  const drives = el('div', { class: 'devices-backup-drive' });
  mount(
    container,
    el(
      'div',
      { class: 'screen-head' },
      el('h1', { class: 'pc-h1' }, 'Devices'),
      el(
        'div',
        { class: 'row' },
        addComputer,
        button([icon('plus'), ' Add a phone'], { onclick: () => ctx.navigate({ name: 'add-phone' }) }),
      ),
    ),
    list,
    viewers,
    drives,
  );
  let left = false;
  let drawn = false;
  const load = async () => {
    let items: Json[];
    try {
      const answer = await ctx.client.devices();
      items = Array.isArray(answer?.items) ? answer.items.filter((d: unknown) => typeof d === 'object' && d !== null) : [];
    } catch {
      if (!left && !drawn) mount(list, banner('prob', 'stop', 'The device list could not be loaded. Try again.'));
      return;
    }
    if (left) return;
    drawn = true;
    const info = { all: items, thisRole: thisRole(items), onDone: () => void load() };
    mount(
      addComputer,
      info.thisRole === 'photo_home'
        ? button([icon('plus'), ' Add a computer'], { kind: 'secondary', onclick: () => ctx.navigate({ name: 'add-computer' }) })
        : null,
    );
    const row = (d: Json) =>
      el(
        'div',
        { class: 'device-row', 'data-device': String(d.id ?? '') },
        icon(d.kind === 'phone' ? 'phone' : 'computer'),
        el('span', { class: 'device-name' }, typeof d.name === 'string' ? d.name : ''),
        d.kind === 'computer' && d.this === true ? el('span', { class: 'muted' }, ' (this computer)') : null,
        renameButton(ctx, d, info),
      );
    const phones = items.filter((d) => d.kind === 'phone');
    const computers = items.filter((d) => d.kind === 'computer');
    mount(
      list,
      el('h2', { class: 'pc-h2' }, 'Phones'),
      phones.length > 0 ? el('div', { class: 'card rows' }, ...phones.map(row)) : el('div', { class: 'card' }, 'No phones yet.'),
      el('h2', { class: 'pc-h2' }, 'Computers'),
      el('div', { class: 'card rows' }, ...computers.map(row)),
    );
  };
  void load();
  // Each host is its own element, so an answer that comes after the screen
  // was left draws into nothing that is shown.
  const stops = [renderViewerCards(viewers, ctx), renderBackupDrive(drives, ctx, { embedded: true })];
  if (options.focus === 'backup-drive') drives.scrollIntoView({ block: 'start' });
  return () => {
    left = true;
    for (const stop of stops) {
      try {
        stop();
      } catch (e) {
        console.warn('a Devices group failed to stop', e);
      }
    }
  };
}
