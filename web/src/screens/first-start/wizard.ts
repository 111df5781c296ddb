// The step bar of the setup wizards, with their buttons pinned as a footer,
// and the "Why we ask." box.

import { el } from '../../ui/dom';
import { icon } from '../../ui/pieces';

export const PINNED = 'pinned-actions';

// A row of buttons that `stepsChrome` draws as the footer.
export function pinnedActions(...buttons: (HTMLElement | null)[]): HTMLDivElement {
  return el('div', { class: `row ${PINNED}` }, buttons);
}

// The body scrolls above the pinned buttons, so that on a low window no
// control lies under them.
export function stepsChrome(names: readonly string[], index: number, body: HTMLElement): HTMLElement {
  const last = body.lastElementChild;
  const pinned = last instanceof HTMLElement && last.classList.contains(PINNED) ? last : undefined;
  pinned?.remove();
  const bar = el(
    'div',
    { class: 'step-bar', 'aria-hidden': 'true' },
    names.map((_, i) => el('span', { class: i < index ? 'seg done' : i === index ? 'seg current' : 'seg' })),
  );
  const list = el(
    'ol',
    { class: 'step-names' },
    names.map((name, i) =>
      el(
        'li',
        { class: i === index ? 'current' : undefined, 'aria-current': i === index ? 'step' : undefined },
        i < index ? `✓ ${name}` : name,
      ),
    ),
  );
  return el(
    'div',
    { class: 'wizard' },
    el(
      'div',
      { class: 'wizard-scroll' },
      el(
        'div',
        { class: 'wizard-col' },
        el('p', { class: 'step-count' }, `Step ${index + 1} of ${names.length}`),
        bar,
        list,
        body,
      ),
    ),
    pinned ? el('footer', { class: 'wizard-foot' }, el('div', { class: 'wizard-col' }, pinned)) : null,
  );
}

export function why(text: string): HTMLDivElement {
  return el(
    'div',
    { class: 'banner info why' },
    icon('info'),
    el('div', { class: 'body' }, el('strong', null, 'Why we ask. '), text),
  );
}
