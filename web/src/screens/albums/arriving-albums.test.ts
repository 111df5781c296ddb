import { describe, expect, it } from 'vitest';

import { ARRIVING_ALBUMS_LINE, arrivingAlbums } from './arriving-albums';

describe('the line of albums still being made', () => {
  const block = arrivingAlbums();
  it.each([
    ['its words', block.textContent, ARRIVING_ALBUMS_LINE],
    ['a status region, read out where it appears', block.getAttribute('role'), 'status'],
    ['the mark that the list is still arriving', block.getAttribute('data-arriving'), 'true'],
    ["the room of the Albums screen's empty block", block.className, 'empty'],
  ])('has %s', (_what, got, want) => {
    expect(got).toBe(want);
  });

  it('is a new block at every call, so that two screens never share one', () => {
    expect(arrivingAlbums()).not.toBe(arrivingAlbums());
  });
});
