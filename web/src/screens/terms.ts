// The version of the terms of use this app shows, whether Home shows the
// one-time line about changed terms, and the dates of the terms.

export const TERMS_VERSION = '2026-10-12';

// What the engine keeps on this computer of the accepted terms.
export type TermsRecord = { version: string; accepted_ms: number };

const MONTHS = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
];

const VERSION_FORM = /^\d{4}-\d{2}-\d{2}$/;

// A version read from the engine: a text of the form YYYY-MM-DD, else none.
function versionOf(record: unknown): string | undefined {
  if (typeof record !== 'object' || record === null) return undefined;
  const version = (record as Record<string, unknown>).version;
  return typeof version === 'string' && VERSION_FORM.test(version) ? version : undefined;
}

// Versions are dates written YYYY-MM-DD, so they compare as text. Without a
// usable record the line shows only in a family: first start has its own
// notice above its button.
export function showTermsChange(record: unknown, inFamily: boolean, appVersion: string = TERMS_VERSION): boolean {
  const version = versionOf(record);
  if (version === undefined) return inFamily;
  return version < appVersion;
}

function dayMonthYear(day: number, month: number, year: number): string {
  return `${day} ${MONTHS[month]} ${year}`;
}

// A version is a calendar day, not a moment: it is read in UTC, so that no
// time zone moves it to the day before or after.
export function termsDate(version: string): string {
  if (!VERSION_FORM.test(version)) return version;
  const at = new Date(`${version}T00:00:00Z`);
  if (Number.isNaN(at.getTime()) || at.toISOString().slice(0, 10) !== version) return version;
  return dayMonthYear(at.getUTCDate(), at.getUTCMonth(), at.getUTCFullYear());
}

// The moment of acceptance, in this computer's own time zone.
export function acceptedDate(ms: number): string {
  const at = new Date(ms);
  if (!Number.isFinite(ms) || Number.isNaN(at.getTime())) return '';
  return dayMonthYear(at.getDate(), at.getMonth(), at.getFullYear());
}

export function acceptedLine(record: TermsRecord | null | undefined): string | undefined {
  if (!record) return undefined;
  return `Accepted on ${acceptedDate(record.accepted_ms)} (version of ${termsDate(record.version)})`;
}
