// @ts-check
// The page's event WebSocket through a gate the test opens and closes: the
// engine's messages reach the page in their own order, all of them at once
// while the gate is open, or one by one as the test lets them through, so
// that a test can say which events came before an answer and which after
// it without racing the engine.

/**
 * @typedef {{seq?: number, type?: string, data?: any}} EventMessage
 * @typedef {object} EventGate
 * @property {EventMessage[]} passed every message the page was given, in order
 * @property {() => void} hold keeps every later message back
 * @property {() => void} open lets everything held through, and every later message
 * @property {(test: (m: EventMessage) => boolean, limitMs?: number) => Promise<EventMessage>} passUntil
 *   lets the held messages through in order up to and including the first
 *   that `test` accepts, waiting for the engine to send it; the gate stays held
 * @property {(test: (m: EventMessage) => boolean, limitMs?: number) => Promise<EventMessage>} arrived
 *   the first message from the engine that `test` accepts, given to the page or not
 */

/**
 * Puts the gate between the page and the engine's event stream; call it
 * before the page opens the stream. The gate starts open.
 * @param {import('playwright-core').Page} page
 * @returns {Promise<EventGate>}
 */
export async function gateEvents(page) {
  /** @type {{text: string, message: EventMessage, send: (text: string) => void}[]} */
  const held = [];
  /** @type {EventMessage[]} */
  const all = [];
  /** @type {EventMessage[]} */
  const passed = [];
  let holding = false;
  /** @type {(() => void)[]} */
  let waiters = [];
  const wake = () => {
    const now = waiters;
    waiters = [];
    for (const w of now) w();
  };
  /** @param {string} text */
  const read = (text) => {
    try {
      return /** @type {EventMessage} */ (JSON.parse(text));
    } catch {
      return {};
    }
  };
  const passOne = () => {
    const next = held.shift();
    if (!next) return undefined;
    next.send(next.text);
    passed.push(next.message);
    return next.message;
  };

  await page.routeWebSocket(/\/api\/v1\/events(\?|$)/, (ws) => {
    const server = ws.connectToServer();
    server.onMessage((m) => {
      const text = typeof m === 'string' ? m : m.toString('utf8');
      const message = read(text);
      all.push(message);
      held.push({ text, message, send: (t) => ws.send(t) });
      if (!holding) while (passOne());
      wake();
    });
  });

  /**
   * @param {() => EventMessage | undefined} probe
   * @param {string} what
   * @param {number} limitMs
   */
  const waitFor = async (probe, what, limitMs) => {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const got = probe();
      if (got) return got;
      if (Date.now() > deadline) throw new Error(`no ${what}; the engine sent ${JSON.stringify(all.map((m) => m.type))}`);
      await new Promise((resolve) => {
        waiters.push(() => resolve(undefined));
        setTimeout(resolve, 500);
      });
    }
  };

  return {
    passed,
    hold() {
      holding = true;
    },
    open() {
      holding = false;
      while (passOne());
    },
    passUntil(test, limitMs = 120_000) {
      holding = true;
      return waitFor(
        () => {
          while (held.length > 0) {
            const m = passOne();
            if (m && test(m)) return m;
          }
          return undefined;
        },
        'such event to let through',
        limitMs,
      );
    },
    arrived(test, limitMs = 120_000) {
      return waitFor(() => all.find(test), 'such event from the engine', limitMs);
    },
  };
}
