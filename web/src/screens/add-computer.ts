// "Add a computer" on the Photo home: a pairing link (and its code) for
// the other computer, the four numbers to compare, and the role it joins
// in. Only one session belongs to the screen; leaving cancels it.

import { isRecord } from '../api/errors';
import type { AppContext } from '../context';
import { el, mount, ownScreen } from '../dom';
import { banner, button, icon, overlay } from '../ui';
import {
  ADDED_STAYS_MS,
  phoneConnectedText,
  POLL_MS,
  questionCards,
  readQuestion,
  startingRole,
  TICK_MS,
  type Question,
} from './add-computer-model';
import { linkCopyWarning } from './copy-warnings';
import { linkCountdownText } from './move-computer';
import { copyLinkButton, digitsRow } from './pairing-parts';
import { renderRoleCards } from './role-cards';
import { addAsText, addedText, askedText, nothingFits, roleErrorText, roleNote, roomSentence, type ComputerRole } from './role-choice-model';

type Json = Record<string, any>;
type Timer = ReturnType<AppContext['clock']['setTimeout']>;

const TITLE = 'Add a computer';
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const record = (v: unknown): Json => (isRecord(v) ? v : {});

export function renderAddComputer(host: HTMLElement, ctx: AppContext): () => void {
  const own = ownScreen(host);
  let left = false;
  let sessionId: string | undefined;
  // The open question: its four digits and the device as one value.
  let askedCode: string | undefined;
  let askedView: string | undefined;
  // The role the person chose on this page for the open question.
  let picked: ComputerRole | undefined;
  let poll: Timer | undefined;
  let tick: Timer | undefined;
  let opening = 0;
  let dialog: HTMLElement | undefined;

  const closeDialog = () => {
    dialog?.remove();
    dialog = undefined;
  };
  const forgetQuestion = () => {
    askedCode = undefined;
    askedView = undefined;
    picked = undefined;
    closeDialog();
  };
  const stopAll = () => {
    ctx.clock.clearTimeout(poll);
    ctx.clock.clearTimeout(tick);
    poll = undefined;
    tick = undefined;
  };
  const page = (...children: Parameters<typeof mount>[1][]) => {
    closeDialog();
    mount(own, ...children);
  };
  const heading = () => el('h1', { class: 'pc-h1' }, TITLE);
  const newLinkButton = () => button('Show a new link', { onclick: () => void openLink() });
  const endPage = (line: string) => {
    stopAll();
    sessionId = undefined;
    page(heading(), el('div', { class: 'card' }, el('p', null, line), newLinkButton()));
  };

  const schedulePoll = () => {
    ctx.clock.clearTimeout(poll);
    poll = ctx.clock.setTimeout(() => void pollOnce(), POLL_MS);
  };
  const pollOnce = async () => {
    poll = undefined;
    const id = sessionId;
    if (id === undefined) return;
    let s: Json;
    try {
      s = record(await ctx.client.pairingSession(id));
    } catch {
      if (!left && sessionId === id) schedulePoll();
      return;
    }
    if (left || sessionId !== id) return;
    const state = s.state;
    if (state === 'waiting_for_user' && typeof s.code === 'string') {
      const q = readQuestion(s.device);
      if (s.code !== askedCode) {
        picked = undefined;
        askedCode = s.code;
        askedView = q.view;
        question(id, s.code, q);
      } else if (q.view !== askedView) {
        // The other computer changed its proposal, its room or its name.
        askedView = q.view;
        question(id, s.code, q);
      }
    } else if (state === 'open' || state === 'running') {
      // The other computer went away before an answer.
      if (askedCode !== undefined) forgetQuestion();
    } else if (state === 'expired') {
      return endPage('This link has expired. A link works for 10 minutes.');
    } else if (state === 'burned' || state === 'cancelled') {
      stopAll();
      return;
    }
    schedulePoll();
  };

  const showDialog = (width: number, label: string, ...children: Parameters<typeof mount>[1][]) => {
    closeDialog();
    dialog = overlay(children, width);
    dialog.querySelector('.dialog')?.setAttribute('aria-label', label);
    own.append(dialog);
  };

  const question = (id: string, code: string, q: Question) => {
    if (q.kind === 'phone') {
      showDialog(
        600,
        'A phone connected',
        el('h2', { class: 'pc-h2' }, 'A phone connected'),
        el('p', null, phoneConnectedText(q.lead)),
        el(
          'div',
          { class: 'row end' },
          button('Show a new link', {
            onclick: () => {
              stopAll();
              sessionId = undefined;
              const next = () => void openLink();
              ctx.client.rejectPairing(id).then(next, next);
            },
          }),
        ),
      );
      return;
    }
    const name = q.name;
    const cards = questionCards(q);
    let chosen = startingRole(cards, picked, q.proposed);
    let saving = false;
    const errorLine = el('p', { class: 'prob-text', role: 'alert' });
    const noteBox = el('div');
    const no = button('No, they are different', { kind: 'quiet' });
    const yes = button('Choose a role', { large: true });
    const update = () => {
      yes.textContent = chosen === undefined ? 'Choose a role' : addAsText(name, chosen);
      yes.disabled = saving || chosen === undefined;
      no.disabled = saving;
      const note = roleNote(chosen, 'photo_home');
      mount(noteBox, note ? banner(note.kind, note.icon, note.bold ? [el('strong', null, note.bold), ' '] : null, note.text) : null);
    };
    const roles =
      q.options && cards.length > 0
        ? [
            el('h3', { class: 'pc-h3' }, `How should ${name} help the family?`),
            el('p', null, roomSentence(q.options, q.lead) + askedText(q.proposed)),
            nothingFits(questionCards({ ...q, proposed: undefined }))
              ? banner('att', 'attn', `There is not enough room on ${name} for any role. Ask it to choose a folder on a bigger drive.`)
              : null,
            renderRoleCards(cards, chosen, (role) => {
              picked = role;
              chosen = role;
              errorLine.textContent = '';
              update();
            }).element,
            noteBox,
            el('p', { class: 'muted' }, 'This choice deletes no photo on any computer.'),
          ]
        : null;

    no.onclick = () => {
      stopAll();
      sessionId = undefined;
      const after = () => {
        if (left) return;
        page(
          heading(),
          el(
            'div',
            { class: 'card' },
            el('p', null, 'The numbers were different, so nothing was added. This happens when the other computer used another link. Try again with a new link.'),
            newLinkButton(),
          ),
        );
      };
      ctx.client.rejectPairing(id).then(after, after);
    };
    yes.onclick = () => {
      const role = chosen;
      if (role === undefined) return;
      saving = true;
      errorLine.textContent = '';
      update();
      ctx.client.confirmPairing(id, { role }).then(
        () => {
          stopAll();
          sessionId = undefined;
          void ctx.client.cancelPairing(id).catch(() => {});
          if (left) return;
          page(heading(), banner('safe', 'check', addedText(q.lead, role)));
          ctx.clock.setTimeout(() => {
            if (!left) ctx.navigate({ name: 'devices' });
          }, ADDED_STAYS_MS);
        },
        (e: unknown) => {
          saving = false;
          if (left) return;
          errorLine.textContent = roleErrorText(e, 'photo_home');
          update();
        },
      );
    };

    const digits = digitsRow(code);
    showDialog(
      620,
      `Add ${name}`,
      el('h2', { class: 'pc-h2' }, `Does ${name} show these numbers?`),
      digits,
      roles,
      errorLine,
      el('div', { class: 'row end' }, no, yes),
    );
    update();
  };

  const linkPage = (offer: Json, platform: string | undefined) => {
    const link = text(offer.link);
    const expires = typeof offer.expires_ms === 'number' ? offer.expires_ms : ctx.clock.now() + 600_000;
    const box = el('input', { type: 'text', readonly: true, class: 'link-box field', 'aria-label': 'The link for the other computer' });
    box.value = link;
    const result = el('span', { class: 'copy-result muted', 'aria-live': 'polite' });
    const countdown = el('span', { class: 'countdown-text' }, linkCountdownText(expires, ctx.clock.now()));
    const copy = copyLinkButton('Copy the link', box, link, result);
    const svg = text(offer.qr_svg);
    page(
      heading(),
      el(
        'p',
        { class: 'pc-sub' },
        'Have the other computer next to you. It takes about two minutes. It joins as a Photo home, a Mirror or a Viewer, and you choose which one on the next page.',
      ),
      el(
        'div',
        { class: 'card add-computer-link' },
        svg ? el('img', { class: 'qr', alt: 'The code for the other computer', src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}` }) : null,
        el(
          'ol',
          { class: 'steps' },
          el('li', null, 'Install Quorrel on the other computer and open it.'),
          el(
            'li',
            null,
            'Click ',
            el('strong', null, 'Continue a family that already exists'),
            ', then ',
            el('strong', null, 'Add this computer as a second computer'),
            '.',
          ),
          el(
            'li',
            null,
            'Copy this link and paste it there.',
            el('div', { class: 'row' }, box, copy),
            el('p', { class: 'muted copy-warning' }, linkCopyWarning(platform)),
            el('p', { class: 'countdown' }, icon('clock'), ' ', countdown, ' ', result),
            el('p', { class: 'muted' }, "Or hold the code on this screen in front of the other computer's camera."),
          ),
          el('li', null, 'Check that both computers show the same 4 numbers.'),
        ),
      ),
      banner(
        'info',
        'info',
        'The other computer says how much room it has. No account and no password: only this computer can add a computer, and the photos never go through the internet.',
      ),
    );
    const ticking = () => {
      if (left) return;
      countdown.textContent = linkCountdownText(expires, ctx.clock.now());
      tick = ctx.clock.setTimeout(ticking, TICK_MS);
    };
    tick = ctx.clock.setTimeout(ticking, TICK_MS);
    schedulePoll();
  };

  const openLink = async () => {
    stopAll();
    forgetQuestion();
    if (left) return;
    const mine = ++opening;
    page(el('p', { class: 'muted' }, 'Opening a link…'));
    const [engine, offer] = await Promise.all([
      ctx.client.engine().then(record, () => ({}) as Json),
      ctx.client.openPairing().then(record, () => undefined),
    ]);
    const id = offer ? text(offer.pairing_id) : '';
    if (left || mine !== opening) {
      if (id) void ctx.client.cancelPairing(id).catch(() => {});
      return;
    }
    if (!offer) {
      page(heading(), banner('prob', 'stop', 'The link could not be made. Check that this computer is on your home network.'));
      return;
    }
    sessionId = id || undefined;
    linkPage(offer, typeof engine.platform === 'string' ? engine.platform : undefined);
  };

  void openLink();
  return () => {
    left = true;
    stopAll();
    closeDialog();
    if (sessionId !== undefined) {
      const id = sessionId;
      sessionId = undefined;
      void ctx.client.cancelPairing(id).catch(() => {});
    }
  };
}
