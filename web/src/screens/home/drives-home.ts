// What the rest of the page shows of the backup drives: Home's lines about
// stopped and old copies, and the menu's "!" while the guard holds a copy.
// Neither ever shows an error: without answers they show nothing.

import type { QorClient } from '../../api/client';
import type { Clock } from '../../clock';
import type { AppContext } from '../../context';
import { el } from '../../ui/dom';
import { RELOAD } from '../../events';
import { banner, button } from '../../ui/pieces';
import { homeLines, list, record, type Guard } from '../devices/drives-model';
import { screenTimers } from '../devices/drives-timers';

export const BADGE_AFTER_MS = 400;
const BADGE_EVENTS = ['guard.triggered', 'mirror.changed', 'viewer.changed', RELOAD];

export type UsbHome = { mirrors: readonly unknown[]; guard: Guard | undefined };

export async function loadUsbHome(client: QorClient): Promise<UsbHome> {
  const [mirrors, guard] = await Promise.allSettled([client.mirrors(), client.guard()]);
  return {
    mirrors: mirrors.status === 'fulfilled' ? list(record(mirrors.value).items) : [],
    guard: guard.status === 'fulfilled' ? (record(guard.value) as Guard) : undefined,
  };
}

export function usbHomeBanners(data: UsbHome, ctx: Pick<AppContext, 'clock' | 'navigate'>): HTMLElement[] {
  return homeLines(data.mirrors, data.guard, ctx.clock.now()).map((line) =>
    banner(
      line.kind,
      line.icon,
      el('strong', null, line.bold),
      line.text,
      ' ',
      button(line.button, {
        kind: 'secondary',
        onclick: () => ctx.navigate({ name: 'devices', focus: 'backup-drive' }),
      }),
    ),
  );
}

export function watchGuardBadge(
  ctx: Pick<AppContext, 'client' | 'onEvent'> & { clock: Clock },
  badge: HTMLElement,
): () => void {
  let stopped = false;
  let asks = 0;
  const waits = screenTimers(ctx.clock);

  const show = (triggered: boolean) => {
    badge.textContent = triggered ? '!' : '';
    if (triggered) {
      badge.setAttribute('role', 'alert');
      badge.setAttribute('aria-label', 'A copy is stopped');
    } else {
      badge.removeAttribute('role');
      badge.removeAttribute('aria-label');
    }
  };
  const read = async () => {
    asks += 1;
    const mine = asks;
    try {
      const guard = record(await ctx.client.guard());
      if (stopped || mine !== asks) return;
      show(guard.triggered === true);
    } catch {
      // The badge stays as it is until an answer comes.
    }
  };
  // Each event pushes the read back, so a burst asks once at its end.
  const later = () => waits.settled(() => void read(), BADGE_AFTER_MS);
  const offs = BADGE_EVENTS.map((type) => ctx.onEvent(type, later));
  void read();
  return () => {
    stopped = true;
    waits.stop();
    for (const off of offs) off();
  };
}
