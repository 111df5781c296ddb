// The banner of a Home whose engine does not answer.

import { el } from '../../ui/dom';
import { banner, button } from '../../ui/pieces';

export const HOME_NOT_LOADED_TEXT = 'The photos could not be loaded: the background part of Quorrel does not answer.';

export function homeNotLoadedBanner(tryAgain: () => void): HTMLElement {
  const b = banner(
    'prob',
    'stop',
    el('p', null, HOME_NOT_LOADED_TEXT),
    el('div', { class: 'row' }, button('Try again', { kind: 'secondary', onclick: () => tryAgain() })),
  );
  b.classList.add('home-not-loaded');
  b.setAttribute('role', 'alert');
  return b;
}

// The banner where Home stands, under Home's heading.
export function homeNotLoaded(tryAgain: () => void): HTMLElement[] {
  return [el('h1', { class: 'pc-h1' }, 'Home'), homeNotLoadedBanner(tryAgain)];
}
