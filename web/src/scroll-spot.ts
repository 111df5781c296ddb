// Where a list screen was scrolled to, by the thing at its top rather than
// by pixels, so that a list that changed meanwhile lands on the same thing.

export type Spot = { anchor: string | null; offset: number; top: number; shown: number; extra: unknown };
export type Box = { id: string; top: number };

const spots = new Map<string, Spot>();

export function boxesOf(panel: Element, selector: string, attribute: string): Box[] {
  const panelTop = panel.getBoundingClientRect().top;
  const out: Box[] = [];
  for (const node of panel.querySelectorAll(selector)) {
    const id = node.getAttribute(attribute);
    if (id === null) continue;
    out.push({ id, top: node.getBoundingClientRect().top - panelTop + panel.scrollTop });
  }
  return out;
}

export function captureSpot(scrollTop: number, boxes: readonly Box[], shown = 0, extra: unknown = null): Spot {
  const top = Math.max(0, Math.round(scrollTop));
  let best: Box | undefined;
  for (const b of boxes) {
    if (b.top > top) continue;
    // The lowest row at or above the view's top; in a row, the first seen.
    if (!best || b.top > best.top) best = b;
  }
  if (!best) return { anchor: null, offset: 0, top, shown, extra };
  return { anchor: best.id, offset: Math.round(top - best.top), top, shown, extra };
}

export function spotTop(spot: Spot, boxes: readonly Box[]): number {
  if (spot.anchor !== null) {
    const box = boxes.find((b) => b.id === spot.anchor);
    if (box) return Math.max(0, Math.round(box.top + spot.offset));
  }
  return Math.max(0, spot.top);
}

export function rememberSpot(screen: string, spot: Spot): void {
  spots.set(screen, spot);
}

export function recallSpot(screen: string): Spot | undefined {
  return spots.get(screen);
}

export function forgetSpots(): void {
  spots.clear();
}
