// The timeline's stop label: a long one is cut on screen, so the whole text
// is its hover text too.

export function setTimelineLabel(label: HTMLElement, text: string): void {
  label.textContent = text;
  if (text) label.title = text;
  else label.removeAttribute('title');
}
