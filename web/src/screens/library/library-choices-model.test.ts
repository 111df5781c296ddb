// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { albumNamesOf, camerasOf, peopleOf, personName, phonesOf } from './library-choices-model';

describe('the lists the Library chooses from', () => {
  it.each([null, 'x', {}, { items: 'x' }, { items: [null, 7, 'a'] }])('%j gives nothing', (answer) => {
    expect([peopleOf(answer), phonesOf(answer), camerasOf(answer), albumNamesOf(answer)]).toEqual([[], [], [], []]);
  });

  it('keeps the people with an id and a name, marking the shared one', () => {
    const people = peopleOf({
      items: [
        { id: 'p1', name: 'Ada', folder_name: 'Ada' },
        { id: 'fam', name: 'Family', shared: true },
        { id: '', name: 'No id' },
        { id: 'p3', name: 42 },
      ],
    });
    expect(people).toEqual([
      { id: 'p1', name: 'Ada' },
      { id: 'fam', name: 'Family', shared: true },
    ]);
    expect([personName(people, 'fam'), personName(people, 'gone'), personName(people, undefined)]).toEqual(['Family', undefined, undefined]);
  });

  it('offers the phones, not the computers nor a removed phone, with their models', () => {
    expect(
      phonesOf({
        items: [
          { id: 'ph1', kind: 'phone', name: "Ada's phone", model: 'Pixel 8', status: 'up_to_date' },
          { id: 'ph2', kind: 'phone', name: 'Gone', status: 'removed' },
          { id: 'ph3', kind: 'phone', name: 'Left', status: 'left', model: '' },
          { id: 'pc', kind: 'computer', name: 'Desk' },
        ],
      }),
    ).toEqual([
      { id: 'ph1', name: "Ada's phone", model: 'Pixel 8' },
      { id: 'ph3', name: 'Left' },
    ]);
  });

  it('takes the cameras and the album names as named', () => {
    expect(camerasOf({ items: [{ id: 'c1', name: 'Canon', person_name: 'Ada' }, { id: 'c2' }] })).toEqual([{ id: 'c1', name: 'Canon' }]);
    expect(albumNamesOf({ items: [{ id: 'a', name: "Kid's play" }, { id: 'b', name: '' }] })).toEqual(["Kid's play"]);
  });
});
