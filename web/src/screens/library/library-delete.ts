// The two deletes of the Library's selection: "Delete for good on this
// computer" and "Delete extra copies". Each may first show the list of
// exactly what goes, then asks, runs the engine's job and follows it. The
// flow knows the hashes and the callbacks it is given, nothing else of the
// screen.

import { ApiError } from '../../api/errors';
import type { AppContext } from '../../context';
import { el, mount, type Child } from '../../ui/dom';
import { dialogHeading, openModal } from '../../ui/modal';
import { button } from '../../ui/pieces';
import type { Named } from './library-search-model';
import {
  CHANGED_LINE,
  DELETE_FAILED_TEXT,
  DELETING_TEXT,
  EXTRA_COPY_EXPLAINED,
  EXTRA_FAILED_TEXT,
  EXTRA_NO_RESULT_TEXT,
  EXTRA_QUESTION_NOTHING,
  EXTRA_READ_FAILED,
  EXTRA_READ_FAILED_NOTE,
  EXTRA_ROW_H,
  JOB_MISSES_MAX,
  JOB_POLL_MS,
  NOTHING_EXTRA_TEXT,
  NOT_A_PHOTO_LINE,
  NO_RESULT_TEXT,
  NO_TRASH_TITLE,
  PAGE_FAILED_NOTE,
  QUESTION_PICTURES_MAX,
  READING_FILES,
  REVIEW_PAGE,
  REVIEW_ROW_H,
  SKIPPED_NOTE,
  STILL_RUNNING_TEXT,
  confirmText,
  confirmTitle,
  count,
  deleteHereResult,
  deleteRefusalText,
  deletedText,
  detailLine,
  extraButtonLabel,
  extraDeleteLabel,
  extraHeadline,
  extraLeftOutOf,
  extraNoTrashText,
  extraProgress,
  extraQuestionText,
  extraQuestionTitle,
  extraResult,
  extraRowName,
  extraSkipLine,
  extraSkipped,
  extraTally,
  goesLine,
  headline,
  leftOutOnRead,
  missingNote,
  noTrashText,
  otherCopies,
  otherCopiesLine,
  pagesToLoad,
  partialText,
  pathLine,
  personOnlyLine,
  readJob,
  reviewButtonLabel,
  reviewItem,
  reviewWindow,
  skippedText,
  staysExtraLine,
  staysLine,
  tally,
  trashWord,
  type ExtraLeftOut,
  type Job,
  type PhotoReviewItem,
} from './library-review-model';

export type Thumb = { hash: string; picture: boolean };

export type DeleteFlowEnv = {
  ctx: Pick<AppContext, 'client' | 'clock'>;
  computerName: () => string;
  people: () => readonly Named[];
  phones: () => Promise<readonly Named[]>;
  isDestroyed: () => boolean;
  toast: (text: string) => void;
  onDeleted: (hashes: readonly string[]) => void;
  // A message that stays until closed.
  toastResult: (text: string, attention: boolean) => void;
  onExtraDeleted: () => void;
  onUnknownResult?: () => void;
};

export type DeleteFlow = {
  confirm: (hashes: readonly string[], thumbs: readonly Thumb[], missing: number) => void;
  review: (hashes: readonly string[], bytesHint?: number) => void;
  reviewExtra: (hashes: readonly string[]) => void;
  close: () => void;
};

// When the list's box has no height yet (it is being laid out), rows for
// this much are drawn.
const FALLBACK_VIEW_H = 480;
const REVIEW_WIDTH = 720;
const QUESTION_WIDTH = 520;

type Dialog = { node: HTMLElement; close: () => void };
type JobEnd = { kind: 'ended'; job: Job } | { kind: 'still_running' } | { kind: 'left' };

export function createDeleteFlow(env: DeleteFlowEnv): DeleteFlow {
  const { client, clock } = env.ctx;
  let left = false;
  let deleting = false;
  let bin = trashWord(undefined);
  let list: Dialog | undefined;
  const dialogs: Dialog[] = [];
  // Texts that name the bin, written again once the platform is known.
  const binTexts = new Set<{ node: HTMLElement; text: () => string }>();
  let phoneNames = new Map<string, string>();

  const gone = () => left || env.isDestroyed();

  let binKnown = false;
  void client.engine().then(
    (e: { platform?: unknown } | undefined) => {
      bin = trashWord(typeof e?.platform === 'string' ? e.platform : undefined);
      for (const b of binTexts) if (b.node.isConnected) b.node.textContent = b.text();
      binKnown = true;
      binTexts.clear();
    },
    () => {
      binKnown = true;
      binTexts.clear();
    },
  );
  const withBin = (tag: 'p' | 'span', attrs: Record<string, unknown> | null, text: () => string): HTMLElement => {
    const node = el(tag, attrs, text());
    if (!binKnown) binTexts.add({ node, text });
    return node;
  };

  // A question or list over the page; it starts on its first button, which
  // is never the one that deletes.
  function openDialog(title: string, width: number, body: Child[]): Dialog {
    // Escape closes the dialog on top, the one the keys are in.
    const modal = openModal({ width, label: title, escapeCloses: () => true, onClose: () => dialogs.splice(dialogs.indexOf(d), 1) });
    const d: Dialog = { node: modal.dialog, close: modal.close };
    dialogs.push(d);
    modal.show(dialogHeading(title), body);
    modal.dialog.querySelector<HTMLElement>('button')?.focus();
    return d;
  }

  function closeList(): void {
    list?.close();
    list = undefined;
  }

  function pictures(thumbs: readonly Thumb[]): HTMLElement {
    return el(
      'div',
      { class: 'question-pictures' },
      thumbs.slice(0, QUESTION_PICTURES_MAX).map((t) =>
        t.picture
          ? el('img', { class: 'question-picture', alt: '', src: client.mediaUrl(t.hash, 'preview-320') })
          : el('span', { class: 'question-picture grey' }),
      ),
    );
  }

  // Asks the job every 200 ms while it runs; answers that stop coming
  // count as still running, never as a failure.
  function follow(id: string, progress: (job: Job) => void): Promise<JobEnd> {
    return new Promise((resolve) => {
      let misses = 0;
      const ask = async () => {
        if (left) return resolve({ kind: 'left' });
        let job: Job;
        try {
          job = readJob(await client.job(id));
        } catch {
          if (left) return resolve({ kind: 'left' });
          misses += 1;
          if (misses >= JOB_MISSES_MAX) return resolve({ kind: 'still_running' });
          clock.setTimeout(() => void ask(), JOB_POLL_MS);
          return;
        }
        if (left) return resolve({ kind: 'left' });
        misses = 0;
        if (job.state !== 'running') return resolve({ kind: 'ended', job });
        progress(job);
        clock.setTimeout(() => void ask(), JOB_POLL_MS);
      };
      clock.setTimeout(() => void ask(), JOB_POLL_MS);
    });
  }

  const jobId = (answer: unknown): string | undefined => {
    const job = (answer as { job?: unknown } | null | undefined)?.job;
    if (typeof job === 'string') return job;
    const id = (job as { id?: unknown } | null | undefined)?.id;
    return typeof id === 'string' || typeof id === 'number' ? String(id) : undefined;
  };
  const noTrashCount = (e: unknown): number | undefined =>
    e instanceof ApiError && e.status === 409 && e.code === 'conflict' && e.details?.reason === 'no_trash'
      ? count(e.details.count) || undefined
      : undefined;
  const isNoTrash = (e: unknown) => e instanceof ApiError && e.status === 409 && e.code === 'conflict' && e.details?.reason === 'no_trash';

  // --- Delete for good ---------------------------------------------------------

  function confirm(hashes: readonly string[], thumbs: readonly Thumb[], missing: number): void {
    if (gone() || hashes.length === 0) return;
    const computer = env.computerName();
    const copiesLine = el('p', null, otherCopiesLine('unknown'));
    const error = el('p', { class: 'prob-text', role: 'alert' });
    const go = button('Delete for good', { kind: 'danger', onclick: () => void run(hashes, false, question, error) });
    const question = openDialog(
      confirmTitle(hashes.length, computer),
      QUESTION_WIDTH,
      [
        pictures(thumbs),
        withBin('p', null, () => confirmText(computer, bin)),
        missing > 0 ? withBin('p', null, () => missingNote(missing, computer, bin)) : null,
        copiesLine,
        error,
        el('div', { class: 'row end' }, button('Cancel', { kind: 'quiet', onclick: () => question.close() }), go),
      ],
    );
    // No sentence about other copies is shown on a guess: "unknown" until
    // both lists answered.
    void Promise.all([client.mirrors(), client.devices()]).then(
      ([mirrors, devices]) => (copiesLine.textContent = otherCopiesLine(otherCopies(mirrors, devices))),
      () => (copiesLine.textContent = otherCopiesLine('unknown')),
    );
  }

  function askNoTrash(hashes: readonly string[], n: number): void {
    if (gone()) return;
    const computer = env.computerName();
    const error = el('p', { class: 'prob-text', role: 'alert' });
    const second = openDialog(NO_TRASH_TITLE, QUESTION_WIDTH, [
      withBin('p', null, () => noTrashText(n, computer, bin)),
      error,
      el(
        'div',
        { class: 'row end' },
        button('Cancel', { kind: 'quiet', onclick: () => second.close() }),
        button('Delete', { kind: 'danger', onclick: () => void run(hashes, true, second, error) }),
      ),
    ]);
  }

  async function run(hashes: readonly string[], noTrashOk: boolean, question: Dialog, error: HTMLElement): Promise<void> {
    if (deleting || gone()) return;
    deleting = true;
    let id: string | undefined;
    try {
      id = jobId(await client.deletePhotosHere(hashes, noTrashOk));
    } catch (e) {
      deleting = false;
      if (gone()) return;
      if (isNoTrash(e)) {
        question.close();
        askNoTrash(hashes, noTrashCount(e) ?? hashes.length);
        return;
      }
      error.textContent = e instanceof ApiError ? deleteRefusalText(e.code) : DELETE_FAILED_TEXT;
      return;
    }
    const end: JobEnd = id === undefined ? { kind: 'ended', job: readJob({ state: 'done' }) } : await follow(id, () => {});
    deleting = false;
    if (end.kind === 'left' || gone()) return;
    question.close();
    closeList();
    if (end.kind === 'still_running') {
      env.toastResult(STILL_RUNNING_TEXT, true);
      return;
    }
    if (end.job.state !== 'done') {
      env.toast(DELETE_FAILED_TEXT);
      return;
    }
    const result = deleteHereResult(end.job.result);
    if (!result) {
      env.onUnknownResult?.();
      env.toastResult(NO_RESULT_TEXT, true);
      return;
    }
    if (result.deleted.length > 0) env.onDeleted(result.deleted);
    const computer = env.computerName();
    if (result.deleted.length === 0 && result.needsConfirm.length === 0 && result.skippedChanged > 0) {
      env.toast(skippedText(result.skippedChanged));
    } else if (result.needsConfirm.length > 0) {
      if (result.deleted.length > 0) env.toast(partialText(result.deleted.length, result.needsConfirm.length, bin));
      askNoTrash(result.needsConfirm, result.needsConfirm.length);
    } else {
      env.toast(deletedText(result.deleted.length, result.gone, result.toBin, computer, result.skippedChanged, bin));
    }
  }

  // --- The review list -----------------------------------------------------------

  type ListState<T> = {
    hashes: string[];
    rows: (PhotoReviewItem | undefined)[];
    asked: Set<number>;
    failed: boolean;
    leftOut: Map<string, T>;
    box: HTMLElement;
    spacer: HTMLElement;
  };

  function listBox(label: string, rowH: number, n: number): { box: HTMLElement; spacer: HTMLElement } {
    const spacer = el('div', { class: 'review-rows' });
    // One row's height per hash from the start, so that the scroll bar is
    // right before any row is read.
    spacer.style.height = `${n * rowH}px`;
    const box = el('div', { class: 'review-list', tabindex: '0', role: 'group', 'aria-label': label }, spacer);
    return { box, spacer };
  }

  function drawWindow<T>(s: ListState<T>, rowH: number, row: (i: number, item: PhotoReviewItem | undefined) => HTMLElement): void {
    const { first, last } = reviewWindow(s.box.scrollTop, s.box.clientHeight || FALLBACK_VIEW_H, rowH, s.hashes.length);
    const focused = document.activeElement instanceof HTMLInputElement && s.box.contains(document.activeElement) ? document.activeElement.dataset.hash : undefined;
    const nodes: HTMLElement[] = [];
    for (let i = first; i <= last; ++i) {
      const node = row(i, s.rows[i]);
      node.style.top = `${i * rowH}px`;
      node.style.height = `${rowH}px`;
      nodes.push(node);
    }
    s.spacer.replaceChildren(...nodes);
    if (focused) s.spacer.querySelector<HTMLInputElement>(`input[data-hash="${CSS.escape(focused)}"]`)?.focus();
  }

  function picture(item: PhotoReviewItem): HTMLElement {
    return item.local.includes('preview_320')
      ? el('img', { class: 'review-picture', alt: '', src: client.mediaUrl(item.hash, 'preview-320') })
      : el('span', { class: 'review-picture grey' }, item.format.toUpperCase());
  }

  function names(item: PhotoReviewItem): string {
    const person = env.people().find((p) => p.id === item.person_id)?.name;
    return detailLine(item, person, phoneNames.get(item.source_device));
  }

  function readPhones(redraw: () => void): void {
    void env.phones().then(
      (phones) => {
        phoneNames = new Map(phones.map((p) => [p.id, p.name]));
        redraw();
      },
      () => undefined,
    );
  }

  function review(hashes: readonly string[], bytesHint?: number): void {
    if (gone()) return;
    closeList();
    const computer = env.computerName();
    const s: ListState<{ bytes: number }> = {
      hashes: [...hashes],
      rows: [],
      asked: new Set(),
      failed: false,
      leftOut: new Map(),
      ...listBox('The photos that will be deleted', REVIEW_ROW_H, hashes.length),
    };
    let totalBytes = typeof bytesHint === 'number' && Number.isFinite(bytesHint) ? bytesHint : undefined;
    const summary = el('p', { class: 'review-summary', 'aria-live': 'polite' });
    const note = el('p', { class: 'review-note' });
    const go = button(reviewButtonLabel(hashes.length), {
      kind: 'danger',
      onclick: () => {
        const ticked = s.hashes.filter((h) => !s.leftOut.has(h));
        if (ticked.length === 0 || s.failed) return;
        const read = s.rows.filter((r): r is PhotoReviewItem => r !== undefined && !s.leftOut.has(r.hash));
        const thumbs = read.slice(0, QUESTION_PICTURES_MAX).map((r) => ({ hash: r.hash, picture: r.local.includes('preview_320') }));
        confirm(ticked, thumbs, read.filter((r) => r.file_missing).length);
      },
    });
    const me = openDialog(
      'Check the photos before you delete them',
      REVIEW_WIDTH,
      [
        el('p', null, `Exactly these photos are deleted for good on ${computer}. Take the tick off a photo to keep it.`),
        summary,
        note,
        s.box,
        el('div', { class: 'row end' }, button('Cancel', { kind: 'quiet', onclick: () => me.close() }), go),
      ],
    );
    list = me;

    const update = () => {
      const t = tally(s.hashes.length, totalBytes, [...s.leftOut.values()]);
      summary.textContent = headline(t, s.leftOut.size);
      const missing = s.rows.filter((r) => r?.file_missing && !s.leftOut.has(r.hash)).length;
      note.replaceChildren(s.failed ? PAGE_FAILED_NOTE : missing > 0 ? withBin('span', null, () => missingNote(missing, computer, bin)) : '');
      go.textContent = reviewButtonLabel(t.count);
      go.disabled = t.count === 0 || s.failed;
    };
    const row = (i: number, item: PhotoReviewItem | undefined): HTMLElement => {
      if (!item) return el('div', { class: 'review-row' }, el('p', { class: 'muted' }, 'Loading…'));
      if (item.not_a_photo) return el('div', { class: 'review-row' }, el('p', { class: 'muted' }, NOT_A_PHOTO_LINE));
      const changed = item.changed.length > 0;
      const tick = el('input', {
        type: 'checkbox',
        'aria-label': `Delete ${item.file_name}`,
        'data-hash': item.hash,
        disabled: changed,
      });
      tick.checked = !s.leftOut.has(item.hash);
      tick.addEventListener('change', () => {
        if (tick.checked) s.leftOut.delete(item.hash);
        else s.leftOut.set(item.hash, { bytes: item.size_bytes ?? 0 });
        update();
        draw();
      });
      return el(
        'div',
        { class: `review-row${i % 2 ? ' odd' : ''}` },
        tick,
        picture(item),
        el(
          'div',
          { class: 'review-text' },
          el('strong', null, item.file_name),
          el('span', { class: 'mono' }, pathLine(item)),
          staysLine(item) ? el('span', { class: 'muted' }, staysLine(item)) : null,
          changed ? el('span', { class: 'prob-text' }, CHANGED_LINE) : null,
          el('span', { class: 'muted' }, names(item)),
        ),
      );
    };
    const draw = () => {
      if (list !== me || gone()) return;
      drawWindow(s, REVIEW_ROW_H, row);
      const { first, last } = reviewWindow(s.box.scrollTop, s.box.clientHeight || FALLBACK_VIEW_H, REVIEW_ROW_H, s.hashes.length);
      for (const offset of pagesToLoad(first, last, s.asked)) readPage(offset);
    };
    const readPage = (offset: number) => {
      s.asked.add(offset);
      client.lookupPhotos(s.hashes, offset, REVIEW_PAGE).then(
        (page: { items?: unknown; total_bytes?: unknown } | undefined) => {
          if (list !== me || gone()) return;
          const byHash = new Map<string, PhotoReviewItem>();
          for (const raw of Array.isArray(page?.items) ? page.items : []) {
            const item = reviewItem(raw);
            if (item.hash !== '') byHash.set(item.hash, item);
          }
          if (offset === 0 && typeof page?.total_bytes === 'number' && Number.isFinite(page.total_bytes)) totalBytes = page.total_bytes;
          for (let i = offset; i < Math.min(offset + REVIEW_PAGE, s.hashes.length); ++i) {
            const hash = s.hashes[i]!;
            // A hash the engine left out of its answer is no photo here.
            const item = byHash.get(hash) ?? reviewItem({ hash, not_a_photo: true });
            s.rows[i] = item;
            if (leftOutOnRead(item)) s.leftOut.set(hash, { bytes: item.not_a_photo ? 0 : (item.size_bytes ?? 0) });
          }
          update();
          draw();
        },
        () => {
          if (list !== me || gone()) return;
          s.failed = true;
          update();
        },
      );
    };
    s.box.addEventListener('scroll', draw);
    readPhones(draw);
    update();
    draw();
  }

  // --- Extra copies ----------------------------------------------------------------

  function reviewExtra(selection: readonly string[]): void {
    if (gone()) return;
    closeList();
    const computer = env.computerName();
    const s: ListState<ExtraLeftOut> = {
      hashes: [],
      rows: [],
      asked: new Set(),
      failed: false,
      leftOut: new Map(),
      ...listBox('The extra copies that will be deleted', EXTRA_ROW_H, 1),
    };
    let totals: { files: number; photos: number; bytes: number } | undefined;
    let skippedPhotos = 0;
    let personOnly = 0;
    const skippedSeen = new Set<string>();
    const summary = el('p', { class: 'review-summary', 'aria-live': 'polite' }, READING_FILES);
    const notes = el('div', { class: 'review-note' });
    const go = button(extraButtonLabel(0), { kind: 'danger', disabled: true, onclick: () => ask() });
    s.spacer.replaceChildren(el('div', { class: 'review-row' }, el('p', { class: 'muted' }, 'Loading…')));
    const me = openDialog('Check the extra copies before you delete them', REVIEW_WIDTH, [
      el(
        'p',
        null,
        `Exactly these files are deleted on ${computer}. Every photo stays in the library with the file marked "Stays". Take the tick off a photo to keep all its files.`,
      ),
      summary,
      notes,
      s.box,
      el('div', { class: 'row end' }, button('Cancel', { kind: 'quiet', onclick: () => me.close() }), go),
    ]);
    list = me;

    const current = () => extraTally(totals ?? { files: 0, photos: 0, bytes: 0 }, [...s.leftOut.values()]);
    const update = () => {
      if (s.failed) {
        summary.textContent = EXTRA_READ_FAILED;
        notes.replaceChildren(el('p', null, EXTRA_READ_FAILED_NOTE));
        go.disabled = true;
        return;
      }
      if (!totals) return;
      const skipped = Math.max(skippedPhotos, skippedSeen.size);
      const person = personOnlyLine(personOnly, selection.length);
      const t = current();
      if (s.hashes.length === 0) {
        summary.textContent = NOTHING_EXTRA_TEXT;
        mount(notes, person ? el('p', null, person) : null, skipped > 0 ? el('p', null, SKIPPED_NOTE) : null);
      } else {
        summary.replaceChildren(withBin('span', null, () => extraHeadline(current(), s.leftOut.size, skipped, bin)));
        mount(
          notes,
          person ? el('p', null, person) : null,
          el('p', null, EXTRA_COPY_EXPLAINED),
          skipped > 0 ? el('p', null, SKIPPED_NOTE) : null,
        );
      }
      go.textContent = extraButtonLabel(t.files);
      go.disabled = t.files === 0;
    };
    const row = (i: number, item: PhotoReviewItem | undefined): HTMLElement => {
      if (!item) return el('div', { class: 'review-row' }, el('p', { class: 'muted' }, 'Loading…'));
      const skipped = extraSkipped(item);
      const tick = el('input', {
        type: 'checkbox',
        'aria-label': `Delete the extra copy of ${extraRowName(item)}`,
        'data-hash': item.hash,
        disabled: skipped,
      });
      tick.checked = !skipped && !s.leftOut.has(item.hash);
      tick.addEventListener('change', () => {
        if (tick.checked) s.leftOut.delete(item.hash);
        else s.leftOut.set(item.hash, extraLeftOutOf(item));
        update();
        draw();
      });
      const skipLine = item.not_a_photo ? NOT_A_PHOTO_LINE : extraSkipLine(item.skip);
      return el(
        'div',
        { class: `review-row${i % 2 ? ' odd' : ''}` },
        tick,
        picture(item),
        el(
          'div',
          { class: 'review-text' },
          el('span', null, el('strong', null, extraRowName(item)), ' ', el('span', { class: 'muted' }, names(item))),
          skipped
            ? el('span', { class: 'prob-text' }, skipLine)
            : [
                el('span', { class: 'mono', title: item.will_delete.join('\n') }, el('span', { class: 'muted' }, 'Goes '), goesLine(item)),
                el('span', { class: 'mono', title: item.stays.join('\n') }, el('span', { class: 'muted' }, 'Stays '), staysExtraLine(item)),
              ],
        ),
      );
    };
    const draw = () => {
      if (list !== me || gone() || !totals) return;
      drawWindow(s, EXTRA_ROW_H, row);
      const { first, last } = reviewWindow(s.box.scrollTop, s.box.clientHeight || FALLBACK_VIEW_H, EXTRA_ROW_H, s.hashes.length);
      for (const offset of pagesToLoad(first, last, s.asked)) readPage(offset);
    };
    const readPage = (offset: number) => {
      s.asked.add(offset);
      const page = s.hashes.slice(offset, offset + REVIEW_PAGE);
      client.lookupExtraCopies(page).then(
        (answer: { items?: unknown } | undefined) => {
          if (list !== me || gone()) return;
          const byHash = new Map<string, PhotoReviewItem>();
          for (const raw of Array.isArray(answer?.items) ? answer.items : []) {
            const item = reviewItem(raw);
            if (item.hash !== '') byHash.set(item.hash, item);
          }
          page.forEach((hash, k) => {
            const item = byHash.get(hash) ?? reviewItem({ hash, not_a_photo: true });
            s.rows[offset + k] = item;
            if (extraSkipped(item)) skippedSeen.add(hash);
          });
          update();
          draw();
        },
        () => {
          if (list !== me || gone()) return;
          s.failed = true;
          update();
        },
      );
    };
    const ask = () => {
      const t = current();
      if (t.files === 0 || s.failed || !totals) return;
      const hashes = s.hashes.filter((h) => !s.leftOut.has(h) && !skippedSeen.has(h));
      const expectKeep: Record<string, readonly string[]> = {};
      const read = s.rows.filter((r): r is PhotoReviewItem => r !== undefined && !s.leftOut.has(r.hash) && !extraSkipped(r));
      for (const r of read) expectKeep[r.hash] = r.stays;
      const thumbs = read.slice(0, QUESTION_PICTURES_MAX).map((r) => ({ hash: r.hash, picture: r.local.includes('preview_320') }));
      askExtra(hashes, expectKeep, thumbs, t);
    };

    client.extraCopiesSummary(selection).then(
      (raw: Record<string, unknown> | undefined) => {
        if (list !== me || gone()) return;
        const r = raw ?? {};
        const out = new Set([...strings(r.nothing_to_delete_hashes), ...strings(r.not_a_photo_hashes)]);
        s.hashes = selection.filter((h) => !out.has(h));
        totals = { files: count(r.total_extra_files), photos: count(r.usable_photos), bytes: count(r.total_extra_bytes) };
        skippedPhotos = count(r.skipped_photos);
        personOnly = count(r.nothing_to_delete);
        s.spacer.style.height = `${s.hashes.length * EXTRA_ROW_H}px`;
        s.spacer.replaceChildren();
        s.box.addEventListener('scroll', draw);
        readPhones(draw);
        update();
        draw();
      },
      () => {
        if (list !== me || gone()) return;
        s.failed = true;
        s.spacer.replaceChildren();
        update();
      },
    );
  }

  function askExtra(
    hashes: readonly string[],
    expectKeep: Record<string, readonly string[]>,
    thumbs: readonly Thumb[],
    t: { files: number; photos: number; bytes: number },
  ): void {
    const computer = env.computerName();
    const progress = el('p', { class: 'muted', 'aria-live': 'polite' });
    const error = el('p', { class: 'prob-text', role: 'alert' });
    const go = button(extraDeleteLabel(t.files), {
      kind: 'danger',
      onclick: () => void runExtra(hashes, expectKeep, t, false, question, progress, error),
    });
    const question = openDialog(
      extraQuestionTitle(t.files, computer),
      QUESTION_WIDTH,
      [
        pictures(thumbs),
        withBin('p', null, () => extraQuestionText(t.bytes, t.photos, bin)),
        el('p', null, EXTRA_QUESTION_NOTHING),
        progress,
        error,
        el('div', { class: 'row end' }, button('Cancel', { kind: 'quiet', onclick: () => question.close() }), go),
      ],
    );
  }

  function askExtraNoTrash(
    hashes: readonly string[],
    expectKeep: Record<string, readonly string[]>,
    t: { files: number; photos: number; bytes: number },
  ): void {
    if (gone()) return;
    const computer = env.computerName();
    const progress = el('p', { class: 'muted', 'aria-live': 'polite' });
    const error = el('p', { class: 'prob-text', role: 'alert' });
    const second = openDialog(NO_TRASH_TITLE, QUESTION_WIDTH, [
      withBin('p', null, () => extraNoTrashText(t.files, t.photos, computer, bin)),
      progress,
      error,
      el(
        'div',
        { class: 'row end' },
        button('Cancel', { kind: 'quiet', onclick: () => second.close() }),
        button('Delete', { kind: 'danger', onclick: () => void runExtra(hashes, expectKeep, t, true, second, progress, error) }),
      ),
    ]);
  }

  async function runExtra(
    hashes: readonly string[],
    expectKeep: Record<string, readonly string[]>,
    t: { files: number; photos: number; bytes: number },
    noTrashOk: boolean,
    question: Dialog,
    progress: HTMLElement,
    error: HTMLElement,
  ): Promise<void> {
    if (deleting || gone()) return;
    deleting = true;
    error.textContent = '';
    progress.textContent = DELETING_TEXT;
    let id: string | undefined;
    try {
      id = jobId(await client.deleteExtraCopies(hashes, expectKeep, noTrashOk));
    } catch (e) {
      deleting = false;
      if (gone()) return;
      progress.textContent = '';
      if (isNoTrash(e)) {
        question.close();
        askExtraNoTrash(hashes, expectKeep, t);
        return;
      }
      error.textContent = EXTRA_FAILED_TEXT;
      return;
    }
    const end: JobEnd =
      id === undefined
        ? { kind: 'ended', job: readJob({ state: 'done' }) }
        : await follow(id, (job) => {
            if (job.total !== undefined) progress.textContent = extraProgress(job.done, job.total);
          });
    deleting = false;
    if (end.kind === 'left' || gone()) return;
    question.close();
    closeList();
    if (end.kind === 'still_running') {
      env.toastResult(STILL_RUNNING_TEXT, true);
      return;
    }
    env.onExtraDeleted();
    if (end.job.state !== 'done') {
      env.toastResult(EXTRA_FAILED_TEXT, true);
      return;
    }
    if (typeof end.job.result !== 'object' || end.job.result === null) {
      env.toastResult(EXTRA_NO_RESULT_TEXT, true);
      return;
    }
    const r = extraResult(end.job.result, bin);
    env.toastResult(r.text, r.attention);
  }

  return {
    confirm,
    review,
    reviewExtra,
    close: () => {
      left = true;
      for (const d of [...dialogs]) d.close();
      list = undefined;
    },
  };
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string') : []);

