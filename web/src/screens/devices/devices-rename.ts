// The rename dialog of a phone or computer: its name, and a phone's device
// folder with a confirmation before every computer of the family renames
// it. It shows beforehand what the engine will make of a typed folder name
// and afterwards what it made.

import { isRecord, type Json } from '../../ui/json';
import type { AppContext } from '../../context';
import { el } from '../../ui/dom';
import { openModal } from '../../ui/modal';
import { button } from '../../ui/pieces';
import {
  BACK,
  BACKING_UP_NOTE,
  cameraFolderNames,
  CANCEL,
  checkFolder,
  checkName,
  CLOSE,
  CONFIRM_BUTTON,
  confirmLines,
  confirmTitle,
  deviceFolder,
  FOLDER_BUTTON,
  FOLDER_HEADING,
  FOLDER_LABEL,
  folderClash,
  folderHint,
  folderIs,
  folderWaitsLine,
  mayRename,
  NAME_HINT,
  NAME_LABEL,
  NAME_TAKEN_HINT,
  nameSavedLine,
  nameTitle,
  renamedLine,
  renameRefusal,
  SAVE_NAME,
  SAVING,
  siblingFolders,
  type Role,
} from './devices-rename-model';

export type RenameInfo = { all: readonly unknown[]; thisRole: Role | undefined; onDone: () => void };

let fields = 0;

export function renderRenameDialog(ctx: AppContext, device: Json, info: RenameInfo): () => void {
  const allowed = mayRename(device, info.thisRole);
  const others = info.all
    .filter((d): d is Json => isRecord(d) && d.id !== device.id && typeof d.name === 'string')
    .map((d) => d.name as string);
  let currentName = typeof device.name === 'string' ? device.name : '';
  let currentFolder = deviceFolder(device.folder_name);
  let person: string | undefined;
  let cameraFolders: string[] = [];
  let view: 'edit' | 'confirm' = 'edit';
  let saving: 'name' | 'folder' | undefined;
  let problem = '';
  let done = '';
  let changed = false;
  let closed = false;
  const n = ++fields;

  const modal = openModal({ width: 560, escapeCloses: () => saving === undefined, onClose: () => finish() });
  const finish = () => {
    if (closed) return;
    closed = true;
    if (changed) info.onDone();
  };

  const nameField = el('input', { type: 'text', class: 'field', id: `rename-name-${n}` });
  nameField.value = currentName;
  const folderField = el('input', { type: 'text', class: 'field', id: `rename-folder-${n}` });
  folderField.value = currentFolder;
  const nameHint = el('p', { class: 'muted', id: `rename-name-hint-${n}` });
  const folderHintLine = el('p', { class: 'muted', id: `rename-folder-hint-${n}`, 'aria-live': 'polite' });
  nameField.setAttribute('aria-describedby', nameHint.id);
  folderField.setAttribute('aria-describedby', folderHintLine.id);
  const saveName = button(SAVE_NAME, { kind: 'secondary' });
  const folderButton = button(FOLDER_BUTTON, { kind: 'secondary' });

  const siblings = () => siblingFolders(device, info.all, cameraFolders);
  const nameCheck = () => checkName(nameField.value, currentName, others);
  const folderCheck = () => checkFolder(folderField.value, currentFolder, siblings());
  const backingUp = device.status === 'backing_up';

  // Typing changes only the hints and buttons, so the field keeps its focus.
  const updateName = () => {
    const c = nameCheck();
    nameHint.textContent = c.text !== undefined && c.state !== 'same' ? c.text : c.taken ? NAME_TAKEN_HINT : NAME_HINT;
    saveName.textContent = saving === 'name' ? SAVING : SAVE_NAME;
    saveName.disabled = saving !== undefined || c.state !== 'ok';
    nameField.disabled = saving !== undefined;
  };
  const updateFolder = () => {
    const c = folderCheck();
    folderHintLine.textContent = folderHint(c, person);
    folderButton.disabled = saving !== undefined || c.state !== 'ok';
    folderField.disabled = saving !== undefined;
  };
  nameField.addEventListener('input', updateName);
  folderField.addEventListener('input', updateFolder);
  nameField.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (!saveName.disabled) void doSaveName();
    }
  });
  folderField.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (!folderButton.disabled) openConfirm();
    }
  });

  const doSaveName = async () => {
    const c = nameCheck();
    if (c.state !== 'ok') return;
    saving = 'name';
    problem = '';
    done = '';
    draw();
    try {
      const answer = await ctx.client.renameDevice(device.id, { name: c.name });
      currentName = isRecord(answer) && typeof answer.name === 'string' ? answer.name : c.name;
      nameField.value = currentName;
      changed = true;
      done = nameSavedLine(currentName);
    } catch (e) {
      problem = renameRefusal(e, 'name');
    }
    saving = undefined;
    draw();
  };

  const doRenameFolder = async () => {
    const c = folderCheck();
    saving = 'folder';
    problem = '';
    done = '';
    draw();
    try {
      const answer = await ctx.client.renameDevice(device.id, { folder_name: folderField.value });
      const a = isRecord(answer) ? answer : {};
      const given = deviceFolder(a.folder_name) || undefined;
      changed = true;
      if (a.folder_renamed === false) {
        // The family has the new name; this computer still uses the old folder.
        const old = given ?? currentFolder;
        currentFolder = old;
        folderField.value = c.cleaned;
        done = folderWaitsLine(old, c.cleaned);
      } else {
        currentFolder = given ?? c.cleaned;
        folderField.value = currentFolder;
        done = renamedLine(currentFolder);
      }
    } catch (e) {
      problem = renameRefusal(e, 'folder');
    }
    saving = undefined;
    view = 'edit';
    draw();
  };

  const openConfirm = () => {
    if (folderCheck().state !== 'ok') return;
    view = 'confirm';
    problem = '';
    done = '';
    draw();
  };
  folderButton.onclick = openConfirm;
  saveName.onclick = () => void doSaveName();

  const lines = () => [
    el('p', { class: 'prob-text', role: 'alert' }, problem),
    el('p', { class: 'safe-text', role: 'status' }, done),
  ];

  const draw = () => {
    if (closed) return;
    const active = document.activeElement;
    if (view === 'confirm') {
      const c = folderCheck();
      const from = currentFolder;
      const to = c.cleaned;
      const confirm = button(saving === 'folder' ? SAVING : CONFIRM_BUTTON, { onclick: () => void doRenameFolder() });
      confirm.disabled = saving !== undefined;
      const back = button(BACK, { kind: 'quiet', onclick: () => ((view = 'edit'), draw()) });
      back.disabled = saving !== undefined;
      modal.show(
        el('h2', { class: 'pc-h2' }, confirmTitle(from, to)),
        el('ul', { class: 'confirm-points' }, ...confirmLines(from, to).map((l) => el('li', null, l))),
        c.clash ? el('p', null, folderClash(person)) : null,
        backingUp ? el('p', { class: 'muted' }, BACKING_UP_NOTE) : null,
        lines(),
        el('div', { class: 'row end' }, back, confirm),
      );
      if (saving === undefined) confirm.focus();
      return;
    }
    const close = button(changed ? CLOSE : CANCEL, { kind: 'quiet', onclick: () => modal.close() });
    close.disabled = saving !== undefined;
    modal.show(
      el('h2', { class: 'pc-h2' }, nameTitle(device)),
      allowed.name
        ? el(
            'section',
            { class: 'rename-name' },
            el('label', { for: nameField.id }, NAME_LABEL),
            el('div', { class: 'row' }, nameField, saveName),
            nameHint,
          )
        : null,
      allowed.folder
        ? el(
            'section',
            { class: 'rename-folder' },
            el('h3', { class: 'pc-h3' }, FOLDER_HEADING),
            el('p', null, folderIs(currentFolder, person)),
            el('label', { for: folderField.id }, FOLDER_LABEL),
            el('div', { class: 'row' }, folderField, folderButton),
            folderHintLine,
            backingUp ? el('p', { class: 'muted' }, BACKING_UP_NOTE) : null,
          )
        : null,
      lines(),
      el('div', { class: 'row end' }, close),
    );
    updateName();
    updateFolder();
    if (active === nameField || active === folderField) (active as HTMLElement).focus();
  };

  draw();
  (allowed.name ? nameField : folderField).focus();

  if (typeof device.person_id === 'string') {
    ctx.client.people().then(
      (answer) => {
        const items = isRecord(answer) && Array.isArray(answer.items) ? answer.items : [];
        const p = items.find((i: unknown) => isRecord(i) && i.id === device.person_id);
        if (p && typeof p.name === 'string') {
          person = p.name;
          if (view === 'edit' && saving === undefined) draw();
        }
      },
      () => {},
    );
    Promise.all([ctx.client.knownCameras().catch(() => undefined), ctx.client.cameras().catch(() => ({ items: [] }))]).then(
      ([remembered, live]) => {
        cameraFolders = cameraFolderNames(remembered, live, device.person_id);
        if (view === 'edit' && saving === undefined) draw();
      },
      () => {},
    );
  }
  return () => modal.close();
}

// A "Rename" button for a row, shown only where something may be renamed.
export function renameButton(ctx: AppContext, device: Json, info: RenameInfo): HTMLButtonElement | null {
  const allowed = mayRename(device, info.thisRole);
  if (!allowed.name && !allowed.folder) return null;
  return button('Rename', { kind: 'secondary', onclick: () => void renderRenameDialog(ctx, device, info) });
}
