import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  LevelNormalizer,
  cardHeight,
  clockText,
  errorText,
  foldText,
  splitWords,
  wordCountText,
} from '../src/pill-machine.js';
import { done, makePill, partial, started } from './pill-support.js';

describe('pill texts and arithmetic', () => {
  it('counts words, names errors and sizes the card', () => {
    for (const [text, expected] of [
      ['', '0 words'],
      ['  سلام  ', '1 word'],
      ['سلام دنیا\u00a0و\thello\n', '4 words'],
    ]) {
      assert.equal(wordCountText(text), expected, text);
    }
    assert.deepEqual(splitWords(' می‌خواستم  بگم '), ['می‌خواستم', 'بگم']);
    for (const [code, message, expected] of [
      ['unauthorized', 'The server refused the token.', 'Not signed in'],
      ['connect', null, 'Can’t reach the server'],
      ['timeout', 'x', 'Can’t reach the server'],
      ['connection', null, 'Connection lost'],
      ['protocol', 'The server sent something unexpected.', 'The server sent something unexpected.'],
      ['bad_url', null, 'Something went wrong'],
      ['insecure_url', '', 'Something went wrong'],
    ] as const) {
      assert.equal(errorText({ code, message }), expected, code);
    }
    assert.deepEqual([1, 2, 3, 4, 5, 9].map(cardHeight), [94, 128, 162, 196, 220, 220]);
    assert.deepEqual([4, 5, 6].map(foldText), ['', '↑ 1 earlier line', '↑ 2 earlier lines']);
    assert.deepEqual([0, 999, 9_500, 65_000, 4_500_000].map(clockText), ['0:00', '0:00', '0:09', '1:05', '75:00']);
  });

  it('normalises levels against a learnt floor and a decaying peak', () => {
    const levels = new LevelNormalizer();
    // Silence below the gate gives 0 and pulls the floor down by a fifth.
    assert.equal(levels.normalize(0.002), 0);
    assert.ok(Math.abs(levels.floor - 0.0036) < 1e-12);
    // A voice far above the floor is near the top; the peak follows it.
    assert.equal(levels.normalize(0.2), 1);
    assert.equal(levels.peak, 0.2);
    const half = levels.normalize(0.1);
    assert.ok(half > 0.45 && half < 0.55, String(half));
    // The peak loses 0.7 % per block: about half in 5 s of quiet.
    for (let i = 0; i < 100; i++) levels.normalize(0.003);
    assert.ok(levels.peak > 0.09 && levels.peak < 0.11, String(levels.peak));
    // The floor carries over; start raises the peak to six floors at least.
    levels.floor = 0.01;
    levels.start();
    assert.equal(levels.peak, 6 * 0.01);
  });
});

describe('the pill over one dictation', () => {
  it('shows preparing, listening, live text, finishing and the result, then hides', () => {
    const { pill, clock, view, orb, frames, hides } = makePill();
    pill.onStream(started(1));
    assert.equal(view.visible, true);
    assert.deepEqual([view.last.cls, view.last.status, view.last.animate], ['m-listen', 'Getting ready…', false]);
    assert.equal(view.clock, '0:00');
    assert.equal(orb.mode, 'idle');
    assert.equal(frames.pending.size, 1);

    pill.onMicStarted(1);
    assert.deepEqual([pill.state, view.last.status, orb.mode], ['listening', 'Listening…', 'listening']);
    assert.equal(view.last.hint, 'release to finish');

    pill.onStream(partial(1, 'سلام feature دنیا'));
    assert.deepEqual([pill.state, view.last.cls, view.last.animate], ['live', 'm-line', true]);
    assert.deepEqual(view.last.words, { list: ['سلام', 'feature', 'دنیا'], settling: 2, keep: null, width: 478, height: null });

    clock.advance(1_300);
    assert.equal(view.clock, '0:01');
    pill.onKeyReleased();
    assert.deepEqual([pill.state, orb.mode, view.last.footer], ['finishing', 'thinking', 'Finishing…']);
    // Live text stops at the release of the key.
    pill.onStream(partial(1, 'سلام feature دنیا و بیشتر'));
    assert.equal(pill.words.length, 3);

    pill.onStream(done(1, 'سلام feature دنیا.'));
    assert.equal(pill.state, 'finishing');
    pill.onInsert({ id: 1, outcome: { kind: 'inserted' } });
    assert.deepEqual([pill.state, view.last.cls, view.last.status, orb.mode], [
      'done',
      'm-done',
      'Inserted · 3 words',
      'inserted',
    ]);
    // The clock stops and keeps its last value.
    clock.advance(1_999);
    assert.equal(view.clock, '0:01');
    assert.equal(view.visible, true);
    clock.advance(1);
    assert.equal(view.visible, false);
    assert.deepEqual(hides, []);
    clock.advance(220);
    assert.deepEqual(hides, [1]);
    assert.equal(orb.mode, 'idle');
    assert.equal(frames.pending.size, 0);
  });

  it('shows each result for its time and hides with the dictation id', () => {
    type Step = (p: ReturnType<typeof makePill>['pill']) => void;
    const cases: [string, Step[], string, string, boolean, number][] = [
      ['inserted', [(p) => p.onStream(done(7, 'a b')), (p) => p.onInsert({ id: 7, outcome: { kind: 'inserted' } })], 'Inserted · 2 words', 'm-done', false, 2000],
      ['elevated', [(p) => p.onStream(done(7, 'a b')), (p) => p.onInsert({ id: 7, outcome: { kind: 'elevated' } })], 'Copied · press Ctrl+V', 'm-done', false, 2400],
      ['empty insert', [(p) => p.onStream(done(7, 'a')), (p) => p.onInsert({ id: 7, outcome: { kind: 'empty' } })], 'Didn’t catch that', 'm-done', false, 2400],
      // Exactly 24 characters still fits the small layout.
      ['failed', [(p) => p.onStream(done(7, 'a')), (p) => p.onInsert({ id: 7, outcome: { kind: 'failed', message: 'x' } })], 'Couldn’t insert the text', 'm-done', true, 4000],
      ['nothing heard', [(p) => p.onStream(done(7, ' '))], 'Didn’t catch that', 'm-done', false, 2400],
      ['refused token', [(p) => p.onStream(done(7, '', 'unauthorized', 'The server refused the token.'))], 'Not signed in', 'm-done', true, 4000],
      ['earlier stream failure', [(p) => p.onStream({ id: 7, kind: 'failed', code: 'connection', message: 'm' }), (p) => p.onStream(done(7, ''))], 'Connection lost', 'm-done', true, 4000],
      ['microphone', [(p) => p.onMicFailed('The sound system is blocking the microphone. Open the sound settings, and make sure the microphone is switched on and not muted.', 7)], 'The sound system is blocking the microphone. Open the sound settings, and make sure the microphone is switched on and not muted.', 'm-error', true, 4000],
      ['no insertion', [(p) => p.onStream(done(7, 'a b c'))], 'Done · 3 words', 'm-done', false, 4000 + 2400],
    ];
    for (const [name, steps, text, cls, isError, hideAfter] of cases) {
      const { pill, clock, view, orb, hides } = makePill();
      pill.onStream(started(7));
      for (const step of steps) step(pill);
      if (name === 'no insertion') {
        assert.equal(pill.state, 'finishing', name);
        clock.advance(4000);
      }
      assert.deepEqual([view.last.status, view.last.cls, pill.result?.error], [text, cls, isError], name);
      assert.equal(orb.mode, isError ? 'error' : text.startsWith('Inserted') ? 'inserted' : 'idle', name);
      const shownFor = name === 'no insertion' ? hideAfter - 4000 : hideAfter;
      clock.advance(shownFor - 1);
      assert.equal(view.visible, true, name);
      clock.advance(1 + 220);
      assert.deepEqual([view.visible, hides], [false, [7]], name);
    }
  });

  it('says under the result that the microphone stopped before the user did, for as long as an error shows', () => {
    const gone = 'The microphone is not available. It may be unplugged or turned off.';
    type Step = (p: ReturnType<typeof makePill>['pill']) => void;
    const inserted: Step[] = [(p) => p.onStream(done(7, 'a b c')), (p) => p.onInsert({ id: 7, outcome: { kind: 'inserted' } })];
    const cases: [string, Step[], string, string][] = [
      // The end of the take comes first, as the core sends it.
      ['before the result', [(p) => p.onMicFinished(gone, 7), ...inserted], 'Inserted · 3 words', 'inserted'],
      ['after the result', [...inserted, (p) => p.onMicFinished(gone, 7)], 'Inserted · 3 words', 'inserted'],
      ['nothing heard', [(p) => p.onMicFinished(gone, 7), (p) => p.onStream(done(7, ''))], 'Didn’t catch that', 'idle'],
    ];
    for (const [name, steps, status, mode] of cases) {
      const { pill, clock, view, orb, hides } = makePill();
      pill.onStream(started(7));
      pill.onMicStarted(7);
      pill.onStream(partial(7, 'a b'));
      for (const step of steps) step(pill);
      assert.deepEqual([view.last.cls, view.last.status, view.last.note, orb.mode], ['m-note', status, gone, mode], name);
      clock.advance(4000 - 1);
      assert.equal(view.visible, true, name);
      clock.advance(1 + 220);
      assert.deepEqual([view.visible, hides], [false, [7]], name);
    }

    // A take that ended as the user asked, one of an older dictation, and
    // the next dictation: no sentence.
    const { pill, view } = makePill();
    pill.onStream(started(7));
    pill.onMicFinished(null, 7);
    pill.onMicFinished(gone, 6);
    pill.onStream(done(7, 'a'));
    pill.onInsert({ id: 7, outcome: { kind: 'inserted' } });
    assert.deepEqual([view.last.cls, view.last.note], ['m-done', '']);
    pill.onMicFinished(gone, 7);
    pill.onStream(started(8));
    pill.onStream(done(8, ''));
    assert.deepEqual([view.last.cls, view.last.status, view.last.note], ['m-done', 'Didn’t catch that', '']);
  });

  it('brings back a failure that comes after the fallback has shown Done and the pill has gone', () => {
    const { pill, clock, view, orb, frames, hides, shows } = makePill();
    pill.onStream(started(7));
    pill.onKeyReleased();
    pill.onStream(done(7, 'a b c'));
    clock.advance(4000);
    assert.equal(view.last.status, 'Done · 3 words');
    clock.advance(2400 + 220);
    assert.deepEqual([pill.state, view.visible, hides, frames.pending.size], ['hidden', false, [7], 0]);
    // Typing gave up on a slow program at its 10 s limit. A late success
    // leaves the pill gone; a late failure brings it back, window and orb.
    pill.onInsert({ id: 7, outcome: { kind: 'inserted' } });
    assert.deepEqual([pill.state, shows], ['hidden', []]);
    clock.advance(3000);
    pill.onInsert({ id: 7, outcome: { kind: 'failed', message: 'The program did not keep up with the typing.' } });
    assert.deepEqual(
      [shows, view.visible, view.last.status, view.last.cls, pill.result?.error, orb.mode, frames.pending.size],
      [[7], true, 'Couldn’t insert the text', 'm-done', true, 'error', 1],
    );
    clock.advance(4000 - 1);
    assert.equal(view.visible, true);
    clock.advance(1 + 220);
    assert.deepEqual([view.visible, hides], [false, [7, 7]]);
  });

  it('keeps a failure that comes while the pill fades, and ignores one of an older dictation', () => {
    const { pill, clock, view, hides, shows } = makePill();
    pill.onStream(started(7));
    pill.onStream(done(7, 'a b c'));
    clock.advance(4000 + 2400 + 100);
    assert.equal(view.visible, false);
    pill.onInsert({ id: 7, outcome: { kind: 'failed', message: 'x' } });
    clock.advance(200);
    assert.deepEqual([view.visible, view.last.status, hides, shows], [true, 'Couldn’t insert the text', [], [7]]);
    // A newer dictation has come and gone: the older one's failure stays away.
    pill.onStream(started(8));
    pill.onCancelled(8);
    clock.advance(220);
    pill.onInsert({ id: 7, outcome: { kind: 'failed', message: 'x' } });
    assert.deepEqual([pill.state, view.visible, shows], ['hidden', false, [7]]);
  });

  it('ignores events of an older dictation', () => {
    const { pill, clock, view, orb, hides } = makePill();
    pill.onStream(started(1));
    pill.onStream(started(2));
    // The first tap's microphone opened late: its start, levels, failure and
    // cancel come after the second dictation's start.
    pill.onMicStarted(1);
    pill.onMicLevel(0.5, 1);
    pill.onMicFailed('The microphone failed', 1);
    pill.onCancelled(1);
    assert.deepEqual([pill.state, view.visible, orb.input], ['preparing', true, 0]);
    pill.onMicStarted(2);
    const before = view.layouts.length;
    pill.onStream(partial(1, 'old words'));
    pill.onStream({ id: 1, kind: 'failed', code: 'connection', message: null });
    pill.onStream(done(1, ''));
    pill.onStream({ id: 1, kind: 'cancelled' });
    pill.onInsert({ id: 1, outcome: { kind: 'inserted' } });
    pill.onImprove({ id: 1, kind: 'improving' });
    assert.deepEqual([pill.state, pill.error, view.layouts.length], ['listening', null, before]);
    // A late hide timer of the older dictation names the older id only.
    clock.advance(60_000);
    assert.deepEqual([hides, view.visible], [[], true]);
  });

  it('keeps the window and the orb when a new dictation starts within the deferred hide', () => {
    const { pill, clock, view, orb, frames, hides } = makePill();
    pill.onStream(started(1));
    pill.onCancelled(1);
    assert.equal(view.visible, false);
    // Nothing was animated, so the pill vanishes at once.
    assert.equal(view.last.animate, false);
    clock.advance(100);
    pill.onStream(started(2));
    clock.advance(500);
    assert.deepEqual(hides, []);
    assert.equal(frames.pending.size, 1);
    assert.equal(view.visible, true);
    assert.equal(orb.mode, 'idle');
    // "cancelled" after the result leaves the result; "mic-cancelled" hides it.
    pill.onStream(done(2, ''));
    pill.onStream({ id: 2, kind: 'cancelled' });
    assert.equal(pill.state, 'done');
    pill.onCancelled(2);
    clock.advance(220);
    assert.deepEqual(hides, [2]);
  });

  it('polishes: improving moves the hide to 12 s, then improved or unchanged ends it', () => {
    for (const [last, text] of [
      [{ kind: 'improved', text: 'one two three four.' }, 'Polished · 4 words'],
      [{ kind: 'unchanged' }, 'Inserted · 2 words'],
    ] as const) {
      const { pill, clock, view, orb, hides } = makePill();
      pill.onStream(started(3));
      pill.onImprove({ id: 3, kind: 'unchanged' }); // no improving yet: ignored
      assert.equal(pill.state, 'preparing');
      pill.onStream(done(3, 'one two'));
      pill.onInsert({ id: 3, outcome: { kind: 'inserted' } });
      pill.onImprove({ id: 3, kind: 'improving' });
      assert.deepEqual([pill.state, view.last.status, orb.mode], ['done', 'Polishing…', 'thinking']);
      clock.advance(11_000);
      assert.equal(view.visible, true);
      pill.onImprove({ id: 3, ...last });
      assert.deepEqual([view.last.status, orb.mode], [text, 'inserted']);
      clock.advance(2_220);
      assert.deepEqual(hides, [3]);
    }
    const { pill, clock, hides } = makePill();
    pill.onStream(started(4));
    pill.onStream(done(4, 'x'));
    pill.onInsert({ id: 4, outcome: { kind: 'inserted' } });
    pill.onImprove({ id: 4, kind: 'improving' });
    clock.advance(12_000 + 220);
    assert.deepEqual(hides, [4]);
  });

  it('folds long live text into a card that never shrinks', () => {
    const { pill, view } = makePill();
    const words = (n: number) => Array.from({ length: n }, (_, i) => `و${i}`).join(' ');
    pill.onStream(started(5));
    pill.onStream(partial(5, words(8)));
    assert.equal(view.last.cls, 'm-line');
    pill.onStream(partial(5, words(9)));
    assert.deepEqual([view.last.cls, view.last.cardHeight, view.last.fold], ['m-card', 94, '']);
    pill.onStream(partial(5, words(45)));
    assert.deepEqual([view.last.cardHeight, view.last.fold, view.last.words?.height], [220, '↑ 1 earlier line', 136]);
    assert.deepEqual([view.last.words?.keep, view.last.words?.settling], [22, 2]);
    // A shorter later partial keeps the card and its height.
    pill.onStream(partial(5, words(3)));
    assert.deepEqual([view.last.cls, view.last.cardHeight, view.last.fold], ['m-card', 220, '']);
    pill.onKeyReleased();
    assert.equal(view.last.cls, 'm-card');
    pill.onStream(done(5, words(3)));
    pill.onInsert({ id: 5, outcome: { kind: 'inserted' } });
    assert.deepEqual([view.last.cls, view.last.cardHeight], ['m-done', null]);
  });

  it('shows the hands-free hints with the current key', () => {
    const { pill, view } = makePill();
    pill.setKey('caps_lock');
    pill.setKey('f13'); // not a key of ours: the label stays
    pill.onStream(started(6));
    assert.equal(view.last.footer, 'release Caps Lock to finish');
    pill.onHandsFree();
    assert.deepEqual([view.last.hint, view.last.footer], ['tap to insert', 'tap Caps Lock to insert · Esc to cancel']);
    pill.onStream(done(6, ''));
    const count = view.layouts.length;
    pill.onHandsFree();
    assert.equal(view.layouts.length, count);
  });

  it('a done after mic-cancelled lays the result out but keeps the pill invisible', () => {
    const { pill, clock, view, hides } = makePill();
    pill.onStream(started(8));
    pill.onCancelled(8);
    clock.advance(220);
    assert.deepEqual(hides, [8]);
    pill.onStream(done(8, ''));
    assert.deepEqual([pill.state, view.visible], ['done', false]);
    clock.advance(2400 + 220);
    assert.deepEqual(hides, [8, 8]);
  });
});

describe('the pill orb loop', () => {
  it('draws at the frame rate the orb asks for, only while the page can be seen, moving it in display-frame steps of at most 0.05 s', () => {
    const { pill, clock, orb, frames } = makePill();
    frames.shown = false;
    pill.onStream(started(1));
    assert.equal(frames.pending.size, 0);
    frames.shown = true;
    pill.visibilityChanged();
    // A frame, then a pause of 16.7 ms before the next display frame is
    // asked for: about 30 frames a second.
    clock.advance(16.7);
    frames.tick();
    assert.equal(frames.pending.size, 0);
    clock.advance(16.7);
    assert.equal(frames.pending.size, 1);
    clock.advance(16.7);
    frames.tick();
    clock.advance(500);
    frames.tick();
    // Each drawn frame moves the orb on by the display frames since the
    // last one, a step each; after a long stall by six steps of 0.05 s.
    const steps = (frame: number[]) => frame.map((dt) => dt.toFixed(4)).join(' ');
    assert.deepEqual(orb.frames.map(steps), ['0.0167', '0.0167 0.0167', Array(6).fill('0.0500').join(' ')]);
    // A slow orb: 10 frames a second. A display frame that comes early
    // draws nothing and waits for the rest of the interval.
    orb.fps = 10;
    const drawn = orb.frames.length;
    clock.advance(16.7);
    frames.tick();
    assert.equal(orb.frames.length, drawn);
    clock.advance(83);
    assert.equal(frames.pending.size, 0);
    clock.advance(1);
    frames.tick();
    assert.equal(orb.frames.length, drawn + 1);
    assert.equal(steps(orb.frames.at(-1)!), Array(6).fill('0.0168').join(' '));
    frames.shown = false;
    pill.visibilityChanged();
    clock.advance(100);
    assert.equal(frames.pending.size, 0);
    frames.shown = true;
    pill.visibilityChanged();
    assert.equal(frames.pending.size, 1);
    pill.onMicLevel(0.5, 1);
    assert.ok(orb.input > 0);
  });
});
