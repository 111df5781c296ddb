// Numbers, sizes, dates and times in the page's plain words.

export const NO_DATE = 'No date';

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
// The months as every screen names them, short and in full.
export const MONTH_SHORT_NAMES: readonly string[] = [
  'Jan',
  'Feb',
  'Mar',
  'Apr',
  'May',
  'Jun',
  'Jul',
  'Aug',
  'Sep',
  'Oct',
  'Nov',
  'Dec',
];
export const MONTH_NAMES: readonly string[] = [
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

export function formatCount(n: number): string {
  if (!Number.isFinite(n)) return String(n);
  const sign = n < 0 ? '-' : '';
  const [whole, fraction] = Math.abs(n).toString().split('.');
  const grouped = (whole ?? '').replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return sign + grouped + (fraction ? `.${fraction}` : '');
}

export function formatBytes(n: number): string {
  if (n >= 1_000_000_000) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1_000_000) return `${(n / 1e6).toFixed(1)} MB`;
  if (n >= 1_000) return `${(n / 1e3).toFixed(1)} KB`;
  return `${n} bytes`;
}

// In the local time zone; the names are English whatever the system's
// language, like every other word of the page.
export function formatDate(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms) || ms <= 0) return NO_DATE;
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return NO_DATE;
  return `${WEEKDAYS[d.getDay()]} ${d.getDate()} ${MONTH_SHORT_NAMES[d.getMonth()]} ${d.getFullYear()}`;
}

function ago(n: number, unit: string): string {
  return `${n} ${unit}${n === 1 ? '' : 's'} ago`;
}

export function formatRelative(atMs: number, nowMs: number): string {
  const diff = Math.max(0, nowMs - atMs);
  if (!(diff >= 60_000)) return 'just now';
  if (diff < 3_600_000) return ago(Math.floor(diff / 60_000), 'minute');
  if (diff < 86_400_000) return ago(Math.floor(diff / 3_600_000), 'hour');
  return ago(Math.floor(diff / 86_400_000), 'day');
}

export function formatEta(seconds: number | null | undefined): string | undefined {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return undefined;
  if (seconds < 60) return 'less than a minute left';
  const minutes = Math.round(seconds / 60);
  return `about ${minutes} minute${minutes === 1 ? '' : 's'} left`;
}
