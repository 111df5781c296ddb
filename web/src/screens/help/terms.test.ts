// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';

import { TERMS_VERSION, acceptedDate, acceptedLine, showTermsChange, termsDate } from './terms';

describe('whether Home shows the line about changed terms', () => {
  it.each([
    [{ version: '2026-10-01', accepted_ms: 1 }, true, true],
    [{ version: '2026-10-01', accepted_ms: 1 }, false, true],
    [{ version: '2026-10-12', accepted_ms: 1 }, true, false],
    [{ version: '2027-01-01', accepted_ms: 1 }, true, false],
    [undefined, true, true],
    [null, true, true],
    [undefined, false, false],
    [{ version: '12 Oct 2026', accepted_ms: 1 }, true, true],
    [{ version: '2026-1-1', accepted_ms: 1 }, false, false],
    [{ version: 20261012 }, true, true],
  ])('record %j, in a family %s: %s', (record, inFamily, shown) => {
    expect(showTermsChange(record, inFamily)).toBe(shown);
  });

  it('compares with the version the app is given', () => {
    expect(TERMS_VERSION).toBe('2026-10-12');
    expect(showTermsChange({ version: '2026-10-12' }, true, '2027-01-01')).toBe(true);
  });
});

describe('the dates of the terms', () => {
  const zone = process.env.TZ;
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });

  // 14 hours ahead of UTC and 9 behind it on that day: a version read as a
  // moment would move a day in one of them.
  it.each(['Pacific/Kiritimati', 'America/Adak', 'UTC'])('the version reads the same day in %s', (tz) => {
    process.env.TZ = tz;
    expect(termsDate('2026-10-12')).toBe('12 October 2026');
    expect(termsDate('2027-01-01')).toBe('1 January 2027');
    expect(termsDate('2026-12-31')).toBe('31 December 2026');
  });

  it('the accepted moment is in the local zone, so the zones above really differ', () => {
    const noonBefore = Date.UTC(2026, 9, 11, 12, 0);
    process.env.TZ = 'Pacific/Kiritimati';
    expect(acceptedDate(noonBefore)).toBe('12 October 2026');
    process.env.TZ = 'America/Adak';
    expect(acceptedDate(noonBefore)).toBe('11 October 2026');
    expect(acceptedLine({ version: '2026-10-12', accepted_ms: noonBefore })).toBe(
      'Accepted on 11 October 2026 (version of 12 October 2026)',
    );
    expect(acceptedLine(undefined)).toBeUndefined();
  });

  it.each(['2026-13-01', '2026-02-30', 'soon', '', '2026-10-12T00:00'])('%j is shown as it is', (v) => {
    expect(termsDate(v)).toBe(v);
  });
});
