// The Globe: loaded the first time it is opened, with its own style sheet.

import './globe.css';
import { el } from '../dom';
import type { Screen } from '../context';

export const globeScreen: Screen = (host) => {
  host.replaceChildren(el('div', { class: 'globe-screen' }, el('h1', { class: 'pc-h1' }, 'Globe')));
  return () => host.replaceChildren();
};
