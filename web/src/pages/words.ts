// Word-level helpers of the history page: splitting at Unicode white space,
// the comparison form of a word, and the words a rewrite changed.

// Unicode White_Space (JavaScript's \s differs: it takes U+FEFF and misses
// U+0085); the zero-width non-joiner is not white space and stays in words.
export const splitWords = (text: string): string[] => text.split(/\p{White_Space}+/u).filter((word) => word !== '');

const edgePunctuation = /^[\p{P}\p{S}]+|[\p{P}\p{S}]+$/gu;

// Letter case, the zero-width non-joiner and punctuation or symbols at
// either end do not make two words different.
export const comparisonForm = (word: string): string =>
  word.replace(edgePunctuation, '').replaceAll('\u200c', '').toLowerCase();

export interface MarkedWord {
  word: string;
  changed: boolean;
}

// Marks the words of `final` that are not part of a longest common
// subsequence of words with `raw`.
export function diffWords(raw: string, final: string): MarkedWord[] {
  const a = splitWords(raw).map(comparisonForm);
  const shown = splitWords(final);
  const b = shown.map(comparisonForm);
  const width = b.length + 1;
  const lengths = new Uint32Array((a.length + 1) * width);
  const at = (i: number, j: number) => lengths[i * width + j];
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      lengths[i * width + j] = a[i] === b[j] ? at(i + 1, j + 1) + 1 : Math.max(at(i + 1, j), at(i, j + 1));
    }
  }
  const unchanged = new Array<boolean>(b.length).fill(false);
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      unchanged[j] = true;
      i++;
      j++;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      i++;
    } else {
      j++;
    }
  }
  return shown.map((word, k) => ({ word, changed: !unchanged[k] }));
}
