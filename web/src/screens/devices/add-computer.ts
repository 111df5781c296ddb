// "Add a computer" on the Photo home: a pairing link (and its code) for
// the other computer, the four numbers to compare, and the role it joins
// in. Only one session belongs to the screen; leaving cancels it.

import { isRecord, type Json } from '../../ui/json';
import type { AppContext } from '../../context';
import { el, mount } from '../../ui/dom';
import { banner, button, icon } from '../../ui/pieces';
import { phoneConnectedText, questionCards, readQuestion, startingRole, type Question } from './add-computer-model';
import { linkCopyWarning } from './copy-warnings';
import { linkCountdownText } from './move-computer';
import { copyLinkButton, digitsRow, pairingScreen } from './pairing-parts';
import { renderRoleCards } from './role-cards';
import { addAsText, addedText, askedText, nothingFits, roleErrorText, roleNote, roomSentence, type ComputerRole } from './role-choice-model';

const TITLE = 'Add a computer';
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const record = (v: unknown): Json => (isRecord(v) ? v : {});

export function renderAddComputer(host: HTMLElement, ctx: AppContext): () => void {
  // The role the person chose on this page for the open question.
  let picked: ComputerRole | undefined;

  const pairing = pairingScreen(host, ctx, {
    title: TITLE,
    newSessionLabel: 'Show a new link',
    reopen: () => void openLink(),
    expiredLine: 'This link has expired. A link works for 10 minutes.',
    // The other computer may change its proposal, its room or its name.
    view: (device) => readQuestion(device).view,
    ask: (id, code, device, fresh) => {
      if (fresh) picked = undefined;
      question(id, code, readQuestion(device));
    },
  });
  const { page, heading } = pairing;

  const question = (id: string, code: string, q: Question) => {
    if (q.kind === 'phone') {
      pairing.showDialog(600, 'A phone connected', [
        el('h2', { class: 'pc-h2' }, 'A phone connected'),
        el('p', null, phoneConnectedText(q.lead)),
        el('div', { class: 'row end' }, button('Show a new link', { onclick: () => pairing.reject(id, () => void openLink()) })),
      ]);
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

    no.onclick = () =>
      pairing.reject(id, () =>
        pairing.endPage('The numbers were different, so nothing was added. This happens when the other computer used another link. Try again with a new link.'),
      );
    yes.onclick = () => {
      const role = chosen;
      if (role === undefined) return;
      saving = true;
      errorLine.textContent = '';
      update();
      ctx.client.confirmPairing(id, { role }).then(
        () => pairing.added(id, addedText(q.lead, role), { name: 'devices' }),
        (e: unknown) => {
          saving = false;
          if (pairing.isLeft()) return;
          errorLine.textContent = roleErrorText(e, 'photo_home');
          update();
        },
      );
    };

    pairing.showDialog(620, `Add ${name}`, [
      el('h2', { class: 'pc-h2' }, `Does ${name} show these numbers?`),
      digitsRow(code),
      roles,
      errorLine,
      el('div', { class: 'row end' }, no, yes),
    ]);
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
    pairing.follow(countdown, () => linkCountdownText(expires, ctx.clock.now()));
  };

  const openLink = () =>
    pairing.open(
      'Opening a link…',
      async () => {
        const [engine, offer] = await Promise.all([
          ctx.client.engine().then(record, () => ({}) as Json),
          ctx.client.openPairing().then(record, () => undefined),
        ]);
        return offer && { offer, platform: typeof engine.platform === 'string' ? engine.platform : undefined };
      },
      (made) => {
        if (!made) return page(heading(), banner('prob', 'stop', 'The link could not be made. Check that this computer is on your home network.'));
        linkPage(made.offer, made.platform);
      },
    );

  void openLink();
  return () => pairing.leave();
}
