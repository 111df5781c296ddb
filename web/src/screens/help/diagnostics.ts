// Diagnostics: the family record's problems as this computer sees them,
// the last files in and out, and a report the person reads and sends by
// hand. Nothing here is sent by the app.

import type { AppContext } from '../../context';
import { el, mount, ownScreen } from '../../ui/dom';
import { openModal } from '../../ui/modal';
import { banner, button, icon } from '../../ui/pieces';
import { CONTINUE_CONFIRM, NO_PROBLEMS, recordRows, transferRow, transfersOf } from './diagnostics-model';

export const DIAGNOSTICS_LOAD_FAILED = 'The diagnostics could not be loaded. Try again.';
export const REPORT_NOTICE =
  "This report helps us find a problem. It holds the app version, the system, and the newest lines of the app's log: times, counts, error codes, short device numbers and the addresses of devices on your home network. It holds no photos, no file names, no names, no places and no recovery words. Read it first. Nothing is sent by itself. If you send it, by e-mail, we use it only to find the error.";
export const REPORT_FAILED =
  'The report is not ready: the background part of Quorrel does not answer. Restart Quorrel and try again.';
export const REPORT_WIDTH = 640;

export function renderDiagnostics(host: HTMLElement, ctx: AppContext): () => void {
  const own = ownScreen(host);
  let left = false;
  let loads = 0;
  let closeReport: (() => void) | undefined;

  const load = async () => {
    const n = ++loads;
    const current = () => !left && n === loads && own.isConnected;
    mount(own, el('p', { class: 'muted' }, 'Loading…'));
    let answer: unknown;
    try {
      answer = await ctx.client.diagnostics();
    } catch {
      if (current()) mount(own, banner('prob', 'stop', DIAGNOSTICS_LOAD_FAILED));
      return;
    }
    if (!current()) return;
    const rows = recordRows(answer);
    const transfers = transfersOf(answer);
    mount(
      own,
      el('h1', { class: 'pc-h1' }, 'Diagnostics'),
      el('p', { class: 'pc-sub' }, 'What Quorrel did lately. Nothing here is sent anywhere, unless you choose "Send diagnostics".'),
      el('h2', { class: 'pc-h2' }, 'Family record'),
      el(
        'div',
        { class: 'card diag-record' },
        rows === undefined
          ? el('p', { class: 'muted' }, NO_PROBLEMS)
          : rows.map((r) =>
              el(
                'div',
                { class: 'diag-row' },
                icon(r.icon),
                el('span', null, r.text),
                r.ownLog ? button('Continue without them', { kind: 'quiet', onclick: () => continueWithout() }) : null,
              ),
            ),
      ),
      el('h2', { class: 'pc-h2' }, 'Last files'),
      transfers.length === 0
        ? el('p', { class: 'muted' }, 'No files yet.')
        : el(
            'ul',
            { class: 'card diag-files' },
            transfers.map((t) => {
              const r = transferRow(t);
              return el(
                'li',
                { class: 'diag-file' },
                el('span', { class: 'diag-time' }, r.time),
                el('span', { class: 'diag-what' }, el('span', null, r.line), el('span', { class: 'muted' }, r.check)),
                el('code', { class: 'diag-hash' }, r.hash),
              );
            }),
          ),
      el('div', { class: 'row end' }, button('Send diagnostics', { kind: 'secondary', onclick: () => report() })),
    );
  };

  const continueWithout = () => {
    if (!window.confirm(CONTINUE_CONFIRM)) return;
    ctx.client.continueWithoutLostEntries().then(
      () => {
        if (!left) void load();
      },
      () => {
        // The screen stays as it is; the person can try again.
      },
    );
  };

  const report = () => {
    closeReport?.();
    const modal = openModal({ width: REPORT_WIDTH, label: 'Send diagnostics', escapeCloses: () => true });
    closeReport = () => modal.close();
    const close = () => button('Close', { kind: 'quiet', onclick: () => modal.close() });
    modal.show(el('p', { class: 'muted', role: 'status' }, 'Preparing the report…'));
    ctx.client.diagnosticsReport().then(
      (answer: unknown) => {
        if (!modal.isOpen()) return;
        const textOf = (answer as { text?: unknown } | null | undefined)?.text;
        // An answer without a report is no report: an empty block would
        // look like one with nothing in it.
        if (typeof textOf !== 'string' || textOf === '') {
          modal.show(banner('prob', 'stop', REPORT_FAILED), el('div', { class: 'row end' }, close()));
          return;
        }
        const reportText = textOf;
        const copy = button('Copy the text', {
          kind: 'secondary',
          onclick: () => void navigator.clipboard?.writeText(reportText).catch(() => {}),
        });
        const block = el('pre', { class: 'diag-report', tabindex: '0', 'aria-label': 'The report' }, reportText);
        modal.show(
          el('h2', { class: 'pc-h2' }, 'Send diagnostics'),
          el('p', null, REPORT_NOTICE),
          block,
          el('div', { class: 'row end' }, navigator.clipboard ? copy : null, close()),
        );
      },
      () => {
        if (!modal.isOpen()) return;
        modal.show(banner('prob', 'stop', REPORT_FAILED), el('div', { class: 'row end' }, close()));
      },
    );
  };

  void load();
  return () => {
    left = true;
    closeReport?.();
  };
}
