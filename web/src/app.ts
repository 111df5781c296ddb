// The page's start: the engine descriptor, the first answer of the engine,
// the choice of the top-level screen, and the main shell with its menu, its
// places and the one event connection.

import { QorClient, type EngineHandle } from './api/client';
import { systemClock, type Clock } from './clock';
import { setThisRole, thisRole } from './ui/computer-role';
import { landing, type AppContext, type Route, type Screen, type Stop } from './context';
import { el, mount } from './ui/dom';
import { EventHub } from './events';
import { MenuGlobe } from './ui/menu-globe';
import { pageDrawn } from './native';
import { reloadOn } from './reload-on';
import { setPlatform } from './ui/platform-words';
import { callWithOneRetryAfterTimeout } from './retry';
import { forgetSpots } from './scroll-spot';
import { aboutScreen } from './screens/help/about';
import { renderAddComputer } from './screens/devices/add-computer';
import { renderAddPhone } from './screens/devices/add-phone';
import { renderDevices } from './screens/devices/devices';
import { renderDiskGuard } from './screens/home/disk-guard';
import { renderHomeByRole } from './screens/home/home-by-role';
import { renderDiagnostics } from './screens/help/diagnostics';
import { watchGuardBadge } from './screens/home/drives-home';
import { renderKeyStoreWait, waitsForKeyStore } from './screens/first-start/key-store-wait';
import { renderMoveComputer } from './screens/devices/move-computer';
import { renderNetworkHelp } from './screens/help/network-help';
import { renderAlbum } from './screens/albums/album';
import { renderAlbums } from './screens/albums/albums';
import { renderNoPlace } from './screens/globe/no-place';
import { renderPhotos } from './screens/library/library';
import { renderSettings } from './screens/settings/settings';
import { openStartOver } from './screens/settings/start-over';
import { mountCameras } from './screens/devices/cameras';
import { tripSettingsScreen } from './screens/albums/trip-settings';
import { firstStartScreen, folderConflictScreen, missingFolderScreen } from './screens/first-start/top-level';
import { banner, button, icon } from './ui/pieces';

export type EngineState = 'starting' | 'ready' | 'unreachable' | 'missing';

export const START_LINE = 'Starting Quorrel…';
export const ENGINE_MISSING_TEXT =
  'Quorrel could not start its background part. Right-click the icon next to the clock, choose Quit, and start Quorrel again. If this keeps happening, restart the computer.';

export function readDescriptor(value: unknown): EngineHandle | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const d = value as Record<string, unknown>;
  const { base, token, media_token: media } = d;
  if (typeof base !== 'string' || typeof token !== 'string' || typeof media !== 'string') return undefined;
  return { base, token, media_token: media };
}

function setEngineState(state: EngineState): void {
  document.documentElement.setAttribute('data-engine', state);
  try {
    performance.mark(`qor-engine-${state}`);
  } catch {
    // A page without the timing interface works the same.
  }
}

function engineMissingBanner(): HTMLElement {
  return banner('prob', 'stop', ENGINE_MISSING_TEXT);
}

// Tells the shell the page has drawn, in the next turn after the content
// was put in.
function drawn(clock: Clock): void {
  clock.setTimeout(() => void pageDrawn(), 0);
}

// The first element that looks like a screen's title marks the first screen.
function watchFirstScreen(): void {
  const selector = '.pc-h1, .pc-h2, h1';
  const mark = () => {
    try {
      performance.mark('qor-first-screen');
    } catch {
      // No timing interface: no mark.
    }
  };
  if (document.querySelector(selector)) {
    mark();
    return;
  }
  if (typeof MutationObserver === 'undefined') return;
  const watch = new MutationObserver(() => {
    if (document.querySelector(selector)) {
      watch.disconnect();
      mark();
    }
  });
  watch.observe(document, { childList: true, subtree: true });
}

type MenuItem = { label: string; icon: string; route: Route; count?: boolean };

const MENU: readonly MenuItem[] = [
  { label: 'Home', icon: 'home', route: { name: 'home' }, count: true },
  { label: 'Devices', icon: 'users', route: { name: 'devices' }, count: true },
  { label: 'Library', icon: 'photos', route: { name: 'photos' } },
  { label: 'Albums', icon: 'albums', route: { name: 'albums' } },
  { label: 'Globe', icon: 'globe', route: { name: 'globe' } },
  { label: 'No place', icon: 'nopin', route: { name: 'no-place' }, count: true },
];
const MENU_FOOT: readonly MenuItem[] = [
  { label: 'Settings', icon: 'settings', route: { name: 'settings' } },
  { label: 'Network help', icon: 'info', route: { name: 'network-help' } },
  { label: 'Diagnostics', icon: 'attn', route: { name: 'diagnostics' } },
  { label: 'About', icon: 'info', route: { name: 'about' } },
];

// Which menu item a place lights, by the item's label.
export function litItem(route: Route): string | undefined {
  switch (route.name) {
    case 'home':
      return 'Home';
    case 'devices':
    case 'backup-drive':
      return 'Devices';
    case 'photos':
      return 'Library';
    case 'albums':
    case 'album':
    case 'trip-settings':
      return 'Albums';
    case 'globe':
      return 'Globe';
    case 'no-place':
      return 'No place';
    case 'settings':
      return 'Settings';
    case 'network-help':
      return 'Network help';
    case 'diagnostics':
      return 'Diagnostics';
    case 'about':
      return 'About';
    default:
      return undefined;
  }
}

// What may change the number of photos without a place.
const NO_PLACE_EVENTS = ['albums.updated', 'photos.added', 'photos.changed', 'backup.finished'] as const;

// The menu item that carries the "!" while the guard holds a copy.
export function badgeItem(role: string | undefined): 'Home' | 'Devices' {
  return role === 'mirror' || role === 'viewer' ? 'Home' : 'Devices';
}

const SCREENS: Record<Exclude<Route['name'], 'backup-drive' | 'globe'>, Screen> = {
  // A removed computer's Home offers the same start over as Settings.
  home: (host, ctx) => renderHomeByRole(host, ctx, { openStartOver: () => openStartOver(ctx, true) }),
  devices: (host, ctx, route) => renderDevices(host, ctx, route.name === 'devices' ? { focus: route.focus } : {}),
  'add-phone': (host, ctx) => renderAddPhone(host, ctx),
  'add-computer': (host, ctx) => renderAddComputer(host, ctx),
  move: renderMoveComputer,
  photos: (host, ctx, route) =>
    route.name === 'photos'
      ? renderPhotos(host, ctx, { device: route.device, camera: route.camera, missing: route.missing })
      : undefined,
  albums: renderAlbums,
  album: (host, ctx, route) => (route.name === 'album' ? renderAlbum(host, ctx, route.id) : undefined),
  'trip-settings': tripSettingsScreen(),
  'no-place': (host, ctx) => renderNoPlace(host, ctx, ctx.setNoPlaceTotal),
  'network-help': renderNetworkHelp,
  settings: renderSettings,
  diagnostics: renderDiagnostics,
  about: aboutScreen(),
  'disk-guard': renderDiskGuard,
};

export type AppOptions = { clock?: Clock; loadGlobe?: () => Promise<{ globeScreen: Screen }> };

// The running page, as its start left it: the context of the main shell
// while one is shown.
export type App = { shell: () => AppContext | undefined };

export function mountApp(root: HTMLElement, options: AppOptions = {}): App {
  const clock = options.clock ?? systemClock;
  const loadGlobe = options.loadGlobe ?? (() => import('./screens/globe/globe'));
  watchFirstScreen();
  const handle = readDescriptor(window.__QOR_ENGINE__);
  if (!handle) {
    setEngineState('missing');
    mount(root, el('div', { class: 'app-shell' }, el('main', { class: 'main' }, engineMissingBanner())));
    drawn(clock);
    return { shell: () => undefined };
  }
  let shown: AppContext | undefined;
  const client = new QorClient(handle, { clock });
  // Set on the missing-folder screen; holds until the page is loaded again.
  let startNewAnyway = false;
  // What the current main shell runs, stopped before another is built.
  let stopShell: (() => void) | undefined;

  const freshMain = (): HTMLElement => {
    stopShell?.();
    stopShell = undefined;
    const main = el('main', { class: 'main' });
    mount(root, main);
    return main;
  };

  const boot = async (): Promise<void> => {
    setEngineState('starting');
    const main = freshMain();
    main.append(el('div', { class: 'boot' }, START_LINE));
    drawn(clock);
    let info: Record<string, any>;
    try {
      const answer = await callWithOneRetryAfterTimeout(() => client.engine(), clock);
      info = typeof answer === 'object' && answer !== null ? answer : {};
    } catch {
      setEngineState('unreachable');
      mount(main, engineMissingBanner());
      drawn(clock);
      return;
    }
    setEngineState('ready');
    const role: unknown = info.this_device?.role;
    setThisRole(typeof role === 'string' ? role : undefined);
    setPlatform(info.platform);

    const conflict = info.folder_conflict;
    if (conflict && conflict.reason === 'folder_missing' && !startNewAnyway) {
      const host = freshMain();
      let stop: (() => void) | undefined;
      stop = missingFolderScreen(
        host,
        client,
        conflict,
        {
          onBack: () => {
            stop?.();
            void boot();
          },
          onStartNew: () => {
            startNewAnyway = true;
            void boot();
          },
        },
        clock,
      );
    } else if (conflict && conflict.reason !== 'folder_missing') {
      folderConflictScreen(freshMain(), client, conflict, () => void boot());
    } else if (info.setup_done === false && waitsForKeyStore(info)) {
      renderKeyStoreWait(freshMain(), client, info, () => void boot());
    } else if (info.setup_done === false) {
      firstStartScreen(freshMain(), client, {
        onFinished: () => mountShell({ name: 'add-phone' }, undefined),
        onContinued: () => mountShell({ name: 'home' }, undefined),
        onShownAgain: () => mountShell({ name: 'home' }, undefined),
      });
    } else {
      mountShell({ name: 'home' }, typeof role === 'string' ? role : undefined);
      return;
    }
    drawn(clock);
  };

  const mountShell = (initial: Route, role: string | undefined): void => {
    forgetSpots();
    stopShell?.();
    const items = new Map<string, { item: HTMLElement; count?: HTMLElement }>();
    const navItem = (m: MenuItem) => {
      const count = m.count ? el('span', { class: 'cnt' }) : undefined;
      const item = el(
        'button',
        { type: 'button', class: 'nav', onclick: () => navigate(m.route) },
        icon(m.icon),
        el('span', { class: 'label' }, m.label),
        count,
      );
      items.set(m.label, count ? { item, count } : { item });
      return item;
    };
    const globe = new MenuGlobe({ open: () => navigate({ name: 'globe' }), clock });
    const menuGlobe = globe.element;
    const nav = el(
      'nav',
      { class: 'side', 'aria-label': 'Main menu' },
      menuGlobe,
      MENU.map(navItem),
      el('div', { class: 'foot' }, MENU_FOOT.map(navItem)),
    );
    const main = el('main', { class: 'main' });
    mount(root, el('div', { class: 'app-shell' }, nav, main));
    drawn(clock);

    const hub = new EventHub(client, clock);
    hub.start();
    let current: Route = initial;
    let stopScreen: Stop | undefined;
    let ended = false;
    // Each ask of the count, and each count the No place screen tells,
    // makes older answers stale.
    let noPlaceTurn = 0;
    const setNoPlace = (total: unknown) => {
      const count = items.get('No place')?.count;
      if (count) count.textContent = typeof total === 'number' && total > 0 ? String(total) : '';
    };

    const navigate = (to: Route): void => {
      if (ended) return;
      current = landing(to);
      globe.setOnGlobePage(current.name === 'globe');
      const lit = litItem(current);
      for (const [label, { item }] of items) {
        item.classList.toggle('on', label === lit);
        if (label === lit) item.setAttribute('aria-current', 'page');
        else item.removeAttribute('aria-current');
      }
      const previous = stopScreen;
      stopScreen = undefined;
      try {
        previous?.();
      } catch (e) {
        console.warn('a screen failed to stop', e);
      }
      mount(main, el('div', { class: 'muted' }));
      main.scrollTop = 0;
      const route = current;
      if (route.name === 'globe') {
        const visit = { left: false, stop: undefined as Stop | undefined };
        stopScreen = () => {
          visit.left = true;
          visit.stop?.();
        };
        loadGlobe().then(
          (m) => {
            if (visit.left || ended) return;
            visit.stop = m.globeScreen(main, ctx, route) ?? undefined;
          },
          (e: unknown) => console.warn('the Globe did not load', e),
        );
        return;
      }
      const screen = SCREENS[route.name as keyof typeof SCREENS];
      stopScreen = screen(main, ctx, route) ?? undefined;
    };

    const ctx: AppContext = {
      client,
      clock,
      navigate,
      refresh: () => navigate(current),
      restart: () => {
        stopShell?.();
        void boot();
      },
      onEvent: (type, listener) => hub.on(type, listener),
      setNoPlaceTotal: (total) => {
        noPlaceTurn += 1;
        setNoPlace(total);
      },
    };

    shown = ctx;
    let notice: HTMLElement | undefined;
    // A second computer has no backup drives of its own: its stopped copy
    // is answered on its Home.
    const badge = items.get(badgeItem(role ?? thisRole()))?.count;
    badge?.classList.add('alert');
    const stopBadge = badge ? watchGuardBadge(ctx, badge) : undefined;
    // A camera plugged in asks over whatever screen is open.
    const stopCameras = mountCameras(ctx);
    const stopGlobeWatch = globe.watch(ctx);
    // The count follows the photos that come in and the albums made of
    // them; while the No place screen is open it tells the count itself.
    const askNoPlace = () => {
      if (current.name === 'no-place') return undefined;
      const turn = ++noPlaceTurn;
      return client.noPlace().then(
        (answer) => {
          if (!ended && turn === noPlaceTurn) setNoPlace(answer?.total);
        },
        () => {},
      );
    };
    const stopNoPlaceReloads = reloadOn(ctx, NO_PLACE_EVENTS, askNoPlace);
    stopShell = () => {
      ended = true;
      if (shown === ctx) shown = undefined;
      stopShell = undefined;
      try {
        stopScreen?.();
      } catch (e) {
        console.warn('a screen failed to stop', e);
      }
      stopScreen = undefined;
      stopBadge?.();
      stopCameras();
      stopGlobeWatch();
      stopNoPlaceReloads();
      globe.dispose();
      hub.stop();
      notice?.remove();
    };

    // Once per main shell; the engine answers true once per start of the app.
    void client.crashNotice().then(
      (answer) => {
        if (ended || !answer || answer.crashed !== true) return;
        notice = crashNotice(() => navigate({ name: 'diagnostics' }));
        document.body.append(notice);
      },
      () => {},
    );

    navigate(initial);

    if (initial.name !== 'no-place') void askNoPlace();
  };

  void boot();
  return { shell: () => shown };
}

function crashNotice(toDiagnostics: () => void): HTMLElement {
  const notice = el(
    'div',
    { class: 'banner prob crash-notice', role: 'status' },
    icon('attn'),
    el(
      'div',
      { class: 'body' },
      el('strong', null, 'The app stopped unexpectedly last time.'),
      el('p', null, 'If you want help, send diagnostics. The report holds no photo, file name or person\'s name.'),
      el(
        'div',
        { class: 'row' },
        button('Send diagnostics', {
          onclick: () => {
            notice.remove();
            toDiagnostics();
          },
        }),
        button('Not now', { kind: 'secondary', onclick: () => notice.remove() }),
      ),
    ),
  );
  return notice;
}

