import { describe, expect, it } from 'vitest';

import { questionCards, readQuestion, startingRole } from './add-computer-model';

const GB = 1_000_000_000;
const roleOptions = (mirrorFits: boolean) => ({
  free_bytes: 50 * GB,
  library_bytes: 20 * GB,
  options: [
    { role: 'mirror', fits: mirrorFits, needs_bytes: 22 * GB, suggested: mirrorFits },
    { role: 'viewer', fits: true, needs_bytes: GB, suggested: !mirrorFits },
  ],
});

describe('the question', () => {
  it.each([
    ['a named computer', { kind: 'computer', device_name: ' Attic ' }, 'computer', 'Attic', 'Attic'],
    ['an unnamed computer', { kind: 'computer', device_name: '' }, 'computer', 'the other computer', 'The other computer'],
    ['a phone', { kind: 'phone', device_name: 'Pixel' }, 'phone', 'Pixel', 'Pixel'],
    ['nothing at all', null, 'computer', 'the other computer', 'The other computer'],
  ])('reads %s', (_, device, kind, name, lead) => {
    expect(readQuestion(device)).toMatchObject({ kind, name, lead });
  });

  it('changes its view with the proposal, the room or the name, and only then', () => {
    const base = { kind: 'computer', device_name: 'Attic', proposed_role: 'viewer', role_options: roleOptions(true) };
    const view = readQuestion(base).view;
    expect(readQuestion({ ...base, platform: 'linux' }).view).toBe(view);
    for (const change of [{ proposed_role: 'mirror' }, { role_options: roleOptions(false) }, { device_name: 'Den' }]) {
      expect(readQuestion({ ...base, ...change }).view).not.toBe(view);
    }
  });

  it('drops a proposal of a role no computer takes', () => {
    expect(readQuestion({ kind: 'computer', proposed_role: 'phone' }).proposed).toBeUndefined();
  });

  it.each([
    ['keeps the pick while it can be chosen', true, 'mirror', 'mirror'],
    ['drops a pick that no longer fits, for the proposal', false, 'mirror', 'viewer'],
    ['starts on the proposal without a pick', true, undefined, 'viewer'],
  ] as const)('%s', (_, mirrorFits, picked, want) => {
    const q = readQuestion({ kind: 'computer', device_name: 'Attic', proposed_role: 'viewer', role_options: roleOptions(mirrorFits) });
    expect(startingRole(questionCards(q), picked, q.proposed)).toBe(want);
  });

  it('has no cards without role options', () => {
    expect(questionCards(readQuestion({ kind: 'computer', role_options: { free_bytes: 3 } }))).toEqual([]);
  });
});
