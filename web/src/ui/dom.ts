// Plain elements, built without a framework.

export type Child = Node | string | number | null | undefined | false | readonly Child[];
export type Attrs = Record<string, unknown>;

function append(parent: Node, child: Child): void {
  if (child === null || child === undefined || child === false) return;
  if (Array.isArray(child)) {
    for (const c of child as readonly Child[]) append(parent, c);
  } else if (child instanceof Node) {
    parent.appendChild(child);
  } else {
    parent.appendChild(document.createTextNode(String(child)));
  }
}

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs?: Attrs | null,
  ...children: Child[]
): HTMLElementTagNameMap[K];
export function el(tag: string, attrs?: Attrs | null, ...children: Child[]): HTMLElement;
export function el(tag: string, attrs: Attrs | null = null, ...children: Child[]): HTMLElement {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === false || value === null) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2).toLowerCase(), value as EventListener);
    } else if (name === 'class') {
      node.className = String(value);
    } else if (name === 'style') {
      // Through the style object: the page's policy ignores style attributes.
      node.style.cssText = String(value);
    } else if (value === true) {
      node.setAttribute(name, '');
    } else {
      node.setAttribute(name, String(value));
    }
  }
  append(node, children);
  return node;
}

const SVG = 'http://www.w3.org/2000/svg';

// `inner` is one of the page's own drawings (module icons), never text from
// outside.
export function svgIcon(inner: string, extraClass?: string): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', extraClass ? `i ${extraClass}` : 'i');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.innerHTML = inner;
  return svg;
}

export function clear(container: Element): void {
  container.replaceChildren();
}

// A screen redraws by putting new controls where the old ones were. The
// control that had the focus hands it to the one drawn in its place, so a
// keyboard user keeps their place when the data under a screen changes
// (and a dialog that closed just before gives its focus back for good).
export function mount(container: Element, ...content: Child[]): void {
  const at = document.activeElement;
  const had = at instanceof HTMLElement && at !== container && container.contains(at) ? at : null;
  clear(container);
  append(container, content);
  if (had && !had.isConnected) successorOf(had, container)?.focus({ preventScroll: true });
}

// The control drawn in place of `before` once a redraw has replaced it: the
// same kind of element with the same classes and text, outside any dialog.
export function successorOf(before: HTMLElement, within: ParentNode = document): HTMLElement | null {
  const text = before.textContent ?? '';
  for (const node of within.querySelectorAll<HTMLElement>(before.tagName)) {
    if (node.closest('.dialog')) continue;
    if (node.className === before.className && node.textContent === text) return node;
  }
  return null;
}

export function ownScreen(host: Element): HTMLDivElement {
  const own = document.createElement('div');
  host.replaceChildren(own);
  return own;
}
