// A dialog over the page that the screens of this computer's settings
// share: it names itself by its heading, gives the focus back where it was
// when it closes, and lets Escape close it only while its owner allows.

import { el, mount, type Child } from './dom';
import { overlay } from './ui';

export type Modal = {
  dialog: HTMLElement;
  // Replaces what the dialog shows; its first heading names the dialog.
  show: (...children: Child[]) => void;
  close: () => void;
  isOpen: () => boolean;
};

let modals = 0;

export function openModal(options: {
  width?: number;
  // The dialog's name while it shows no heading.
  label?: string;
  // Asked at each Escape; true closes the dialog.
  escapeCloses?: () => boolean;
  onClose?: () => void;
}): Modal {
  const shade = overlay([], options.width ?? 560);
  const dialog = shade.querySelector<HTMLElement>('.dialog') as HTMLElement;
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const id = `modal-title-${++modals}`;
  let open = true;

  const onKey = (e: KeyboardEvent) => {
    if (!open || !shade.isConnected) {
      document.removeEventListener('keydown', onKey);
      return;
    }
    if (e.key !== 'Escape' || !options.escapeCloses?.()) return;
    e.preventDefault();
    close();
  };
  const close = () => {
    if (!open) return;
    open = false;
    document.removeEventListener('keydown', onKey);
    shade.remove();
    if (before?.isConnected) before.focus();
    options.onClose?.();
  };
  const show = (...children: Child[]) => {
    mount(dialog, ...children);
    const heading = dialog.querySelector('h1, h2, h3');
    if (heading) {
      dialog.removeAttribute('aria-label');
      heading.id = id;
      dialog.setAttribute('aria-labelledby', id);
    } else {
      dialog.removeAttribute('aria-labelledby');
      if (options.label) dialog.setAttribute('aria-label', options.label);
    }
  };
  document.addEventListener('keydown', onKey);
  document.body.append(shade);
  return { dialog, show, close, isOpen: () => open && shade.isConnected };
}

export function dialogHeading(text: string): HTMLHeadingElement {
  return el('h2', { class: 'pc-h2' }, text);
}
