// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { ApiError } from '../../api/errors';
import { carriedPhotosText } from '../settings/carried-text';
import { freeUpSpaceText, resumeLine } from './disk-guard-model';

describe('the disk guard words', () => {
  it('names the bin and the file manager of the platform', () => {
    expect(freeUpSpaceText('linux')).toBe(
      'Empty the Trash, or move other files to another drive. Photos deleted in the file manager come back from another copy; to remove photos, use "Delete for good on this computer".',
    );
    expect(freeUpSpaceText(undefined)).toMatch(/^Empty the Recycle Bin, .* deleted in File Explorer /);
  });

  it('names the free space at which backups run again: the guard and 5 GB more', () => {
    expect(resumeLine('/photos', 2_000_000_000)).toBe('Backup starts again by itself when /photos has 7.0 GB free.');
    expect(resumeLine('/photos', 2 * 1024 ** 3)).toBe('Backup starts again by itself when /photos has 7.1 GB free.');
  });

  it("names the engine's own level where it gives one, a small volume's lower one too", () => {
    expect(resumeLine('/photos', 333_333_333, 499_999_999)).toBe('Backup starts again by itself when /photos has 500.0 MB free.');
    expect(resumeLine('/photos', 2_000_000_000, 'soon')).toBe('Backup starts again by itself when /photos has 7.0 GB free.');
    expect(resumeLine('/photos', 2_000_000_000, -1)).toBe('Backup starts again by itself when /photos has 7.0 GB free.');
  });
});

describe('the carried photos refusal', () => {
  const refusal = (details: Record<string, unknown>) =>
    new ApiError(409, { error: { code: 'precondition_failed', message: 'never shown', details } });
  it.each([
    [{ reason: 'carried_photos_waiting', count: 1 }, 'This computer still carries 1 photo that has not reached the Photo home yet. Bring it home first, then try again.'],
    [{ reason: 'carried_photos_waiting', count: 1200 }, 'This computer still carries 1,200 photos that have not reached the Photo home yet. Bring it home first, then try again.'],
    [{ reason: 'carried_photos_waiting' }, 'This computer still carries photos that have not reached the Photo home yet. Bring it home first, then try again.'],
  ])('%o', (details, words) => {
    expect(carriedPhotosText(refusal(details))).toBe(words);
  });
});
