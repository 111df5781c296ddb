// "Move to a new computer": the link (and its code) that the new computer
// uses, the four numbers to compare, and the copy as it runs. The move
// lives in the engine: leaving this screen cancels only an unused link.

import { ApiError, isClockSkew } from '../../api/errors';
import type { AppContext } from '../../context';
import { el, mount, ownScreen } from '../../ui/dom';
import { formatCount, formatDate } from '../../ui/format';
import { isRecord, type Json } from '../../ui/json';
import { openModal } from '../../ui/modal';
import { setPlatform } from '../../ui/platform-words';
import { banner, button, icon } from '../../ui/pieces';
import { linkCopyWarning } from './copy-warnings';
import { copyLinkButton } from './pairing-parts';
import { MOVE_NEEDS_KEY_TEXT, MOVE_NO_KEY_TEXT, recoveryKeyOf } from '../first-start/key-store-text';
import { renderRecoveryWordsFlow } from '../settings/recovery-words';

export const MOVE_POLL_MS = 1_500;
export const COUNTDOWN_TICK_MS = 1_000;
export const MOVE_TITLE = 'Move to a new computer';

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const record = (v: unknown): Json => (isRecord(v) ? v : {});

export function linkCountdownText(expiresMs: number, nowMs: number): string {
  const seconds = Math.max(0, Math.round((expiresMs - nowMs) / 1000));
  if (seconds === 0) return 'This link has expired';
  const m = Math.ceil(seconds / 60);
  return `This link works for ${m} more minute${m === 1 ? '' : 's'}`;
}

export function copiedText(copied: unknown, name: string): string {
  const n = typeof copied === 'number' && Number.isFinite(copied) && copied > 0 ? Math.floor(copied) : 0;
  if (n === 0) return `${name} is starting to copy`;
  return `${formatCount(n)} photo${n === 1 ? '' : 's'} copied so far`;
}

export function renderMoveComputer(host: HTMLElement, ctx: AppContext): () => void {
  const own = ownScreen(host);
  let left = false;
  let poll: ReturnType<AppContext['clock']['setTimeout']> | undefined;
  let tick: ReturnType<AppContext['clock']['setTimeout']> | undefined;
  // The unused link of this screen, cancelled when the screen is left.
  let linkId: string | undefined;
  let askedCode: string | undefined;
  let shownCopied: number | undefined;
  let view = 0;
  let closeWords: (() => void) | undefined;

  const stopTimers = () => {
    ctx.clock.clearTimeout(poll);
    ctx.clock.clearTimeout(tick);
    poll = undefined;
    tick = undefined;
  };
  const page = (...children: Parameters<typeof mount>[1][]) => {
    ++view;
    mount(own, ...children);
  };
  const heading = (line?: string) => [
    el('h1', { class: 'pc-h1' }, MOVE_TITLE),
    line ? el('p', { class: 'pc-sub' }, line) : null,
  ];
  const toDevices = () => {
    if (!left) ctx.navigate({ name: 'devices' });
  };

  const isMoving = (m: unknown) => {
    const state = record(m).state;
    return state === 'copying' || state === 'done';
  };

  const drawMove = (m: Record<string, any>) => {
    const name = text(m.to_name).trim() || 'the new computer';
    if (m.state === 'done') {
      stopTimers();
      const done = typeof m.done_ms === 'number' && m.done_ms > 0 ? ` on ${formatDate(m.done_ms)}` : '';
      page(
        el(
          'div',
          { class: 'card move-done' },
          el('div', { class: 'title-row' }, icon('check', 'mark safe'), el('h1', { class: 'pc-h1' }, `Your family moved to ${name}`)),
          el('p', null, `This computer left the family${done}. Its photos stay in its folder. The phones now back up to ${name}.`),
          el('p', null, 'You can uninstall Quorrel from this computer.'),
        ),
      );
      return;
    }
    const copied = typeof m.copied === 'number' ? m.copied : 0;
    if (shownCopied === copied && own.querySelector('.move-copy')) return;
    shownCopied = copied;
    page(
      heading(`Copying the photos to ${name}.`),
      el('div', { class: 'card move-copy' }, icon('sync', 'turning'), el('p', { role: 'status' }, copiedText(copied, name))),
      el(
        'p',
        null,
        `Keep both computers on and on your home network. A large family can take several hours. When every photo is on ${name}, this computer leaves the family by itself.`,
      ),
      button('Stop the move', {
        kind: 'danger-quiet',
        onclick: () => {
          ctx.client.cancelMove().then(toDevices, toDevices);
        },
      }),
    );
  };

  const schedulePoll = () => {
    ctx.clock.clearTimeout(poll);
    poll = ctx.clock.setTimeout(() => void pollOnce(), MOVE_POLL_MS);
  };
  const pollOnce = async () => {
    poll = undefined;
    let m: Record<string, any>;
    try {
      m = record(await ctx.client.moveStatus());
    } catch {
      if (!left) schedulePoll();
      return;
    }
    if (left) return;
    if (isMoving(m)) {
      linkId = undefined;
      ctx.clock.clearTimeout(tick);
      drawMove(m);
      if (m.state !== 'done') schedulePoll();
      return;
    }
    const pairing = record(m.pairing);
    if (linkId && pairing.pairing_id === linkId) {
      if (pairing.state === 'waiting_for_user' && typeof pairing.code === 'string' && pairing.code !== askedCode) {
        askedCode = pairing.code;
        question(linkId, pairing);
        // A phone's page ends the link: nothing is left to follow.
        if (!linkId) return;
      } else if (pairing.state === 'expired') {
        return endPage('This link has expired. A link works for 10 minutes.');
      } else if (pairing.state === 'burned') {
        return endPage('The numbers were different, so nothing changed. Try again with a new link.');
      }
    }
    schedulePoll();
  };

  const endPage = (line: string) => {
    stopTimers();
    linkId = undefined;
    page(heading(), el('p', null, line), button('Show a new link', { onclick: () => void openLink() }));
  };

  const question = (id: string, pairing: Record<string, any>) => {
    const device = record(pairing.device);
    if (device.kind !== 'computer') {
      // A phone has no business in a move: its session goes at once.
      void ctx.client.rejectPairing(id).catch(() => {});
      stopTimers();
      linkId = undefined;
      page(
        heading(),
        el('p', null, 'A phone used this link. Phones join with Add a phone; a move is for a computer. Show a new link for the new computer.'),
        button('Show a new link', { onclick: () => void openLink() }),
      );
      return;
    }
    const name = text(device.device_name).trim() || 'the new computer';
    const errorLine = el('p', { class: 'prob-text', role: 'alert' });
    const yes = button(`Yes, move to ${name}`);
    const no = button('No, they are different', { kind: 'quiet' });
    no.onclick = () => {
      stopTimers();
      linkId = undefined;
      const after = () => {
        if (!left) {
          page(heading(), el('p', null, 'Nothing changed. Try again with a new link.'), button('Show a new link', { onclick: () => void openLink() }));
        }
      };
      ctx.client.rejectPairing(id).then(after, after);
    };
    yes.onclick = () => {
      yes.disabled = true;
      no.disabled = true;
      errorLine.textContent = '';
      ctx.client.confirmPairing(id, {}).then(
        () => {
          if (left) return;
          linkId = undefined;
          ctx.clock.clearTimeout(tick);
          void pollOnce();
        },
        (e: unknown) => {
          if (left) return;
          yes.disabled = false;
          no.disabled = false;
          errorLine.textContent = isClockSkew(e)
            ? 'Nothing was added. The clock on a phone (or this computer) is wrong. Set the date and time to automatic on both, then try again.'
            : 'The new computer could not be added. Show a new link and try again.';
        },
      );
    };
    ctx.clock.clearTimeout(tick);
    page(
      heading(`${name} wants to take over the family's photos.`),
      el(
        'div',
        { class: 'card move-question' },
        el('h2', { class: 'pc-h2' }, `Does ${name} show these numbers?`),
        el('p', { class: 'digits', 'aria-label': `The numbers ${text(pairing.code).split('').join(' ')}` }, text(pairing.code)),
        el('p', null, `When you say yes, ${name} joins the family and copies every photo from this computer.`),
        errorLine,
        el('div', { class: 'row end' }, no, yes),
      ),
    );
  };

  const linkPage = (offer: Record<string, any>, noKey: boolean) => {
    const link = text(offer.link);
    const expires = typeof offer.expires_ms === 'number' ? offer.expires_ms : ctx.clock.now() + 600_000;
    const box = el('input', { type: 'text', readonly: true, class: 'link-box', 'aria-label': 'The link for the new computer' });
    box.value = link;
    const result = el('p', { class: 'muted', 'aria-live': 'polite' });
    const countdown = el('span', null, linkCountdownText(expires, ctx.clock.now()));
    const copy = copyLinkButton('Copy link', box, link, result);
    const svg = text(offer.qr_svg);
    page(
      heading(
        'Use this when this computer is replaced. The new computer gets every photo over your home network. When all photos are there, this computer leaves the family. Its own photos stay where they are.',
      ),
      el(
        'div',
        { class: 'card move-link' },
        svg
          ? el('img', {
              class: 'qr',
              alt: 'The code for the new computer',
              src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`,
            })
          : null,
        el(
          'ol',
          { class: 'steps' },
          el('li', null, 'On the new computer, install Quorrel and open it.'),
          el(
            'li',
            null,
            'Choose ',
            el('strong', null, 'Continue a family that already exists'),
            ', then ',
            el('strong', null, 'My old computer still works'),
            '.',
          ),
          el(
            'li',
            null,
            'Copy this link to the new computer and paste it there. You can email it to yourself, or use a chat or a USB stick.',
            el('div', { class: 'row' }, box, copy),
            el('p', { class: 'muted' }, linkCopyWarning()),
            result,
            el('p', { class: 'muted' }, "Or hold the code on this screen in front of the new computer's camera."),
          ),
        ),
        el('p', { class: 'countdown' }, icon('clock'), ' ', countdown),
      ),
      noKey ? banner('att', 'attn', MOVE_NO_KEY_TEXT) : null,
      banner('info', 'wifi', 'Keep both computers on and on the same home network until the move is done.'),
      button('Cancel', { kind: 'quiet', onclick: toDevices }),
    );
    const shownView = view;
    const step = () => {
      if (left || view !== shownView) return;
      countdown.textContent = linkCountdownText(expires, ctx.clock.now());
      tick = ctx.clock.setTimeout(step, COUNTDOWN_TICK_MS);
    };
    tick = ctx.clock.setTimeout(step, COUNTDOWN_TICK_MS);
    schedulePoll();
  };

  const saveKeyFirst = () => {
    page(
      heading('Use this when this computer is replaced.'),
      banner(
        'att',
        'attn',
        el('p', null, MOVE_NEEDS_KEY_TEXT),
        button('Save it now', {
          kind: 'secondary',
          onclick: () => {
            const modal = openModal({ label: 'Save your family recovery key', escapeCloses: () => false });
            const body = el('div');
            modal.show(body);
            const stop = renderRecoveryWordsFlow(body, ctx.client, {
              allowLater: false,
              onSaved: () => {
                modal.close();
                if (!left) void start();
              },
              onLater: () => modal.close(),
            });
            closeWords = () => {
              stop();
              modal.close();
            };
          },
        }),
      ),
      button('Cancel', { kind: 'quiet', onclick: toDevices }),
    );
  };

  const openLink = async () => {
    stopTimers();
    askedCode = undefined;
    page(el('p', { class: 'muted' }, 'Loading…'));
    const [status, engine] = await Promise.all([
      ctx.client.status().catch(() => undefined),
      ctx.client.engine().catch(() => undefined),
    ]);
    if (left) return;
    if (engine) setPlatform(engine.platform);
    const noKey = status !== undefined && recoveryKeyOf(status?.attention) === 'lost';
    let offer: Record<string, any>;
    try {
      offer = record(await ctx.client.openMove());
    } catch (e) {
      if (left) return;
      if (e instanceof ApiError && e.status === 409 && e.details?.reason === 'recovery_key_not_saved') {
        saveKeyFirst();
      } else {
        page(heading(), banner('prob', 'stop', 'The link could not be made. Check that this computer is connected to your home network.'));
      }
      return;
    }
    if (left) {
      void ctx.client.cancelMove().catch(() => {});
      return;
    }
    linkId = text(offer.pairing_id) || undefined;
    linkPage(offer, noKey);
  };

  const start = async () => {
    page(el('p', { class: 'muted' }, 'Loading…'));
    let m: Record<string, any>;
    try {
      m = record(await ctx.client.moveStatus());
    } catch {
      if (!left) page(banner('prob', 'stop', 'The move could not be loaded. Try again.'));
      return;
    }
    if (left) return;
    if (isMoving(m)) {
      drawMove(m);
      if (m.state !== 'done') schedulePoll();
      return;
    }
    await openLink();
  };

  void start();
  return () => {
    left = true;
    stopTimers();
    closeWords?.();
    if (linkId) {
      linkId = undefined;
      void ctx.client.cancelMove().catch(() => {});
    }
  };
}
