// @ts-check
// A loopback proxy in front of the engine, for tests that need the network
// to fail: it can cut every open connection (HTTP and WebSocket), refuse
// new ones, and answer a route itself where the engine has none yet.

import { createServer, request } from 'node:http';
import { connect } from 'node:net';

/**
 * @typedef {(body: any) => any} Rewrite
 * @typedef {object} Stand
 * @property {number} [status]
 * @property {unknown} [body] a fixed JSON answer
 * @property {Rewrite} [rewrite] the engine's JSON answer, changed
 *
 * @typedef {object} EngineProxy
 * @property {string} base the API's base address through the proxy
 * @property {(method: string, path: string, stand: Stand) => void} stand
 *   answers `method` `path` (under the base) as given
 * @property {() => void} cut ends every open connection at once
 * @property {(on: boolean) => void} refuse refuses (closes at once) every new connection while on
 * @property {() => number} upgrades WebSocket connections made through it so far
 * @property {() => Promise<void>} close
 */

/**
 * @param {{base: string}} descriptor the engine's own
 * @param {string} origin the page origin the engine was started for; put on
 *   WebSocket upgrades from clients that send none
 * @returns {Promise<EngineProxy>}
 */
export async function proxyEngine(descriptor, origin) {
  const target = new URL(descriptor.base);
  const prefix = target.pathname;
  /** @type {Map<string, Stand>} */
  const stands = new Map();
  /** @type {Set<import('node:net').Socket>} */
  const sockets = new Set();
  let refusing = false;
  let upgrades = 0;

  const server = createServer((req, res) => {
    const path = (req.url ?? '').split('?')[0] ?? '';
    const stand = stands.get(`${req.method} ${path.slice(prefix.length)}`);
    if (stand && stand.rewrite === undefined) {
      const body = JSON.stringify(stand.body ?? {});
      res.writeHead(stand.status ?? 200, {
        'Content-Type': 'application/json',
        'Access-Control-Allow-Origin': req.headers.origin ?? '*',
        'Access-Control-Allow-Headers': 'Authorization, Content-Type, Idempotency-Key, If-None-Match',
        'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
      });
      res.end(req.method === 'OPTIONS' ? undefined : body);
      return;
    }
    const upstream = request(
      { host: target.hostname, port: target.port, method: req.method, path: req.url, headers: { ...req.headers, host: target.host } },
      (answer) => {
        if (!stand?.rewrite || answer.statusCode !== 200) {
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
          return;
        }
        let text = '';
        answer.setEncoding('utf8');
        answer.on('data', (c) => (text += c));
        answer.on('end', () => {
          const body = JSON.stringify(/** @type {Rewrite} */ (stand.rewrite)(JSON.parse(text)));
          const headers = { ...answer.headers, 'content-length': String(Buffer.byteLength(body)) };
          delete headers.etag;
          res.writeHead(200, headers);
          res.end(body);
        });
      },
    );
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });

  server.on('connection', (socket) => {
    if (refusing) {
      socket.destroy();
      return;
    }
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });

  server.on('upgrade', (req, socket, head) => {
    upgrades += 1;
    const upstream = connect(Number(target.port), target.hostname, () => {
      const headers = { ...req.headers, host: target.host, origin: req.headers.origin ?? origin };
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (const [name, value] of Object.entries(headers)) {
        for (const v of Array.isArray(value) ? value : [value]) lines.push(`${name}: ${v}`);
      }
      upstream.write(lines.join('\r\n') + '\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    sockets.add(upstream);
    upstream.on('close', () => {
      sockets.delete(upstream);
      socket.destroy();
    });
    upstream.on('error', () => socket.destroy());
    socket.on('close', () => upstream.destroy());
    socket.on('error', () => upstream.destroy());
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('the proxy has no port');
  return {
    base: `http://127.0.0.1:${address.port}${prefix}`,
    stand(method, path, stand) {
      stands.set(`${method} ${path}`, stand);
      if (method !== 'GET' || stand.rewrite === undefined) stands.set(`OPTIONS ${path}`, { status: 204 });
    },
    cut() {
      for (const s of sockets) s.destroy();
      sockets.clear();
    },
    refuse(on) {
      refusing = on;
    },
    upgrades: () => upgrades,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
