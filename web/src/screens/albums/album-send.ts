// Sending album changes one at a time: each with a fresh idempotency key
// and the version the person saw, a toast with Undo after it, and Try again
// with the same key and version, so that a change that did reach the
// engine is never made twice.

import type { QorClient } from '../../api/client';
import type { Clock } from '../../clock';
import { doneText, failedChange, undoOf, type ChangeFacts, type FailedChange, type UndoChange } from './album-change-model';
import { showToast } from '../../ui/toast';

export const STILL_BUSY_TEXT = 'Another change is still being made. Try again in a moment.';

export type SendOutcome = {
  // The change went through; `answer.album` is null when the album is gone.
  done: (answer: any) => void;
  failed: (failure: FailedChange) => void;
  // An Undo went through.
  undone: () => void;
};

export type Sender = {
  busy: () => boolean;
  send: (change: Record<string, unknown>, facts: ChangeFacts, version: unknown) => void;
};

export function albumSender(client: QorClient, clock: Clock, albumId: string, outcome: SendOutcome): Sender {
  let busy = false;
  const version = (v: unknown) => (typeof v === 'string' || typeof v === 'number' ? v : undefined);

  const send = async (change: Record<string, unknown>, facts: ChangeFacts, seen: unknown, key = client.newKey()) => {
    if (busy) return;
    busy = true;
    let answer: unknown;
    try {
      answer = await client.albumOp(albumId, change, key, version(seen));
    } catch (e) {
      busy = false;
      const failure = failedChange(facts.op, e);
      showToast(failure.text, {
        failed: true,
        clock,
        action: failure.retry ? { label: 'Try again', run: () => void send(change, facts, seen, key) } : undefined,
      });
      outcome.failed(failure);
      return;
    }
    busy = false;
    const undo = undoOf(answer);
    showToast(doneText(facts), { clock, action: undo ? { label: 'Undo', run: () => void takeBack(undo) } : undefined });
    outcome.done(answer ?? {});
  };

  // An Undo carries no version: it takes back exactly the entries written.
  const takeBack = async (undo: UndoChange, key = client.newKey()) => {
    if (busy) {
      showToast(STILL_BUSY_TEXT, { clock, action: { label: 'Undo', run: () => void takeBack(undo, key) } });
      return;
    }
    busy = true;
    try {
      await client.albumOp(albumId, undo, key);
    } catch (e) {
      busy = false;
      const failure = failedChange('undo', e);
      showToast(failure.text, {
        failed: true,
        clock,
        action: failure.retry ? { label: 'Try again', run: () => void takeBack(undo, key) } : undefined,
      });
      return;
    }
    busy = false;
    showToast(doneText({ op: 'undo' }), { clock });
    outcome.undone();
  };

  return { busy: () => busy, send: (change, facts, seen) => void send(change, facts, seen) };
}
