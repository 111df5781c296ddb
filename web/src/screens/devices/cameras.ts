// The camera import dialogs and cards, over whatever screen is open: whose
// camera a connected one is and whether to import its new items, the
// running import with its speed graph, what is safe when it ended, and the
// notes of a camera with nothing new or pulled out. The engine's state of
// each camera drives everything; the page keeps only the person's choices,
// the refusal words of the camera in the dialog and which notes have their
// timer.

import { isClockSkew } from '../../api/errors';
import type { TimerId } from '../../clock';
import type { AppContext } from '../../context';
import { el, mount, type Child } from '../../ui/dom';
import { thisPlatform } from '../../ui/platform-words';
import { openModal, type Modal } from '../../ui/modal';
import { button, icon } from '../../ui/pieces';
import {
  albumOf,
  anyRunning,
  askBody,
  cardCameras,
  CLOCK_REFUSAL,
  connectedTitle,
  dialogCamera,
  disconnectedBody,
  disconnectedTitle,
  doneBody,
  doneTitle,
  examplePath,
  FAMILY_CHIP,
  FAMILY_CHOICE,
  fileLine,
  firstChoice,
  graphLabel,
  graphMax,
  graphPoints,
  GRAPH_HEIGHT,
  GRAPH_WIDTH,
  importBody,
  importLabel,
  isStopped,
  KEEP_CONNECTED,
  LEAVE_OUT_JUNK,
  nameOf,
  noSpaceBody,
  noSpaceTitle,
  NOTE_STAYS_MS,
  noteGoesByItself,
  nothingNewBody,
  nothingNewTitle,
  NOT_NOW,
  num,
  POLL_MS,
  progressOf,
  readCameras,
  readPeople,
  REMEMBER,
  RETRY_REFUSAL,
  runningLine,
  runningPercent,
  runningTitle,
  showWords,
  signature,
  speedSeries,
  speedText,
  START_REFUSAL,
  WHOSE,
  type Choice,
  type Person,
} from './cameras-model';
import type { Json } from '../../ui/json';

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag: string, attrs: Record<string, string | number>): SVGElement {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

function speedGraph(progress: Json): HTMLElement | null {
  const speeds = speedSeries(progress.speed);
  if (speeds.length === 0) return null;
  const top = graphMax(speeds);
  const points = graphPoints(speeds);
  const drawing = svg('svg', { viewBox: `0 0 ${GRAPH_WIDTH} ${GRAPH_HEIGHT}`, width: GRAPH_WIDTH, height: GRAPH_HEIGHT, 'aria-hidden': 'true' });
  for (const share of [0, 0.5, 1]) {
    const y = GRAPH_HEIGHT - share * GRAPH_HEIGHT;
    drawing.append(svg('line', { class: 'grid', x1: 0, x2: GRAPH_WIDTH, y1: y, y2: y }));
  }
  const line = points.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(' ');
  const first = points[0];
  const last = points[points.length - 1];
  if (first && last) {
    drawing.append(
      svg('polygon', { class: 'area', points: `${first[0].toFixed(1)},${GRAPH_HEIGHT} ${line} ${last[0].toFixed(1)},${GRAPH_HEIGHT}` }),
      svg('polyline', { class: 'line', points: line }),
      svg('circle', { class: 'dot', cx: last[0], cy: last[1], r: 3 }),
    );
  }
  return el(
    'div',
    { class: 'speed-graph', role: 'img', 'aria-label': graphLabel(progress.speed_now) },
    el('div', { class: 'speed-now' }, el('strong', null, speedText(progress.speed_now)), el('span', { class: 'muted' }, ' last 60 seconds')),
    el(
      'div',
      { class: 'graph-body' },
      el('div', { class: 'scale muted' }, el('span', null, String(top)), el('span', null, String(top / 2)), el('span', null, '0')),
      drawing,
    ),
    el('div', { class: 'graph-foot muted' }, el('span', null, '60 s ago'), el('span', null, 'MB/s'), el('span', null, 'now')),
  );
}

function bar(percent: number, extra = ''): HTMLElement {
  const fill = el('span', { class: 'fill' });
  fill.style.width = `${percent}%`;
  return el('div', { class: `bar${extra}`, role: 'presentation' }, fill);
}

// What a once-a-second read changes of a running card.
function liveParts(camera: Json): HTMLElement {
  const p = progressOf(camera);
  const stopped = isStopped(camera);
  const size = num(p.item_total);
  const done = Math.min(num(p.item_done), size);
  return el(
    'div',
    { class: 'live' },
    el('p', { class: 'running-line' }, runningLine(camera)),
    stopped ? null : bar(runningPercent(camera)),
    speedGraph(p),
    size > 0
      ? el(
          'div',
          { class: 'file-row' },
          el('span', { class: 'muted' }, stopped ? 'Stopped in this file' : 'Current file'),
          el('span', null, fileLine(p.item_done, p.item_total)),
          bar(Math.round((done / size) * 100), ' thin'),
        )
      : null,
  );
}

export function mountCameras(ctx: AppContext): () => void {
  const { client, clock } = ctx;
  const cardsHost = el('section', { class: 'camera-cards', 'aria-label': 'Camera imports' });
  const dialogHost = el('div', { class: 'camera-dialog-host' });
  const host = el('div', { class: 'cameras-host' }, dialogHost, cardsHost);
  document.body.append(host);

  let stopped = false;
  let cameras: Json[] = [];
  let people: Person[] | undefined;
  const choices = new Map<string, Choice>();
  let refusal: { id: string; text: string } | undefined;
  // The timer of each note that goes by itself, by camera and state.
  const noteTimers = new Map<string, TimerId>();
  let drawnSignature: string | undefined;
  let drawnWords: string | undefined;
  let dialogFor: string | undefined;
  let sending = false;
  let poll: TimerId | undefined;
  let reading = false;
  let again = false;

  let platform = thisPlatform();
  const platformWords = () => showWords(platform);

  // --- reading -------------------------------------------------------------

  const load = async (): Promise<void> => {
    if (stopped) return;
    if (reading) {
      again = true;
      return;
    }
    reading = true;
    try {
      const answer = await client.cameras();
      if (stopped) return;
      cameras = readCameras(answer);
      if (people === undefined && cameras.some((c) => c.state === 'ask' || c.state === 'no_space')) {
        try {
          people = readPeople(await client.people());
        } catch {
          people = [];
        }
        if (stopped) return;
      }
      draw();
    } catch {
      // An engine without cameras, or one that does not answer: nothing.
    } finally {
      reading = false;
    }
    planPoll();
    if (again && !stopped) {
      again = false;
      void load();
    }
  };

  // The engine sends no event while a camera is silent: a running import is
  // read once a second.
  const planPoll = () => {
    if (stopped) return;
    if (!anyRunning(cameras)) {
      clock.clearTimeout(poll);
      poll = undefined;
      return;
    }
    if (poll !== undefined) return;
    poll = clock.setTimeout(() => {
      poll = undefined;
      void load();
    }, POLL_MS);
  };

  const dismiss = async (id: string) => {
    try {
      await client.dismissCamera(id);
    } catch {
      // The next read shows the engine's truth.
    }
    await load();
  };

  // --- the dialog ------------------------------------------------------------

  const choiceOf = (camera: Json): Choice => {
    let choice = choices.get(camera.id);
    if (!choice) {
      choice = firstChoice(camera, people ?? []);
      choices.set(camera.id, choice);
    }
    return choice;
  };

  const sendImport = async (camera: Json, withChoice: boolean) => {
    if (sending) return;
    sending = true;
    drawDialog(camera);
    try {
      await client.importCamera(camera.id, withChoice ? importBody(choiceOf(camera)) : {});
      refusal = undefined;
    } catch (e) {
      refusal = { id: camera.id, text: isClockSkew(e) ? CLOCK_REFUSAL : withChoice ? START_REFUSAL : RETRY_REFUSAL };
    } finally {
      sending = false;
    }
    drawnSignature = undefined;
    await load();
    // A refusal of a camera whose state did not change still shows, and
    // the dialog's controls come back.
    const still = cameras.find((c) => c.id === camera.id);
    if (!stopped && still && dialogFor === camera.id) drawDialog(still, '.row .btn.primary');
  };

  const askParts = (camera: Json): Child[] => {
    const choice = choiceOf(camera);
    const known = people ?? [];
    const chip = (value: string, label: string) =>
      el(
        'button',
        {
          type: 'button',
          class: `chip${choice.person === value ? ' on' : ''}`,
          'aria-pressed': String(choice.person === value),
          'data-person': value,
          disabled: sending,
          onclick: () => {
            choice.person = value;
            drawDialog(camera, `[data-person="${value}"]`);
          },
        },
        label,
      );
    const path = examplePath(camera, choice.person, known);
    const check = (label: string, on: boolean, set: (v: boolean) => void) => {
      const input = el('input', { type: 'checkbox', disabled: sending });
      input.checked = on;
      input.addEventListener('change', () => set(input.checked));
      return el('label', { class: 'check' }, input, ' ', label);
    };
    return [
      el('p', null, askBody(camera)),
      el(
        'div',
        { class: 'whose', role: 'group', 'aria-label': WHOSE },
        el('p', { class: 'strong' }, WHOSE),
        el('div', { class: 'chips' }, known.filter((p) => !p.shared).map((p) => chip(p.id, p.name)), chip(FAMILY_CHOICE, FAMILY_CHIP)),
      ),
      path ? el('p', { class: 'mono muted example-path' }, path) : null,
      check(REMEMBER, choice.remember, (v) => (choice.remember = v)),
      check(LEAVE_OUT_JUNK, choice.leaveOutJunk, (v) => (choice.leaveOutJunk = v)),
    ];
  };

  // One dialog at a time, drawn anew in place while it stays open.
  let shown: Modal | undefined;
  const drawDialog = (camera: Json | undefined, focusOn?: string) => {
    if (!camera) {
      dialogFor = undefined;
      refusal = undefined;
      shown?.close();
      shown = undefined;
      mount(dialogHost);
      return;
    }
    const fresh = dialogFor !== camera.id;
    if (fresh && refusal?.id !== camera.id) refusal = undefined;
    dialogFor = camera.id;
    const ask = camera.state === 'ask';
    const said = refusal !== undefined && refusal.id === camera.id ? refusal.text : '';
    const titleId = `camera-dialog-${camera.id}`;
    const primary = ask
      ? button(importLabel(num(camera.new_items)), { disabled: sending, onclick: () => void sendImport(camera, true) })
      : button('Try again', { disabled: sending, onclick: () => void sendImport(camera, false) });
    if (!shown?.isOpen()) {
      shown = openModal({ width: 560, host: dialogHost });
      shown.dialog.classList.add('camera-dialog');
    }
    const dialog = shown.dialog;
    shown.show(
      el('h2', { class: 'pc-h2', id: titleId }, icon('camera'), ' ', ask ? connectedTitle(nameOf(camera)) : noSpaceTitle(camera)),
      ask ? askParts(camera) : el('p', null, noSpaceBody(camera)),
      el('p', { class: 'prob-text', role: 'alert' }, said),
      el(
        'div',
        { class: 'row' },
        button(NOT_NOW, { kind: 'secondary', disabled: sending, onclick: () => void dismiss(camera.id) }),
        primary,
      ),
    );
    const target = focusOn ? dialog.querySelector<HTMLElement>(focusOn) : fresh ? primary : undefined;
    target?.focus();
  };

  // --- the cards ---------------------------------------------------------------

  const closeButton = (id: string) =>
    el('button', { type: 'button', class: 'btn quiet close', 'aria-label': 'Close', onclick: () => void dismiss(id) }, icon('x'));

  const cardOf = (camera: Json): HTMLElement => {
    const id: string = camera.id;
    const title = (text: string, close: boolean) =>
      el('div', { class: 'card-head' }, el('h2', { class: 'pc-h2' }, icon('camera'), ' ', text), close ? closeButton(id) : null);
    switch (camera.state) {
      case 'running': {
        const stop = isStopped(camera);
        return el(
          'div',
          { class: `card camera-card running${stop ? ' warn' : ''}`, 'data-camera': id },
          title(runningTitle(camera), false),
          liveParts(camera),
          stop ? null : el('p', { class: 'muted' }, KEEP_CONNECTED),
          el('div', { class: 'row' }, button('Stop', { kind: 'secondary', onclick: () => void client.stopCamera(id).catch(() => {}) })),
        );
      }
      case 'done': {
        const album = albumOf(camera);
        return el(
          'div',
          { class: 'card camera-card done', 'data-camera': id },
          title(doneTitle(camera), true),
          el('p', null, doneBody(camera)),
          el(
            'div',
            { class: 'row' },
            button(platformWords(), { kind: 'secondary', onclick: () => void client.openCameraFolder(id).catch(() => {}) }),
            album
              ? button('Open the album', {
                  kind: 'secondary',
                  onclick: () => {
                    ctx.navigate({ name: 'album', id: album.id });
                    void dismiss(id);
                  },
                })
              : null,
          ),
        );
      }
      case 'nothing_new':
        return el(
          'div',
          { class: 'card camera-card note', 'data-camera': id },
          title(nothingNewTitle(camera), true),
          el('p', null, nothingNewBody(camera)),
        );
      default:
        return el(
          'div',
          { class: `card camera-card note${camera.stalled === true ? ' warn' : ''}`, 'data-camera': id },
          title(disconnectedTitle(camera), true),
          el('p', null, disconnectedBody(camera)),
        );
    }
  };

  const timeNotes = (shown: readonly Json[]) => {
    const keys = new Set<string>();
    for (const camera of shown) {
      if (!noteGoesByItself(camera)) continue;
      const key = `${camera.id}:${camera.state}`;
      keys.add(key);
      if (noteTimers.has(key)) continue;
      noteTimers.set(
        key,
        clock.setTimeout(() => {
          noteTimers.delete(key);
          void dismiss(camera.id);
        }, NOTE_STAYS_MS),
      );
    }
    // A card plugged in again comes back with the same id: a note no longer
    // shown loses its timer, so that the next one gets its own time and is
    // not dismissed early by the old one.
    for (const [key, timer] of noteTimers) {
      if (keys.has(key)) continue;
      clock.clearTimeout(timer);
      noteTimers.delete(key);
    }
  };

  const draw = () => {
    const sig = signature(cameras);
    const words = platformWords();
    const shown = cardCameras(cameras);
    if (sig === drawnSignature && words === drawnWords) {
      // Only the live parts: a press on "Stop" or the focus in the dialog
      // is never lost to a redraw.
      for (const camera of shown) {
        if (camera.state !== 'running') continue;
        const card = cardsHost.querySelector(`[data-camera="${CSS.escape(camera.id)}"]`);
        card?.querySelector('.live')?.replaceWith(liveParts(camera));
      }
      return;
    }
    drawnSignature = sig;
    drawnWords = words;
    const asked = dialogCamera(cameras);
    if (asked?.id !== dialogFor || asked?.state !== dialogHost.getAttribute('data-state')) drawDialog(asked);
    dialogHost.setAttribute('data-state', asked?.state ?? '');
    const focused = document.activeElement;
    const keep = focused instanceof HTMLElement && cardsHost.contains(focused) ? focused.closest('[data-camera]')?.getAttribute('data-camera') : undefined;
    mount(cardsHost, shown.map(cardOf));
    if (keep) cardsHost.querySelector<HTMLElement>(`[data-camera="${CSS.escape(keep)}"] button`)?.focus();
    timeNotes(shown);
  };

  // The platform names the folder button; a card drawn before it is drawn
  // again with its words.
  void client.engine().then(
    (info: unknown) => {
      const said = typeof info === 'object' && info !== null ? (info as Json).platform : undefined;
      if (typeof said === 'string' && said !== '') platform = said;
      if (!stopped && drawnWords !== undefined && platformWords() !== drawnWords) {
        drawnSignature = undefined;
        void load();
      }
    },
    () => {},
  );

  const offs = ['camera.changed', 'reload'].map((type) => ctx.onEvent(type, () => void load()));
  void load();

  return () => {
    stopped = true;
    clock.clearTimeout(poll);
    for (const t of noteTimers.values()) clock.clearTimeout(t);
    noteTimers.clear();
    for (const off of offs) off();
    host.remove();
  };
}
