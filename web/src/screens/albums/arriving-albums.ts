// The line the Albums and No place screens show while a new Viewer's photo
// list is still arriving: an empty list then would only mean "not made yet".

import { el } from '../../ui/dom';

export const ARRIVING_ALBUMS_LINE = 'Albums are being made from the photos that are arriving.';

// It stands where the Albums screen's empty block goes, with the same room,
// so that the screen does not jump when the first albums replace it; a status
// region, so that a screen reader says it without the focus moving there.
export function arrivingAlbums(): HTMLElement {
  return el('div', { class: 'empty', role: 'status', 'data-arriving': 'true' }, el('p', { class: 'muted' }, ARRIVING_ALBUMS_LINE));
}
