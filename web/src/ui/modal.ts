// The one dialog over the page that every screen opens: it names itself by
// its heading, keeps the keyboard inside while it is open (Tab and Shift+Tab
// go round its own controls, never to the menu behind the veil), gives the
// focus back where it was when it closes, and lets Escape close it only
// while its owner allows. Dialogs opened over others stack: only the top
// one hears the keys, before the screens under it (the listener runs in the
// capture phase), so an Escape that closes a dialog does nothing else.

import { el, mount, successorOf, type Child } from './dom';
import { overlay } from './pieces';

export type Modal = {
  // The veil over the page that holds the dialog.
  shade: HTMLElement;
  dialog: HTMLElement;
  // Replaces what the dialog shows; its first heading names the dialog.
  show: (...children: Child[]) => void;
  close: () => void;
  isOpen: () => boolean;
};

export type ModalOptions = {
  width?: number;
  // The dialog's name; without it, the heading it shows names it.
  label?: string;
  // Asked at each Escape; true closes the dialog. Without it Escape is held.
  escapeCloses?: () => boolean;
  onClose?: () => void;
  // Where the dialog lives; a screen's own element takes its dialog away
  // with it when the screen is left. The page's body unless given.
  host?: HTMLElement;
};

type Open = { shade: HTMLElement; dialog: HTMLElement; escape: (e: KeyboardEvent) => void };

// The open dialogs, the newest last.
const opened: Open[] = [];
let modals = 0;

const kFocusable = [
  'a[href]',
  'area[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'iframe',
  'summary',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]',
].join(',');

// The controls Tab stops at inside `root`, in the order Tab visits them
// where no positive tabindex changes it (the page sets none). A group of
// radios is one stop: its checked radio, else its first.
export function tabStops(root: HTMLElement): HTMLElement[] {
  const radios = new Set<string>();
  return [...root.querySelectorAll<HTMLElement>(kFocusable)].filter((node) => {
    if (node.tabIndex < 0 || node.closest('[inert]')) return false;
    if (node.getClientRects().length === 0) return false;
    if (node instanceof HTMLInputElement && node.type === 'radio' && node.name !== '') {
      const group = [...root.querySelectorAll<HTMLInputElement>('input[type="radio"]')].filter((r) => r.name === node.name);
      const stop = group.find((r) => r.checked && !r.disabled) ?? group.find((r) => !r.disabled);
      if (stop !== node || radios.has(node.name)) return false;
      radios.add(node.name);
    }
    return true;
  });
}

function topDialog(): Open | undefined {
  // A dialog whose screen was replaced went with it.
  for (let i = opened.length - 1; i >= 0; i--) if (!opened[i]?.shade.isConnected) opened.splice(i, 1);
  if (opened.length === 0) document.removeEventListener('keydown', onKey, true);
  return opened[opened.length - 1];
}

// A dialog that is not one of these (the photo viewer) keeps its own keys.
function inOtherDialog(node: unknown): boolean {
  if (!(node instanceof Element)) return false;
  const dialog = node.closest('[aria-modal="true"]');
  return dialog !== null && !opened.some((o) => o.dialog === dialog);
}

function onKey(e: KeyboardEvent) {
  const top = topDialog();
  if (!top || e.defaultPrevented || inOtherDialog(document.activeElement)) return;
  if (e.key === 'Escape') return top.escape(e);
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
  // The focus may be behind the dialog (a click on the veil, a screen that
  // drew itself anew): the next Tab brings it in.
  const stops = tabStops(top.dialog);
  const at = document.activeElement;
  const inside = at instanceof Node && top.dialog.contains(at);
  const first = stops[0];
  const last = stops[stops.length - 1];
  let next: HTMLElement | undefined;
  if (!first || !last) next = top.dialog;
  else if (!inside || at === top.dialog) next = e.shiftKey ? last : first;
  else if (e.shiftKey && at === first) next = last;
  else if (!e.shiftKey && at === last) next = first;
  if (!next) return;
  e.preventDefault();
  next.focus();
}

// Where the focus goes back to when a dialog closes: the control it was
// opened from, or, when a redraw under the dialog has replaced that control
// (a status that changed while the dialog was open), the one drawn in its
// place: the same kind of element with the same classes and text, outside
// any dialog.
function focusBackTo(before: HTMLElement | null): HTMLElement | null {
  if (!before || before.isConnected) return before;
  return successorOf(before);
}

export function openModal(options: ModalOptions): Modal {
  const shade = overlay([], options.width ?? 560);
  const dialog = shade.querySelector<HTMLElement>('.dialog') as HTMLElement;
  // The dialog itself takes the focus while none of its controls has it, so
  // that the keys are its own from the start.
  dialog.tabIndex = -1;
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const id = `modal-title-${++modals}`;
  let open = true;

  const name = () => {
    const heading = dialog.querySelector('h1, h2, h3');
    if (options.label || !heading) {
      dialog.removeAttribute('aria-labelledby');
      if (options.label) dialog.setAttribute('aria-label', options.label);
      return;
    }
    if (heading.id === '') heading.id = id;
    dialog.setAttribute('aria-labelledby', heading.id);
  };
  // A flow drawn inside the dialog changes its views without `show`; the
  // name follows the heading shown now.
  const watch = new MutationObserver(name);

  const close = () => {
    if (!open) return;
    open = false;
    watch.disconnect();
    const i = opened.findIndex((o) => o.shade === shade);
    if (i >= 0) opened.splice(i, 1);
    shade.remove();
    focusBackTo(before)?.focus();
    options.onClose?.();
  };
  const show = (...children: Child[]) => {
    mount(dialog, ...children);
    name();
    const at = document.activeElement;
    if (!(at instanceof Node) || !dialog.contains(at)) dialog.focus();
  };

  document.addEventListener('keydown', onKey, true);
  opened.push({
    shade,
    dialog,
    escape: (e) => {
      if (!options.escapeCloses?.()) return;
      // The key closed this dialog; what lies under it does not hear it.
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
    },
  });
  (options.host ?? document.body).append(shade);
  watch.observe(dialog, { childList: true, subtree: true });
  dialog.focus();
  return { shade, dialog, show, close, isOpen: () => open && shade.isConnected };
}

export function dialogHeading(text: string): HTMLHeadingElement {
  return el('h2', { class: 'pc-h2' }, text);
}
