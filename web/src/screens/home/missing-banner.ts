// Home's two banners about photos whose files left the disk outside the
// app: how many are missing, with the press that puts them back, and the
// quiet line once the engine put some back. Home draws itself anew at every
// load; this object keeps what must outlive a draw.

import { ApiError } from '../../api/errors';
import type { AppContext } from '../../context';
import { el } from '../../ui/dom';
import { banner, button } from '../../ui/pieces';
import {
  GUARD_PAUSED_TEXT,
  JOB_MISSES,
  JOB_POLL_MS,
  NOT_PUT_BACK_TEXT,
  PUT_BACK_LINE_MS,
  TAKES_LONG_TEXT,
  missingBody,
  missingTitle,
  putBackLabel,
  putBackLine,
  readMissingAlert,
  restoreOutcome,
  restoreRefusal,
  showLabel,
  wholeCount,
  type RestoreResult,
} from './missing-text';
import { isRecord } from '../../ui/json';

export type MissingBanners = {
  banners: (attention: unknown) => HTMLElement[];
  onChanged: (data: unknown) => void;
  stop: () => void;
};

type JobEnd = { state: 'done'; result: RestoreResult | undefined } | { state: 'failed' } | { state: 'no_end' };

function jobOf(answer: unknown): Record<string, any> {
  if (!isRecord(answer)) return {};
  return isRecord(answer.job) ? answer.job : answer;
}

export function createMissingBanners(
  ctx: Pick<AppContext, 'client' | 'clock' | 'navigate'>,
  trash: () => string,
  redraw: () => void,
  reload: () => void,
): MissingBanners {
  const clock = ctx.clock;
  let stopped = false;
  let pressing = false;
  let outcome: string | undefined;
  let quiet = 0;
  let quietTimer: ReturnType<typeof clock.setTimeout> | undefined;
  let pollTimer: ReturnType<typeof clock.setTimeout> | undefined;
  let wake: (() => void) | undefined;
  // "missing.changed" events with photos during the press, and the photos
  // counted by progress events since the last final event.
  let pressEvents = 0;
  let progressSince = 0;

  const addQuiet = (n: number) => {
    if (n < 1) return;
    quiet += n;
    clock.clearTimeout(quietTimer);
    quietTimer = clock.setTimeout(() => {
      quietTimer = undefined;
      quiet = 0;
      if (!stopped) redraw();
    }, PUT_BACK_LINE_MS);
    if (!stopped) redraw();
  };

  const wait = (ms: number) =>
    new Promise<void>((resolve) => {
      wake = resolve;
      pollTimer = clock.setTimeout(() => {
        pollTimer = undefined;
        wake = undefined;
        resolve();
      }, ms);
    });

  const follow = async (id: string): Promise<JobEnd | undefined> => {
    let misses = 0;
    for (;;) {
      await wait(JOB_POLL_MS);
      if (stopped) return undefined;
      let job: Record<string, any>;
      try {
        job = jobOf(await ctx.client.job(id));
      } catch {
        misses += 1;
        if (misses >= JOB_MISSES) return { state: 'no_end' };
        continue;
      }
      if (stopped) return undefined;
      misses = 0;
      if (job.state === 'done') return { state: 'done', result: isRecord(job.result) ? job.result : undefined };
      if (job.state === 'failed' || job.state === 'cancelled') return { state: 'failed' };
    }
  };

  const press = async () => {
    if (pressing || stopped) return;
    pressing = true;
    outcome = undefined;
    pressEvents = 0;
    redraw();
    let words: string | undefined;
    try {
      const id = jobOf(await ctx.client.restoreMissing()).id;
      if (stopped) return;
      const end = typeof id === 'string' && id !== '' ? await follow(id) : ({ state: 'no_end' } as const);
      if (stopped || end === undefined) return;
      if (end.state === 'no_end') words = TAKES_LONG_TEXT;
      else if (end.state === 'failed') words = NOT_PUT_BACK_TEXT;
      else {
        words = restoreOutcome(end.result);
        const restored = end.result?.restored;
        if (pressEvents === 0 && typeof restored === 'number') addQuiet(wholeCount(restored));
      }
    } catch (e) {
      if (stopped) return;
      words = e instanceof ApiError ? restoreRefusal(e.code, e.details?.reason, trash()) : NOT_PUT_BACK_TEXT;
    } finally {
      pressing = false;
    }
    outcome = words;
    reload();
    redraw();
  };

  const quietLine = (): HTMLElement => {
    const line = banner(
      'info',
      'photos',
      putBackLine(quiet),
      ' ',
      button('Close', {
        kind: 'quiet',
        onclick: () => {
          quiet = 0;
          clock.clearTimeout(quietTimer);
          quietTimer = undefined;
          redraw();
        },
      }),
    );
    line.classList.add('put-back-line');
    line.setAttribute('role', 'status');
    return line;
  };

  return {
    banners(attention) {
      const out: HTMLElement[] = [];
      if (quiet > 0) out.push(quietLine());
      const alert = readMissingAlert(attention);
      if (!alert) {
        // "2 of 12 came back" no longer fits once nothing is missing.
        if (!pressing) outcome = undefined;
        return out;
      }
      const buttons: HTMLElement[] = [
        button(showLabel(alert.count), {
          kind: 'secondary',
          onclick: () => ctx.navigate({ name: 'photos', missing: true }),
        }),
      ];
      if (!alert.guardPaused) {
        buttons.push(
          button(pressing ? 'Putting back ...' : putBackLabel(alert.count), {
            disabled: pressing || alert.restoring,
            onclick: () => void press(),
          }),
        );
      }
      const b = banner(
        'att',
        'attn',
        el('strong', null, missingTitle(alert.count, alert.folder)),
        missingBody(trash()),
        alert.guardPaused ? el('p', null, GUARD_PAUSED_TEXT) : null,
        outcome ? el('p', { class: 'outcome', role: 'status' }, outcome) : null,
        el('div', { class: 'row' }, buttons),
      );
      b.id = 'missing-banner';
      out.push(b);
      return out;
    },
    onChanged(data) {
      const d = isRecord(data) ? data : {};
      const count = wholeCount(d.fetched_back);
      if (pressing && count >= 1) pressEvents += 1;
      if (d.restore === true) {
        // The final event counts the whole restore; the progress events
        // before it were on the line already.
        const rest = count - progressSince;
        progressSince = 0;
        addQuiet(rest);
      } else if (count >= 1) {
        progressSince += count;
        addQuiet(count);
      }
    },
    stop() {
      stopped = true;
      clock.clearTimeout(quietTimer);
      quietTimer = undefined;
      clock.clearTimeout(pollTimer);
      pollTimer = undefined;
      wake?.();
    },
  };
}
