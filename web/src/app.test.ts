import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ENGINE_MISSING_TEXT, mountApp, readDescriptor } from './app';
import type { Screen } from './context';
import { ManualClock } from './testing/manual-clock';

type Answers = Record<string, (init?: RequestInit) => unknown>;

let calls: string[];
let answers: Answers;
let root: HTMLElement;

function engineAnswers(engine: Record<string, unknown>, extra: Answers = {}): Answers {
  return {
    'GET /engine': () => engine,
    'POST /events/ticket': () => ({ status: 503, body: { error: { code: 'x' } } }),
    'POST /diagnostics/crash-notice': () => ({ crashed: false }),
    'GET /no-place': () => ({ total: 0 }),
    'GET /status': () => ({ state: 'empty', attention: [] }),
    'GET /devices': () => ({ items: [] }),
    'GET /storage': () => ({ level: 'ok' }),
    ...extra,
  };
}

beforeEach(() => {
  calls = [];
  answers = {};
  document.body.replaceChildren();
  document.documentElement.removeAttribute('data-engine');
  root = document.createElement('div');
  root.id = 'app';
  document.body.append(root);
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    const path = new URL(url).pathname.replace('/api/v1', '');
    const key = `${init?.method ?? 'GET'} ${path}`;
    calls.push(key);
    const answer = answers[key]?.(init) ?? { status: 404, body: { error: { code: 'not_found' } } };
    const { status, body } =
      typeof answer === 'object' && answer !== null && 'status' in answer
        ? (answer as { status: number; body: unknown })
        : { status: 200, body: answer };
    return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__QOR_ENGINE__;
});

const flush = async () => {
  for (let i = 0; i < 10; ++i) await new Promise((r) => setTimeout(r, 0));
};
const descriptor = { base: 'http://127.0.0.1:4/api/v1', token: 't', media_token: 'm' };
const lit = () => [...document.querySelectorAll('.nav.on')].map((n) => n.textContent);
const heading = () => document.querySelector('main h1')?.textContent;

describe('the engine descriptor', () => {
  it.each([
    [undefined, false],
    [null, false],
    [42, false],
    ['http://127.0.0.1:4/api/v1', false],
    [[descriptor.base, 't', 'm'], false],
    [{ ...descriptor, media_token: 7 }, false],
    [{ ...descriptor, token: null }, false],
    [{ base: descriptor.base, token: 't' }, false],
    [{ ...descriptor, base: { toString: () => 'x' } }, false],
    [descriptor, true],
    [{ ...descriptor, extra: 1 }, true],
  ])('%j is usable: %s', (value, usable) => {
    expect(readDescriptor(value) !== undefined).toBe(usable);
  });

  it('without a usable one the page says the engine is missing and asks nothing', async () => {
    window.__QOR_ENGINE__ = { ...descriptor, media_token: 5 };
    mountApp(root, { clock: new ManualClock() });
    await flush();
    expect(document.documentElement.dataset.engine).toBe('missing');
    expect(root.querySelector('.app-shell > main.main > .banner.prob')?.textContent).toBe(ENGINE_MISSING_TEXT);
    expect(calls).toEqual([]);
  });
});

describe('the start', () => {
  it.each([
    [{ setup_done: true, folder_conflict: { reason: 'folder_missing' } }, 'Your photo folder was not found'],
    [{ setup_done: true, folder_conflict: { reason: 'other_family' } }, 'This photo folder belongs to another computer'],
    [{ setup_done: true, folder_conflict: { reason: 'record_deleted' } }, 'The family record folder was deleted'],
    [{ setup_done: false, key_store_wait: 'locked' }, "Waiting for this computer's key store"],
    [{ setup_done: false, key_store_wait: 'not_allowed' }, 'This program may not use the family key'],
    [{ setup_done: false, key_store_wait: 'marker_unreadable' }, 'Welcome to Quorrel'],
    [{ setup_done: false, key_store_wait: 'locked', key_store_problem: 'x' }, 'Welcome to Quorrel'],
    [{ setup_done: false }, 'Welcome to Quorrel'],
    [{ setup_done: true, this_device: { role: 'photo_home' } }, 'Home'],
  ])('%j shows %s', async (engine, title) => {
    window.__QOR_ENGINE__ = descriptor;
    answers = engineAnswers(engine);
    mountApp(root, { clock: new ManualClock() });
    await flush();
    expect(document.documentElement.dataset.engine).toBe('ready');
    expect(heading()).toBe(title);
  });
});

describe('the main shell', () => {
  async function shell(extra: Answers = {}, loadGlobe?: () => Promise<{ globeScreen: Screen }>) {
    window.__QOR_ENGINE__ = descriptor;
    answers = engineAnswers({ setup_done: true, this_device: { role: 'photo_home' } }, extra);
    const app = mountApp(root, { clock: new ManualClock(), ...(loadGlobe ? { loadGlobe } : {}) });
    await flush();
    const ctx = app.shell();
    if (!ctx) throw new Error('no shell');
    return ctx;
  }

  it('has its menu in order, lights the place shown, and lands backup-drive on Devices', async () => {
    const ctx = await shell();
    expect(document.querySelector('nav')?.getAttribute('aria-label')).toBe('Main menu');
    expect([...document.querySelectorAll('nav .nav .label')].map((n) => n.textContent)).toEqual([
      'Home',
      'Devices',
      'Library',
      'Albums',
      'Globe',
      'No place',
      'Settings',
      'Network help',
      'Diagnostics',
      'About',
    ]);
    expect(lit()).toEqual(['Home']);
    ctx.navigate({ name: 'backup-drive' });
    expect(lit()).toEqual(['Devices']);
    expect(heading()).toBe('Devices');
    expect(document.getElementById('backup-drive')).not.toBeNull();
    for (const [route, want] of [
      [{ name: 'trip-settings' }, ['Albums']],
      [{ name: 'album', id: 'a' }, ['Albums']],
      [{ name: 'add-phone' }, []],
      [{ name: 'disk-guard' }, []],
      [{ name: 'about' }, ['About']],
    ] as const) {
      ctx.navigate(route);
      expect(lit()).toEqual(want);
    }
  });

  it.each([
    ['photo_home', { triggered: true }, 'Devices'],
    [undefined, { triggered: true }, 'Devices'],
    ['mirror', { triggered: true }, 'Home'],
    ['viewer', { triggered: true }, 'Home'],
    ['photo_home', { triggered: false }, undefined],
    ['photo_home', { status: 500, body: { error: { code: 'x' } } }, undefined],
  ])('a %s shows a guard answer of %j as "!" beside %s', async (role, guard, item) => {
    window.__QOR_ENGINE__ = descriptor;
    answers = engineAnswers(
      { setup_done: true, ...(role ? { this_device: { role } } : {}) },
      { 'GET /guard': () => guard },
    );
    mountApp(root, { clock: new ManualClock() });
    await flush();
    const marks = [...document.querySelectorAll('.nav')].map((n) => [
      n.querySelector('.label')?.textContent,
      n.querySelector('.cnt')?.textContent ?? '',
    ]);
    expect(marks.filter(([, mark]) => mark !== '')).toEqual(item ? [[item, '!']] : []);
    const alert = document.querySelector('.nav .cnt[role="alert"]');
    expect(alert?.closest('.nav')?.querySelector('.label')?.textContent).toBe(item);
  });

  it('a Globe left before its script loads is never drawn over the next screen', async () => {
    let release: (m: { globeScreen: Screen }) => void = () => {};
    const drawnGlobe = vi.fn();
    const ctx = await shell({}, () => new Promise((resolve) => (release = resolve)));
    ctx.navigate({ name: 'globe' });
    expect(lit()).toEqual(['Globe']);
    ctx.navigate({ name: 'settings' });
    release({ globeScreen: drawnGlobe });
    await flush();
    expect(drawnGlobe).not.toHaveBeenCalled();
    expect(lit()).toEqual(['Settings']);
    expect(document.querySelector('main')?.textContent).not.toContain('Globe');
  });

  it('stops a drawn Globe when it is left', async () => {
    const stop = vi.fn();
    const ctx = await shell({}, async () => ({ globeScreen: () => stop }));
    ctx.navigate({ name: 'globe' });
    await flush();
    ctx.navigate({ name: 'home' });
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it.each([
    [3, '3'],
    [0, ''],
    ['many', ''],
  ])('shows a No place total of %j as "%s"', async (total, shown) => {
    await shell({ 'GET /no-place': () => ({ total }) });
    expect(document.querySelectorAll('.nav .cnt')[2]?.textContent).toBe(shown);
  });

  it('the No place screen reports its total to the menu as it changes', async () => {
    let total = 3;
    const ctx = await shell({
      'GET /no-place': () => ({ total, groups: [], nearby_trips: [] }),
      'GET /people': () => ({ items: [] }),
      'GET /devices': () => ({ items: [] }),
    });
    const count = () => document.querySelectorAll('.nav .cnt')[2]?.textContent;
    expect(count()).toBe('3');
    total = 0;
    ctx.navigate({ name: 'no-place' });
    await flush();
    expect(heading()).toBe('No place');
    expect(count()).toBe('');
  });

  it("the No place screen's own total wins over the start's, even when that arrives last", async () => {
    let answer: (v: unknown) => void = () => {};
    window.__QOR_ENGINE__ = descriptor;
    answers = engineAnswers({ setup_done: true });
    const late = new Promise((resolve) => (answer = resolve));
    answers['GET /no-place'] = () => ({ total: 0 });
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      const path = new URL(url).pathname.replace('/api/v1', '');
      if (path === '/no-place') {
        await late;
        return new Response('{"total": 9}', { status: 200 });
      }
      const body = answers[`${init?.method ?? 'GET'} ${path}`]?.(init);
      return new Response(JSON.stringify(body ?? {}), { status: body === undefined ? 404 : 200 });
    });
    const app = mountApp(root, { clock: new ManualClock() });
    await flush();
    app.shell()?.setNoPlaceTotal(4);
    answer(undefined);
    await flush();
    expect(document.querySelectorAll('.nav .cnt')[2]?.textContent).toBe('4');
  });

  it('shows the crash notice once per shell, only for an answer of exactly true', async () => {
    for (const [crashed, shown] of [
      ['true', 0],
      [1, 0],
      [true, 1],
    ] as const) {
      document.querySelectorAll('.crash-notice').forEach((n) => n.remove());
      calls = [];
      await shell({ 'POST /diagnostics/crash-notice': () => ({ crashed }) });
      expect(document.querySelectorAll('.crash-notice')).toHaveLength(shown);
      expect(calls.filter((c) => c === 'POST /diagnostics/crash-notice')).toHaveLength(1);
      if (shown) {
        const send = [...document.querySelectorAll<HTMLButtonElement>('.crash-notice button')].find(
          (b) => b.textContent === 'Send diagnostics',
        );
        send?.click();
        expect(document.querySelectorAll('.crash-notice')).toHaveLength(0);
        expect(lit()).toEqual(['Diagnostics']);
      }
    }
  });
});
