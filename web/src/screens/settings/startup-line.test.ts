import { describe, expect, it } from 'vitest';

import type { StartupLine } from '../../native';
import { redrawsAfterCheck, startupNote, startupRowValue } from './startup-line';

describe('start at sign-in', () => {
  it.each<[StartupLine, string | undefined, boolean | undefined]>([
    ['needs_approval', 'Needs your approval in System Settings', true],
    ['move_to_applications', 'Move the app to Applications first', false],
    ['hidden', undefined, undefined],
    ['unknown', undefined, undefined],
  ])('the word %j gives the row %j and a note that opens settings: %s', (word, row, opens) => {
    expect(startupRowValue(word)).toBe(row);
    expect(startupNote(word)?.opensSettings).toBe(opens);
  });

  it('redraws after a focus check only for a sure answer that differs', () => {
    expect(redrawsAfterCheck('needs_approval', 'hidden')).toBe(true);
    expect(redrawsAfterCheck('needs_approval', 'needs_approval')).toBe(false);
    expect(redrawsAfterCheck('needs_approval', 'unknown')).toBe(false);
  });
});
