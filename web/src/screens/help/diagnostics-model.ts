// The rows of the Diagnostics screen, as words: the family record's
// problems and the last files.

export type RecordRow = { icon: 'attn' | 'info'; text: string; ownLog?: true };
export type TransferRow = { time: string; line: string; check: string; hash: string };

export const NO_PROBLEMS = 'No problems in the family record.';
export const OWN_LOG_DAMAGED =
  "This computer's own record was damaged. It makes no changes until the lost part comes back from another device.";
export const CONTINUE_CONFIRM =
  'Continue without the lost changes? This computer goes on from the part it kept. If the lost changes turn up later, the family keeps one version of each.';

const record = (v: unknown): Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const nameOf = (v: unknown): string => {
  const name = record(v).device_name;
  return typeof name === 'string' && name.trim() !== '' ? name : 'A device';
};

const REASONS: Record<string, string> = {
  clock_ahead: 'its clock is ahead',
  newer_app: 'it uses a newer app version',
  gap: 'a part is missing',
};

export function heldText(name: string, count: number, reason: unknown): string {
  const one = count === 1;
  const why = typeof reason === 'string' ? (REASONS[reason] ?? reason) : 'of something unknown';
  return `${name}: ${count} ${one ? 'change is' : 'changes are'} waiting, because ${why}.`;
}

export function ownLogWaits(diagnostics: unknown): boolean {
  return record(record(record(diagnostics).record).own_log).state === 'waiting_for_lost_entries';
}

// Undefined when the card holds no row and the own record is fine: the
// screen says there is nothing wrong. An own record in a state the page
// does not know gives an empty card rather than that line.
export function recordRows(diagnostics: unknown): RecordRow[] | undefined {
  const r = record(record(diagnostics).record);
  const rows: RecordRow[] = [];
  if (ownLogWaits(diagnostics)) rows.push({ icon: 'attn', text: OWN_LOG_DAMAGED, ownLog: true });
  for (const f of list(r.forks)) {
    const name = nameOf(f);
    rows.push({
      icon: 'attn',
      text: `${name}: two versions of the same change were found. One is kept; ${name} writes the other again.`,
    });
  }
  for (const h of list(r.held)) {
    const count = record(h).count;
    const n = typeof count === 'number' && Number.isInteger(count) && count >= 0 ? count : 0;
    rows.push({ icon: 'attn', text: heldText(nameOf(h), n, record(h).reason) });
  }
  for (const n of list(r.not_applied)) {
    rows.push({ icon: 'info', text: `${nameOf(n)}: 1 change was not used, because a phone may not make it.` });
  }
  for (const x of list(r.rejected)) {
    const check = record(x).check;
    rows.push({
      icon: 'info',
      text: `1 change from a device, check ${typeof check === 'string' ? check : '?'}, failed a safety check and was refused.`,
    });
  }
  if (rows.length === 0 && record(r.own_log).state === 'ok') return undefined;
  return rows;
}

const size = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
const two = (n: number) => String(n).padStart(2, '0');

export function transferLine(t: unknown): string {
  const r = record(t);
  const way = r.direction === 'in' ? 'from' : 'to';
  const mb = (size(r.size_bytes) / 1_000_000).toFixed(1);
  const resumed = size(r.resumed_from_bytes);
  const after = resumed > 0 ? `, continued after ${Math.round(resumed / 1_000_000)} MB` : '';
  return `${way} a device · ${mb} MB${after}`;
}

export function transferRow(t: unknown): TransferRow {
  const r = record(t);
  const at = typeof r.at_ms === 'number' && Number.isFinite(r.at_ms) ? new Date(r.at_ms) : undefined;
  const time = at && !Number.isNaN(at.getTime()) ? `${two(at.getHours())}:${two(at.getMinutes())}` : '--:--';
  const result = typeof r.result === 'string' && r.result !== '' ? `, ${r.result}` : '';
  const hash = typeof r.hash === 'string' ? r.hash : '';
  return {
    time,
    line: transferLine(t),
    check: `${r.verified === true ? 'content check OK' : 'content check failed'}${result}`,
    hash: `${hash.slice(0, 8)}…`,
  };
}

export function transfersOf(diagnostics: unknown): unknown[] {
  return list(record(diagnostics).transfers);
}
