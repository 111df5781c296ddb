// The words and numbers of the camera import dialogs and cards: what the
// engine's camera list says, put in sentences, and the speed graph's scale.

import { formatBytes, formatCount } from '../../ui/format';
import { isRecord, type Json } from '../../ui/json';

export const NOTE_STAYS_MS = 12_000;
export const POLL_MS = 1_000;
export const WAIT_AFTER_S = 10;
export const STOP_AFTER_S = 60;
export const GRAPH_VALUES = 60;
export const GRAPH_WIDTH = 384;
export const GRAPH_HEIGHT = 64;
const SCALE_STEPS = [1, 2, 4, 5, 10, 20, 40, 50, 100, 200, 400, 500, 1000] as const;

export const FAMILY_CHOICE = 'family';
export const FAMILY_CHIP = 'Family (shared camera)';
export const WHOSE = 'Whose camera is this?';
export const REMEMBER = 'Remember this camera and import by itself next time';
export const LEAVE_OUT_JUNK = 'Leave out junk (screenshots, receipts). Off for cameras: they rarely take junk.';
export const NOT_NOW = 'Not now';
export const KEEP_CONNECTED = 'Keep the camera connected. You can keep using its card after this: nothing is deleted from it.';
export const STOPPED_TITLE = 'The camera stopped answering';
export const STOPPED_LINE = 'The camera stopped answering. Unplug it and plug it again.';
export const CLOCK_REFUSAL =
  'Nothing was imported. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.';
export const START_REFUSAL = 'The import could not start. Try again.';
export const RETRY_REFUSAL = 'Still not enough space, or the camera is gone.';

export type CameraState = 'reading' | 'ask' | 'running' | 'done' | 'nothing_new' | 'no_space' | 'disconnected';

// A count or size the engine sent: finite and not below 0, else 0.
export function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

export function nameOf(camera: Json): string {
  return typeof camera.name === 'string' && camera.name.trim() !== '' ? camera.name : 'Camera';
}

// The engine's list, each item with an id and a known state.
const STATES = new Set<CameraState>(['reading', 'ask', 'running', 'done', 'nothing_new', 'no_space', 'disconnected']);
export function readCameras(answer: unknown): Json[] {
  const items = isRecord(answer) && Array.isArray(answer.items) ? answer.items : [];
  return items.filter((c): c is Json => isRecord(c) && typeof c.id === 'string' && c.id !== '' && STATES.has(c.state));
}

export function progressOf(camera: Json): Json {
  return isRecord(camera.progress) ? camera.progress : {};
}

export function isStopped(camera: Json): boolean {
  return camera.state === 'running' && num(progressOf(camera).idle_secs) >= STOP_AFTER_S;
}

// --- which dialog and which cards --------------------------------------------

export function dialogCamera(cameras: readonly Json[]): Json | undefined {
  return cameras.find((c) => c.dismissed !== true && (c.state === 'ask' || c.state === 'no_space'));
}

export function cardCameras(cameras: readonly Json[]): Json[] {
  const of = (pick: (c: Json) => boolean) => cameras.filter(pick);
  return [
    ...of((c) => c.state === 'running'),
    ...of((c) => c.state === 'done' && c.dismissed !== true),
    ...of((c) => c.state === 'nothing_new' && c.dismissed !== true),
    ...of((c) => c.state === 'disconnected' && c.dismissed !== true),
  ];
}

// What is shown, apart from the live numbers of a running card: while it
// holds, a poll redraws only those numbers.
export function signature(cameras: readonly Json[]): string {
  const dialog = dialogCamera(cameras);
  return JSON.stringify([
    dialog ? [dialog.id, dialog.state] : null,
    cameras.map((c) => [c.id, c.state, c.dismissed === true, isStopped(c)]),
  ]);
}

export function anyRunning(cameras: readonly Json[]): boolean {
  return cameras.some((c) => c.state === 'running');
}

// A note that goes by itself: "nothing new", or a camera pulled out (not
// one that stopped answering, which needs the person).
export function noteGoesByItself(camera: Json): boolean {
  if (camera.dismissed === true) return false;
  if (camera.state === 'nothing_new') return true;
  return camera.state === 'disconnected' && camera.stalled !== true;
}

// --- the first dialog --------------------------------------------------------

export type Person = { id: string; name: string; folder: string; shared: boolean };

export function readPeople(answer: unknown): Person[] {
  const items = isRecord(answer) && Array.isArray(answer.items) ? answer.items : [];
  return items
    .filter((p): p is Json => isRecord(p) && typeof p.id === 'string' && p.id !== '')
    .map((p) => ({
      id: p.id,
      name: typeof p.name === 'string' ? p.name : '',
      folder: typeof p.folder_name === 'string' ? p.folder_name : '',
      shared: p.shared === true,
    }));
}

export type Choice = { person: string; remember: boolean; leaveOutJunk: boolean };

export function firstChoice(camera: Json, people: readonly Person[]): Choice {
  const owner = people.find((p) => p.id === camera.person_id);
  const first = people.find((p) => !p.shared);
  const person = owner ? (owner.shared ? FAMILY_CHOICE : owner.id) : (first?.id ?? FAMILY_CHOICE);
  return { person, remember: true, leaveOutJunk: camera.leave_out_junk === true };
}

export function importBody(choice: Choice): Json {
  const who = choice.person === FAMILY_CHOICE ? { family: true } : { person_id: choice.person };
  return { ...who, remember: choice.remember, leave_out_junk: choice.leaveOutJunk };
}

export function connectedTitle(name: string): string {
  return `${name} is connected`;
}

export function askBody(camera: Json): string {
  const p = num(camera.new_photos);
  const v = num(camera.new_videos);
  const size = formatBytes(num(camera.new_bytes));
  const tail = `, ${size}. Nothing is deleted from the camera.`;
  const photos = `${formatCount(p)} ${plural(p, 'new photo', 'new photos')}`;
  if (p > 0 && v > 0) return `${photos} and ${formatCount(v)} ${plural(v, 'video', 'videos')}${tail}`;
  if (v > 0) return `${formatCount(v)} ${plural(v, 'new video', 'new videos')}${tail}`;
  return `${photos}${tail}`;
}

export function importLabel(n: number): string {
  return n === 1 ? 'Import 1 item' : `Import ${formatCount(n)} items`;
}

// Where one new file will land, for the chosen person; nothing when a part
// is not known.
export function examplePath(camera: Json, person: string, people: readonly Person[]): string | undefined {
  const main = camera.main_folder;
  const device = camera.device_folder;
  const ex = camera.example;
  if (typeof main !== 'string' || main === '' || typeof device !== 'string' || device === '' || !isRecord(ex)) return undefined;
  // The engine sends the year and month as the folder names they become.
  const part = (v: unknown) => (typeof v === 'string' && v !== '' ? v : Number.isInteger(v) ? String(v).padStart(2, '0') : undefined);
  const year = part(ex.year);
  const month = part(ex.month);
  if (typeof ex.name !== 'string' || ex.name === '' || !year || !month) return undefined;
  const folder =
    person === FAMILY_CHOICE
      ? (people.find((p) => p.shared)?.folder || 'Family')
      : people.find((p) => p.id === person)?.folder;
  if (!folder) return undefined;
  const sep = main.includes('\\') ? '\\' : '/';
  const trimmed = main.replace(/[\\/]+$/, '');
  return [trimmed, folder, device, year, month, ex.name].join(sep);
}

// --- the running card --------------------------------------------------------

export function runningTitle(camera: Json): string {
  return isStopped(camera) ? STOPPED_TITLE : `Importing from ${nameOf(camera)}`;
}

export function minutesLeft(seconds: unknown): string | undefined {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return undefined;
  if (seconds < 60) return 'less than a minute left';
  if (seconds >= 120 * 60) return `about ${Math.round(seconds / 3600)} hours left`;
  const m = Math.round(seconds / 60);
  return `about ${m} ${plural(m, 'minute', 'minutes')} left`;
}

export function runningLine(camera: Json): string {
  if (isStopped(camera)) return STOPPED_LINE;
  const p = progressOf(camera);
  const planned = typeof p.planned === 'number' && Number.isFinite(p.planned) ? num(p.planned) : num(camera.new_items);
  const idle = num(p.idle_secs);
  const tail =
    idle >= WAIT_AFTER_S ? 'Waiting for the camera...' : (minutesLeft(p.seconds_left) ?? 'calculating the time left');
  return `${formatCount(num(p.done))} of ${formatCount(planned)} · ${tail}`;
}

export function runningPercent(camera: Json): number {
  const p = progressOf(camera);
  const total = num(p.bytes_total);
  const planned = num(p.planned);
  const share = total > 0 ? num(p.bytes_done) / total : planned > 0 ? num(p.done) / planned : 0;
  return Math.min(100, Math.round(share * 100));
}

const mbps = (bytes: number) => bytes / 1e6;

export function speedText(bytesPerSecond: unknown): string {
  return `${mbps(num(bytesPerSecond)).toFixed(1)} MB/s`;
}

export function graphLabel(bytesPerSecond: unknown): string {
  return `Read speed over the last 60 seconds, now ${mbps(num(bytesPerSecond)).toFixed(1)} MB per second`;
}

// The last values of the engine's series, each a speed in bytes a second;
// what is not one counts 0.
export function speedSeries(speed: unknown): number[] {
  if (!Array.isArray(speed)) return [];
  return speed.slice(-GRAPH_VALUES).map(num);
}

// The top of the graph in MB/s: the first step at or above the fastest
// value, past the steps the next hundred.
export function graphMax(speeds: readonly number[]): number {
  const top = Math.max(0, ...speeds.map((s) => mbps(num(s))));
  const step = SCALE_STEPS.find((s) => s >= top);
  if (step !== undefined) return step;
  return Math.ceil(top / 100) * 100;
}

// The line's points in the graph's units: the newest value at the right
// end, values above the top drawn at the top.
export function graphPoints(speeds: readonly number[]): [number, number][] {
  const top = graphMax(speeds);
  const stepX = GRAPH_WIDTH / (GRAPH_VALUES - 1);
  const last = speeds.length - 1;
  return speeds.map((s, i) => {
    const share = Math.min(1, mbps(num(s)) / top);
    return [GRAPH_WIDTH - (last - i) * stepX, GRAPH_HEIGHT - share * GRAPH_HEIGHT];
  });
}

export function fileLine(done: unknown, size: unknown): string {
  const b = num(size);
  const a = Math.min(num(done), b);
  if (b >= 1e9) return `${(a / 1e9).toFixed(1)} of ${(b / 1e9).toFixed(1)} GB`;
  if (b >= 1e6) return `${Math.round(a / 1e6)} of ${Math.round(b / 1e6)} MB`;
  return `${Math.round(a / 1e3)} of ${Math.round(b / 1e3)} KB`;
}

// --- the done card -----------------------------------------------------------

export function possessive(name: string): string {
  return /s$/i.test(name) ? `${name}'` : `${name}'s`;
}

export function doneTitle(camera: Json): string {
  const n = num(isRecord(camera.result) ? camera.result.items : 0);
  return n === 1 ? `1 item from ${nameOf(camera)} is safe` : `${formatCount(n)} items from ${nameOf(camera)} are safe`;
}

export function doneBody(camera: Json): string {
  const r = isRecord(camera.result) ? camera.result : {};
  const p = num(r.photos);
  const v = num(r.videos);
  const photos = `${formatCount(p)} ${plural(p, 'photo', 'photos')}`;
  const videos = `${formatCount(v)} ${plural(v, 'video', 'videos')}`;
  const kinds = p > 0 && v > 0 ? `${photos} and ${videos}` : v > 0 ? videos : photos;
  let out = `${kinds} on this computer`;
  if (typeof r.person_name === 'string' && r.person_name !== '') out += `, in ${possessive(r.person_name)} folder`;
  out += '.';
  const album = albumOf(camera);
  if (album) out += ` Added to the album "${album.name}".`;
  const bad = num(r.unreadable);
  if (bad > 0) out += bad === 1 ? ' 1 item could not be read.' : ` ${formatCount(bad)} items could not be read.`;
  return out;
}

export function albumOf(camera: Json): { id: string; name: string } | undefined {
  const a = isRecord(camera.result) && isRecord(camera.result.album) ? camera.result.album : undefined;
  return a && typeof a.id === 'string' && a.id !== '' ? { id: a.id, name: typeof a.name === 'string' ? a.name : '' } : undefined;
}

// The folder button's words by the engine's platform; before it is read,
// those of the system most families use.
export function showWords(platform: string | undefined): string {
  if (platform === 'macos') return 'Show in Finder';
  if (platform === 'linux') return 'Show in folder';
  return 'Show in Explorer';
}

// --- notes and the space dialog -------------------------------------------

export function nothingNewTitle(camera: Json): string {
  return `Nothing new on ${nameOf(camera)}`;
}

export function nothingNewBody(camera: Json): string {
  const n = num(camera.total_items);
  return n === 1 ? 'The one item is already safe on this computer.' : `All ${formatCount(n)} items are already safe on this computer.`;
}

// "1 of 40 items is safe": the noun counts the planned items, the verb the
// safe ones.
function safeOf(safe: number, planned: number): string {
  return `${formatCount(safe)} of ${formatCount(planned)} ${plural(planned, 'item', 'items')} ${plural(safe, 'is', 'are')} safe`;
}

function diskOf(camera: Json): string {
  return typeof camera.drive === 'string' && camera.drive !== '' ? camera.drive : "this computer's disk";
}

export function noSpaceTitle(camera: Json): string {
  const s = isRecord(camera.space) ? camera.space : {};
  const needed = num(s.needed_bytes) > 0 ? num(s.needed_bytes) : num(camera.new_bytes);
  return `Not enough space on ${diskOf(camera)} for ${formatBytes(needed)}`;
}

export function noSpaceBody(camera: Json): string {
  const s = isRecord(camera.space) ? camera.space : {};
  const g = Math.max(1, Math.ceil(num(s.short_by_bytes) / 1e9));
  const safe = num(s.safe);
  const planned = num(s.planned);
  const tail = safe > 0 ? `${safeOf(safe, planned)}.` : 'Nothing was copied yet.';
  return `Free ${g} GB more on ${diskOf(camera)}, then connect the camera again or click Import. ${tail}`;
}

export function disconnectedTitle(camera: Json): string {
  return camera.stalled === true ? STOPPED_TITLE : 'The camera was disconnected';
}

export function disconnectedBody(camera: Json): string {
  if (camera.stalled === true) return STOPPED_LINE;
  const safe = num(camera.safe);
  const planned = num(camera.planned);
  if (safe === 0) {
    return planned === 1
      ? 'Nothing was copied yet. Connect it again to import the 1 item.'
      : `Nothing was copied yet. Connect it again to import the ${formatCount(planned)} items.`;
  }
  const rest = Math.max(0, planned - safe);
  return `${safeOf(safe, planned)}. Connect it again to import the other ${formatCount(rest)}; the safe ones are not copied twice.`;
}
