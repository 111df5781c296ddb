// "Start over on this computer": the facts read together, then the dialog
// that says what will and will not happen and needs the family's name.

import type { AppContext } from '../../context';
import { el } from '../../ui/dom';
import { dialogHeading, openModal, type Modal } from '../../ui/modal';
import { banner, button } from '../../ui/pieces';
import { recoveryKeyOf } from '../first-start/key-store-text';
import { renderRecoveryWordsFlow } from './recovery-words';
import {
  isOnlyPhotoHome,
  nameMatches,
  recoveryNote,
  startOverErrorText,
  tellsFamilyWhenStartingOver,
  willHappen,
  willNotHappen,
  type StartOverFacts,
} from './start-over-model';

export const START_OVER_TITLE = 'Start over on this computer?';
export const START_OVER_LOAD_FAILED =
  'This could not be loaded: the background part of Quorrel does not answer. Try again.';

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export async function readStartOverFacts(ctx: AppContext, removed: boolean): Promise<StartOverFacts> {
  const { client } = ctx;
  const [engine, status, storage, devices] = await Promise.all([
    client.engine(),
    client.status(),
    client.storage(),
    client.devices(),
  ]);
  const device = engine?.this_device ?? {};
  const list = Array.isArray(devices) ? devices : devices?.items;
  return {
    familyName: text(engine?.family_name),
    folder: text(status?.folder) || text(storage?.main_folder),
    recoveryKey: recoveryKeyOf(status?.attention),
    onlyComputer: isOnlyPhotoHome(list, device.id),
    removed,
    tellsFamily: tellsFamilyWhenStartingOver(device.can_leave_family, removed),
  };
}

export function openStartOver(ctx: AppContext, removed: boolean): void {
  readStartOverFacts(ctx, removed).then(
    (facts) => openStartOverDialog(ctx, facts),
    () => {
      const modal = openModal({ escapeCloses: () => true });
      const close = button('Close', { kind: 'quiet', onclick: () => modal.close() });
      modal.show(
        dialogHeading(START_OVER_TITLE),
        el('p', { class: 'prob-text' }, START_OVER_LOAD_FAILED),
        el('div', { class: 'row end' }, close),
      );
      close.focus();
    },
  );
}

export function openStartOverDialog(ctx: AppContext, given: StartOverFacts): Modal {
  let facts = given;
  let running = false;
  let inWords = false;
  let typed = '';
  let stopWords: (() => void) | undefined;
  const modal = openModal({
    label: START_OVER_TITLE,
    escapeCloses: () => !running && !inWords,
    onClose: () => stopWords?.(),
  });

  const draw = (error = '') => {
    inWords = false;
    const note = recoveryNote(facts);
    const field = el('input', {
      type: 'text',
      id: 'start-over-name',
      autocomplete: 'off',
      autocapitalize: 'off',
      spellcheck: 'false',
      'aria-describedby': 'start-over-name-is start-over-error',
    });
    field.value = typed;
    const errorLine = el('p', { class: 'prob-text', id: 'start-over-error', role: 'alert' }, error);
    const go = button('Start over', { kind: 'danger' });
    const cancel = button('Cancel', { kind: 'quiet', onclick: () => modal.close() });
    const saveFirst =
      note.kind === 'warning' ? button('Save the recovery key first', { onclick: () => saveKey() }) : null;
    const controls = [field, go, cancel, ...(saveFirst ? [saveFirst] : [])];
    const enable = () => {
      go.disabled = running || !nameMatches(field.value, facts.familyName);
    };
    field.addEventListener('input', () => {
      typed = field.value;
      errorLine.textContent = '';
      enable();
    });
    go.onclick = () => {
      if (running || !nameMatches(field.value, facts.familyName)) return;
      running = true;
      go.textContent = 'Starting over…';
      for (const c of controls) c.disabled = true;
      errorLine.textContent = '';
      ctx.client.setupStartOver(field.value.trim()).then(
        () => {
          running = false;
          modal.close();
          ctx.restart();
        },
        (e: unknown) => {
          running = false;
          if (!modal.isOpen()) return;
          go.textContent = 'Start over';
          for (const c of controls) c.disabled = false;
          enable();
          errorLine.textContent = startOverErrorText(e);
        },
      );
    };
    enable();
    modal.show(
      dialogHeading(START_OVER_TITLE),
      el('h3', { class: 'label-caps' }, 'What will happen'),
      el('ul', { class: 'start-over-list' }, willHappen(facts).map((line) => el('li', null, line))),
      el('h3', { class: 'label-caps' }, 'What will not happen'),
      el('p', null, willNotHappen(facts)),
      note.kind === 'saved'
        ? el('p', { class: 'muted' }, note.text)
        : note.kind === 'none'
          ? null
          : banner('att', 'attn', note.text),
      el('label', { for: 'start-over-name', class: 'start-over-label' }, 'Type the family name to confirm'),
      el('p', { class: 'muted', id: 'start-over-name-is' }, `The name is "${facts.familyName}".`),
      field,
      errorLine,
      el(
        'div',
        { class: 'row start-over-actions' },
        saveFirst,
        el('div', { class: 'row end' }, cancel, go),
      ),
    );
    field.focus();
  };

  const saveKey = () => {
    inWords = true;
    const host = el('div', { class: 'start-over-words' });
    modal.show(host);
    stopWords = renderRecoveryWordsFlow(host, ctx.client, {
      allowLater: false,
      familyName: facts.familyName,
      onSaved: () => {
        stopWords = undefined;
        facts = { ...facts, recoveryKey: 'saved' };
        if (modal.isOpen()) draw();
      },
      onLater: () => {
        stopWords = undefined;
        if (modal.isOpen()) draw();
      },
    });
  };

  draw();
  return modal;
}
