// The version of the terms of use this app shows, whether Home shows the
// one-time line about changed terms, that line, and the dates of the terms.

import { el } from '../../ui/dom';
import { MONTH_NAMES } from '../../ui/format';
import { banner, button } from '../../ui/pieces';
import { TERMS_LABEL, siteLink } from './legal-texts';

export const TERMS_VERSION = '2026-10-12';

// What the engine keeps on this computer of the accepted terms.
export type TermsRecord = { version: string; accepted_ms: number };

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
  return `${day} ${MONTH_NAMES[month]} ${year}`;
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

export const TERMS_OK_FAILED_TEXT = 'This did not work. The line comes back at the next start. Try again.';

export function termsChangedText(): string {
  return `The ${TERMS_LABEL} changed on ${termsDate(TERMS_VERSION)}. By going on using Quorrel you accept them.`;
}

// Whether the last "OK" failed, so that a line drawn again says so at once.
let okFailed = false;

// `keep` records the acceptance and answers whether it did; on true the
// caller removes the line.
export function termsChangedBanner(keep: () => Promise<boolean>): HTMLElement {
  const status = el('p', { class: 'muted', role: 'status' }, okFailed ? TERMS_OK_FAILED_TEXT : '');
  const ok = button('OK', { kind: 'secondary' });
  ok.addEventListener('click', () => {
    ok.disabled = true;
    void keep()
      .catch(() => false)
      .then((kept) => {
        ok.disabled = false;
        okFailed = !kept;
        status.textContent = kept ? '' : TERMS_OK_FAILED_TEXT;
      });
  });
  return banner(
    'info',
    'info',
    el('p', null, termsChangedText()),
    el('div', { class: 'row' }, siteLink('Read the terms', 'terms'), ok),
    status,
  );
}
