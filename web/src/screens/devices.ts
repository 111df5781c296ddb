// The Devices screen: its title and the hosts of its groups. The Viewer
// computers and the backup drive group run on their own; the screen only
// gives each a place and stops them when it is left.

import type { AppContext } from '../context';
import { el, mount } from '../dom';
import { renderBackupDrive } from './drives';
import { renderViewerCards } from './drives-viewer-cards';

export type DevicesOptions = { focus?: 'backup-drive' };

export function renderDevices(container: HTMLElement, ctx: AppContext, options: DevicesOptions = {}): () => void {
  const viewers = el('div', { class: 'devices-viewers' });
  const drives = el('div', { class: 'devices-backup-drive' });
  mount(container, el('h1', { class: 'pc-h1' }, 'Devices'), viewers, drives);
  // Each host is its own element, so an answer that comes after the screen
  // was left draws into nothing that is shown.
  const stops = [renderViewerCards(viewers, ctx), renderBackupDrive(drives, ctx, { embedded: true })];
  if (options.focus === 'backup-drive') drives.scrollIntoView({ block: 'start' });
  return () => {
    for (const stop of stops) {
      try {
        stop();
      } catch (e) {
        console.warn('a Devices group failed to stop', e);
      }
    }
  };
}
