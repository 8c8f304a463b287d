// The history page's word difference and the home page's week dates.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { lastSevenDays } from '../src/pages/week.js';
import { diffWords, splitWords } from '../src/pages/words.js';

const changed = (raw: string, final: string) => diffWords(raw, final).filter((w) => w.changed).map((w) => w.word);

describe('word difference', () => {
  it('marks only the words that a rewrite changed', () => {
    const cases: [string, string, string[]][] = [
      ['i think its fine', 'I think it’s fine.', ['it’s']],
      ['', 'Hello there', ['Hello', 'there']],
      ['hello there', '', []],
      // Only the zero-width non-joiner, case or punctuation at either end differ.
      ['می خواستم', 'می خواستم', []],
      ['می\u200cخواستم بگم', 'میخواستم، بگم!', []],
      ['«سلام» دنیا', 'سلام دنیا.', []],
      ['a b c', 'c b a', ['b', 'a']], // ties skip a raw word
      ['one two three', 'one 2 three', ['2']],
    ];
    for (const [raw, final, expected] of cases) assert.deepEqual(changed(raw, final), expected, `${raw} → ${final}`);
  });

  it('splits at Unicode white space only, keeping the zero-width non-joiner inside words', () => {
    assert.deepEqual(splitWords(' a\u0085b\u00a0c\u3000d\u2028e\t\n '), ['a', 'b', 'c', 'd', 'e']);
    assert.deepEqual(splitWords('x\ufeffy می\u200cخواهم'), ['x\ufeffy', 'می\u200cخواهم']);
  });
});

describe('week dates', () => {
  it('steps back on the calendar across month, year and leap-day ends', () => {
    assert.deepEqual(lastSevenDays(new Date(2025, 0, 1, 0, 5)), [
      '2024-12-26', '2024-12-27', '2024-12-28', '2024-12-29', '2024-12-30', '2024-12-31', '2025-01-01',
    ]);
    assert.equal(lastSevenDays(new Date(2024, 2, 2, 23, 59))[0], '2024-02-25');
    assert.deepEqual(lastSevenDays(new Date(2024, 2, 1)).slice(4), ['2024-02-28', '2024-02-29', '2024-03-01']);
    assert.deepEqual(lastSevenDays(new Date(2025, 0, 3)).slice(0, 4), ['2024-12-28', '2024-12-29', '2024-12-30', '2024-12-31']);
    assert.equal(lastSevenDays(new Date(2023, 2, 1))[5], '2023-02-28');
  });
});
