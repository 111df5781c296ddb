// What a person can do when the library's disk is full: backups are paused,
// nothing is lost, and the steps that make room, one at a time.

import type { AppContext } from '../../context';
import { el, mount, ownScreen } from '../../ui/dom';
import { banner, button, icon } from '../../ui/pieces';
import { MOVE_PHOTOS_TITLE, VIEWER_TEXT, freeUpSpaceText, movePhotosText, noViewerText, resumeLine } from './disk-guard-model';
import { fullText, fullTitle, thisCopyName } from './home-model';
import { type Json, isRecord } from '../../ui/json';
import { loadMakeViewer, openMakeViewerDialog } from '../settings/make-viewer';
import { MAKE_VIEWER_BUTTON, MAKE_VIEWER_TITLE, NEEDS_ANOTHER_PHOTO_HOME, type MakeViewerState } from '../settings/make-viewer-model';

export const NOT_LOADED_TEXT = 'Could not be loaded. Try again.';

function step(n: number, title: string, text: string, extra: HTMLElement | null = null, dim = false): HTMLElement {
  return el(
    'li',
    { class: dim ? 'guard-step dim' : 'guard-step', 'aria-disabled': dim ? 'true' : undefined },
    el('strong', { class: 'n', 'aria-hidden': 'true' }, String(n)),
    el('div', null, el('strong', null, title), el('p', { class: 'muted small' }, text), extra),
  );
}

// Step 3 is offered only where another Photo home keeps every photo; else
// it says why not, or, with no state at all, that this computer holds the
// only full copy.
function viewerStep(
  ctx: AppContext,
  state: MakeViewerState | undefined,
  computer: string,
  library: string | undefined,
): HTMLElement {
  if (!state) return step(3, MAKE_VIEWER_TITLE, noViewerText(computer), null, true);
  const { enabled, reason } = state.availability;
  if (!enabled) return step(3, MAKE_VIEWER_TITLE, reason ?? NEEDS_ANOTHER_PHOTO_HOME, null, true);
  const open = button(MAKE_VIEWER_BUTTON, {
    kind: 'secondary',
    onclick: () => void openMakeViewerDialog(ctx, state, library),
  });
  return step(3, MAKE_VIEWER_TITLE, VIEWER_TEXT, el('div', { class: 'row' }, open));
}

export function renderDiskGuard(host: HTMLElement, ctx: AppContext): void {
  const own = ownScreen(host);
  own.className = 'disk-guard';
  mount(own, el('div', { class: 'muted', role: 'status' }, 'Loading…'));
  void (async () => {
    let status: Json;
    let storage: Json;
    try {
      const [s, t] = await Promise.all([ctx.client.status(), ctx.client.storage()]);
      status = isRecord(s) ? s : {};
      storage = isRecord(t) ? t : {};
    } catch {
      mount(own, banner('prob', 'stop', NOT_LOADED_TEXT));
      return;
    }
    const computer = thisCopyName(status) ?? 'This computer';
    let platform: string | undefined;
    const [info, viewer] = await Promise.all([
      // A failure keeps the words used before the platform is known.
      ctx.client.engine().catch(() => undefined),
      loadMakeViewer(ctx).catch(() => undefined),
    ]);
    if (typeof info?.platform === 'string' && info.platform !== '') platform = info.platform;
    const drive = typeof storage.drive === 'string' && storage.drive !== '' ? storage.drive : 'this disk';
    const library = typeof storage.main_folder === 'string' && storage.main_folder !== '' ? storage.main_folder : undefined;
    const folder = library ?? drive;
    mount(
      own,
      el('h1', { class: 'pc-h1' }, 'Free space'),
      el(
        'div',
        { class: 'hero prob', role: 'status' },
        el('span', { class: 'badge' }, icon('stop')),
        el(
          'div',
          { class: 'words' },
          el('div', { class: 'big' }, fullTitle(computer)),
          el('div', { class: 'small' }, fullText(status.waiting_total, storage.guard_bytes, drive)),
        ),
      ),
      el('h2', { class: 'pc-h2' }, 'Try these, one at a time'),
      el(
        'ol',
        { class: 'guard-steps' },
        step(1, `Free up space on ${drive}`, freeUpSpaceText(platform)),
        step(2, MOVE_PHOTOS_TITLE, movePhotosText(folder)),
        viewerStep(ctx, viewer, computer, library),
      ),
      el('p', { class: 'muted resume-line' }, resumeLine(drive, storage.guard_bytes, storage.resume_bytes)),
      el('div', { class: 'row' }, button('Back to Home', { kind: 'secondary', onclick: () => ctx.navigate({ name: 'home' }) })),
    );
  })();
}
