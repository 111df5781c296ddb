// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { parseLicenceList } from './licences-list';

const LIST = [
  'Free software inside Quorrel  ',
  '',
  'This app is built with the programs below.',
  '312 libraries, 41 licence texts.',
  '==== libsqlite3-0 ',
  'SQLite',
  '',
  'The author disclaims copyright.',
  '==== three  ',
  'MIT License',
  '====not a block',
  '',
  '==== empty',
  '',
].join('\n');

describe('the free-software list', () => {
  it('reads the title, the introduction and each block', () => {
    expect(parseLicenceList(LIST)).toEqual({
      title: 'Free software inside Quorrel',
      introduction: 'This app is built with the programs below.\n312 libraries, 41 licence texts.',
      blocks: [
        { title: 'libsqlite3-0', body: 'SQLite\n\nThe author disclaims copyright.' },
        { title: 'three', body: 'MIT License\n====not a block' },
        { title: 'empty', body: '' },
      ],
    });
  });

  it('reads Windows line ends like plain ones', () => {
    expect(parseLicenceList(LIST.replace(/\n/g, '\r\n'))).toEqual(parseLicenceList(LIST));
  });

  it.each(['', 'Free software\n\nNo blocks here.\n', '====no space\nbody', ' ==== indented\nbody'])(
    'a text without a block line is no list: %j',
    (text) => {
      expect(parseLicenceList(text)).toBeUndefined();
    },
  );
});
