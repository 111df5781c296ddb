// Pieces the pairing screens share: the four numbers to compare, and the
// button that copies a link, falling back to Ctrl+C where the clipboard
// refuses.

import { el } from '../dom';
import { button, icon } from '../ui';

export function digitsRow(code: string): HTMLElement {
  return el(
    'div',
    { class: 'digits-row', role: 'img', 'aria-label': `The numbers ${code.split('').join(' ')}` },
    ...code.split('').map((d) => el('span', { class: 'digit', 'aria-hidden': 'true' }, d)),
  );
}

export function copyLinkButton(label: string, box: HTMLInputElement, link: string, result: HTMLElement): HTMLButtonElement {
  return button([icon('copy'), ` ${label}`], {
    kind: 'secondary',
    onclick: () => {
      box.select();
      const done = () => (result.textContent = 'Copied.');
      const refused = () => (result.textContent = 'Press Ctrl+C to copy it.');
      if (!navigator.clipboard) return refused();
      navigator.clipboard.writeText(link).then(done, refused);
    },
  });
}
