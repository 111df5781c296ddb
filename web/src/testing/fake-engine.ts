// The engine as the page's tests see it: a fetch that answers by method and
// path, notes each request with the manual clock's time, and can hold an
// answer until the test lets it go. An aborted request fails as the
// browser's fetch does.

import { QorClient } from '../api/client';
import type { ManualClock } from './manual-clock';

// An answer with a status of its own; any other value is a 200 with that
// value as its body. 'fail' is a request that never reaches the engine and
// 'hold' one that waits for `release`.
export class Reply {
  constructor(
    readonly status: number,
    readonly body: unknown = {},
  ) {}
}

export function refusal(status: number, code: string, details?: Record<string, unknown>): Reply {
  return new Reply(status, { error: { code, message: 'engine words the page never shows', details } });
}

export type Answer = unknown;
export type Seen = { key: string; at: number; body: any; idempotencyKey?: string };

export class FakeEngine {
  seen: Seen[] = [];
  // Answers by "METHOD /path" (the path after /api/v1); a list answers its
  // items in turn and then repeats its last; a function is given the body
  // and the query.
  answers: Record<string, Answer | Answer[]> = {};
  #held: { key: string; release: (r: Response) => void; fail: (e: unknown) => void }[] = [];
  #keys = 0;

  constructor(readonly clock: ManualClock) {}

  client(): QorClient {
    return new QorClient(
      { base: 'http://127.0.0.1:9/api/v1', token: 't', media_token: 'm' },
      { clock: this.clock, fetch: this.fetch, uuid: () => `key-${++this.#keys}` },
    );
  }

  calls(key: string): number[] {
    return this.seen.filter((s) => s.key === key).map((s) => s.at);
  }

  bodies(key: string): unknown[] {
    return this.seen.filter((s) => s.key === key).map((s) => s.body);
  }

  // Lets the oldest held request of `key` answer `answer`.
  release(key: string, answer: unknown): void {
    const i = this.#held.findIndex((h) => h.key === key);
    const held = this.#held.splice(i, 1)[0];
    if (i < 0 || !held) throw new Error(`nothing held for ${key}`);
    held.release(respond(answer));
  }

  fetch = (url: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const path = new URL(String(url)).pathname.replace('/api/v1', '');
    const key = `${init?.method ?? 'GET'} ${path}`;
    const body = typeof init?.body === 'string' ? JSON.parse(init.body) : undefined;
    const count = this.seen.filter((s) => s.key === key).length;
    const idempotencyKey = (init?.headers as Record<string, string> | undefined)?.['Idempotency-Key'];
    this.seen.push({ key, at: this.clock.now(), body, ...(idempotencyKey === undefined ? {} : { idempotencyKey }) });
    let answer = this.answers[key];
    if (Array.isArray(answer)) answer = answer[Math.min(count, answer.length - 1)];
    if (typeof answer === 'function') answer = answer(body, new URL(String(url)).searchParams);
    if (answer === undefined) answer = refusal(404, 'not_found');
    const signal = init?.signal;
    if (answer === 'fail') return Promise.reject(new TypeError('Failed to fetch'));
    if (answer === 'hold') {
      return new Promise((release, fail) => {
        const held = { key, release, fail };
        this.#held.push(held);
        signal?.addEventListener('abort', () => {
          this.#held = this.#held.filter((h) => h !== held);
          fail(new DOMException('aborted', 'AbortError'));
        });
      });
    }
    return Promise.resolve(respond(answer));
  };
}

function respond(answer: unknown): Response {
  const { status, body } = answer instanceof Reply ? answer : { status: 200, body: answer };
  return new Response(JSON.stringify(body ?? null), { status, headers: { 'Content-Type': 'application/json' } });
}

// Lets every answer that is due reach the page: a few turns of the real
// event loop, which the manual clock does not move. A turn is a setImmediate
// rather than a setTimeout of 0, which Node holds for at least a
// millisecond: tests that move the clock through hundreds of timers
// otherwise spent most of their time waiting on those milliseconds.
export async function settle(): Promise<void> {
  for (let i = 0; i < 8; ++i) await new Promise((r) => setImmediate(r));
}

// Moves the manual clock on by `ms`, stopping at each timer that falls due
// so that the answers it lets go arrive at the time they were due.
export async function advance(clock: ManualClock, ms: number): Promise<void> {
  const end = clock.now() + ms;
  for (;;) {
    await settle();
    const next = clock.pending()[0];
    if (next === undefined || clock.now() + next > end) break;
    clock.advance(next);
  }
  clock.advance(end - clock.now());
  await settle();
}
