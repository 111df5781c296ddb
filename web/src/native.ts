// The page's only way to the desktop shell: its named commands over the
// script-message bridge. Without a bridge (a plain browser) every command
// answers its empty value at once; no command ever throws into a screen.

import { systemClock, type Clock } from './clock';

export type StartupLine = 'hidden' | 'unknown' | 'needs_approval' | 'move_to_applications';
export type SitePage = 'privacy' | 'terms' | 'whats-new';

export const STARTUP_LINE_WAIT_MS = 2_000;

function bridge(): QorShellBridge | undefined {
  try {
    const b = window.webkit?.messageHandlers?.qor;
    return b && typeof b.postMessage === 'function' ? b : undefined;
  } catch {
    return undefined;
  }
}

async function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const b = bridge();
  if (!b) throw new Error('no shell');
  return b.postMessage({ cmd, args });
}

export function hasShell(): boolean {
  return bridge() !== undefined;
}

export async function pageDrawn(): Promise<void> {
  try {
    await invoke('page_drawn');
  } catch {
    // Only a signal.
  }
}

export async function pickFolder(start?: string): Promise<string | undefined> {
  try {
    const answer = await invoke('pick_folder', start === undefined ? {} : { start });
    return typeof answer === 'string' && answer !== '' ? answer : undefined;
  } catch {
    return undefined;
  }
}

export async function startupLine(fallback: StartupLine = 'hidden', clock: Clock = systemClock): Promise<StartupLine> {
  if (!hasShell()) return 'hidden';
  let timer: ReturnType<Clock['setTimeout']> | undefined;
  const late = new Promise<'late'>((resolve) => {
    timer = clock.setTimeout(() => resolve('late'), STARTUP_LINE_WAIT_MS);
  });
  try {
    const answer = await Promise.race([invoke('startup_line'), late]);
    if (answer === 'late' || answer === 'unknown') return fallback;
    if (answer === 'needs_approval' || answer === 'move_to_applications' || answer === 'hidden') return answer;
    return 'hidden';
  } catch {
    return fallback;
  } finally {
    clock.clearTimeout(timer);
  }
}

export async function openStartupSettings(): Promise<boolean> {
  try {
    return (await invoke('open_startup_settings')) === true;
  } catch {
    return false;
  }
}

export async function openSitePage(page: SitePage): Promise<boolean> {
  try {
    return (await invoke('open_site_page', { page })) === true;
  } catch {
    return false;
  }
}
