// What the Homes of a Mirror and of a Viewer computer share: their state
// read at start, on a poll, after events and at once after a guard stop; a
// banner when the first read fails; a drawing only when what it shows
// changed; the "requested" note of "Copy now" or "Sync now"; and the marks
// of the guard's answer.

import type { TimerId } from '../../clock';
import type { AppContext } from '../../context';
import { el, mount, type Child } from '../../ui/dom';
import { RELOAD } from '../../events';
import { banner, button, card, icon } from '../../ui/pieces';
import type { HeroView } from './drives-computers-model';
import { freshGuardMarks, sendGuardAnswer, type GuardAction, type GuardMarks } from '../devices/drives-guard-card';
import { record } from '../devices/drives-model';
import { screenTimers } from '../devices/drives-timers';

export const HOME_POLL_MS = 5_000;
export const HOME_EVENT_WAIT_MS = 800;
export const REQUESTED_FOR_MS = 20_000;

export function heroNode(view: HeroView): HTMLElement {
  const fill = el('div', { class: 'bar-fill normal' });
  if (view.bar !== undefined) fill.style.width = `${view.bar}%`;
  return card(
    `hero ${view.look.kind}`,
    el('div', { class: 'title-row' }, icon(view.look.icon, `${view.look.kind}-icon`), el('h2', { class: 'pc-h2' }, view.big)),
    el('p', null, view.sub),
    view.bar !== undefined
      ? el(
          'div',
          {
            class: 'bar',
            role: 'progressbar',
            'aria-label': 'Progress',
            'aria-valuemin': 0,
            'aria-valuemax': 100,
            'aria-valuenow': view.bar,
          },
          fill,
        )
      : null,
  );
}

export type SecondHomeSpec = {
  className: string;
  read: () => Promise<unknown>;
  // Events after which the state is read again a moment later.
  events: readonly string[];
  loadFailedText: string;
  // States in which the requested run has begun.
  runningStates: readonly string[];
  body: (home: SecondHome) => Child;
  // The screen's own state that the drawing shows, besides the core's.
  ownState?: () => unknown;
};

export type SecondHome = {
  state: Record<string, unknown>;
  marks: GuardMarks;
  asking: boolean;
  requested: boolean;
  requestFailed: boolean;
  load: () => Promise<void>;
  draw: () => void;
  stopped: () => boolean;
  answerGuard: (action: GuardAction) => void;
  // Sends "Copy now" or "Sync now" once at a time.
  request: (send: () => Promise<unknown>) => void;
  dialog: { close: () => void } | undefined;
};

export function followSecondHome(container: HTMLElement, ctx: AppContext, spec: SecondHomeSpec): () => void {
  const { clock } = ctx;
  const waits = screenTimers(clock);
  let reads = 0;
  let shown = false;
  let failedFirst = false;
  let drawn = '';
  let requestEnd: TimerId | undefined;

  const endRequested = () => {
    home.requested = false;
    clock.clearTimeout(requestEnd);
    requestEnd = undefined;
  };

  const home: SecondHome = {
    state: {},
    marks: freshGuardMarks(),
    asking: false,
    requested: false,
    requestFailed: false,
    dialog: undefined,
    stopped: waits.stopped,
    load: async () => {
      reads += 1;
      const mine = reads;
      try {
        const answer = record(await spec.read());
        if (waits.stopped() || mine !== reads) return;
        home.state = answer;
        shown = true;
        failedFirst = false;
        if (answer.state !== 'paused_by_guard') {
          home.marks.kept = false;
          home.marks.failed = false;
        }
        if (spec.runningStates.includes(String(answer.state))) endRequested();
      } catch {
        if (waits.stopped() || mine !== reads) return;
        if (!shown) failedFirst = true;
      }
      home.draw();
    },
    draw: () => {
      if (waits.stopped()) return;
      const key = JSON.stringify([
        shown,
        failedFirst,
        home.state,
        home.marks,
        home.asking,
        home.requested,
        home.requestFailed,
        spec.ownState?.(),
        Math.floor(clock.now() / 60_000),
      ]);
      if (key === drawn) return;
      drawn = key;
      let body: Child;
      if (shown) body = spec.body(home);
      else if (failedFirst) {
        body = banner(
          'prob',
          'stop',
          spec.loadFailedText,
          button('Try again', { kind: 'quiet', onclick: () => void home.load() }),
        );
      } else body = el('p', { class: 'muted' }, 'Loading…');
      mount(container, el('section', { class: spec.className }, el('h1', { class: 'pc-h1' }, 'Home'), body));
    },
    answerGuard: (action) =>
      void sendGuardAnswer(
        {
          client: ctx.client,
          marks: home.marks,
          redraw: home.draw,
          isLeft: waits.stopped,
          readAgain: () => void home.load(),
          later: waits.later,
        },
        action,
      ),
    request: (send) => {
      if (home.asking) return;
      home.asking = true;
      home.requestFailed = false;
      endRequested();
      home.draw();
      send().then(
        () => {
          if (waits.stopped()) return;
          home.asking = false;
          home.requested = true;
          requestEnd = clock.setTimeout(() => {
            requestEnd = undefined;
            home.requested = false;
            home.draw();
          }, REQUESTED_FOR_MS);
          home.draw();
          waits.later(() => void home.load(), HOME_EVENT_WAIT_MS);
        },
        () => {
          if (waits.stopped()) return;
          home.asking = false;
          home.requestFailed = true;
          home.draw();
        },
      );
    },
  };

  const planLoad = () => waits.settled(() => void home.load(), HOME_EVENT_WAIT_MS);
  const offs = [
    ...[...spec.events, RELOAD].map((type) => ctx.onEvent(type, planLoad)),
    ctx.onEvent('guard.triggered', () => void home.load()),
  ];

  home.draw();
  void home.load();
  waits.every(() => void home.load(), HOME_POLL_MS);

  return () => {
    waits.stop();
    clock.clearTimeout(requestEnd);
    for (const off of offs) off();
    home.dialog?.close();
    home.dialog = undefined;
  };
}
