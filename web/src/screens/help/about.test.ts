import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { AppContext } from '../../context';
import { FakeEngine, settle } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';
import { aboutScreen } from './about';
import { backgroundText } from './about-texts';
import { loadLicenceList, parseLicenceList, type LicenceList } from './licences-list';

const LIST = parseLicenceList('Free software\nBuilt with 2 libraries.\n==== libone\nMIT\n==== libtwo\nISC\n')!;

let engine: FakeEngine;
let host: HTMLElement;

beforeEach(() => {
  engine = new FakeEngine(new ManualClock());
  document.body.replaceChildren();
  host = document.createElement('main');
  document.body.append(host);
});

async function open(loadList = vi.fn(async (): Promise<LicenceList | undefined> => LIST)) {
  const client = engine.client();
  const screen = aboutScreen({ loadList });
  expect(loadList).not.toHaveBeenCalled();
  screen(host, { client, clock: client.clock } as unknown as AppContext, { name: 'about' });
  await settle();
  return loadList;
}
const sub = () => host.querySelector('.pc-sub')?.textContent;
const background = () => host.querySelectorAll('section p')[0]?.textContent;

describe('About', () => {
  it('shows the version, the tray paragraph on linux, the accepted terms and the list', async () => {
    engine.answers['GET /engine'] = {
      engine_version: '1.1.0',
      platform: 'linux',
      terms: { version: '2026-10-12', accepted_ms: new Date(2026, 11, 1, 12).getTime() },
    };
    const loaded = await open();
    expect(loaded).toHaveBeenCalledTimes(1);
    expect(sub()).toBe('Quorrel 1.1.0');
    expect(background()).toBe(backgroundText(undefined));
    expect(background()).toContain('in the row of small icons at the edge of the screen');
    expect(host.textContent).toContain('Accepted on 1 December 2026 (version of 12 October 2026)');
    expect([...host.querySelectorAll('a')].map((a) => a.textContent)).toEqual(['Terms of use', 'Privacy policy']);
    expect(host.querySelector('.free-software .keep-lines')?.textContent).toBe('Built with 2 libraries.');
    const fold = host.querySelector('details')!;
    expect(fold.querySelectorAll('.licence-block')).toHaveLength(0);
    fold.open = true;
    fold.dispatchEvent(new Event('toggle'));
    fold.dispatchEvent(new Event('toggle'));
    expect([...fold.querySelectorAll('.licence-block strong')].map((s) => s.textContent)).toEqual(['libone', 'libtwo']);
  });

  it.each([
    [{ engine_version: '1.1.0', build_number: 42, platform: 'macos' }, 'Quorrel 1.1.0 (build 42)', 'in the menu bar'],
    ['fail', 'Quorrel', 'in the row of small icons'],
  ])('%j reads %j', async (answer, title, where) => {
    engine.answers['GET /engine'] = answer;
    await open();
    expect(sub()).toBe(title);
    expect(background()).toContain(where);
    expect(host.textContent).not.toContain('Accepted on');
  });

  it('leaves out the list that did not load', async () => {
    engine.answers['GET /engine'] = {};
    await open(vi.fn(async () => undefined));
    expect(host.querySelector('.free-software')).toBeNull();
    expect([...host.querySelectorAll('h2')].map((h) => h.textContent)).toEqual([
      'Running in the background',
      'Terms and privacy',
      'Credits',
      'Licences',
    ]);
  });

  it('loads the list as text, and a text that is no list as none', async () => {
    expect(await loadLicenceList(async () => 'no blocks at all')).toBeUndefined();
    expect(await loadLicenceList(async () => Promise.reject(new Error('404')))).toBeUndefined();
    expect((await loadLicenceList(async () => 'T\r\n==== a\r\nb'))?.blocks).toEqual([{ title: 'a', body: 'b' }]);
  });
});
