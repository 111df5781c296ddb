// "Make this computer a Viewer": the section in Settings and its dialog.

import { thisRole } from '../../ui/computer-role';
import type { AppContext } from '../../context';
import { el } from '../../ui/dom';
import { openModal } from '../../ui/modal';
import { button } from '../../ui/pieces';
import {
  CANCEL,
  canLowerToViewer,
  CHECKING,
  CONFIRM_BUTTON,
  CONFIRM_TITLE,
  confirmLines,
  DONE_TEXT,
  MAKE_VIEWER_BUTTON,
  MAKE_VIEWER_INTRO,
  MAKE_VIEWER_TITLE,
  makeViewerAvailability,
  readRoleOptions,
  refusalText,
  RESTART_AFTER_MS,
  roomLine,
  type MakeViewerState,
} from './make-viewer-model';

const missing = () => undefined;

export async function loadMakeViewer(ctx: AppContext): Promise<MakeViewerState | undefined> {
  const { client } = ctx;
  const [engine, options, devices] = await Promise.all([
    client.engine().catch(missing),
    client.roleOptions().catch(missing),
    client.devices().catch(missing),
  ]);
  const read = readRoleOptions(options);
  const engineRole: unknown = engine?.this_device?.role;
  const role = read?.current ?? (typeof engineRole === 'string' && engineRole !== '' ? engineRole : thisRole());
  if (!role || !canLowerToViewer(role)) return undefined;
  const list = Array.isArray(devices) ? devices : devices?.items;
  return { role, options: read, availability: makeViewerAvailability(role, list, engine?.this_device?.id) };
}

export function makeViewerSection(ctx: AppContext, state: MakeViewerState, folder: string | undefined): HTMLElement {
  const room = state.options ? roomLine(state.options) : undefined;
  const reason = state.availability.reason;
  return el(
    'section',
    { class: 'settings-section make-viewer' },
    el('h2', { class: 'pc-h2' }, MAKE_VIEWER_TITLE),
    el('p', null, MAKE_VIEWER_INTRO),
    room ? el('p', { class: 'muted' }, room) : null,
    button(MAKE_VIEWER_BUTTON, {
      kind: 'secondary',
      disabled: !state.availability.enabled,
      onclick: () => void openMakeViewerDialog(ctx, state, folder),
    }),
    reason ? el('p', { class: 'muted' }, reason) : null,
  );
}

export function openMakeViewerDialog(
  ctx: AppContext,
  state: MakeViewerState,
  folder: string | undefined,
): () => void {
  let checking = false;
  let done = false;
  let timer: ReturnType<AppContext['clock']['setTimeout']> | undefined;
  const modal = openModal({
    label: CONFIRM_TITLE,
    escapeCloses: () => !checking && !done,
    // The role has changed once the engine said so: the app starts again
    // even when the dialog went first.
    onClose: () => {
      if (!done) ctx.clock.clearTimeout(timer);
    },
  });
  const heading = () => el('h2', { class: 'pc-h2' }, CONFIRM_TITLE);

  const draw = (problem = '') => {
    const cancel = button(CANCEL, {
      kind: checking ? 'quiet' : 'primary',
      disabled: checking,
      onclick: () => modal.close(),
    });
    const go = button(CONFIRM_BUTTON, { kind: 'secondary', disabled: checking, onclick: () => lower() });
    modal.show(
      heading(),
      confirmLines(state.role, folder).map((line) => el('p', null, line)),
      el('p', { class: 'prob-text', role: 'alert' }, problem),
      el(
        'div',
        { class: 'row end' },
        checking ? el('span', { class: 'muted', role: 'status' }, CHECKING) : null,
        cancel,
        go,
      ),
    );
    if (!checking) cancel.focus();
  };

  const lower = () => {
    if (checking || done) return;
    checking = true;
    draw();
    ctx.client.lowerOwnRole('viewer').then(
      () => {
        checking = false;
        done = true;
        modal.show(heading(), el('p', { role: 'status' }, DONE_TEXT));
        timer = ctx.clock.setTimeout(() => {
          modal.close();
          ctx.restart();
        }, RESTART_AFTER_MS);
      },
      (e: unknown) => {
        checking = false;
        if (modal.isOpen()) draw(refusalText(e));
      },
    );
  };

  draw();
  return () => modal.close();
}
