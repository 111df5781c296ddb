// The code that phones which knew only an old computer scan to find this
// one again. It is the Photo home's own code; a phone that scans it checks
// that the computer belongs to its family and does not join again.

import type { QorClient } from '../../api/client';
import { ApiError } from '../../api/errors';
import { el, mount } from '../../ui/dom';
import { dialogHeading, openModal } from '../../ui/modal';
import { button } from '../../ui/pieces';

export function reconnectCodeProblem(error: unknown): string {
  return error instanceof ApiError && error.details?.reason === 'no_address'
    ? 'Connect this computer to your Wi-Fi first.'
    : 'The code could not be shown. Try again from Devices.';
}

export function reconnectCard(client: QorClient): HTMLDivElement {
  const code = el('div', { class: 'reconnect-qr', role: 'status' }, 'Loading the code…');
  void client.reconnectCode().then(
    (answer: unknown) => {
      const svg = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>).qr_svg : undefined;
      if (typeof svg !== 'string' || svg === '') {
        code.textContent = reconnectCodeProblem(undefined);
        return;
      }
      mount(
        code,
        el('img', {
          class: 'qr',
          alt: 'The code for the family phones',
          src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`,
        }),
      );
    },
    (e: unknown) => {
      code.textContent = reconnectCodeProblem(e);
    },
  );
  return el(
    'div',
    { class: 'card reconnect-card' },
    el('h2', null, 'Reconnect the phones'),
    code,
    el('p', null, 'Phones that knew only the old computer look for it. On each family phone, once:'),
    el(
      'ol',
      { class: 'steps' },
      el('li', null, 'Open Quorrel, then Settings, then ', el('strong', null, 'Reconnect to a computer'), '.'),
      el('li', null, "Scan this code. The phone checks it is the family's computer; it does not join again."),
    ),
    el('p', { class: 'muted' }, 'The phones then offer every photo again; photos already on this computer are not sent twice.'),
  );
}

export function showReconnectDialog(client: QorClient): () => void {
  const modal = openModal({ width: 640, escapeCloses: () => true });
  const close = button('Close', { kind: 'quiet', onclick: () => modal.close() });
  modal.show(
    dialogHeading('Reconnect phones'),
    el('p', null, 'For phones that were added to a computer this family no longer has, for example after Continue this family.'),
    reconnectCard(client),
    el('div', { class: 'row' }, close),
  );
  close.focus();
  return () => modal.close();
}
