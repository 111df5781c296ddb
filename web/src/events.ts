// The one event connection of the app: kept open, watched for gaps and for
// silence, and each event handed to the screens that listen for its type.

import type { EventMessage, QorClient } from './api/client';
import { systemClock, type Clock, type TimerId } from './clock';

export const RELOAD = 'reload';
export const FIRST_RECONNECT_MS = 5_000;
export const LONGEST_RECONNECT_MS = 30_000;
export const SILENCE_MS = 75_000;

export type Listener = (data: unknown) => void;

type Connector = Pick<QorClient, 'connectEvents'>;

export class EventHub {
  readonly #client: Connector;
  readonly #clock: Clock;
  readonly #listeners = new Map<string, Set<Listener>>();
  #wait = FIRST_RECONNECT_MS;
  #close: (() => void) | undefined;
  #stopped = false;
  #lastSeq: number | undefined;
  #silence: TimerId | undefined;
  #retry: TimerId | undefined;

  constructor(client: Connector, clock: Clock = systemClock) {
    this.#client = client;
    this.#clock = clock;
  }

  start(): void {
    if (this.#stopped || this.#close || this.#retry !== undefined) return;
    void this.#connect();
  }

  stop(): void {
    this.#stopped = true;
    this.#clock.clearTimeout(this.#silence);
    this.#clock.clearTimeout(this.#retry);
    this.#silence = undefined;
    this.#retry = undefined;
    const close = this.#close;
    this.#close = undefined;
    close?.();
  }

  on(type: string, listener: Listener): () => void {
    let set = this.#listeners.get(type);
    if (!set) {
      set = new Set();
      this.#listeners.set(type, set);
    }
    // Each registration is its own: the same function twice runs twice.
    const own: Listener = (data) => listener(data);
    set.add(own);
    return () => {
      this.#listeners.get(type)?.delete(own);
    };
  }

  async #connect(): Promise<void> {
    this.#retry = undefined;
    if (this.#stopped) return;
    this.#lastSeq = undefined;
    let reconnected = false;
    // Runs at most once per connection, whichever way it ends.
    const reconnect = () => {
      if (reconnected) return;
      reconnected = true;
      this.#clock.clearTimeout(this.#silence);
      this.#silence = undefined;
      this.#close = undefined;
      if (this.#stopped) return;
      this.#retry = this.#clock.setTimeout(() => void this.#connect(), this.#wait);
      this.#wait = Math.min(this.#wait * 2, LONGEST_RECONNECT_MS);
    };
    let close: () => void;
    try {
      close = await this.#client.connectEvents(
        (m) => {
          if (!reconnected) this.#receive(m, close, reconnect);
        },
        reconnect,
      );
    } catch {
      reconnect();
      return;
    }
    if (this.#stopped) {
      close();
      return;
    }
    if (reconnected) return;
    this.#close = close;
    this.#watchSilence(close, reconnect);
  }

  #watchSilence(close: () => void, reconnect: () => void): void {
    this.#clock.clearTimeout(this.#silence);
    this.#silence = this.#clock.setTimeout(() => {
      close();
      reconnect();
    }, SILENCE_MS);
  }

  #receive(m: EventMessage, close: () => void, reconnect: () => void): void {
    this.#wait = FIRST_RECONNECT_MS;
    this.#watchSilence(close, reconnect);
    const type = typeof m.type === 'string' ? m.type : '';
    if (type === 'hello') {
      // Every hello reloads, the first too: the screens read the engine
      // while this connection was being made, and an event sent between a
      // screen's read and this hello reached no one.
      this.#lastSeq = undefined;
      this.#deliver(RELOAD, {});
      return;
    }
    const seq = m.seq;
    if (typeof seq !== 'number' || !Number.isFinite(seq)) {
      if (type) this.#deliver(type, m.data);
      return;
    }
    const gap = this.#lastSeq !== undefined && seq > this.#lastSeq + 1;
    this.#lastSeq = seq;
    if (gap) this.#deliver(RELOAD, {});
    if (type) this.#deliver(type, m.data);
  }

  #deliver(type: string, data: unknown): void {
    const set = this.#listeners.get(type);
    if (!set) return;
    for (const listener of [...set]) {
      try {
        listener(data);
      } catch (e) {
        // One screen's fault must not keep the event from the others.
        console.warn(`a listener of "${type}" failed`, e);
      }
    }
  }
}
