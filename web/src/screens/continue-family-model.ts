// How typed and pasted recovery words are read, wherever old words are
// asked for.

export const WORDS_NEW = 12;
export const WORDS_OLD = 24;

// A printed key carries numbers beside its words ("1. apple"): those
// pieces are dropped.
export function splitWords(text: string): string[] {
  return text
    .toLowerCase()
    .split(/\s+/u)
    .filter((piece) => piece !== '' && !/^\d+[.)]?$/u.test(piece));
}

export function wordCountForPaste(pasted: number, current: number): number {
  return pasted > WORDS_NEW ? WORDS_OLD : current;
}

export function wordsHint(filled: number, n: number): string {
  return `${filled} of ${n} words. The first 4 letters of a word are enough.`;
}
