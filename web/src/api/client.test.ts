// @vitest-environment node
// The client against a real HTTP server on 127.0.0.1, on a clock of the
// test's own.

import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';

import { ManualClock } from '../testing/manual-clock';
import { KEPT_ANSWERS, QorClient, filterSearchParams } from './client';
import { ApiError, EngineTimeoutError, EngineUnreachableError, clockWrongText, isClockSkew } from './errors';
import { fieldProblems, hasFieldProblem } from './validation-fields';

type Seen = { method: string; url: string; headers: IncomingMessage['headers']; body: string };
type Handler = (seen: Seen, res: ServerResponse) => void;

let server: Server;
let base = '';
let handler: Handler = (_s, res) => res.end();
let seen: Seen[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const s = { method: req.method ?? '', url: req.url ?? '', headers: req.headers, body };
      seen.push(s);
      handler(s, res);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const a = server.address();
  base = `http://127.0.0.1:${typeof a === 'object' && a ? a.port : 0}/api/v1`;
});
afterAll(() => {
  server.closeAllConnections();
  server.close();
});
beforeEach(() => {
  seen = [];
});

function json(res: ServerResponse, status: number, body: unknown, headers: Record<string, string> = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
}

function client(clock = new ManualClock()) {
  return new QorClient({ base, token: 'tok', media_token: 'm t' }, { clock, uuid: () => 'key-1' });
}

// Waits until the server has seen `n` requests (real sockets, real time).
async function requests(n: number) {
  while (seen.length < n) await new Promise((r) => setTimeout(r, 1));
}

describe('conditional answers', () => {
  it('a 304 answers what was held and keeps it newest; nothing held repeats plainly', async () => {
    const c = client();
    handler = (s, res) => {
      if (s.headers['if-none-match'] === '"v1"') {
        res.writeHead(304).end();
      } else {
        json(res, 200, { albums: ['a'] }, { ETag: '"v1"' });
      }
    };
    expect(await c.album('x')).toEqual({ albums: ['a'] });
    expect(await c.album('x')).toEqual({ albums: ['a'] });
    expect(seen.map((s) => s.headers['if-none-match'])).toEqual([undefined, '"v1"']);

    // A 304 for a path nothing is held for: asked once more, plainly.
    seen = [];
    let first = true;
    handler = (_s, res) => {
      if (first) {
        first = false;
        res.writeHead(304).end();
      } else {
        json(res, 200, { id: 'y' }, { ETag: '"v9"' });
      }
    };
    expect(await c.album('y')).toEqual({ id: 'y' });
    expect(seen.map((s) => s.headers['if-none-match'])).toEqual([undefined, undefined]);
  });

  it('an answer without an ETag drops the older one of its path', async () => {
    const c = client();
    handler = (_s, res) => json(res, 200, { v: 1 }, { ETag: '"e1"' });
    await c.album('z');
    handler = (_s, res) => json(res, 200, { v: 2 });
    await c.album('z');
    seen = [];
    await c.album('z');
    expect(seen[0]?.headers['if-none-match']).toBeUndefined();
  });

  it('the 201st kept answer drops the oldest, and a hit is newest again', async () => {
    const c = client();
    handler = (s, res) =>
      s.headers['if-none-match'] ? res.writeHead(304).end() : json(res, 200, { url: s.url }, { ETag: `"${s.url}"` });
    for (let i = 0; i < KEPT_ANSWERS; ++i) await c.album(`a${i}`);
    await c.album('a0'); // a hit: now the newest
    await c.album('new');
    expect(c.keptCount).toBe(KEPT_ANSWERS);
    seen = [];
    await c.album('a0');
    await c.album('a1');
    expect(seen.map((s) => s.headers['if-none-match'])).toEqual(['"/api/v1/albums/a0"', undefined]);
  });

  it('a 304 means the answer held when the call started, not one kept meanwhile', async () => {
    const c = client();
    handler = (_s, res) => json(res, 200, { v: 'old' }, { ETag: '"old"' });
    await c.album('p');
    let hold: ServerResponse | undefined;
    handler = (_s, res) => {
      hold = res;
    };
    const slow = c.album('p');
    await requests(2);
    handler = (_s, res) => json(res, 200, { v: 'new' }, { ETag: '"new"' });
    expect(await c.album('p')).toEqual({ v: 'new' });
    hold?.writeHead(304).end();
    expect(await slow).toEqual({ v: 'old' });
    // The newer answer stays kept.
    seen = [];
    handler = (_s, res) => res.writeHead(304).end();
    expect(await c.album('p')).toEqual({ v: 'new' });
    expect(seen[0]?.headers['if-none-match']).toBe('"new"');
  });
});

describe('failures', () => {
  it.each([
    ['500 with a body that is not JSON', 500, 'Internal <b>error</b>', EngineUnreachableError],
    ['502 with an empty body', 502, '', EngineUnreachableError],
    ['409 with an error body', 409, '{"error":{"code":"conflict","message":"m","details":{"reason":"clock_skew"}}}', ApiError],
  ])('%s', async (_name, status, body, kind) => {
    handler = (_s, res) => res.writeHead(status, { 'Content-Type': 'application/json' }).end(body);
    const e = await client().status().catch((x: unknown) => x);
    expect(e).toBeInstanceOf(kind);
    if (kind !== ApiError) expect(e).not.toBeInstanceOf(ApiError);
  });

  it('reads error bodies of odd shapes without trusting them', async () => {
    const cases: [unknown, Partial<ApiError>][] = [
      [{ error: { code: 'bad', message: 'x'.repeat(5_000_000), details: [1], retry_after_ms: -4 } }, { code: 'bad', details: undefined, retryAfterMs: undefined }],
      [{ error: 'flat' }, { code: '', details: undefined }],
      [[1, 2], { code: '' }],
      [{ error: { code: 7, details: { fields: { a: 1 } }, retry_after_ms: 1500 } }, { code: '', retryAfterMs: 1500 }],
    ];
    for (const [body, want] of cases) {
      handler = (_s, res) => json(res, 422, body);
      const e = (await client().status().catch((x: unknown) => x)) as ApiError;
      expect(e).toBeInstanceOf(ApiError);
      expect(e).toMatchObject({ status: 422, ...want });
      expect(e.message.length).toBeLessThanOrEqual(1_000);
      expect(fieldProblems(e)).toEqual([]);
    }
  });

  it('a 200 with an empty or non-JSON body answers nothing', async () => {
    for (const body of ['', 'not json']) {
      handler = (_s, res) => res.writeHead(200).end(body);
      expect(await client().status()).toBeUndefined();
    }
  });

  it('a refused connection is unreachable, not a time-out', async () => {
    const c = new QorClient({ base: 'http://127.0.0.1:9/api/v1', token: 't', media_token: 'm' }, { clock: new ManualClock() });
    const e = await c.engine().catch((x: unknown) => x);
    expect(e).toBeInstanceOf(EngineUnreachableError);
    expect(e).not.toBeInstanceOf(EngineTimeoutError);
  });

  it('a passed limit ends the call with its limit; the take-in has none', async () => {
    const clock = new ManualClock();
    const c = client(clock);
    const held: ServerResponse[] = [];
    handler = (_s, res) => held.push(res);
    const cases: [() => Promise<unknown>, number][] = [
      [() => c.status(), 30_000],
      [() => c.setupDrives(), 120_000],
    ];
    for (const [call, limit] of cases) {
      const n = seen.length;
      const pending = call().catch((x: unknown) => x);
      await requests(n + 1);
      clock.advance(limit - 1);
      clock.advance(1);
      const e = await pending;
      expect(e).toBeInstanceOf(EngineTimeoutError);
      expect((e as EngineTimeoutError).timeoutMs).toBe(limit);
    }
    const n = seen.length;
    const takeIn = c.takeInNotFromPhoneFiles();
    await requests(n + 1);
    expect(clock.pending()).toEqual([]);
    clock.advance(10 * 24 * 3600 * 1000);
    json(held[held.length - 1] as ServerResponse, 200, { taken: 3 });
    expect(await takeIn).toEqual({ taken: 3 });
    for (const r of held) r.destroy();
  });
});

describe('the status of a media address', () => {
  it('answers the status without the body, sends no token header, and ends by the ordinary limit', async () => {
    const clock = new ManualClock();
    const c = client(clock);
    const held: ServerResponse[] = [];
    handler = (s, res) => {
      if (s.url.includes('/gone/')) return json(res, 404, {});
      // Headers first, then a body that never ends: the call must not wait for it.
      res.writeHead(200, { 'Content-Type': 'image/webp' });
      res.write('x'.repeat(1_000));
      held.push(res);
    };
    expect(await c.mediaStatus('gone', 'preview-1600')).toBe(404);
    expect(await c.mediaStatus('big', 'preview-1600')).toBe(200);
    expect(seen[0]?.url).toBe('/api/v1/media/gone/preview-1600?mt=m%20t');
    expect(seen[0]?.headers.authorization).toBeUndefined();
    expect(clock.pending()).toEqual([]);
    handler = (_s, res) => held.push(res);
    const n = seen.length;
    const pending = c.mediaStatus('slow', 'preview-1600').catch((x: unknown) => x);
    await requests(n + 1);
    clock.advance(30_000);
    const e = await pending;
    expect(e).toBeInstanceOf(EngineTimeoutError);
    for (const r of held) r.destroy();
  });
});

describe('what is sent', () => {
  it('a POST without a body sends {} as JSON; a GET sends neither', async () => {
    handler = (_s, res) => json(res, 200, {});
    const c = client();
    await c.installUpdate();
    await c.engine();
    expect(seen.map((s) => [s.method, s.headers['content-type'], s.body, s.headers.authorization])).toEqual([
      ['POST', 'application/json', '{}', 'Bearer tok'],
      ['GET', undefined, '', 'Bearer tok'],
    ]);
  });

  it('leaves out a family code of blanks, keys the calls that need one, and encodes paths', async () => {
    handler = (_s, res) => json(res, 200, {});
    const c = client();
    await c.setupRestore('/f', ['a'], 'lost_or_stolen', '   ');
    await c.setupRestore('/f', ['a'], 'lost_or_stolen', ' ABC ');
    await c.assignToTrip(['h'], 'alb');
    await c.job('a/b?c');
    await c.photosCalendar([]);
    await c.photosCalendar(['p1', 'p2']);
    expect(JSON.parse(seen[0]!.body)).toEqual({ folder: '/f', recovery_words: ['a'], removal_reason: 'lost_or_stolen' });
    expect(JSON.parse(seen[1]!.body).family_code).toBe('ABC');
    expect(seen[2]!.headers['idempotency-key']).toBe('key-1');
    expect(seen.slice(3).map((s) => s.url)).toEqual([
      '/api/v1/jobs/a%2Fb%3Fc',
      '/api/v1/photos/calendar',
      '/api/v1/photos/calendar?person=p1&person=p2',
    ]);
  });

  it('sends the place and trip rule changes with their bodies, each change of places with a key of its own', async () => {
    handler = (_s, res) => json(res, 200, {});
    let n = 0;
    const c = new QorClient({ base, token: 'tok', media_token: 'm' }, { clock: new ManualClock(), uuid: () => `key-${++n}` });
    await c.assignToTrip(['h1', 'h2'], 'alb');
    await c.takeBackPlace(['h1', 'h2']);
    await c.onThisTrip('p1', 'alb', false);
    await c.previewRule('rule-trips', { away_km: 100 }, 'alb');
    await c.previewRule('rule-trips', { away_km: 100 });
    await c.saveRule('rule-trips', 3, { away_km: 100 });
    expect(seen.map((s) => [s.method, s.url, JSON.parse(s.body), s.headers['idempotency-key']])).toEqual([
      ['POST', '/api/v1/no-place/assign', { hashes: ['h1', 'h2'], album_id: 'alb' }, 'key-1'],
      ['POST', '/api/v1/no-place/assign', { hashes: ['h1', 'h2'], clear: true }, 'key-2'],
      ['POST', '/api/v1/on-this-trip', { person_id: 'p1', album_id: 'alb', value: false }, 'key-3'],
      ['POST', '/api/v1/rules/rule-trips/preview', { settings: { away_km: 100 }, album_id: 'alb' }, undefined],
      ['POST', '/api/v1/rules/rule-trips/preview', { settings: { away_km: 100 } }, undefined],
      ['PUT', '/api/v1/rules/rule-trips', { version: 3, settings: { away_km: 100 } }, undefined],
    ]);
  });

  it('builds the photo filters in order and the media address with its token', () => {
    const q = filterSearchParams({
      duplicates: true,
      toDate: '2024-02-01',
      people: ['a', 'b'],
      cameras: ['c'],
      devices: ['d'],
      placeName: '',
      outside: false,
      albumName: 'Summer & sea',
    });
    expect(q.toString()).toBe('person=a&person=b&device=d&camera=c&album_name=Summer+%26+sea&to_date=2024-02-01&duplicates=true');
    expect(client().mediaUrl('h/1', 'preview-320')).toBe(`${base}/media/h%2F1/preview-320?mt=m%20t`);
    expect(client().mediaUrl('alb:a?b#c', 'preview-320')).toBe(`${base}/media/alb:a%3Fb%23c/preview-320?mt=m%20t`);
  });
});

describe('refusals the screens word', () => {
  it('tells clock skew and field problems', () => {
    const skew = new ApiError(409, { error: { code: 'conflict', details: { reason: 'clock_skew' } } });
    expect(isClockSkew(skew)).toBe(true);
    expect(isClockSkew(new ApiError(422, { error: { details: { reason: 'clock_skew' } } }))).toBe(false);
    expect(clockWrongText('Nothing was saved.')).toBe(
      'Nothing was saved. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.',
    );
    const fields = new ApiError(422, {
      error: { details: { fields: [{ field: 'name', problem: 'empty' }, { field: 1, problem: 'x' }, 'junk', null] } },
    });
    expect(fieldProblems(fields)).toEqual([{ field: 'name', problem: 'empty' }]);
    expect(hasFieldProblem(fields, ['folder', 'name'], 'empty')).toBe(true);
    expect(hasFieldProblem(fields, ['folder'], 'empty')).toBe(false);
  });
});

describe('the event connection', () => {
  it('asks a ticket, opens the socket at the ws address, passes on only JSON objects, and closes once', async () => {
    handler = (_s, res) => json(res, 200, { ticket: 'tk a/b' });
    const socket = new EventTarget() as EventTarget & { close: () => void; closed: number };
    socket.closed = 0;
    socket.close = () => (socket.closed += 1);
    let url = '';
    const c = new QorClient(
      { base, token: 'tok', media_token: 'm' },
      { clock: new ManualClock(), webSocket: (u) => ((url = u), socket as unknown as WebSocket) },
    );
    const got: unknown[] = [];
    let ends = 0;
    const close = await c.connectEvents((m) => got.push(m), () => (ends += 1));
    expect(url).toBe(`${base.replace('http://', 'ws://')}/events?ticket=tk%20a%2Fb`);
    for (const data of ['{"seq": 1, "type": "x", "data": 1}', 'not json', '[1,2]', 'null', '"text"', '{"type": "ping"}']) {
      socket.dispatchEvent(new MessageEvent('message', { data }));
    }
    socket.dispatchEvent(new MessageEvent('message', { data: new ArrayBuffer(2) }));
    expect(got).toEqual([{ seq: 1, type: 'x', data: 1 }, { type: 'ping' }]);
    socket.dispatchEvent(new Event('error'));
    socket.dispatchEvent(new Event('close'));
    expect(ends).toBe(1);
    close();
    expect(socket.closed).toBe(1);
  });

  it('fails without a ticket in the answer', async () => {
    handler = (_s, res) => json(res, 200, { ticket: 5 });
    await expect(client().connectEvents(() => {}, () => {})).rejects.toBeInstanceOf(EngineUnreachableError);
  });
});
