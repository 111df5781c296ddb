import { afterEach, describe, expect, it, vi } from 'vitest';

import { settle } from '../../testing/fake-engine';
import { buttonNotice, firstStartNotice, siteLink } from './legal-texts';

afterEach(() => {
  delete window.webkit;
  vi.unstubAllGlobals();
});

describe('links to the site', () => {
  it.each([
    [true, []],
    [false, [['https://quorrel.app/privacy', '_blank']]],
    ['no shell', [['https://quorrel.app/privacy', '_blank']]],
  ])('the shell answering %j opens the web view window %j', async (answer, opened) => {
    const asked: unknown[] = [];
    if (answer !== 'no shell') {
      window.webkit = { messageHandlers: { qor: { postMessage: async (m) => (asked.push(m), answer) } } };
    }
    const made = { opener: {} as unknown };
    const open = vi.fn(() => made);
    vi.stubGlobal('open', open);
    const link = siteLink('privacy policy', 'privacy');
    expect(link.getAttribute('href')).toBe('https://quorrel.app/privacy');
    const click = new MouseEvent('click', { cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await settle();
    expect(asked).toEqual(answer === 'no shell' ? [] : [{ cmd: 'open_site_page', args: { page: 'privacy' } }]);
    expect(open.mock.calls).toEqual(opened);
    // The new window gets no hold on the app's page.
    if (opened.length > 0) expect(made.opener).toBeNull();
    expect(document.querySelector('.dialog')).toBeNull();
  });

  it('words the notices above the family buttons', () => {
    expect(buttonNotice('Join', 'join-notice').textContent).toBe(
      'By clicking Join you accept the terms of use and have read the privacy policy.',
    );
    expect([...firstStartNotice().querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual([
      'https://quorrel.app/terms',
      'https://quorrel.app/privacy',
    ]);
  });
});
