// The page's one client of the engine's local API: the token on every call,
// a time limit of the page's own on every call, the kept answers of the
// conditional lists, and every failure turned into one of three errors.

import { systemClock, type Clock } from '../clock';
import { ApiError, EngineTimeoutError, EngineUnreachableError } from './errors';

export type EngineHandle = { base: string; token: string; media_token: string };

export type EventMessage = { seq?: number; type: string; at_ms?: number; data: unknown };

export const DEFAULT_TIMEOUT_MS = 30_000;
export const LONG_TIMEOUT_MS = 120_000;
export const NO_TIMEOUT = null;
export const KEPT_ANSWERS = 200;

// Answers are JSON of many shapes; each screen reads the fields it needs.
export type Answer = any;

export type CallOptions = {
  idempotencyKey?: string;
  timeoutMs?: number | null;
  conditional?: boolean;
};

export type PhotoFilters = {
  people?: readonly string[];
  devices?: readonly string[];
  cameras?: readonly string[];
  placeName?: string;
  albumName?: string;
  fromDate?: string;
  toDate?: string;
  missing?: boolean;
  outside?: boolean;
  duplicates?: boolean;
};

export type MediaVariant = 'preview-320' | 'preview-1600' | 'original';

export type ClientDeps = {
  fetch?: typeof fetch;
  clock?: Clock;
  uuid?: () => string;
  webSocket?: (url: string) => WebSocket;
};

type Kept = { etag: string; text: string };

const LONG = { timeoutMs: LONG_TIMEOUT_MS };

export function filterSearchParams(f: PhotoFilters = {}): URLSearchParams {
  const q = new URLSearchParams();
  for (const id of f.people ?? []) q.append('person', id);
  for (const id of f.devices ?? []) q.append('device', id);
  for (const id of f.cameras ?? []) q.append('camera', id);
  if (f.placeName) q.append('place_name', f.placeName);
  if (f.albumName) q.append('album_name', f.albumName);
  if (f.fromDate) q.append('from_date', f.fromDate);
  if (f.toDate) q.append('to_date', f.toDate);
  if (f.missing) q.append('missing', 'true');
  if (f.outside) q.append('outside', 'true');
  if (f.duplicates) q.append('duplicates', 'true');
  return q;
}

function withQuery(path: string, q: URLSearchParams): string {
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

// A path segment or query value. ':' may stand unescaped in both, so album
// ids, which hold it, go out as they read.
const enc = (text: string) => encodeURIComponent(text).replace(/%3A/g, ':');

export class QorClient {
  readonly #handle: EngineHandle;
  readonly #fetch: typeof fetch;
  readonly #clock: Clock;
  readonly #uuid: () => string;
  readonly #webSocket: (url: string) => WebSocket;
  readonly #kept = new Map<string, Kept>();

  constructor(handle: EngineHandle, deps: ClientDeps = {}) {
    this.#handle = { ...handle };
    this.#fetch = deps.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.#clock = deps.clock ?? systemClock;
    this.#uuid = deps.uuid ?? (() => crypto.randomUUID());
    this.#webSocket = deps.webSocket ?? ((url) => new WebSocket(url));
  }

  get clock(): Clock {
    return this.#clock;
  }

  // How many answers are kept now (for tests and diagnostics).
  get keptCount(): number {
    return this.#kept.size;
  }

  mediaUrl(hash: string, variant: MediaVariant): string {
    return `${this.#handle.base}/media/${enc(hash)}/${variant}?mt=${enc(this.#handle.media_token)}`;
  }

  // Only the status of a media address, within the ordinary time limit:
  // the body is never read, so a large file is not downloaded for it.
  async mediaStatus(hash: string, variant: MediaVariant): Promise<number> {
    const abort = new AbortController();
    let timedOut = false;
    const timer = this.#clock.setTimeout(() => {
      timedOut = true;
      abort.abort();
    }, DEFAULT_TIMEOUT_MS);
    try {
      const answer = await this.#fetch(this.mediaUrl(hash, variant), { method: 'GET', signal: abort.signal });
      return answer.status;
    } catch (e) {
      throw timedOut ? new EngineTimeoutError(DEFAULT_TIMEOUT_MS, e) : new EngineUnreachableError(e);
    } finally {
      this.#clock.clearTimeout(timer);
      abort.abort();
    }
  }

  async request(method: string, path: string, body?: unknown, options: CallOptions = {}): Promise<Answer> {
    const limit = options.timeoutMs === undefined ? DEFAULT_TIMEOUT_MS : options.timeoutMs;
    const abort = new AbortController();
    let timedOut = false;
    const timer =
      limit === null
        ? undefined
        : this.#clock.setTimeout(() => {
            timedOut = true;
            abort.abort();
          }, limit);
    const failed = (cause: unknown) =>
      timedOut && limit !== null ? new EngineTimeoutError(limit, cause) : new EngineUnreachableError(cause);
    try {
      // What this call holds is fixed now: a 304 means this answer, even if
      // another call of the same path kept a newer one meanwhile.
      const held = options.conditional ? this.#kept.get(path) : undefined;
      const headers: Record<string, string> = { Authorization: `Bearer ${this.#handle.token}` };
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      if (options.idempotencyKey !== undefined) headers['Idempotency-Key'] = options.idempotencyKey;
      if (held) headers['If-None-Match'] = held.etag;
      let answer: Response;
      try {
        answer = await this.#fetch(this.#handle.base + path, {
          method,
          headers,
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: abort.signal,
        });
      } catch (e) {
        throw failed(e);
      }
      if (answer.status === 204) return undefined;
      if (answer.status === 304 && options.conditional) {
        if (held) {
          if (this.#kept.get(path) === held) {
            this.#kept.delete(path);
            this.#kept.set(path, held);
          }
          return JSON.parse(held.text);
        }
        this.#kept.delete(path);
        this.#clock.clearTimeout(timer);
        return this.request(method, path, body, { ...options, conditional: false });
      }
      let parsed: Answer;
      let text = '';
      try {
        if (options.conditional) {
          text = await answer.text();
          parsed = JSON.parse(text);
        } else {
          parsed = await answer.json();
        }
      } catch (e) {
        if (answer.ok && !timedOut) return undefined;
        throw failed(e);
      }
      if (!answer.ok) throw new ApiError(answer.status, parsed);
      if (options.conditional) this.#keep(path, answer.headers.get('ETag'), text);
      return parsed;
    } finally {
      this.#clock.clearTimeout(timer);
    }
  }

  #keep(path: string, etag: string | null, text: string): void {
    this.#kept.delete(path);
    if (!etag) return;
    this.#kept.set(path, { etag, text });
    while (this.#kept.size > KEPT_ANSWERS) {
      const oldest = this.#kept.keys().next().value as string;
      this.#kept.delete(oldest);
    }
  }

  get(path: string, options?: CallOptions): Promise<Answer> {
    return this.request('GET', path, undefined, options);
  }
  post(path: string, body: unknown = {}, options?: CallOptions): Promise<Answer> {
    return this.request('POST', path, body ?? {}, options);
  }
  put(path: string, body: unknown, options?: CallOptions): Promise<Answer> {
    return this.request('PUT', path, body, options);
  }
  patch(path: string, body: unknown, options?: CallOptions): Promise<Answer> {
    return this.request('PATCH', path, body, options);
  }
  delete(path: string, body?: unknown, options?: CallOptions): Promise<Answer> {
    return this.request('DELETE', path, body, options);
  }

  #key(): CallOptions {
    return { ...LONG, idempotencyKey: this.#uuid() };
  }

  // The event stream: a ticket, then the socket. Answers the function that
  // closes the socket; `closed` runs once when it closes or fails.
  async connectEvents(onMessage: (m: EventMessage) => void, closed: () => void): Promise<() => void> {
    const answer = await this.post('/events/ticket');
    const ticket = answer && typeof answer.ticket === 'string' ? answer.ticket : undefined;
    if (!ticket) throw new EngineUnreachableError(undefined, 'the engine gave no event ticket');
    const url = `${this.#handle.base.replace(/^http/, 'ws')}/events?ticket=${enc(ticket)}`;
    const socket = this.#webSocket(url);
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      closed();
    };
    socket.addEventListener('message', (e: MessageEvent) => {
      let message: unknown;
      try {
        message = JSON.parse(typeof e.data === 'string' ? e.data : '');
      } catch {
        return;
      }
      if (typeof message === 'object' && message !== null && !Array.isArray(message)) {
        onMessage(message as EventMessage);
      }
    });
    socket.addEventListener('close', end);
    socket.addEventListener('error', end);
    return () => socket.close();
  }

  // The engine and its settings.
  engine = () => this.get('/engine');
  acceptTerms = (version: string) => this.post('/terms/accept', { version });
  settings = () => this.get('/settings');
  setStartWithComputer = (on: boolean) => this.patch('/settings', { start_with_computer: on });
  updateSetting = () => this.get('/update/setting');
  setUpdateSetting = (on: boolean) => this.put('/update/setting', { on });
  update = () => this.get('/update');
  installUpdate = () => this.post('/update/install');
  status = () => this.get('/status');
  job = (id: string) => this.get(`/jobs/${enc(id)}`);

  // Setting up, restoring and joining.
  setup = () => this.get('/setup');
  setupDrives = () => this.get('/setup/drives', LONG);
  setupFolderCheck = (path: string) => this.post('/setup/folder-check', { path });
  setupCreate = (familyName: string, yourName: string, folder: string) =>
    this.post('/setup/create', { family_name: familyName, your_name: yourName, folder }, LONG);
  setupRecoveryWords = () => this.get('/setup/recovery-words');
  setupRecoveryWordsSaved = (how: 'printed' | 'written') => this.post('/setup/recovery-words/saved', { how });
  setupRecoveryWordsLater = () => this.post('/setup/recovery-words/later');
  recoveryKeySettings = () => this.get('/settings/recovery-key');
  recoveryKeyReplace = (words: readonly string[]) =>
    this.post('/settings/recovery-key/replace', { recovery_words: words }, LONG);
  setupFinish = () => this.post('/setup/finish');
  setupRestore = (
    folder: string,
    words: readonly string[],
    removalReason: 'lost_or_stolen' | 'sold_or_replaced',
    familyCode?: string,
  ) => {
    const body: Record<string, unknown> = { folder, recovery_words: words, removal_reason: removalReason };
    if (familyCode !== undefined && familyCode.trim() !== '') body.family_code = familyCode.trim();
    return this.post('/setup/restore', body, LONG);
  };
  setupRestoreStatus = () => this.get('/setup/restore');
  setupRestoreCancel = () => this.delete('/setup/restore');
  setupStartOver = (familyName: string) => this.post('/setup/start-over', { confirm_family_name: familyName }, LONG);
  setupResolveConflict = (action: 'choose_another_folder' | 'start_new_family') =>
    this.post('/setup/resolve-conflict', { action });
  setupJoin = (pairLink: string, folder: string) => this.post('/setup/join', { pair_link: pairLink, folder });
  setupJoinStatus = () => this.get('/setup/join');
  setupJoinRole = (role: string) => this.post('/setup/join/role', { role });
  setupJoinCancel = () => this.delete('/setup/join');

  // Pairing, moving, people and devices.
  openPairing = () => this.post('/pairing');
  openMove = () => this.post('/move');
  moveStatus = () => this.get('/move');
  cancelMove = () => this.delete('/move');
  pairingSession = (id: string) => this.get(`/pairing/${enc(id)}`);
  confirmPairing = (id: string, answer: Record<string, unknown>) =>
    this.post(`/pairing/${enc(id)}/confirm`, { ...answer, code_matches: true });
  rejectPairing = (id: string) => this.post(`/pairing/${enc(id)}/reject`);
  cancelPairing = (id: string) => this.delete(`/pairing/${enc(id)}`);
  people = () => this.get('/people');
  folderPreview = (given: { name?: string; personId?: string; deviceFolder?: string; model?: string }) => {
    const q = new URLSearchParams();
    if (given.name !== undefined) q.append('name', given.name);
    if (given.personId !== undefined) q.append('person_id', given.personId);
    if (given.deviceFolder !== undefined) q.append('device_folder', given.deviceFolder);
    if (given.model !== undefined) q.append('model', given.model);
    return this.get(withQuery('/people/folder-preview', q));
  };
  devices = () => this.get('/devices');
  reconnectCode = () => this.get('/reconnect-code');
  renameDevice = (id: string, change: { name: string } | { folder_name: string }) =>
    this.patch(`/devices/${enc(id)}`, change);
  removeDevice = (id: string, reason: 'lost_or_stolen' | 'sold_or_replaced') =>
    this.delete(`/devices/${enc(id)}`, { reason });

  // The network and diagnostics.
  networkDiagnostics = (options?: CallOptions) => this.get('/network/diagnostics', options);
  networkRecheck = (options?: CallOptions) => this.post('/network/recheck', {}, options);
  openSystemSettings = (page: 'local_network' | 'network_profile' | 'firewall') =>
    this.post('/network/open-system-settings', { page });
  diagnostics = () => this.get('/diagnostics');
  continueWithoutLostEntries = () => this.post('/diagnostics/own-log/continue', { confirm: true });
  diagnosticsReport = () => this.post('/diagnostics/report');
  crashNotice = () => this.post('/diagnostics/crash-notice');
  storage = () => this.get('/storage');

  // Photos and files.
  photos = (filters: PhotoFilters = {}, limit = 500, cursor?: string) => {
    const q = filterSearchParams(filters);
    q.append('limit', String(limit));
    if (cursor) q.append('cursor', cursor);
    return this.get(withQuery('/photos', q));
  };
  photosCalendar = (filters: PhotoFilters | readonly string[] = {}) =>
    this.get(withQuery('/photos/calendar', filterSearchParams(isPeopleList(filters) ? { people: filters } : filters)));
  photoHashes = (filters: PhotoFilters = {}) => this.get(withQuery('/photos/hashes', filterSearchParams(filters)), LONG);
  lookupPhotos = (hashes: readonly string[], offset: number, limit: number) =>
    this.post(
      '/photos/lookup',
      { hashes: offset === 0 ? hashes : hashes.slice(offset, offset + limit), offset: 0, limit },
      LONG,
    );
  extraCopiesSummary = (hashes: readonly string[]) =>
    this.post('/photos/lookup', { mode: 'extra_copies', hashes, offset: 0, limit: 0, summary: true }, LONG);
  lookupExtraCopies = (hashes: readonly string[]) =>
    this.post(
      '/photos/lookup',
      { mode: 'extra_copies', hashes, offset: 0, limit: hashes.length === 0 ? 1 : hashes.length },
      LONG,
    );
  photo = (hash: string) => this.get(`/photos/${enc(hash)}`);
  revealPhoto = (hash: string) => this.post(`/photos/${enc(hash)}/reveal`);
  openPhotoInSystem = (hash: string) => this.post(`/photos/${enc(hash)}/open`);
  openFolder = (
    which:
      | { which: 'main' }
      | { which: 'person'; person_id: string }
      | { which: 'device'; device_id: string }
      | { which: 'camera'; camera_id: string },
  ) => this.post('/folders/open', which);
  filesNotFromAPhone = (limit = 50, cursor?: string) => {
    const q = new URLSearchParams({ limit: String(limit) });
    if (cursor) q.append('cursor', cursor);
    return this.get(withQuery('/files/not-from-a-phone', q));
  };
  revealNotFromPhoneFile = (id: string) => this.post('/files/not-from-a-phone/reveal', { id });
  takeInNotFromPhoneFiles = () => this.post('/files/not-from-a-phone/take-in', {}, { timeoutMs: NO_TIMEOUT });

  // Cameras and cards.
  cameras = () => this.get('/cameras');
  knownCameras = () => this.get('/cameras/known');
  importCamera = (id: string, answer: Record<string, unknown> = {}) => this.post(`/cameras/${enc(id)}/import`, answer);
  stopCamera = (id: string) => this.post(`/cameras/${enc(id)}/stop`);
  dismissCamera = (id: string) => this.post(`/cameras/${enc(id)}/dismiss`);
  openCameraFolder = (id: string) => this.post(`/cameras/${enc(id)}/open-folder`);

  // Albums, rules and places.
  albums = (given: { limit?: number; cursor?: string; sort?: 'date' | 'newest'; kind?: 'trip' | 'hand' | 'rule' } = {}) => {
    const q = new URLSearchParams({ limit: String(given.limit ?? 500) });
    if (given.cursor) q.append('cursor', given.cursor);
    if (given.sort) q.append('sort', given.sort);
    if (given.kind) q.append('kind', given.kind);
    return this.get(withQuery('/albums', q), { ...LONG, conditional: true });
  };
  albumSeen = (id: string) => this.post(`/albums/${enc(id)}/seen`);
  album = (id: string) => this.get(`/albums/${enc(id)}`, { ...LONG, conditional: true });
  albumPhotos = (id: string, limit = 500, cursor?: string) => {
    const q = new URLSearchParams({ limit: String(limit) });
    if (cursor) q.append('cursor', cursor);
    return this.get(withQuery(`/albums/${enc(id)}/photos`, q), LONG);
  };
  // A fresh idempotency key for a change that the page may send again
  // after a failure under the same key.
  newKey = () => this.#uuid();
  albumOp = (id: string, op: Record<string, unknown>, key: string, version?: number | string) =>
    this.post(`/albums/${enc(id)}/ops`, version === undefined ? op : { ...op, version }, {
      ...LONG,
      idempotencyKey: key,
    });
  createAlbum = (name: string, hashes: readonly string[], key: string) =>
    this.post('/albums', { name, hashes }, { ...LONG, idempotencyKey: key });
  rules = () => this.get('/rules');
  previewRule = (id: string, settings: unknown, albumId?: string) =>
    this.post(`/rules/${enc(id)}/preview`, albumId === undefined ? { settings } : { settings, album_id: albumId }, LONG);
  saveRule = (id: string, version: number, settings: unknown) =>
    this.put(`/rules/${enc(id)}`, { version, settings }, LONG);
  noPlace = () => this.get('/no-place');
  assignToTrip = (hashes: readonly string[], albumId: string) =>
    this.post('/no-place/assign', { hashes, album_id: albumId }, this.#key());
  takeBackPlace = (hashes: readonly string[]) => this.post('/no-place/assign', { hashes, clear: true }, this.#key());
  onThisTrip = (personId: string, albumId: string, value: boolean) =>
    this.post('/on-this-trip', { person_id: personId, album_id: albumId, value }, this.#key());
  globe = (person?: string) => {
    const q = new URLSearchParams();
    if (person) q.append('person', person);
    return this.get(withQuery('/globe', q));
  };

  // Deleting, restoring and extra copies.
  deletePhotosHere = (hashes: readonly string[], noTrashOk = false) =>
    this.post('/photos/delete-here', { hashes, no_trash_ok: noTrashOk });
  restoreMissing = () => this.post('/missing/restore');
  deleteExtraCopies = (hashes: readonly string[], expectKeep: Record<string, readonly string[]>, noTrashOk = false) =>
    this.post('/photos/delete-extra-copies', { hashes, expect_keep: expectKeep, no_trash_ok: noTrashOk });

  // Mirror drives, the guard, and Mirror and Viewer computers.
  mirrors = () => this.get('/mirrors');
  viewers = () => this.get('/viewers');
  removableDrives = () => this.get('/drives/removable');
  makeMirror = (driveId: string) => this.post('/mirrors', { drive_id: driveId });
  copyNow = (id: string) => this.post(`/mirrors/${enc(id)}/copy-now`);
  mirrorTrash = (id: string) => this.get(`/mirrors/${enc(id)}/trash`);
  restoreFromMirrorTrash = (id: string, hashes: readonly string[]) =>
    this.post(`/mirrors/${enc(id)}/trash/restore`, { hashes }, LONG);
  removeMirror = (id: string) => this.delete(`/mirrors/${enc(id)}`);
  guard = () => this.get('/guard');
  resolveGuard = (action: 'continue' | 'keep_paused') => this.post('/guard/resolve', { action });
  thisMirror = () => this.get('/mirror');
  thisMirrorCopyNow = () => this.post('/mirror/copy-now');
  thisMirrorTrash = () => this.get('/mirror/trash');
  thisMirrorRestore = (hashes: readonly string[]) => this.post('/mirror/trash/restore', { hashes }, LONG);
  thisViewer = () => this.get('/viewer');
  thisViewerSyncNow = () => this.post('/viewer/sync-now');
  viewerKept = () => this.get('/viewer/kept', LONG);
  viewerKeep = (albums: readonly string[], photos: readonly string[] = []) =>
    this.post('/viewer/kept', { albums, photos }, LONG);
  viewerUnkeep = (albums: readonly string[], photos: readonly string[] = []) =>
    this.post('/viewer/kept/remove', { albums, photos }, LONG);
  viewerClearCache = () => this.post('/viewer/cache/clear', {}, LONG);
  roleOptions = () => this.get('/this-computer/role-options');
  lowerOwnRole = (role: 'viewer' | 'mirror') => this.post('/this-computer/role', { role }, LONG);
}

function isPeopleList(f: PhotoFilters | readonly string[]): f is readonly string[] {
  return Array.isArray(f);
}
