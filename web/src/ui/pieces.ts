// The page's few styled pieces.

import { el, svgIcon, type Child } from './dom';
import { iconDrawing } from './icons';

export type ButtonKind = 'primary' | 'secondary' | 'quiet' | 'danger' | 'danger-quiet';
export type TagKind = 'safe' | 'att' | 'prob' | 'away' | 'neutral' | 'action';
export type BannerKind = 'safe' | 'att' | 'prob' | 'away' | 'info';

export function icon(name: string, extraClass?: string): SVGSVGElement {
  return svgIcon(iconDrawing(name), extraClass);
}

export function button(
  label: Child,
  options: { kind?: ButtonKind; large?: boolean; disabled?: boolean; onclick?: (e: MouseEvent) => void } = {},
): HTMLButtonElement {
  const kind = options.kind ?? 'primary';
  return el(
    'button',
    {
      type: 'button',
      class: `btn ${kind}${options.large ? ' lg' : ''}`,
      disabled: options.disabled === true,
      onclick: options.onclick,
    },
    label,
  );
}

export function tag(kind: TagKind, iconName: string | null | undefined, text: Child): HTMLSpanElement {
  return el('span', { class: `tag ${kind}` }, iconName ? icon(iconName) : null, text);
}

export function banner(kind: BannerKind, iconName: string, ...children: Child[]): HTMLDivElement {
  return el('div', { class: `banner ${kind}` }, icon(iconName), el('div', { class: 'body' }, children));
}

export function card(extraClass?: string, ...children: Child[]): HTMLDivElement {
  return el('div', { class: extraClass ? `card ${extraClass}` : 'card' }, children);
}

export function fieldLike(...children: Child[]): HTMLDivElement {
  return el('div', { class: 'field' }, children);
}

export function messageScreen(title: Child, body: Child, buttons: readonly HTMLElement[]): HTMLDivElement {
  return el(
    'div',
    { class: 'message-screen' },
    el('h1', { class: 'pc-h1' }, title),
    el('div', { class: 'pc-sub' }, body),
    el('div', { class: 'row' }, buttons),
  );
}

export function overlay(children: Child, width = 560): HTMLDivElement {
  const dialog = el('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true' }, children);
  dialog.style.width = `${width}px`;
  return el('div', { class: 'overlay' }, dialog);
}
