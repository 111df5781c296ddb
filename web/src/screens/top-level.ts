// The screens the start chooses before the main shell: a missing photo
// folder, a folder conflict and first start. Each is given functions for
// its outcomes. Until their own parts are built, the first two show their
// titles only.

import { el } from '../dom';
import type { QorClient } from '../api/client';
import { renderFirstStart, type FirstStartOptions } from './first-start';

function titleOnly(host: HTMLElement, title: string): void {
  host.replaceChildren(el('h1', { class: 'pc-h1' }, title));
}

export function missingFolderScreen(
  host: HTMLElement,
  _client: QorClient,
  _outcomes: { onBack: () => void; onStartNew: () => void },
): () => void {
  titleOnly(host, 'The photo folder is missing');
  return () => host.replaceChildren();
}

export function folderConflictScreen(host: HTMLElement, _client: QorClient, _onResolved: () => void): void {
  titleOnly(host, 'Folder conflict');
}

export function firstStartScreen(host: HTMLElement, client: QorClient, outcomes: FirstStartOptions): void {
  renderFirstStart(host, client, outcomes);
}
