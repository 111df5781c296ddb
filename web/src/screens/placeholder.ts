// Screens whose own parts are not built yet: their title, so that every
// place of the shell can be reached and shows where it is.

import { el } from '../dom';
import type { Route, Screen } from '../context';

const TITLES: Record<Exclude<Route['name'], 'backup-drive'>, string> = {
  home: 'Home',
  devices: 'Devices',
  'add-phone': 'Add a phone',
  'add-computer': 'Add a computer',
  move: 'Move the Photo home',
  photos: 'Library',
  albums: 'Albums',
  album: 'Album',
  'trip-settings': 'Trip settings',
  'no-place': 'No place',
  globe: 'Globe',
  'network-help': 'Network help',
  settings: 'Settings',
  diagnostics: 'Diagnostics',
  about: 'About',
  'disk-guard': 'Free space',
};

export function placeholder(name: keyof typeof TITLES): Screen {
  return (host) => {
    host.replaceChildren(el('h1', { class: 'pc-h1' }, TITLES[name]));
  };
}
