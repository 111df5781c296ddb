// The screens the start chooses before the main shell: a missing photo
// folder, a folder conflict and first start. Each is given functions for
// its outcomes.

import type { QorClient } from '../../api/client';
import type { Clock } from '../../clock';
import { renderFirstStart, type FirstStartOptions } from './first-start';
import { renderFolderConflict, renderFolderMissing, type FolderConflict } from './folder-conflict';

export function missingFolderScreen(
  host: HTMLElement,
  client: QorClient,
  conflict: FolderConflict,
  outcomes: { onBack: () => void; onStartNew: () => void },
  clock?: Clock,
): () => void {
  return renderFolderMissing(host, client, conflict, outcomes, clock);
}

export function folderConflictScreen(host: HTMLElement, client: QorClient, conflict: FolderConflict, onResolved: () => void): void {
  renderFolderConflict(host, client, conflict, onResolved);
}

export function firstStartScreen(host: HTMLElement, client: QorClient, outcomes: FirstStartOptions): void {
  renderFirstStart(host, client, outcomes);
}
