// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  albumsListLine,
  cacheClearedText,
  cacheSize,
  cacheView,
  computerCardView,
  computerProgressLine,
  copiesWaitingLine,
  itemProgress,
  keptIds,
  keptLine,
  lostAlbumsLine,
  mirrorGuardSub,
  mirrorHomeView,
  viewerCards,
  viewerCardView,
  viewerGuardSub,
  viewerHomeView,
} from './drives-computers-model';
import { formatDayTime } from '../devices/drives-model';
import { readKept } from '../albums/viewer-keep-model';

// Local times, so that the tests hold in any time zone.
const NOW = new Date(2026, 8, 25, 10, 30).getTime();
const daysBefore = (n: number) => new Date(2026, 8, 25 - n, 9, 5).getTime();

describe('sizes of the cache and the kept albums', () => {
  it.each([
    [21_474_836_480, '20 GB'],
    [1_572_864, '1.5 MB'],
    [1_073_741_824, '1 GB'],
    [1_181_116_006, '1.1 GB'],
    [1_048_575, '1024 KB'],
    [1_536, '1.5 KB'],
    [1_024, '1 KB'],
    [1_023, '1,023 bytes'],
    [1, '1 bytes'],
    [0, '0 MB'],
    [-5, '0 MB'],
    [Number.NaN, '0 MB'],
  ])('cacheSize(%d) is %j', (bytes, words) => {
    expect(cacheSize(bytes)).toBe(words);
  });

  it.each([
    [3, 21_474_836_480, { used: '3 bytes of 20 GB', percent: 1, canClear: true }],
    [0, 21_474_836_480, { used: '0 MB of 20 GB', percent: 0, canClear: false }],
    [10_737_418_240, 21_474_836_480, { used: '10 GB of 20 GB', percent: 50, canClear: true }],
    [30_000_000_000, 21_474_836_480, { used: '27.9 GB of 20 GB', percent: 100, canClear: true }],
    [1_572_864, 0, { used: '1.5 MB', percent: 1, canClear: true }],
    [undefined, null, { used: '0 MB', percent: 0, canClear: false }],
  ])('cacheView(%j, %j)', (cache, limit, view) => {
    expect(cacheView(cache, limit)).toEqual(view);
  });

  it('words a cleared cache and the kept albums', () => {
    expect(cacheClearedText({ removed: 0, bytes: 0 })).toBe('The cache was empty. Nothing was removed.');
    expect(cacheClearedText(null)).toBe('The cache was empty. Nothing was removed.');
    expect(cacheClearedText({ removed: 1, bytes: 1_572_864 })).toBe('Cache cleared. 1 file (1.5 MB) was removed.');
    expect(cacheClearedText({ removed: 1_200, bytes: 21_474_836_480 })).toBe('Cache cleared. 1,200 files (20 GB) were removed.');
    expect([keptLine(0, 5), keptLine(1, 2_500_000), keptLine(3, 1_500_000_000)]).toEqual([
      'None yet',
      '1 album · 2.5 MB',
      '3 albums · 1.5 GB',
    ]);
  });
});

describe("a Mirror computer's Home", () => {
  const base = { from_name: 'Study PC', photo_count: 12_408, photos_bytes: 61_500_000_000, trash_count: 2 };

  it.each([
    // state and fields, look, big, sub
    [
      { state: 'up_to_date', last_complete_ms: daysBefore(0) },
      'safe check',
      'Last mirror copy: today',
      'Today, 09:05. 12,408 photos (61.5 GB) are here.',
    ],
    [
      { state: 'up_to_date', last_complete_ms: daysBefore(1), photo_count: 1, photos_bytes: 2_000_000 },
      'safe check',
      'Last mirror copy: yesterday',
      'Yesterday, 09:05. 1 photo (2.0 MB) is here.',
    ],
    [{ state: 'up_to_date', last_complete_ms: null }, 'safe check', 'All photos are copied', 'All photos are here.'],
    [
      { state: 'copying', first_copy: true, photos: 400, copied: 25, bytes: 4_000_000_000, copied_bytes: 250_000_000 },
      'action sync',
      'First copy is running',
      'Copying: 25 of 400 photos (250.0 MB of 4.0 GB). It can take many hours. You can keep using this computer.',
    ],
    [
      { state: 'copying', last_complete_ms: daysBefore(3), photos: 1, copied: 5 },
      'action sync',
      'Copying new photos',
      'Copying: 1 of 1 photo. Last mirror copy: 3 days ago.',
    ],
    [{ state: 'copying', last_complete_ms: daysBefore(3) }, 'action sync', 'Copying new photos', 'Copying… Last mirror copy: 3 days ago.'],
    [
      { state: 'needs_direct', from_name: '  ' },
      'att wifioff',
      'Connect to the Photo home directly',
      'The first copy goes only over the home network, never over the internet. Put this computer and the Photo home on the same Wi-Fi or cable. The copy starts by itself.',
    ],
    [{ state: 'error' }, 'att attn', 'The last copy did not work', 'Quorrel tries again by itself. Check that Study PC is on.'],
    [
      { state: 'waiting', reason: 'not_complete', passes: 2, failed: 3, last_complete_ms: daysBefore(2) },
      'att attn',
      'The copy is not finished',
      'Not every photo was copied yet. 3 files could not be copied. Quorrel tries again by itself. Last mirror copy: 2 days ago.',
    ],
    [
      { state: 'waiting', reason: 'not_complete', passes: 1, failed: 0 },
      'att attn',
      'The copy is not finished',
      'Not every photo was copied yet. Quorrel tries again by itself.',
    ],
    [
      { state: 'waiting', reason: 'not_complete', passes: 0 },
      'away wifioff',
      'Waiting for Study PC',
      'Turn on Study PC and connect it to the same home network. Copying starts by itself. No copy has run yet.',
    ],
    [
      { state: 'waiting', last_complete_ms: daysBefore(15) },
      'att clock',
      'Waiting for Study PC',
      'Last mirror copy: 15 days ago. Turn on Study PC and connect it to the same home network. Copying starts by itself.',
    ],
    [{ state: 'waiting', last_complete_ms: daysBefore(14) }, 'away wifioff', 'Waiting for Study PC', /^Last mirror copy: 14 days ago\. /],
    [{ state: 'waiting', last_complete_ms: daysBefore(15), warning_days: 30 }, 'away wifioff', 'Waiting for Study PC', /^Last/],
    [{ state: 'waiting', last_complete_ms: daysBefore(4), warning_days: 3 }, 'att clock', 'Waiting for Study PC', /^Last/],
    [{ state: 'sleeping', last_complete_ms: daysBefore(1) }, 'away wifioff', 'Waiting for Study PC', /^Last mirror copy: yesterday\. /],
  ])('%j', (fields, look, big, sub) => {
    const v = mirrorHomeView({ ...base, ...fields }, NOW);
    expect(`${v.look.kind} ${v.look.icon}`).toBe(look);
    expect(v.big).toBe(big);
    if (typeof sub === 'string') expect(v.sub).toBe(sub);
    else expect(v.sub).toMatch(sub);
    expect(v.guard).toBe(false);
  });

  it.each([
    [{ photos: 400, copied: 0, bytes: 4_000_000_000, copied_bytes: 2_000_000_000 }, 50],
    [{ photos: 400, copied: 1, bytes: 0 }, 2],
    [{ photos: 400, copied: 900 }, 100],
    [{}, 4],
  ])('the copy bar of %j is %i %', (running, percent) => {
    expect(mirrorHomeView({ ...base, state: 'copying', ...running }, NOW).bar).toBe(percent);
    expect(mirrorHomeView({ ...base, state: 'up_to_date', ...running }, NOW).bar).toBeUndefined();
  });

  it('gives the hero to the guard while copying is stopped, and copes with no answer', () => {
    expect(mirrorHomeView({ ...base, state: 'paused_by_guard' }, NOW).guard).toBe(true);
    expect(mirrorHomeView(null, NOW)).toMatchObject({ big: 'Waiting for the Photo home', guard: false });
  });
});

describe('Mirror computer cards', () => {
  const den = {
    id: 'c1',
    kind: 'computer',
    name: 'Den PC',
    online: true,
    state: 'up_to_date',
    last_complete_ms: daysBefore(0),
    age_days: 0,
    first_copy_done: true,
    photo_count: 400,
    photos_bytes: 2_000_000_000,
  };

  it('shows a computer that is up to date, on and off', () => {
    expect(computerCardView(den, NOW)).toEqual({
      id: 'c1',
      title: 'Den PC',
      sub: 'Computer · Mirror',
      tag: { kind: 'safe', icon: 'check', text: 'Up to date' },
      headline: 'Last mirror copy: today',
      detail: 'Today, 09:05',
      advice: 'Den PC copies new photos by itself when it is on.',
      notices: [],
      photosFact: '400 · 2.0 GB',
      trashFact: '30 days',
      bar: undefined,
      note: 'Deleted photos are kept on Den PC. Open Quorrel there to see them.',
    });
    expect(computerCardView({ ...den, online: false, place_note: ' Attic ', name: ' ' }, NOW)).toMatchObject({
      title: 'Computer',
      sub: 'Attic · Mirror',
      advice: 'Computer is off now. It copies new photos by itself when it is on.',
    });
  });

  it.each([
    [{ off_since_ms: new Date(2026, 8, 1, 8).getTime() }, 'Den PC has been off since 1 Sep 2026. It catches up by itself the next time it is on.'],
    [{ pending_bytes: 3_500_000_000 }, 'Photos taken since then are not on Den PC. It copies them by itself when it is on. 3.5 GB of new photos are waiting.'],
    [{ pending_bytes: 0 }, 'Photos taken since then are not on Den PC. It copies them by itself when it is on.'],
  ])('an old copy with %j', (fields, advice) => {
    const v = computerCardView({ ...den, state: 'old', age_days: 20, last_complete_ms: daysBefore(20), ...fields }, NOW);
    expect(v.tag).toEqual({ kind: 'att', icon: 'clock', text: 'Old copy' });
    expect(v.headline).toBe('Last mirror copy: 20 days ago');
    expect(v.advice).toBe(advice);
  });

  it('follows a copy by bytes, by photos, or the event, and not on a computer that went off', () => {
    const copying = { ...den, state: 'copying', copying: { photos: 40, copied: 10, bytes: 0 } };
    expect(computerCardView(copying, NOW)).toMatchObject({
      tag: { text: 'Copying', kind: 'action', icon: 'sync' },
      headline: 'Last mirror copy: today',
      detail: 'Copying: 10 of 40 photos',
      bar: 25,
      note: 'You can keep using this computer. If Den PC is turned off, the copy goes on when it is on again.',
    });
    expect(computerCardView(copying, NOW, { done: 3_000_000_000, total: 4_000_000_000, unit: 'bytes' })).toMatchObject({
      detail: 'Copying: 3.0 GB of 4.0 GB',
      bar: 75,
    });
    const first = { ...copying, first_copy_done: false, copying: null };
    expect(computerCardView(first, NOW)).toMatchObject({
      headline: 'First copy is running',
      detail: 'Copying…',
      bar: 4,
      note: 'You can keep using this computer. If Den PC is turned off, the copy goes on when it is on again. The first copy can take many hours.',
    });
    expect(computerCardView({ ...copying, online: false }, NOW)).toMatchObject({
      tag: { kind: 'away', icon: 'wifioff', text: 'Not reachable' },
      detail: 'Today, 09:05',
      bar: undefined,
      advice: 'Den PC is off, or it is not on the home network. The copy goes on by itself when it is back.',
    });
  });

  it('waits for a first copy and shows a stop', () => {
    const first = { ...den, state: 'first_copy_needed', last_complete_ms: null, age_days: null, photo_count: 0 };
    expect(computerCardView(first, NOW)).toMatchObject({
      tag: { kind: 'neutral', icon: 'clock', text: 'Waiting to copy' },
      headline: 'No copy yet',
      photosFact: 'None yet',
      note: undefined,
      advice: 'The first copy starts by itself when Den PC is on and on the same home network. The first copy never goes over the internet.',
    });
    expect(computerCardView({ ...first, online: false }, NOW)).toMatchObject({
      tag: { text: 'Not reachable' },
      advice: 'Den PC is off, or it is not on the home network. The first copy starts by itself when it is back.',
    });
    const stopped = computerCardView({ ...den, state: 'paused_by_guard' }, NOW);
    expect(stopped.tag).toEqual({ kind: 'prob', icon: 'stop', text: 'Stopped' });
    expect(stopped.notices.map((n) => n.bold + n.text)).toEqual([
      'Stopped: many photos changed at once. Den PC stopped copying. Nothing is lost. Open Quorrel on Den PC and choose Continue or Keep stopped.',
    ]);
    expect(computerCardView({ ...den, state: 'humming' }, NOW).tag.text).toBe('Not copying');
    expect(computerCardView({ ...den, first_copy_done: false }, NOW).headline).toBe('No copy yet');
  });

  it.each([
    [{ bytes: 10, copied_bytes: 4, photos: 3, copied: 1 }, { done: 4, total: 10, unit: 'bytes' }, 'Copying: 4 bytes of 10 bytes'],
    [{ bytes: 0, photos: 1, copied: 3 }, { done: 3, total: 1, unit: 'photos' }, 'Copying: 1 of 1 photo'],
    [{ photos: 0 }, undefined, 'Copying…'],
    ['copying', undefined, 'Copying…'],
  ])('itemProgress(%j)', (copying, progress, line) => {
    expect(itemProgress(copying)).toEqual(progress);
    expect(computerProgressLine(itemProgress(copying))).toBe(line);
  });
});

describe('Viewer cards', () => {
  it('leaves out Viewers the Photo home does not know yet', () => {
    const items = [{ id: 'a', state: 'online' }, { id: 'b', state: 'unknown' }, null, { id: 'c', state: 'gone' }];
    expect(viewerCards(items).map((v) => v.id)).toEqual(['a', 'c']);
    expect(viewerCards([{ id: 'b', state: 'unknown' }])).toEqual([]);
    expect(viewerCards(undefined)).toEqual([]);
  });

  it('says when a Viewer was heard from', () => {
    const seen = NOW - 5 * 60_000;
    expect(viewerCardView({ id: 'a', name: 'Kitchen', state: 'online', last_seen_ms: seen }, NOW)).toEqual({
      id: 'a',
      title: 'Kitchen',
      sub: 'Only looks at your photos. Not a backup.',
      tag: { kind: 'safe', icon: 'check', text: 'On' },
      headline: 'Kitchen is on.',
      detail: 'Heard from 5 minutes ago.',
      advice: undefined,
    });
    expect(viewerCardView({ name: 'Kitchen', state: 'online' }, NOW).detail).toBeUndefined();
    const off = new Date(2026, 8, 21, 7, 4).getTime();
    const stopped = viewerCardView({ name: 'Kitchen', state: 'stopped', off_since_ms: off, last_seen_ms: seen }, NOW);
    expect(stopped).toMatchObject({
      tag: { kind: 'att', icon: 'stop', text: 'Stopped' },
      headline: 'Kitchen has stopped.',
      detail: 'Not heard from since Mon 21 Sep 2026, 07:04 (4 days ago).',
      advice: 'Open Quorrel on that computer. It starts looking again by itself. Your photos are safe on this computer.',
    });
    expect(viewerCardView({ name: 'Kitchen', state: 'x', last_seen_ms: seen }, NOW).detail).toBe(
      `Not heard from since ${formatDayTime(seen)} (5 minutes ago).`,
    );
    expect(viewerCardView({ state: 'x' }, NOW)).toMatchObject({ title: 'Computer', detail: 'Not heard from for a while.' });
  });
});

describe("a Viewer computer's Home", () => {
  const base = { from_name: 'Study PC', photos_known: 12_408, previews_missing: 0 };

  it.each([
    [
      { state: 'up_to_date', last_complete_ms: daysBefore(1) },
      'safe check',
      'The list of photos is up to date',
      'Yesterday, 09:05. 12,408 photos of Study PC can be seen on this computer.',
      undefined,
    ],
    [
      { state: 'up_to_date', photos_known: 1, previews_missing: 1 },
      'safe check',
      'The list of photos is up to date',
      '1 photo of Study PC can be seen on this computer. 1 photo has no small preview yet.',
      undefined,
    ],
    [
      { state: 'up_to_date', previews_missing: 2_000 },
      'safe check',
      'The list of photos is up to date',
      '12,408 photos of Study PC can be seen on this computer. 2,000 photos have no small preview yet.',
      undefined,
    ],
    [
      { state: 'syncing', photos_known: 0 },
      'action sync',
      'Getting the list of photos',
      'Asking the Photo home for its list of photos. You can keep using this computer.',
      4,
    ],
    [
      { state: 'syncing', photos_known: 400, previews_missing: 300 },
      'action sync',
      'Getting the list of photos',
      'Photos in the list: 400. Small previews: 100 of 400. You can look at Library while this runs.',
      25,
    ],
    [
      { state: 'syncing', photos_known: 400, previews_missing: 900 },
      'action sync',
      'Getting the list of photos',
      'Photos in the list: 400. Small previews: 0 of 400. You can look at Library while this runs.',
      2,
    ],
    [
      { state: 'copying_albums', copying: { photos: 80, copied: 20, bytes: 800_000_000, copied_bytes: 600_000_000, failed: 1 } },
      'action sync',
      'Copying your kept albums',
      'Copying: 20 of 80 photos (600.0 MB of 800.0 MB). 1 photo could not be copied yet. Quorrel tries again. You can keep using this computer.',
      75,
    ],
    [
      { state: 'copying_albums', copying: { photos: 80, copied: 20, failed: 3 } },
      'action sync',
      'Copying your kept albums',
      'Copying: 20 of 80 photos. 3 photos could not be copied yet. Quorrel tries again. You can keep using this computer.',
      25,
    ],
    [{ state: 'copying_albums' }, 'action sync', 'Copying your kept albums', 'Copying… You can keep using this computer.', 4],
    [
      { state: 'disk_full' },
      'prob stop',
      'This computer is full',
      'Quorrel always keeps some space free, so the computer keeps working. Clear the cache or stop keeping an album to make room. Nothing is lost.',
      undefined,
    ],
    [{ state: 'error' }, 'att attn', 'The last update did not work', 'Quorrel tries again by itself. Check that Study PC is on.', undefined],
    [
      { state: 'waiting', last_complete_ms: daysBefore(3) },
      'away wifioff',
      'Waiting for Study PC',
      'Last update: 3 days ago. Turn on Study PC and connect it to the same home network. This computer updates by itself. You can still look at the photos in the list.',
      undefined,
    ],
    [
      { state: 'asleep', photos_known: 0, from_name: '' },
      'away wifioff',
      'Waiting for the Photo home',
      'Turn on the Photo home and connect it to the same home network. This computer updates by itself. There is no list of photos yet.',
      undefined,
    ],
  ])('%j', (fields, look, big, sub, bar) => {
    const v = viewerHomeView({ ...base, ...fields }, NOW);
    expect(`${v.look.kind} ${v.look.icon}`).toBe(look);
    expect([v.big, v.sub, v.bar, v.guard]).toEqual([big, sub, bar, false]);
  });

  it('gives the hero to the guard, and says which copies wait for the Photo home', () => {
    expect(viewerHomeView({ state: 'paused_by_guard' }, NOW).guard).toBe(true);
    expect(copiesWaitingLine(0, 'Study PC')).toBeUndefined();
    expect(copiesWaitingLine(1, 'Study PC')).toBe(
      '1 copy of albums you stopped keeping stay here until Study PC confirms that it holds the photo.',
    );
    expect(copiesWaitingLine(1_500, 'Study PC')).toBe(
      '1,500 copies of albums you stopped keeping stay here until Study PC confirms that it holds the photos.',
    );
  });
});

describe('the guard on the second computers', () => {
  it.each([
    [{ changed_files: 25, files_total: 400 }, '25 of 400 photos', '25 of 400 copies'],
    [{ changed_files: 1, files_total: 1 }, '1 of 1 photo', '1 of 1 copy'],
    [{ changed_files: 1_200, files_total: 0 }, 'Many photos', 'Many copies'],
    [{ changed_files: null, files_total: 5 }, 'Many photos', 'Many copies'],
  ])('%j', (guard, mirrorStart, viewerStart) => {
    expect(mirrorGuardSub(guard, 'Study PC')).toBe(
      `${mirrorStart} on this computer would be changed. This can happen when a virus locks files on Study PC. Quorrel stopped copying, so the good copies on this computer stay as they are. Nothing has been changed on this computer.`,
    );
    expect(viewerGuardSub(guard, 'Study PC')).toBe(
      `${viewerStart} in your kept albums would be removed. Quorrel stopped removing them, so the copies stay as they are. Nothing has been removed. The photos on Study PC are not touched.`,
    );
  });
});

describe('albums kept on a Viewer', () => {
  const kept = readKept({
    albums: [
      { id: 'a', found: true, photos: 40, copies_here: 40 },
      { id: 'b', found: false, photos: 10, copies_here: 10 },
      { id: 'c', found: true, photos: 50, copies_here: 30 },
      { id: 7, found: true },
      'junk',
    ],
    kept_bytes: 400_000_000,
  });

  it('reads the kept albums and counts those that went missing', () => {
    expect(kept.albums.map((a) => a.id)).toEqual(['a', 'b', 'c']);
    expect([...keptIds(kept)]).toEqual(['a', 'b', 'c']);
    expect(albumsListLine(kept, 'Study PC')).toBe(
      '2 albums · 400.0 MB kept on this computer. The other albums show small previews, and a photo that is not kept opens from Study PC when you click it.',
    );
    expect(lostAlbumsLine(kept)).toBe(
      '1 album you keep changed and cannot be found now. Its copies stay on this computer. Open the new album and keep it.',
    );
    const two = readKept({ albums: [{ id: 'x', found: false }, { id: 'y', found: false }] });
    expect(lostAlbumsLine(two)).toBe(
      '2 albums you keep changed and cannot be found now. Their copies stay on this computer. Open the new albums and keep them.',
    );
    expect(albumsListLine(two, 'the Photo home')).toBe(
      'No album is kept on this computer. The photos of every album show here as small previews. A photo that is not kept opens from the Photo home when you click it. Open an album to keep it.',
    );
    expect(lostAlbumsLine(readKept(null))).toBeUndefined();
  });
});
