// The join page's camera: the button that starts it, the picture with its
// frame, caption and "Stop", and the line that says what the camera read
// or why it stopped. The paste box stays usable beside it all along.

import type { Clock } from '../../clock';
import { el } from '../../ui/dom';
import { button, icon } from '../../ui/pieces';
import { isJoinCode, problemText, startScan, type CameraParts, type ScanHandle } from './join-scan';

export const NOT_A_JOIN_CODE_TEXT =
  'This is not a join code of Quorrel. Hold the code that the other computer shows in front of the camera.';
export const CODE_READ_TEXT = 'Code read. The link is in the box. Check the folder, then press Join.';

export type ScanPanelOptions = {
  onCode: (link: string) => void;
  clock?: Clock;
  parts?: CameraParts;
  timeoutMs?: number;
};

export type ScanPanel = { button: HTMLButtonElement; view: HTMLElement; line: HTMLElement; stop: () => void };

export function scanPanel(options: ScanPanelOptions): ScanPanel {
  let scan: ScanHandle | undefined;
  const video = el('video', { class: 'scan-video', 'aria-hidden': 'true' });
  video.muted = true;
  video.playsInline = true;
  const caption = el('p', { class: 'scan-caption', role: 'status' });
  const line = el('p', { class: 'scan-line', 'aria-live': 'polite' });
  const say = (text: string, problem: boolean) => {
    line.className = problem ? 'scan-line prob-text' : 'scan-line';
    line.textContent = text;
  };
  const stop = () => scan?.stop();
  const view = el(
    'div',
    { class: 'scan-view', hidden: true },
    el('div', { class: 'scan-picture' }, video, el('div', { class: 'scan-frame', 'aria-hidden': 'true' })),
    caption,
    button('Stop', { kind: 'secondary', onclick: stop }),
  );
  const start = button([icon('camera'), ' Scan the code with the camera'], {
    kind: 'secondary',
    onclick: () => {
      if (scan) return;
      say('', false);
      caption.textContent = 'Starting the camera…';
      view.hidden = false;
      start.hidden = true;
      scan = startScan(video, {
        ...(options.clock ? { clock: options.clock } : {}),
        ...(options.parts ? { parts: options.parts } : {}),
        ...(options.timeoutMs !== undefined ? { timeoutMs: options.timeoutMs } : {}),
        onStarted: () => {
          caption.textContent = 'Hold the code inside the frame. The picture stays on this computer.';
        },
        onText: (text) => {
          if (!isJoinCode(text)) {
            say(NOT_A_JOIN_CODE_TEXT, true);
            return false;
          }
          say(CODE_READ_TEXT, false);
          options.onCode(text.trim());
          return true;
        },
        onProblem: (problem) => say(problemText(problem), true),
        onStopped: () => {
          scan = undefined;
          view.hidden = true;
          start.hidden = false;
        },
      });
    },
  });
  start.classList.add('scan-button');
  return { button: start, view, line, stop };
}
