// The Photo home's Home: whether the photos are safe, the phones with their
// backups, the family's computers, the library's disk, the newest album and
// a banner for each thing that needs a person. It follows the engine's
// events: a progress event moves the card and one row without a request;
// other events load again, a burst once.

import type { AppContext } from '../../context';
import { el, mount, ownScreen, type Child } from '../../ui/dom';
import { formatBytes, formatDate, formatRelative } from '../../ui/format';
import { newAutoRetry, resetAutoRetry, retryOnceAfterTimeout } from '../../retry';
import { openModal } from '../../ui/modal';
import { trashWord } from '../../ui/platform-words';
import { banner, button, card, icon, tag } from '../../ui/pieces';
import { albumDates, albumSubtitle } from '../albums/albums-model';
import { photosLine } from '../devices/devices-model';
import { loadUsbHome, usbHomeBanners, type UsbHome } from './drives-home';
import { homeNotLoaded } from './home-not-loaded';
import {
  PERMISSION_TEXT,
  activeComputers,
  activePhones,
  afterLoad,
  clockWrongLine,
  copyView,
  deviceName,
  fullText,
  fullTitle,
  heroView,
  initialOf,
  isCounting,
  lowSpaceWords,
  movingText,
  newestAlbumTitle,
  permissionBold,
  readBackupProgress,
  roleLine,
  shownDevices,
  showsEmptyState,
  spaceTitle,
  storageView,
  thisCopyName,
  withProgressEvent,
  type Answers,
  type BackupProgress,
} from './home-model';
import { type Json, isRecord } from '../../ui/json';
import { NO_RECOVERY_KEY_NOT_NOW, NO_RECOVERY_KEY_TITLE, noRecoveryKeyText, recoveryKeyOf } from '../first-start/key-store-text';
import { createMissingBanners } from './missing-banner';
import { homeProblem, type NetworkProblem } from '../help/network-check-model';
import { networkProblemCard } from '../help/network-check';
import { phoneStatusTag } from '../devices/phone-status';
import { causeLine, lastBackupSentence, readPhoneWaiting, waitingSentence } from './phone-waiting-text';
import { renderRecoveryWordsFlow } from '../settings/recovery-words';
import { TERMS_VERSION, showTermsChange, termsChangedBanner } from '../help/terms';

export const RELOAD_AFTER_MS = 800;
export const MORE_LOADS_AFTER_PROGRESS = 3;
export const SLOW_RELOAD_MS = 10_000;

export const LOAD_EVENTS: readonly string[] = [
  'backup.started',
  'backup.finished',
  'device.online',
  'device.offline',
  'device.changed',
  'photos.changed',
  'copy.changed',
  'move.changed',
  'guard.triggered',
  'missing.changed',
  'reload',
];

export const EMPTY_TEXT =
  'Click "Add a phone" above. A square code appears; scan it with the phone. The first photos start to arrive a minute later.';

// Hidden with "Not now" for the rest of the page's life, never stored.
let noKeyCardHidden = false;

export type HomeOptions = {
  // The start-over dialog for a computer removed from the family.
  openStartOver?: (folder: string | undefined) => void;
};

function textOr(value: unknown, otherwise: string): string {
  return typeof value === 'string' && value !== '' ? value : otherwise;
}

export function renderHome(container: HTMLElement, ctx: AppContext, options: HomeOptions = {}): () => void {
  const host = ownScreen(container);
  host.className = 'home';
  const { client, clock } = ctx;
  let left = false;

  let answers: Answers | undefined;
  let usb: UsbHome = { mirrors: [], guard: undefined };
  let network: NetworkProblem | undefined;
  let terms: { known: boolean; record: unknown; inFamily: boolean } = { known: false, record: undefined, inFamily: false };
  let platform: string | undefined;
  let album: Json | undefined;

  let generation = 0;
  let timer: ReturnType<typeof clock.setTimeout> | undefined;
  let retryTimer: ReturnType<typeof clock.setTimeout> | undefined;
  let loadsWithProgress = 0;
  let cardFollows = true;
  let progressCount = 0;
  const newest = new Map<string, { n: number; p: BackupProgress }>();
  let finished = 0;
  const retry = newAutoRetry();

  let heroEl: HTMLElement | undefined;
  const rows = new Map<string, HTMLElement>();

  const trash = () => trashWord(platform);
  const missing = createMissingBanners(ctx, trash, () => draw(), () => loadSoon(0));

  const loadingLine = () => el('div', { class: 'muted', role: 'status' }, 'Loading…');

  // --- loads -----------------------------------------------------------------

  const loadSoon = (ms = RELOAD_AFTER_MS) => {
    if (left) return;
    clock.clearTimeout(timer);
    timer = clock.setTimeout(() => {
      timer = undefined;
      void load();
    }, ms);
  };

  // A running backup never makes Home load fast without end; a sooner load
  // already planned is never put off.
  const followUp = () => {
    if (left || timer !== undefined) return;
    loadsWithProgress += 1;
    loadSoon(loadsWithProgress <= MORE_LOADS_AFTER_PROGRESS ? RELOAD_AFTER_MS : SLOW_RELOAD_MS);
  };

  const load = async () => {
    // Until something was drawn every load is a first one: a failure must
    // not leave "Loading…" standing.
    const first = answers === undefined;
    generation += 1;
    const mine = generation;
    const fromProgress = progressCount;
    const fromFinished = finished;
    let got: [Json, Json, Json, UsbHome];
    try {
      got = await Promise.all([client.status(), client.devices(), client.storage(), loadUsbHome(client)]);
    } catch (e) {
      if (left || mine !== generation) return;
      if (!first) {
        followUp();
        return;
      }
      mount(host, homeNotLoaded(() => {
        mount(host, loadingLine());
        void load();
      }));
      clock.clearTimeout(retryTimer);
      retryTimer = retryOnceAfterTimeout(e, retry, () => void load(), clock);
      return;
    }
    if (left || mine !== generation) return;
    // The load that the finish asked for draws the end of that backup.
    if (finished !== fromFinished) return;
    const [status, devices, storage, usbData] = got;
    const events = [...newest.values()].filter((x) => x.n > fromProgress).map((x) => x.p);
    const out = afterLoad(
      { status: isRecord(status) ? status : {}, devices: shownDevices(devices?.items), storage: isRecord(storage) ? storage : {} },
      events,
    );
    cardFollows = !out.progress;
    if (cardFollows) loadsWithProgress = 0;
    else followUp();
    resetAutoRetry(retry);
    answers = out.answers;
    usb = usbData;
    draw();
  };

  let albumAsk = 0;
  const loadNewest = async () => {
    albumAsk += 1;
    const mine = albumAsk;
    try {
      const answer = await client.albums({ sort: 'newest', limit: 1 });
      if (left || mine !== albumAsk) return;
      const first = Array.isArray(answer?.items) ? answer.items[0] : undefined;
      album = isRecord(first) && typeof first.id === 'string' ? first : undefined;
      if (answers) draw();
    } catch {
      // No album card.
    }
  };

  const loadNetwork = async () => {
    try {
      const answer = await client.networkDiagnostics();
      if (left) return;
      network = homeProblem(answer);
      if (network && answers) draw();
    } catch {
      // No network line.
    }
  };

  const loadEngine = async () => {
    try {
      const info = await client.engine();
      if (left || !isRecord(info)) return;
      terms = { known: true, record: info.terms, inFamily: info.setup_done === true };
      platform = typeof info.platform === 'string' && info.platform !== '' ? info.platform : undefined;
      if (answers) draw();
    } catch {
      // No terms line; the bin keeps the words used before the platform is known.
    }
  };

  // --- events ----------------------------------------------------------------

  const onProgress = (data: unknown) => {
    const p = readBackupProgress(data);
    if (!p) {
      loadSoon();
      return;
    }
    progressCount += 1;
    newest.set(p.device_id, { n: progressCount, p });
    if (!answers) return;
    const moved = withProgressEvent(answers.status, answers.devices, p, cardFollows);
    if (!moved) {
      loadSoon();
      return;
    }
    answers = { ...answers, status: moved.status, devices: moved.devices };
    const row = rows.get(p.device_id);
    const phone = moved.devices.find((d) => d.id === p.device_id);
    if (!heroEl?.isConnected || !row?.isConnected || !phone || answers.storage.level === 'full') {
      draw();
      return;
    }
    const hero = heroCard(answers.status);
    heroEl.replaceWith(hero);
    heroEl = hero;
    const next = phoneRow(phone);
    row.replaceWith(next);
    rows.set(p.device_id, next);
  };

  const onFinished = (data: unknown) => {
    finished += 1;
    const id = isRecord(data) ? data.device_id : undefined;
    if (typeof id === 'string') newest.delete(id);
  };

  const offs = [
    ...LOAD_EVENTS.map((type) => ctx.onEvent(type, () => loadSoon())),
    ctx.onEvent('backup.finished', onFinished),
    ctx.onEvent('backup.progress', onProgress),
    ctx.onEvent('missing.changed', (data) => missing.onChanged(data)),
    ctx.onEvent('albums.updated', () => void loadNewest()),
  ];

  // --- drawing ---------------------------------------------------------------

  const heroCard = (status: Json): HTMLElement => {
    const view = heroView(status, clock.now());
    return el(
      'div',
      { class: `hero ${view.style}`, role: 'status' },
      el('span', { class: 'badge' }, icon(view.icon)),
      el('div', { class: 'words' }, el('div', { class: 'big' }, view.big), view.small ? el('div', { class: 'small' }, view.small) : null),
    );
  };

  const diskFullCard = (status: Json, storage: Json): HTMLElement =>
    el(
      'div',
      { class: 'hero prob', role: 'status' },
      el('span', { class: 'badge' }, icon('stop')),
      el(
        'div',
        { class: 'words' },
        el('div', { class: 'big' }, fullTitle(thisCopyName(status) ?? 'this computer')),
        el('div', { class: 'small' }, fullText(status.waiting_total, storage.guard_bytes, storage.drive)),
        el('div', { class: 'row' }, button('What can I do?', { kind: 'secondary', onclick: () => ctx.navigate({ name: 'disk-guard' }) })),
      ),
    );

  const phoneRow = (d: Json): HTMLElement => {
    const model = textOr(d.model, textOr(d.platform, ''));
    const hasStats = isRecord(d.stats);
    const line = [model, hasStats ? photosLine(d.stats) : ''].filter((t) => t !== '').join(' · ');
    const last = typeof d.last_backup_ms === 'number' && Number.isFinite(d.last_backup_ms)
      ? formatRelative(d.last_backup_ms, clock.now())
      : 'Not backed up yet';
    return el(
      'div',
      { class: 'home-row phone', 'data-device': String(d.id) },
      el('span', { class: 'avatar', 'aria-hidden': 'true' }, initialOf(d.name)),
      el('div', { class: 'who' }, el('div', { class: 'name' }, textOr(d.name, '')), line ? el('div', { class: 'muted' }, line) : null),
      el('div', { class: 'state' }, phoneStatusTag(d, clock.now())),
      el('div', { class: 'when muted' }, last),
    );
  };

  const computerRow = (d: Json): HTMLElement =>
    el(
      'div',
      { class: 'home-row computer' },
      el('span', { class: 'avatar sign', 'aria-hidden': 'true' }, icon('computer')),
      el(
        'div',
        { class: 'who' },
        el('div', { class: 'name' }, textOr(d.name, ''), d.this === true ? el('span', { class: 'muted' }, ' (this computer)') : null),
        el('div', { class: 'muted' }, roleLine(d.role)),
      ),
      d.role === 'viewer' ? tag('neutral', null, 'Not a backup') : tag('safe', 'shield', 'Backup'),
    );

  const storageCard = (storage: Json, counting: boolean): HTMLElement => {
    const v = storageView(storage, counting);
    const photos = el('span', { class: 'photos' });
    photos.style.width = `${v.photosPercent}%`;
    const other = el('span', { class: 'other' });
    other.style.width = `${v.otherPercent}%`;
    return card(
      'storage',
      el('div', { class: 'space-bar', role: 'presentation' }, photos, other),
      el('div', { class: 'legend' }, el('span', null, v.photos), el('span', null, v.other)),
      el('strong', null, v.free),
    );
  };

  const albumCard = (a: Json): HTMLElement[] => {
    const cover = typeof a.cover === 'string' && a.cover !== '' ? a.cover : undefined;
    let picture: HTMLImageElement | undefined;
    if (cover) {
      picture = el('img', { src: client.mediaUrl(cover, 'preview-320'), alt: '', width: 160, height: 120 });
      // A cover with no preview yet leaves the words alone.
      picture.addEventListener('error', () => picture?.remove());
    }
    const count = typeof a.photo_count === 'number' && Number.isFinite(a.photo_count) ? a.photo_count : 0;
    const dates = typeof a.start_date === 'string' && typeof a.end_date === 'string' ? albumDates(a.start_date, a.end_date) : '';
    return [
      el('h2', { class: 'pc-h2' }, newestAlbumTitle(a.is_new === true)),
      el(
        'button',
        { type: 'button', class: 'card album-card-home', onclick: () => ctx.navigate({ name: 'album', id: a.id }) },
        picture,
        el('span', { class: 'words' }, el('strong', null, textOr(a.name, '')), dates ? el('span', { class: 'muted' }, dates) : null, el('span', { class: 'muted' }, albumSubtitle(count, []))),
      ),
    ];
  };

  const recoveryReminder = (status: Json): HTMLElement =>
    banner(
      'att',
      'key',
      el('strong', null, 'The family recovery key is not saved yet. '),
      el('span', { class: 'muted' }, `If ${thisCopyName(status) ?? 'this computer'} breaks, it is the only way to bring the family back.`),
      el('div', { class: 'row' }, button('Save it now', { kind: 'secondary', onclick: () => openRecoveryDialog() })),
    );

  const openRecoveryDialog = () => {
    let stopFlow: (() => void) | undefined;
    // "Not now" and Escape close the question; once the words flow runs,
    // the flow says when Escape leaves.
    const modal = openModal({ escapeCloses: () => stopFlow === undefined, onClose: () => stopFlow?.() });
    const body = el('div', { class: 'recovery-dialog' });
    const close = () => modal.close();
    mount(
      body,
      el('h2', { class: 'pc-h2' }, 'Show the recovery words?'),
      el('p', null, 'The recovery words will be on the screen. Anyone who sees them can add their own devices to your family. Check that nobody is watching and that the screen is not shared.'),
      el(
        'div',
        { class: 'row end' },
        button('Not now', { kind: 'quiet', onclick: close }),
        button('Show the words', {
          onclick: () => {
            stopFlow = renderRecoveryWordsFlow(body, client, {
              allowLater: false,
              onSaved: () => {
                close();
                ctx.refresh();
              },
              onLater: close,
              onCancelled: close,
            });
          },
        }),
      ),
    );
    modal.show(body);
  };

  const noKeyCard = (status: Json, storage: Json): HTMLElement => {
    const folder = textOr(status.folder, textOr(storage.main_folder, 'its folder'));
    const b = banner(
      'att',
      'key',
      el('strong', null, NO_RECOVERY_KEY_TITLE),
      el('p', null, noRecoveryKeyText(folder)),
      el(
        'div',
        { class: 'row' },
        button(NO_RECOVERY_KEY_NOT_NOW, {
          kind: 'quiet',
          onclick: () => {
            noKeyCardHidden = true;
            draw();
          },
        }),
      ),
    );
    b.id = 'no-recovery-key-card';
    return b;
  };

  const attentionBanners = (status: Json, devices: readonly Json[]): HTMLElement[] => {
    const out: HTMLElement[] = [];
    const items: unknown[] = Array.isArray(status.attention) ? status.attention : [];
    for (const item of items) {
      if (!isRecord(item)) continue;
      const name = deviceName(devices, item.device_id);
      if (item.kind === 'clock_wrong') {
        out.push(banner('att', 'clock', clockWrongLine(name)));
      } else if (item.kind === 'phone_permission') {
        out.push(banner('prob', 'stop', el('strong', null, permissionBold(name)), PERMISSION_TEXT));
      } else if (item.kind === 'phone_waiting') {
        const waiting = readPhoneWaiting(item);
        if (!waiting) continue;
        const cause = causeLine(item.likely_cause);
        const b = banner(
          'att',
          'clock',
          el('strong', null, `${name ?? 'A phone'}: `),
          `${waitingSentence(waiting.waiting)} ${lastBackupSentence(waiting.lastBackupMs, clock.now())}`,
          cause.cause ? el('p', null, cause.cause) : null,
          el('p', null, cause.fix),
        );
        b.id = `phone-waiting-${String(item.device_id)}`;
        out.push(b);
      }
    }
    return out;
  };

  const movedView = (status: Json): Child[] => {
    const move = isRecord(status.move) ? status.move : {};
    const to = textOr(move.to_name, 'the new computer');
    const done = typeof move.done_ms === 'number' && Number.isFinite(move.done_ms) && move.done_ms > 0;
    return [
      el('h1', { class: 'pc-h1' }, 'Home'),
      el(
        'div',
        { class: 'hero safe' },
        el('span', { class: 'badge' }, icon('check')),
        el(
          'div',
          { class: 'words' },
          el('div', { class: 'big' }, `This computer moved the family to ${to}`),
          el('div', { class: 'small' }, `${done ? `On ${formatDate(move.done_ms)}. ` : ''}The phones now back up to ${to}.`),
        ),
      ),
      card(
        undefined,
        el('p', null, 'This computer is no longer in the family. Its photos stay in ', el('strong', null, textOr(status.folder, 'its folder')), '.'),
        el('p', { class: 'muted' }, 'You can uninstall Quorrel from this computer.'),
      ),
    ];
  };

  const removedView = (status: Json): Child[] => {
    const removed = isRecord(status.removed) ? status.removed : {};
    const at = typeof removed.at_ms === 'number' && Number.isFinite(removed.at_ms) && removed.at_ms > 0 ? ` on ${formatDate(removed.at_ms)}` : '';
    const key = removed.by_recovery === true ? ' with the recovery key' : '';
    const folder = typeof status.folder === 'string' && status.folder !== '' ? status.folder : undefined;
    const open = options.openStartOver;
    return [
      el('h1', { class: 'pc-h1' }, 'Home'),
      el(
        'div',
        { class: 'hero away' },
        el('span', { class: 'badge' }, icon('info')),
        el(
          'div',
          { class: 'words' },
          el('div', { class: 'big' }, 'This computer was removed from the family'),
          el('div', { class: 'small' }, `It was removed${at}${key}. It no longer takes backups.`),
        ),
      ),
      card(undefined, el('p', null, 'The photos stay in ', el('strong', null, folder ?? 'its folder'), '.')),
      card(
        undefined,
        el('h2', { class: 'pc-h2' }, 'Start over on this computer'),
        el('p', null, `Set this computer up again, as new. Your photos stay in ${folder ?? 'their folder'}.`),
        button('Start over on this computer…', { kind: 'secondary', disabled: !open, onclick: () => open?.(folder) }),
      ),
    ];
  };

  const termsLine = (): HTMLElement | undefined => {
    if (!terms.known || !showTermsChange(terms.record, terms.inFamily)) return undefined;
    return termsChangedBanner(async () => {
      const answer = await client.acceptTerms(TERMS_VERSION);
      if (left) return true;
      if (isRecord(answer) && typeof answer.version === 'string') terms = { ...terms, record: answer };
      else await loadEngine();
      if (!left && answers) draw();
      return true;
    });
  };

  const draw = () => {
    if (left || !answers) return;
    const { status, devices, storage } = answers;
    rows.clear();
    heroEl = undefined;
    if (status.state === 'moved') {
      mount(host, movedView(status));
      return;
    }
    if (status.state === 'removed') {
      mount(host, removedView(status));
      return;
    }
    const full = storage.level === 'full';
    const top = full ? diskFullCard(status, storage) : heroCard(status);
    if (!full) heroEl = top;

    const copying: unknown[] = Array.isArray(status.copying) ? status.copying : [];
    const copies = copying.filter((c): c is Json => isRecord(c) && c.state !== 'done').map((c) => {
      const v = copyView(c);
      if (v.kind === 'waiting') return banner('att', 'wifioff', el('strong', null, v.bold), ' ', v.text);
      const fill = el('span', { class: 'fill' });
      fill.style.width = `${v.percent}%`;
      return card(
        'copy-card',
        el('div', { class: 'row spread' }, el('strong', null, v.title), el('span', { class: 'muted' }, v.numbers)),
        el('div', { class: 'bar', role: 'presentation' }, fill),
        el('p', { class: 'muted' }, v.text),
      );
    });
    const move = isRecord(status.move) ? status.move : undefined;
    const moving = move?.state === 'copying'
      ? banner('info', 'sync', movingText(move), ' ', button('Details', { kind: 'quiet', onclick: () => ctx.navigate({ name: 'move' }) }))
      : null;
    const networkLine = network
      ? networkProblemCard(network, { form: 'link', onFix: () => ctx.navigate({ name: 'network-help' }) })
      : null;

    const key = recoveryKeyOf(status.attention);
    const low = storage.level === 'low' ? lowSpaceWords(storage) : undefined;
    const banners: Child[] = [
      low
        ? banner('att', 'attn', el('strong', null, low.bold), low.text, ' ', button('What can I do?', { kind: 'secondary', onclick: () => ctx.navigate({ name: 'disk-guard' }) }))
        : null,
      missing.banners(status.attention),
      usbHomeBanners(usb, ctx),
      key === 'not_saved' ? recoveryReminder(status) : null,
      key === 'lost' && !noKeyCardHidden ? noKeyCard(status, storage) : null,
      attentionBanners(status, devices),
    ];

    let body: Child;
    if (showsEmptyState(devices)) {
      body = card(
        'home-empty',
        el('h2', { class: 'pc-h2' }, 'No phones yet'),
        el('p', null, EMPTY_TEXT),
        el('p', { class: 'muted small' }, `${textOr(storage.main_folder, '')} · ${formatBytes(typeof storage.free_bytes === 'number' ? storage.free_bytes : 0)} free`),
      );
    } else {
      const phones = activePhones(devices);
      const phoneRows = phones.map((d) => {
        const row = phoneRow(d);
        rows.set(String(d.id), row);
        return row;
      });
      body = el(
        'div',
        { class: 'home-columns' },
        el(
          'div',
          { class: 'home-lists' },
          el('h2', { class: 'pc-h2' }, 'Phones'),
          phoneRows.length > 0 ? el('div', { class: 'card rows' }, phoneRows) : card(undefined, 'No phones yet.'),
          el('h2', { class: 'pc-h2' }, 'Computers and drives'),
          el('div', { class: 'card rows' }, activeComputers(devices).map(computerRow)),
        ),
        el('div', { class: 'home-space' }, el('h2', { class: 'pc-h2' }, spaceTitle(storage.drive)), storageCard(storage, isCounting(status))),
      );
    }

    mount(
      host,
      el(
        'div',
        { class: 'row spread home-head' },
        el('h1', { class: 'pc-h1' }, 'Home'),
        button([icon('plus'), ' Add a phone'], { onclick: () => ctx.navigate({ name: 'add-phone' }) }),
      ),
      top,
      termsLine(),
      copies,
      moving,
      networkLine,
      el('div', { class: 'home-banners' }, banners),
      body,
      album ? el('div', { class: 'home-album' }, albumCard(album)) : null,
    );
  };

  mount(host, loadingLine());
  void load();
  void loadNewest();
  void loadNetwork();
  void loadEngine();

  return () => {
    left = true;
    clock.clearTimeout(timer);
    timer = undefined;
    clock.clearTimeout(retryTimer);
    retryTimer = undefined;
    for (const off of offs) off();
    missing.stop();
  };
}
