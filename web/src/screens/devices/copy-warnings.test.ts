// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';

import { setPlatform } from '../../ui/platform-words';
import { linkCopyWarning } from './copy-warnings';

const WINDOWS =
  'The link can stay in the clipboard history of Windows. Share it only with the other computer, then clear the history (Windows key + V).';
const LINUX =
  'The link can stay in the clipboard history of this computer. Share it only with the other computer, then clear the history.';

afterEach(() => setPlatform(undefined));

describe('the warning beside a copied pairing link', () => {
  it.each([
    ['macos', 'Share the link only with the other computer.'],
    ['linux', LINUX],
    ['windows', WINDOWS],
    ['plan9', WINDOWS],
    [undefined, WINDOWS],
  ])('on %s', (platform, words) => {
    expect(linkCopyWarning(platform)).toBe(words);
  });

  it("follows the engine's platform once it is known", () => {
    expect(linkCopyWarning()).toBe(WINDOWS);
    setPlatform('linux');
    expect(linkCopyWarning()).toBe(LINUX);
    setPlatform('macos');
    expect(linkCopyWarning()).toBe('Share the link only with the other computer.');
  });
});
