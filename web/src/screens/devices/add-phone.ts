// "Add a phone": a pairing session's code for the phone to scan, the four
// numbers to compare, and whose phone it is, which decides its folders.
// Only one session belongs to the screen; leaving cancels it.

import { isRecord, type Json } from '../../ui/json';
import type { AppContext } from '../../context';
import { el, mount } from '../../ui/dom';
import { formatDate } from '../../ui/format';
import { banner, button, icon } from '../../ui/pieces';
import {
  addedText,
  checkDraft,
  confirmErrorText,
  confirmLabel,
  countdownText,
  FAMILY_ID,
  FOLDER_CANCEL,
  FOLDER_DONE,
  FOLDER_FIELD_LABEL,
  folderTakenText,
  isNameExists,
  possessive,
  PREVIEW_AFTER_MS,
  preselectedPersonId,
  quickNameOf,
  quickNamesToShow,
  readPeople,
  SAME_PERSON_WAIT_MS,
  sameModelLine,
  showFamilyChip,
  type Person,
} from './add-phone-model';
import { PHONE_PHOTOS_SEEN_BY } from '../help/legal-texts';
import { startNetworkCheck } from '../help/network-check';
import { digitsRow, pairingScreen } from './pairing-parts';

type Timer = ReturnType<AppContext['clock']['setTimeout']>;

const TITLE = 'Add a phone';
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const record = (v: unknown): Json => (isRecord(v) ? v : {});

type OldPhone = { id: string; name: string; folder_name: string; last_backup_ms?: number; removed: boolean };

function oldPhones(preview: Json): OldPhone[] {
  const list = Array.isArray(preview.same_model) ? preview.same_model : [];
  return list.filter(isRecord).flatMap((p) =>
    typeof p.id === 'string'
      ? [
          {
            id: p.id,
            name: text(p.name),
            folder_name: text(p.folder_name),
            ...(typeof p.last_backup_ms === 'number' && Number.isFinite(p.last_backup_ms) ? { last_backup_ms: p.last_backup_ms } : {}),
            removed: p.removed === true,
          },
        ]
      : [],
  );
}

function withTimeout<T>(ctx: AppContext, work: Promise<T>, ms: number): Promise<T> {
  return new Promise((resolve, reject) => {
    const t = ctx.clock.setTimeout(() => reject(new Error('no answer in time')), ms);
    work.then(
      (v) => {
        ctx.clock.clearTimeout(t);
        resolve(v);
      },
      (e: unknown) => {
        ctx.clock.clearTimeout(t);
        reject(e);
      },
    );
  });
}

export function renderAddPhone(host: HTMLElement, ctx: AppContext): () => void {
  const pairing = pairingScreen(host, ctx, {
    title: TITLE,
    newSessionLabel: 'Show a new code',
    reopen: () => void openCode(),
    expiredLine: 'This code has expired. A code works for 10 minutes, so an old photo of it cannot be used.',
    ask: (id, code, device) => void question(id, code, record(device)),
  });
  const { page, heading } = pairing;

  const question = async (id: string, code: string, device: Json) => {
    if (device.kind === 'computer') {
      const name = text(device.device_name).trim() || 'The other computer';
      pairing.showDialog(600, 'A computer connected', [
        el('h2', { class: 'pc-h2' }, 'A computer connected'),
        el('p', null, `${name} is a computer. This page adds phones. To add a computer, open Devices and click Add a computer.`),
        el('div', { class: 'row end' }, button('Show a new code', { onclick: () => pairing.reject(id, () => void openCode()) })),
      ]);
      return;
    }
    const [peopleAnswer, devicesAnswer] = await Promise.all([
      ctx.client.people().catch(() => undefined),
      ctx.client.devices().catch(() => undefined),
    ]);
    if (!pairing.stillAsking(id, code)) return;
    const people = readPeople(peopleAnswer);
    const devices = isRecord(devicesAnswer) && Array.isArray(devicesAnswer.items) ? (devicesAnswer.items as unknown[]) : undefined;
    const model = text(device.model) || undefined;
    const suggested = text(device.suggested_folder) || undefined;
    const sameModel = (Array.isArray(device.same_model_persons) ? device.same_model_persons : [])
      .filter(isRecord)
      .flatMap((p): Json[] => (typeof p.person_id === 'string' ? [{ person_id: p.person_id, name: text(p.name) }] : []));
    const known = new Map<string, OldPhone[] | undefined>();
    await Promise.all(
      sameModel.map(async (p) => {
        const personId = p.person_id as string;
        try {
          const answer = record(
            await withTimeout(
              ctx,
              ctx.client.folderPreview({ personId, ...(model ? { model } : {}), ...(suggested ? { deviceFolder: suggested } : {}) }),
              SAME_PERSON_WAIT_MS,
            ),
          );
          known.set(personId, oldPhones(answer).filter((o) => !o.removed));
        } catch {
          known.set(personId, undefined);
        }
      }),
    );
    if (!pairing.stillAsking(id, code)) return;
    confirmDialog(id, code, { people, devices, model, suggested, sameModel, known });
  };

  type Facts = {
    people: Person[];
    devices: unknown[] | undefined;
    model: string | undefined;
    suggested: string | undefined;
    sameModel: Json[];
    known: Map<string, OldPhone[] | undefined>;
  };

  const confirmDialog = (id: string, code: string, f: Facts) => {
    let chosen: string | undefined = preselectedPersonId(f.people, f.devices);
    let typedName = '';
    let oldAnswer: string | undefined; // an old phone's id, or "no"
    let samePersonOpen = f.sameModel.length > 0;
    let samePersonAnswered = false;
    let preview: Json | undefined;
    let previewSeq = 0;
    let previewPending = false;
    let typedFolder: string | undefined;
    let folderOpen = false;
    let saving = false;
    let draftTimer: Timer | undefined;
    const modelWord = sameModelLine(f.model);

    const nameField = el('input', { type: 'text', class: 'field', placeholder: 'Type a name', 'aria-label': 'Type a name' });
    const errorLine = el('p', { class: 'prob-text', role: 'alert' });
    const sameBox = el('div');
    const lineBox = el('div', { class: 'preview-line' });
    const folderBox = el('div');
    const noteBox = el('p', { class: 'muted' });
    const modelBox = el('div');
    const chipsBox = el('div');
    const no = button('No, they are different', { kind: 'quiet' });
    const yes = button('Add this phone');

    const whoName = (): string | undefined => {
      if (chosen === FAMILY_ID) return 'Family';
      if (chosen !== undefined) return f.people.find((p) => p.id === chosen)?.name;
      return typedName.trim() || undefined;
    };
    const hasWho = () => chosen !== undefined || typedName.trim() !== '';
    const continued = (): OldPhone | undefined => {
      if (oldAnswer === undefined || oldAnswer === 'no') return undefined;
      const lists = [...f.known.values(), preview ? oldPhones(preview) : undefined];
      for (const l of lists) {
        const hit = l?.find((o) => o.id === oldAnswer);
        if (hit) return hit;
      }
      return undefined;
    };
    const previewPhones = () => (preview && !samePersonAnswered ? oldPhones(preview) : []);

    const updateButton = () => {
      yes.textContent = saving ? 'Saving ...' : confirmLabel(chosen, whoName());
      const needsRadio = previewPhones().length > 0 && oldAnswer === undefined;
      yes.disabled = saving || !hasWho() || samePersonOpen || folderOpen || previewPending || needsRadio;
      no.disabled = saving;
    };

    const choosePerson = (personId: string | undefined) => {
      samePersonOpen = false;
      oldAnswer = undefined;
      chosen = personId;
      typedName = '';
      nameField.value = '';
      drawSame();
      drawChips();
      askPreview();
    };

    const drawSame = () => {
      if (!samePersonOpen) return mount(sameBox);
      const anyKnown = f.sameModel.some((p) => (f.known.get(p.person_id) ?? []).length > 0);
      let line: string;
      if (f.sameModel.length === 1) {
        const p = f.sameModel[0] as Json;
        const phones = f.known.get(p.person_id) ?? [];
        line =
          phones.length > 0
            ? `Is this phone ${possessive(p.name)}? Does it replace ${possessive(p.name)} ${modelWord}, or is it a second phone?`
            : `${p.name} already has a ${modelWord} in the family. Is this phone ${possessive(p.name)} too?`;
      } else {
        line = `More than one person has a ${modelWord} in the family. Is this phone one of theirs?`;
      }
      const buttons: HTMLElement[] = [];
      for (const p of f.sameModel) {
        const phones = f.known.get(p.person_id) ?? [];
        if (phones.length === 0) {
          buttons.push(
            button(`Yes, it is ${possessive(p.name)} phone`, {
              kind: 'secondary',
              onclick: () => {
                choosePerson(p.person_id);
                nameField.value = '';
              },
            }),
          );
          continue;
        }
        for (const phone of phones) {
          const twin = phones.some((o) => o !== phone && o.name === phone.name);
          const differ = twin && phones.some((o) => o !== phone && o.name === phone.name && o.folder_name !== phone.folder_name);
          const extra = !twin
            ? ''
            : differ
              ? ` (folder ${phone.folder_name})`
              : phone.last_backup_ms !== undefined
                ? ` (last backup ${formatDate(phone.last_backup_ms)})`
                : '';
          buttons.push(
            button(`Yes, it replaces ${possessive(p.name)} ${phone.name}${extra}`, {
              kind: 'secondary',
              onclick: () => {
                choosePerson(p.person_id);
                oldAnswer = phone.id;
                samePersonAnswered = true;
                askPreview();
              },
            }),
          );
        }
        buttons.push(
          button(`Yes, a second phone of ${p.name}`, {
            kind: 'secondary',
            onclick: () => {
              choosePerson(p.person_id);
              oldAnswer = 'no';
              samePersonAnswered = true;
              askPreview();
            },
          }),
        );
      }
      buttons.push(
        button('No, someone else', {
          kind: 'quiet',
          onclick: () => {
            samePersonOpen = false;
            drawSame();
            updateButton();
            nameField.focus();
          },
        }),
      );
      mount(
        sameBox,
        el(
          'div',
          { class: 'card same-person' },
          el('h3', { class: 'pc-h3' }, 'Is this the same person?'),
          el('p', null, line),
          anyKnown ? el('p', { class: 'muted' }, 'If it replaces a phone, that old phone leaves the family as “Sold or replaced”. Its photos and folder stay.') : null,
          el('div', { class: 'row wrap' }, ...buttons),
        ),
      );
    };

    const chip = (label: string, lit: boolean, onclick: () => void) =>
      el('button', { type: 'button', class: 'chip', 'aria-pressed': lit ? 'true' : 'false', onclick }, label);

    const drawChips = () => {
      const lit = quickNameOf(typedName);
      mount(
        chipsBox,
        f.people.length > 0
          ? [
              el('p', { class: 'label' }, 'Already in the family'),
              el('div', { class: 'chips' }, ...f.people.map((p) => chip(p.name || 'Person', chosen === p.id, () => choosePerson(p.id)))),
            ]
          : null,
        el('p', { class: 'label' }, 'Someone new'),
        el(
          'div',
          { class: 'chips' },
          ...quickNamesToShow(f.people).map((n) =>
            chip(n, chosen === undefined && lit === n, () => {
              typeName(n);
              nameField.value = n;
            }),
          ),
        ),
        nameField,
        showFamilyChip(f.people)
          ? [
              el('p', { class: 'label' }, 'A phone or tablet for everyone'),
              el('div', { class: 'chips' }, chip('Family', chosen === FAMILY_ID, () => choosePerson(FAMILY_ID))),
            ]
          : null,
      );
    };

    const typeName = (value: string) => {
      samePersonOpen = false;
      oldAnswer = undefined;
      chosen = undefined;
      typedName = value.trim();
      drawSame();
      drawChips();
      askPreview();
    };
    nameField.addEventListener('input', () => {
      typeName(nameField.value);
      nameField.focus();
    });

    const askedFolder = () => typedFolder ?? f.suggested;
    const previewQuery = (deviceFolder: string | undefined) => ({
      ...(chosen === FAMILY_ID ? { name: 'Family' } : chosen !== undefined ? { personId: chosen } : { name: typedName }),
      ...(f.model ? { model: f.model } : {}),
      ...(deviceFolder ? { deviceFolder } : {}),
    });

    const askPreview = () => {
      const seq = ++previewSeq;
      if (!hasWho()) {
        preview = undefined;
        previewPending = false;
        folderOpen = false;
        drawPreview();
        return;
      }
      previewPending = true;
      drawPreview();
      ctx.client.folderPreview(previewQuery(askedFolder())).then(
        (answer) => {
          if (pairing.isLeft() || seq !== previewSeq) return;
          preview = record(answer);
          previewPending = false;
          const listed = oldPhones(preview).map((o) => o.id);
          if (!samePersonAnswered && oldAnswer !== undefined && oldAnswer !== 'no' && !listed.includes(oldAnswer)) oldAnswer = undefined;
          drawPreview();
        },
        () => {
          if (pairing.isLeft() || seq !== previewSeq) return;
          preview = undefined;
          previewPending = false;
          drawPreview();
        },
      );
    };

    const drawPreview = () => {
      if (!hasWho()) {
        mount(lineBox);
        mount(noteBox);
        mount(folderBox);
        mount(modelBox);
        updateButton();
        return;
      }
      const old = continued();
      const who = whoName() ?? '';
      let path: string;
      if (old) {
        const personPath = text(preview?.path) || `…\\${who}`;
        path = `${personPath}\\${old.folder_name || '(its old folder)'}`;
      } else if (preview && text(preview.device_path)) {
        path = text(preview.device_path);
      } else {
        path = `…\\${who}\\${askedFolder() ?? f.model ?? 'Device'}`;
      }
      mount(
        lineBox,
        el(
          'p',
          null,
          'Photos will go to ',
          el('strong', null, path),
          ' ',
          old
            ? '(this phone keeps its old folder)'
            : button('Change', { kind: 'quiet', disabled: folderOpen, onclick: () => openFolderField() }),
        ),
      );
      const asked = checkDraft(askedFolder() ?? f.model ?? '');
      const askedName = asked.ok ? asked.cleaned : (askedFolder() ?? '');
      noteBox.textContent =
        !folderOpen && !old && preview?.device_clash === true
          ? folderTakenText(whoName(), askedName, text(preview.device_folder_name) || askedName)
          : '';
      drawModelQuestion();
      updateButton();
    };

    const drawModelQuestion = () => {
      const phones = previewPhones();
      if (phones.length === 0) return mount(modelBox);
      const who = whoName();
      const name = `old-phone-${code}`;
      const radio = (value: string, label: string, detail?: string) => {
        const input = el('input', { type: 'radio', name, value });
        input.checked = oldAnswer === value;
        input.addEventListener('change', () => {
          oldAnswer = value;
          askPreview();
        });
        return el('label', { class: 'radio' }, input, ' ', el('span', null, label), detail ? el('span', { class: 'muted' }, ` ${detail}`) : null);
      };
      mount(
        modelBox,
        el(
          'fieldset',
          { class: 'card same-model' },
          el('legend', null, who ? `${who} already had a ${modelWord}. Is this one of them?` : 'Is this the same phone as before?'),
          ...phones.map((p) =>
            radio(
              p.id,
              `Yes, ${p.name}`,
              `folder ${p.folder_name || '(its old folder)'}${p.removed ? ', removed' : `, last backup ${p.last_backup_ms !== undefined ? formatDate(p.last_backup_ms) : 'unknown'}`}`,
            ),
          ),
          radio('no', 'No, another phone'),
          el('p', { class: 'muted' }, '"Yes" keeps that phone’s folder and removes that phone from the family, as "Sold or replaced", if it is still in it.'),
        ),
      );
    };

    const openFolderField = () => {
      folderOpen = true;
      const field = el('input', { type: 'text', class: 'field', 'aria-label': FOLDER_FIELD_LABEL });
      field.value = typedFolder ?? f.suggested ?? text(preview?.device_folder_name);
      const problem = el('p', { class: 'prob-text', role: 'alert' });
      const hint = el('p', { class: 'muted' });
      const taken = el('p', { class: 'muted' });
      let seq = 0;
      const close = (value: string | undefined) => {
        ctx.clock.clearTimeout(draftTimer);
        seq++;
        folderOpen = false;
        if (value !== undefined) typedFolder = value;
        mount(folderBox);
        askPreview();
      };
      const done = () => {
        const d = checkDraft(field.value);
        if (!d.ok) {
          problem.textContent = d.problem;
          return;
        }
        close(d.cleaned);
      };
      field.addEventListener('input', () => {
        const d = checkDraft(field.value);
        problem.textContent = d.ok ? '' : d.problem;
        hint.textContent = d.ok ? (d.hint ?? '') : '';
        taken.textContent = '';
        ctx.clock.clearTimeout(draftTimer);
        if (!d.ok) return;
        const mine = ++seq;
        draftTimer = ctx.clock.setTimeout(() => {
          ctx.client.folderPreview(previewQuery(d.cleaned)).then(
            (answer) => {
              const a = record(answer);
              if (pairing.isLeft() || mine !== seq || !folderOpen) return;
              if (a.device_clash === true && !continued()) {
                taken.textContent = folderTakenText(whoName(), d.cleaned, text(a.device_folder_name) || d.cleaned);
              }
            },
            () => {},
          );
        }, PREVIEW_AFTER_MS);
      });
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          done();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          close(undefined);
        }
      });
      mount(
        folderBox,
        el(
          'div',
          { class: 'card folder-field' },
          el('label', null, FOLDER_FIELD_LABEL, field),
          el('div', { class: 'row' }, button(FOLDER_DONE, { onclick: done }), button(FOLDER_CANCEL, { kind: 'quiet', onclick: () => close(undefined) })),
          problem,
          hint,
          taken,
        ),
      );
      drawPreview();
      field.focus();
      field.select();
    };

    no.onclick = () =>
      pairing.reject(id, () =>
        pairing.endPage('The numbers were different, so nothing was added. This happens when the phone scanned another code. Try again with a new code.'),
      );

    yes.onclick = () => {
      const old = continued();
      const body: Record<string, unknown> =
        chosen !== undefined
          ? { person_id: chosen, ...(old ? { continues: old.id } : typedFolder !== undefined ? { device_folder: typedFolder } : {}) }
          : { new_person_name: typedName, ...(typedFolder !== undefined ? { device_folder: typedFolder } : {}) };
      saving = true;
      errorLine.textContent = '';
      updateButton();
      ctx.client.confirmPairing(id, body).then(
        (answer) => pairing.added(id, addedText(record(answer)), { name: 'home' }),
        (e: unknown) => {
          saving = false;
          if (pairing.isLeft()) return;
          errorLine.textContent = confirmErrorText(e, typedName);
          updateButton();
          if (isNameExists(e)) nameField.focus();
        },
      );
    };

    pairing.showDialog(
      600,
      'Does the phone show these numbers?',
      [
        el('h2', { class: 'pc-h2' }, 'Does the phone show these numbers?'),
        digitsRow(code),
        sameBox,
        el('h3', { class: 'pc-h3' }, 'Whose phone is this?'),
        chipsBox,
        lineBox,
        folderBox,
        noteBox,
        modelBox,
        errorLine,
        el('div', { class: 'row end' }, no, yes),
      ],
      () => ctx.clock.clearTimeout(draftTimer),
    );
    drawSame();
    drawChips();
    if (chosen !== undefined) askPreview();
    else {
      drawPreview();
      if (!samePersonOpen) nameField.focus();
    }
  };

  const codePage = (offer: Json) => {
    const expires = typeof offer.expires_ms === 'number' ? offer.expires_ms : ctx.clock.now() + 600_000;
    const countdown = el('span', { class: 'countdown-text' }, countdownText(expires, ctx.clock.now()));
    const svg = text(offer.qr_svg);
    const network = el('div', { class: 'network-check-place' });
    const step = (title: Parameters<typeof el>[2], detail: string) =>
      el('li', null, el('strong', null, title), el('p', { class: 'muted' }, detail));
    page(
      heading(),
      el('p', { class: 'pc-sub' }, 'Have the phone next to you. It takes about one minute.'),
      network,
      el(
        'div',
        { class: 'card add-phone-code' },
        el(
          'div',
          { class: 'qr-side' },
          svg ? el('img', { class: 'qr', alt: 'The code for the phone', src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}` }) : null,
          el('p', null, 'Scan this with the phone'),
          el('p', { class: 'countdown' }, icon('clock'), ' ', countdown),
        ),
        el(
          'ol',
          { class: 'steps' },
          step('Install Quorrel on the phone', 'From the App Store on iPhone, or Google Play on Android.'),
          step('Open it and tap "I have the computer app: join my family"', 'The phone may ask to use its camera and to find this computer. Say yes.'),
          step('Point the phone at the square code', 'Then check that both screens show the same 4 numbers.'),
        ),
      ),
      banner('info', 'key', 'No accounts, no passwords. Only a computer of your family can add a phone, and the photos never go through the internet.'),
      banner('info', 'users', PHONE_PHOTOS_SEEN_BY),
    );
    pairing.untilStopped(startNetworkCheck(network, ctx.client, { show: 'quiet', openHelp: () => ctx.navigate({ name: 'network-help' }) }));
    pairing.follow(countdown, () => countdownText(expires, ctx.clock.now()));
  };

  const openCode = () =>
    pairing.open(
      'Opening a code…',
      () => ctx.client.openPairing().then((offer) => ({ offer: record(offer) })),
      (made) => {
        if (!made) return page(heading(), banner('prob', 'stop', 'The code could not be made. Try again.'));
        codePage(made.offer);
      },
    );

  void openCode();
  return () => pairing.leave();
}
