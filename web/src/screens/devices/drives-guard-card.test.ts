import { describe, expect, it } from 'vitest';

import { FakeEngine, refusal } from '../../testing/fake-engine';
import { ManualClock } from '../../testing/manual-clock';

import {
  freshGuardMarks,
  guardCard,
  READ_AFTER_CONTINUE_MS,
  sendGuardAnswer,
  type GuardAction,
  type GuardCardOptions,
} from './drives-guard-card';
import { GUARD_KEPT_TEXT, GUARD_QUESTION } from './drives-model';

function draw(changes: Partial<GuardCardOptions> = {}) {
  const answers: GuardAction[] = [];
  const node = guardCard({
    sentence: '25 of 400 photos on TESTDRIVE would be changed. ',
    examples: ['2026/a.jpg', '2026/b.jpg', '2026/c.jpg', '2026/d.jpg'],
    question: GUARD_QUESTION,
    keptText: GUARD_KEPT_TEXT,
    kept: false,
    failed: false,
    busy: false,
    onAnswer: (a) => answers.push(a),
    ...changes,
  });
  document.body.replaceChildren(node);
  const press = (label: string) => {
    const b = [...node.querySelectorAll('button')].find((x) => x.textContent === label);
    if (!b) throw new Error(`no button ${label}`);
    b.click();
    return b;
  };
  return { node, answers, press, buttons: () => [...node.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]) };
}

describe('the guard card', () => {
  it('names what happened with three examples and the answers in bold', () => {
    const { node, answers, press } = draw();
    const heading = node.querySelector('h3');
    expect(heading?.textContent).toBe('Many photos changed at once');
    expect(node.getAttribute('aria-labelledby')).toBe(heading?.id);
    expect([...node.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['2026/a.jpg', '2026/b.jpg', '2026/c.jpg']);
    expect([...node.querySelectorAll('p strong')].map((b) => b.textContent)).toEqual(['Continue', 'Keep stopped']);
    expect(node.textContent).toContain(
      'Continue if you changed these photos yourself. The changes are copied to the drive. Keep stopped if you did not: nothing is sent to the drive until you decide.',
    );
    press('Continue');
    press('Keep stopped');
    expect(answers).toEqual(['continue', 'keep_paused']);
    expect(node.querySelector('[role="alert"]')).toBeNull();
    expect(node.textContent).not.toContain(GUARD_KEPT_TEXT);
  });

  it.each([
    [{ busy: true }, [['Continue', true], ['Keep stopped', true]]],
    [{ kept: true }, [['Continue', false], ['Keep stopped', true]]],
    [{}, [['Continue', false], ['Keep stopped', false]]],
  ])('with %j the buttons are %j', (changes, states) => {
    expect(draw(changes).buttons()).toEqual(states);
  });

  it('shows the kept line, the failure, a title of its own, and no example heading without examples', () => {
    const { node } = draw({ kept: true, failed: true, examples: [], title: 'Many copies would be removed' });
    expect(node.querySelector('h3')?.textContent).toBe('Many copies would be removed');
    expect(node.querySelector('p > strong:only-child')?.textContent).toBe(GUARD_KEPT_TEXT);
    expect(node.querySelector('[role="alert"]')?.textContent).toBe('That did not work. Try again.');
    expect(node.textContent).not.toContain('For example:');
    expect(node.querySelector('ul')).toBeNull();
  });
});

describe('answering the guard', () => {
  async function answer(action: GuardAction, reply: unknown) {
    const engine = new FakeEngine(new ManualClock());
    engine.answers['POST /guard/resolve'] = reply;
    const marks = freshGuardMarks();
    const seen: string[] = [];
    await sendGuardAnswer(
      {
        client: engine.client(),
        marks,
        redraw: () => seen.push(`draw busy=${marks.busy} kept=${marks.kept} failed=${marks.failed}`),
        isLeft: () => false,
        took: (a) => seen.push(`took ${JSON.stringify(a)}`),
        readAgain: () => seen.push('read'),
        later: (_run, ms) => seen.push(`read in ${ms} ms`),
      },
      action,
    );
    return { seen, bodies: engine.bodies('POST /guard/resolve') };
  }

  it.each([
    [
      'keep_paused',
      { triggered: true },
      ['draw busy=true kept=false failed=false', 'took {"triggered":true}', 'draw busy=false kept=true failed=false', 'read'],
    ],
    [
      'keep_paused',
      { triggered: false },
      ['draw busy=true kept=false failed=false', 'took {"triggered":false}', 'draw busy=false kept=false failed=false', 'read'],
    ],
    [
      'continue',
      { triggered: false },
      [
        'draw busy=true kept=false failed=false',
        'took {"triggered":false}',
        'draw busy=false kept=false failed=false',
        `read in ${READ_AFTER_CONTINUE_MS} ms`,
      ],
    ],
    ['continue', refusal(500, 'internal'), ['draw busy=true kept=false failed=false', 'draw busy=false kept=false failed=true']],
  ] as const)('%s answered %j', async (action, reply, seen) => {
    const got = await answer(action, reply);
    expect(got.bodies).toEqual([{ action }]);
    expect(got.seen).toEqual(seen);
  });
});
