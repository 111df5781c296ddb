// Which Home this computer shows, read again at every opening, so that a
// computer whose role changed shows the right one without a restart.

import { EngineTimeoutError } from '../../api/errors';
import { setThisRole } from '../../ui/computer-role';
import type { AppContext } from '../../context';
import { el, mount, ownScreen } from '../../ui/dom';
import { newAutoRetry, resetAutoRetry, retryOnceAfterTimeout } from '../../retry';
import { renderMirrorHome } from './drives-mirror-home';
import { renderViewerHome } from './drives-viewer-home';
import { renderHome, type HomeOptions } from './home';
import { homeNotLoaded } from './home-not-loaded';

export function renderHomeByRole(container: HTMLElement, ctx: AppContext, options: HomeOptions = {}): () => void {
  const host = ownScreen(container);
  // One automatic try after a time-out, re-armed by an ask that worked.
  const retry = newAutoRetry();
  let left = false;
  let asks = 0;
  let stopInner: (() => void) | undefined;
  let retryTimer: ReturnType<typeof ctx.clock.setTimeout> | undefined;

  const ask = async () => {
    asks += 1;
    const mine = asks;
    ctx.clock.clearTimeout(retryTimer);
    retryTimer = undefined;
    mount(host, el('div', { class: 'muted', role: 'status' }, 'Loading…'));
    let role: unknown;
    try {
      const info = await ctx.client.engine();
      if (left || mine !== asks) return;
      resetAutoRetry(retry);
      role = info?.this_device?.role;
    } catch (e) {
      if (left || mine !== asks) return;
      if (e instanceof EngineTimeoutError) {
        mount(host, homeNotLoaded(() => void ask()));
        retryTimer = retryOnceAfterTimeout(e, retry, () => void ask(), ctx.clock);
        return;
      }
      // Any other failure: an engine that names no role.
      role = undefined;
    }
    setThisRole(typeof role === 'string' ? role : undefined);
    if (role === 'mirror') stopInner = renderMirrorHome(host, ctx);
    else if (role === 'viewer') stopInner = renderViewerHome(host, ctx);
    else stopInner = renderHome(host, ctx, options);
  };

  void ask();
  return () => {
    left = true;
    ctx.clock.clearTimeout(retryTimer);
    stopInner?.();
  };
}
