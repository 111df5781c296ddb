import { describe, expect, it } from 'vitest';

import { heldText, NO_PROBLEMS, OWN_LOG_DAMAGED, recordRows, transferLine, transferRow } from './diagnostics-model';

const diag = (record: Record<string, unknown>, transfers: unknown[] = []) => ({
  record: { own_log: { state: 'ok' }, forks: [], held: [], not_applied: [], rejected: [], ...record },
  transfers,
});

describe('the family record card', () => {
  it('has no rows for a healthy record, and an empty card for an own state it does not know', () => {
    expect(recordRows(diag({}))).toBeUndefined();
    expect(recordRows(diag({ own_log: { state: 'mended_somehow' } }))).toEqual([]);
    expect(NO_PROBLEMS).toBe('No problems in the family record.');
  });

  it('builds its rows in order', () => {
    const rows = recordRows(
      diag({
        own_log: { state: 'waiting_for_lost_entries' },
        forks: [{ device_name: 'Ada phone' }],
        held: [
          { device_name: 'Ben phone', count: 1, reason: 'clock_ahead' },
          { device_name: 'Study PC', count: 3, reason: 'newer_app' },
          { device_name: null, count: 2, reason: 'gap' },
          { device_name: 'Cat phone', count: 4, reason: 'moon_phase' },
        ],
        not_applied: [{ device_name: 'Dan phone' }],
        rejected: [{ check: 'S3' }],
      }),
    );
    expect(rows?.map((r) => [r.icon, r.text])).toEqual([
      ['attn', OWN_LOG_DAMAGED],
      ['attn', 'Ada phone: two versions of the same change were found. One is kept; Ada phone writes the other again.'],
      ['attn', 'Ben phone: 1 change is waiting, because its clock is ahead.'],
      ['attn', 'Study PC: 3 changes are waiting, because it uses a newer app version.'],
      ['attn', 'A device: 2 changes are waiting, because a part is missing.'],
      ['attn', 'Cat phone: 4 changes are waiting, because moon_phase.'],
      ['info', 'Dan phone: 1 change was not used, because a phone may not make it.'],
      ['info', '1 change from a device, check S3, failed a safety check and was refused.'],
    ]);
    expect(rows?.[0]?.ownLog).toBe(true);
  });

  it('counts changes in the singular only for 1', () => {
    expect(heldText('X', 1, 'gap')).toBe('X: 1 change is waiting, because a part is missing.');
    expect(heldText('X', 3, 'gap')).toBe('X: 3 changes are waiting, because a part is missing.');
  });

  it('reads counts that are negative or no number as none, and lists that are no list as empty', () => {
    const rows = recordRows(diag({ held: [{ device_name: 'Ben phone', count: -2, reason: 'gap' }, { device_name: 'Cat phone', count: '3', reason: 'gap' }] }));
    expect(rows?.map((r) => r.text)).toEqual([
      'Ben phone: 0 changes are waiting, because a part is missing.',
      'Cat phone: 0 changes are waiting, because a part is missing.',
    ]);
    expect(recordRows(diag({ forks: 'many', held: { count: 3 }, not_applied: null, rejected: 4 }))).toBeUndefined();
    expect(recordRows(null)).toEqual([]);
  });
});

describe('the last files', () => {
  it.each([
    [{ direction: 'in', size_bytes: 2_345_678 }, 'from a device · 2.3 MB'],
    [{ direction: 'out', size_bytes: 2_345_678, resumed_from_bytes: 1_600_000 }, 'to a device · 2.3 MB, continued after 2 MB'],
    [{ direction: 'in', size_bytes: 500, resumed_from_bytes: 0 }, 'from a device · 0.0 MB'],
    [{ direction: 'in', size_bytes: -40, resumed_from_bytes: -3 }, 'from a device · 0.0 MB'],
    [{ size_bytes: 'big' }, 'to a device · 0.0 MB'],
  ])('%j reads %j', (t, line) => {
    expect(transferLine(t)).toBe(line);
  });

  it('shows the local time, the check with the result, and a short hash', () => {
    const at = new Date(2025, 5, 3, 7, 5).getTime();
    expect(transferRow({ at_ms: at, direction: 'in', size_bytes: 1, verified: true, result: 'stored', hash: 'abcdef0123456789' })).toEqual({
      time: '07:05',
      line: 'from a device · 0.0 MB',
      check: 'content check OK, stored',
      hash: 'abcdef01…',
    });
    expect(transferRow({ verified: false, result: 'hash_mismatch' }).check).toBe('content check failed, hash_mismatch');
  });
});
