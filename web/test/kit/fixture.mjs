// @ts-check
// A family and photos for the page's browser tests, made through the
// engine's own routes where it has them.

import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

/** @typedef {import('./engine.mjs').Engine} Engine */

/**
 * Makes a family on the engine through its set-up routes. Answers null,
 * with the reason, while the engine has no such routes yet: the tests that
 * need a family then skip.
 * @param {Engine} engine
 * @param {{familyName?: string, yourName?: string, folder: string}} how
 * @returns {Promise<{family: unknown} | {missing: string}>}
 */
export async function makeFamily(engine, how) {
  mkdirSync(how.folder, { recursive: true });
  const created = await engine.call('/setup/create', {
    method: 'POST',
    body: JSON.stringify({
      family_name: how.familyName ?? 'Carter',
      your_name: how.yourName ?? 'Ada',
      folder: how.folder,
    }),
  });
  if (created.status === 404 || created.status === 405 || created.status === 501) {
    return { missing: `the engine cannot make a family yet (POST /setup/create answers ${created.status})` };
  }
  if (!created.ok) throw new Error(`POST /setup/create answered ${created.status}: ${await created.text()}`);
  const later = await engine.call('/setup/recovery-words/later', { method: 'POST', body: '{}' });
  if (!later.ok) throw new Error(`POST /setup/recovery-words/later answered ${later.status}`);
  const finished = await engine.call('/setup/finish', { method: 'POST', body: '{}' });
  if (!finished.ok) throw new Error(`POST /setup/finish answered ${finished.status}`);
  await firstScanDone(engine);
  return { family: await (await engine.call('/engine')).json() };
}

/**
 * Waits until the new family's library is open and its first scan is done.
 * That scan counts the folder as a lost index's rebuild would: a photo
 * written into a person folder while it runs is taken in as found there, and
 * never listed among the files that came from no phone, which the tests
 * that write photos next wait for.
 * @param {Engine} engine
 */
async function firstScanDone(engine) {
  await until(async () => {
    const files = await engine.call('/files/not-from-a-phone');
    await files.arrayBuffer();
    if (!files.ok) return undefined;
    const status = await engine.call('/status');
    return status.ok && (await status.json()).counting === false ? true : undefined;
  }, "end of the new library's first scan");
}

/**
 * @typedef {object} PhotoSpec
 * @property {string} name file name, ".jpg"
 * @property {string} [taken] "YYYY:MM:DD HH:MM:SS", EXIF's own form
 * @property {{lat: number, lon: number}} [gps]
 * @property {[number, number, number]} [colour]
 * @property {[number, number]} [size] width and height, 64 by 48 unless given
 */

// Pillow 9.4 forgets edits made through get_ifd() when it saves, so the
// EXIF and GPS directories are handed over whole, as dicts under their
// pointer tags.
const kWriter = `
import json, sys
from PIL import Image
from PIL.TiffImagePlugin import IFDRational

def dms(value):
    value = abs(value)
    d = int(value); m = int((value - d) * 60); s = round(((value - d) * 60 - m) * 60 * 1000000)
    return (IFDRational(d, 1), IFDRational(m, 1), IFDRational(s, 1000000))

for spec in json.load(sys.stdin):
    image = Image.new("RGB", tuple(spec.get("size", (64, 48))), tuple(spec.get("colour", (200, 120, 40))))
    exif = Image.Exif()
    exif[0x010F] = "Quorrel test"
    if "taken" in spec:
        exif[0x0132] = spec["taken"]
        exif[0x8769] = {0x9003: spec["taken"], 0x9004: spec["taken"]}
    if "gps" in spec:
        lat, lon = spec["gps"]["lat"], spec["gps"]["lon"]
        exif[0x8825] = {0: b"\\x02\\x03\\x00\\x00", 1: "N" if lat >= 0 else "S", 2: dms(lat),
                        3: "E" if lon >= 0 else "W", 4: dms(lon)}
    image.save(spec["path"], "JPEG", exif=exif.tobytes(), quality=85)
`;

/**
 * Writes JPEGs with their dates and places into `folder` (a person's
 * folder in the library, say).
 * @param {string} folder
 * @param {PhotoSpec[]} photos
 * @returns {string[]} the files written
 */
export function writePhotos(folder, photos) {
  mkdirSync(folder, { recursive: true });
  const specs = photos.map((p) => ({ ...p, path: join(folder, p.name) }));
  // The system's Python: the one first on PATH may lack Pillow. The specs
  // go on its input, as a thousand of them outgrow one argument.
  execFileSync('/usr/bin/python3', ['-c', kWriter], { input: JSON.stringify(specs), stdio: ['pipe', 'ignore', 'inherit'] });
  return specs.map((s) => s.path);
}

/**
 * Waits until the engine's scan lists `count` files of the library that
 * came from no phone: files just written are taken in only once listed.
 * @param {Engine} engine
 * @param {number} count
 * @param {number} [limitMs] how long a loaded machine may take
 */
export async function waitUntilListed(engine, count, limitMs = 120_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const r = await engine.call('/files/not-from-a-phone');
    const total = r.ok ? (await r.json()).total : undefined;
    if (typeof total === 'number' && total >= count) return;
    if (Date.now() > end) throw new Error(`the engine listed ${total} of ${count} files; its log said:\n${scanLog(engine)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * The engine's own log lines of its folder watch and scans, for a failure's
 * message: why files written into the library were not seen.
 * @param {Engine} engine
 */
function scanLog(engine) {
  return engineLog(engine, /watch|scan|inotify|folder/i);
}

/**
 * The last 40 lines of the engine's own log that match `pattern`, leaving
 * out the request log unless `requests`, for a failure's message.
 * @param {Engine} engine
 * @param {RegExp} pattern
 * @param {{requests?: boolean}} [options]
 */
export function engineLog(engine, pattern, { requests = false } = {}) {
  const logs = join(engine.appData, 'logs');
  if (!existsSync(logs)) return '(no log folder)';
  const lines = readdirSync(logs)
    .filter((f) => f.endsWith('.log'))
    .flatMap((f) => readFileSync(join(logs, f), 'utf8').split('\n'))
    .filter((l) => pattern.test(l) && (requests || !/request_log/.test(l)));
  return lines.slice(-40).join('\n');
}

/**
 * Takes in the files lying in the library that came from no phone. Answers
 * null, with the reason, while the engine has no such route yet.
 * @param {Engine} engine
 * @returns {Promise<{taken: unknown} | {missing: string}>}
 */
export async function takeIn(engine) {
  const r = await engine.call('/files/not-from-a-phone/take-in', { method: 'POST', body: '{}' });
  if (r.status === 404 || r.status === 405 || r.status === 501) {
    return { missing: `the engine cannot take files in yet (answers ${r.status})` };
  }
  if (!r.ok) throw new Error(`take-in answered ${r.status}: ${await r.text()}`);
  return { taken: r.status === 204 ? null : await r.json() };
}

/**
 * Asks `probe` again until it answers something, within a limit a loaded
 * machine keeps to.
 * @template T
 * @param {() => Promise<T | undefined>} probe
 * @param {string} what
 * @returns {Promise<T>}
 */
export async function until(probe, what) {
  const end = Date.now() + 120_000;
  for (;;) {
    const got = await probe();
    if (got !== undefined) return got;
    if (Date.now() > end) throw new Error(`no ${what} in time`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/**
 * Asks `probe` how many of `total` are done until all are. Long work (the
 * previews of a thousand photos, say) takes on a loaded machine as long as
 * it takes: the wait fails only once the count has not moved for as long
 * as `until` waits in all.
 * @param {() => Promise<number>} probe
 * @param {number} total
 * @param {string} what
 */
export async function untilAllDone(probe, total, what) {
  let done = -1;
  let end = 0;
  for (;;) {
    const now = await probe();
    if (now >= total) return;
    if (now > done) {
      done = now;
      end = Date.now() + 120_000;
    } else if (Date.now() > end) {
      throw new Error(`${what}: ${done} of ${total}, and no more in 120 s`);
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const kHome = { lat: 51.5, lon: -0.12 };
const kPaphos = { lat: 34.77, lon: 32.42 };

/**
 * Photos of the family's first person: at home (where most were taken)
 * and on 10 and 11 July 2026 in Paphos, one of them without GPS, plus
 * `extra`. Answers the trip album once the engine has made it of those 4
 * photos, or undefined while the engine cannot take files in.
 * @param {Engine} engine
 * @param {string} family the family folder
 * @param {PhotoSpec[]} [extra]
 * @returns {Promise<any>}
 */
export async function makeTrip(engine, family, extra = []) {
  const people = await (await engine.call('/people')).json();
  const photos = [
    ...['06:01', '06:05', '06:20', '07:01', '07:20'].map((day, i) => ({ name: `home${i}.jpg`, taken: `2026:${day} 10:00:00`, gps: kHome })),
    { name: 'trip1.jpg', taken: '2026:07:10 10:00:00', gps: kPaphos },
    { name: 'trip2.jpg', taken: '2026:07:10 12:00:00', gps: kPaphos },
    { name: 'trip3.jpg', taken: '2026:07:11 12:00:00', gps: kPaphos, colour: /** @type {[number, number, number]} */ ([40, 90, 200]) },
    { name: 'trip4.jpg', taken: '2026:07:11 15:00:00', colour: /** @type {[number, number, number]} */ ([40, 160, 90]) },
    ...extra,
  ];
  writePhotos(join(family, people.items[0].folder_name), photos);
  await waitUntilListed(engine, photos.length);
  const taken = await takeIn(engine);
  if (!('taken' in taken)) return undefined;
  // The trip albums are made after the take-in, in the engine's own time.
  return until(async () => {
    const [first] = (await (await engine.call('/albums?limit=500&kind=trip')).json()).items;
    return first?.photo_count === 4 ? first : undefined;
  }, 'trip album of 4 photos');
}

/**
 * A family made in `folder` ("Family Photos" in it) whose first person's
 * photos make the trip of `makeTrip`, with `extra`. Answers the trip album.
 * @param {Engine} engine
 * @param {string} folder where the family folder is made
 * @param {PhotoSpec[]} [extra]
 * @returns {Promise<any>}
 */
export async function familyWithTrip(engine, folder, extra = []) {
  const family = join(folder, 'Family Photos');
  const made = await makeFamily(engine, { folder: family });
  if (!('family' in made)) throw new Error(made.missing);
  const trip = await makeTrip(engine, family, extra);
  if (!trip) throw new Error('the engine cannot take files in yet');
  return trip;
}

/**
 * `n` photos over 2024 to 2026, a few a month, each of its own colour.
 * @param {number} n
 * @returns {PhotoSpec[]}
 */
export function threeYears(n) {
  return Array.from({ length: n }, (_, i) => {
    const year = 2024 + (i % 3);
    const month = String(1 + ((i * 5) % 12)).padStart(2, '0');
    const day = String(1 + (i % 27)).padStart(2, '0');
    const colour = /** @type {[number, number, number]} */ ([(40 + i * 5) % 256, 90, Math.max(0, 200 - i * 4)]);
    return { name: `p${i}.jpg`, taken: `${year}:${month}:${day} 10:00:00`, colour };
  });
}

/**
 * A family whose first person's folder holds `photos`, taken in as the
 * engine's own photos.
 * @param {Engine} engine
 * @param {string} folder where the family folder is made
 * @param {PhotoSpec[]} photos
 */
export async function familyWithPhotos(engine, folder, photos) {
  const family = join(folder, 'Family Photos');
  const made = await makeFamily(engine, { folder: family });
  if (!('family' in made)) throw new Error(made.missing);
  const people = await (await engine.call('/people')).json();
  writePhotos(join(family, people.items[0].folder_name), photos);
  await waitUntilListed(engine, photos.length);
  const taken = await takeIn(engine);
  if (!('taken' in taken)) throw new Error(taken.missing);
}

/**
 * A family of two photos, "kept.jpg" and "alone.jpg", in its first person's
 * folder, with two copies of "kept.jpg" outside the person folders: in
 * "Copies" and in the family folder itself.
 * @param {Engine} engine
 * @param {string} folder where the family folder is made
 * @returns {Promise<{kept: string, copies: string[]}>} the paths of the files
 */
export async function familyWithCopies(engine, folder) {
  await familyWithPhotos(engine, folder, [
    { name: 'kept.jpg', taken: '2026:05:10 10:00:00' },
    { name: 'alone.jpg', taken: '2026:05:11 10:00:00', colour: [20, 160, 60] },
  ]);
  const family = join(folder, 'Family Photos');
  const people = await (await engine.call('/people')).json();
  const kept = join(family, people.items[0].folder_name, 'kept.jpg');
  const copies = [join(family, 'Copies', 'kept copy.jpg'), join(family, 'kept again.jpg')];
  mkdirSync(join(family, 'Copies'));
  for (const c of copies) copyFileSync(kept, c);
  return { kept, copies };
}

const kRome = { lat: 41.9, lon: 12.5 };

/**
 * A family whose first person took photos at home from June to August 2026,
 * in Paphos on 10 and 11 July and in Rome on 20 and 21 August: three places
 * over two trips. Answers the two trip albums and the engine's globe answer
 * once the engine has made both trips.
 * @param {Engine} engine
 * @param {string} folder where the family folder is made
 * @returns {Promise<{trips: any[], globe: any}>}
 */
export async function familyWithTravels(engine, folder) {
  const photos = [
    ...['06:01', '06:05', '06:20', '07:01', '07:20', '08:28'].map((day, i) => ({ name: `home${i}.jpg`, taken: `2026:${day} 10:00:00`, gps: kHome })),
    { name: 'paphos1.jpg', taken: '2026:07:10 10:00:00', gps: kPaphos },
    { name: 'paphos2.jpg', taken: '2026:07:10 12:00:00', gps: kPaphos },
    { name: 'paphos3.jpg', taken: '2026:07:11 12:00:00', gps: kPaphos },
    { name: 'rome1.jpg', taken: '2026:08:20 10:00:00', gps: kRome },
    { name: 'rome2.jpg', taken: '2026:08:21 10:00:00', gps: kRome },
  ];
  await familyWithPhotos(engine, folder, photos);
  const trips = await until(async () => {
    const items = (await (await engine.call('/albums?limit=500&kind=trip')).json()).items;
    return items.length === 2 ? items : undefined;
  }, 'two trip albums');
  const globe = await (await engine.call('/globe')).json();
  return { trips, globe };
}
