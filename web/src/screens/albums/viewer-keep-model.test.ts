import { describe, expect, it } from 'vitest';

import { averagePhotoBytes, fromName, keepCostBytes, keepView, readKept } from './viewer-keep-model';

const kept = readKept({
  albums: [
    { id: 'a1', found: true, photos: 10, copies_here: 4 },
    { id: 'a2', found: false, photos: 6, copies_here: 6 },
    { id: 7 },
  ],
  kept_bytes: 30_000_000,
});

describe('keeping an album on a Viewer', () => {
  it('estimates the cost from the kept copies unless the engine names it', () => {
    expect(kept.albums.map((a) => a.id)).toEqual(['a1', 'a2']);
    expect(averagePhotoBytes(kept)).toBe(3_000_000);
    expect(averagePhotoBytes(readKept({ albums: [], kept_bytes: 5 }))).toBeUndefined();
    expect([keepCostBytes(3, 0, kept), keepCostBytes(3, undefined, kept), keepCostBytes(3, -1, undefined)]).toEqual([
      0,
      9_000_000,
      undefined,
    ]);
    expect([fromName('  Den  '), fromName(' '), fromName(undefined)]).toEqual(['Den', 'the Photo home', 'the Photo home']);
  });

  it.each([
    [12, kept.albums[0], undefined, undefined, 'Copying: 4 of 12 photos to the folder Albums on this computer.'],
    [6, kept.albums[1], undefined, undefined, 'All 6 photos are copied to the folder Albums on this computer.'],
    [
      1_200,
      undefined,
      2_500_000_000,
      1_000_000_000,
      'Copies 1,200 photos (about 2.5 GB) to the folder Albums on this computer. They stay here when Den is off. Free space on this computer: 1.0 GB.',
    ],
    [1, undefined, undefined, undefined, 'Copies 1 photo to the folder Albums on this computer. They stay here when Den is off.'],
  ])('words the row for %i photos (%#)', (count, entry, cost, free, line) => {
    const view = keepView(count, entry, cost, free, 'Den');
    expect(view.line).toBe(line);
    expect(view.kept).toBe(entry !== undefined);
    expect(view.warning).toBe(
      cost !== undefined && free !== undefined ? 'This is more than the free space on this computer. Make room first.' : undefined,
    );
    if (entry) expect(view.note).toMatch(/^If you turn it off, the copies leave this computer/);
  });
});
