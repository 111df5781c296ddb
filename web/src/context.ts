// What every screen of the main shell is given, and the shell's places.

import type { QorClient } from './api/client';
import type { Clock } from './clock';

export type TripReplay = { from: string; to: string; title: string };

export type Route =
  | { name: 'home' }
  | { name: 'devices'; focus?: 'backup-drive' }
  | { name: 'backup-drive' }
  | { name: 'add-phone' }
  | { name: 'add-computer' }
  | { name: 'move' }
  | { name: 'photos'; device?: string; camera?: string; missing?: boolean }
  | { name: 'albums' }
  | { name: 'album'; id: string }
  | { name: 'trip-settings'; album?: string }
  | { name: 'no-place' }
  | { name: 'globe'; replay?: TripReplay }
  | { name: 'network-help' }
  | { name: 'settings' }
  | { name: 'diagnostics' }
  | { name: 'about' }
  | { name: 'disk-guard' };

export type RouteName = Route['name'];

export type AppContext = {
  client: QorClient;
  clock: Clock;
  navigate: (route: Route) => void;
  refresh: () => void;
  restart: () => void;
  onEvent: (type: string, listener: (data: unknown) => void) => () => void;
  // The No place screen's own total for the menu's count.
  setNoPlaceTotal: (total: number) => void;
};

// A drawn screen's stop function, when it keeps listeners or timers.
export type Stop = () => void;
export type Screen = (host: HTMLElement, ctx: AppContext, route: Route) => Stop | void;

// Where a route lands: an older name of a place becomes that place.
export function landing(route: Route): Route {
  if (route.name === 'backup-drive') return { name: 'devices', focus: 'backup-drive' };
  return route;
}
