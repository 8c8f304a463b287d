import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { longWords, micMessage, runDemo, sampleWords } from '../src/pill-demo.js';
import type { PillHandlers } from '../src/pill-machine.js';

// Plays the preview into recording handlers until `limit` waits have passed.
async function record(scene: string, limit: number) {
  const calls: [string, unknown][] = [];
  let waits = 0;
  let elapsed = 0;
  let stop!: () => void;
  const stopped = new Promise<void>((resolve) => (stop = resolve));
  const log =
    (name: string) =>
    (value?: unknown): void =>
      void calls.push([name, value]);
  const handlers: PillHandlers = {
    onStream: log('stream'),
    onInsert: log('insert'),
    onImprove: log('improve'),
    onMicStarted: log('mic-started'),
    onMicLevel: log('level'),
    onMicFailed: log('mic-error'),
    onMicFinished: log('mic-finished'),
    onKeyReleased: log('end'),
    onHandsFree: log('hands-free'),
    onCancelled: log('cancelled'),
    connect: log('connect'),
  };
  void runDemo(handlers, {
    scene,
    random: () => 0.5,
    wait: (ms) => {
      elapsed += ms;
      if (++waits >= limit) {
        stop();
        return new Promise(() => {});
      }
      return Promise.resolve();
    },
  });
  await stopped;
  return { calls, elapsed };
}

const kinds = (calls: [string, unknown][]) =>
  calls.filter(([name]) => name !== 'level').map(([name, value]) =>
    name === 'stream' ? `${(value as { kind: string }).kind}` : name,
  );

describe('pill preview', () => {
  it('speaks a sentence of 41 words, three with a zero-width non-joiner', () => {
    assert.equal(sampleWords.length, 41);
    assert.deepEqual(
      sampleWords.filter((word) => word.includes('\u200c')),
      ['می‌خواستم', 'می‌کنه', 'تست‌های'],
    );
    assert.equal(longWords.length, 123);
  });

  it('plays the short scene again and again, also for a scene it does not know', async () => {
    for (const scene of ['short', 'no-such-scene']) {
      const { calls } = await record(scene, 60);
      const ids = calls.filter(([n, v]) => n === 'stream' && (v as { kind: string }).kind === 'started');
      assert.ok(ids.length >= 2, scene);
      const first = kinds(calls).slice(0, 11);
      assert.deepEqual(first, ['connect', 'started', 'mic-started', ...Array(6).fill('partial'), 'end', 'done']);
      const finals = calls.filter(([n, v]) => n === 'stream' && (v as { kind: string }).kind === 'done');
      assert.equal((finals[0][1] as { text: string }).text, sampleWords.slice(0, 6).join(' '));
      assert.deepEqual(calls.find(([n]) => n === 'insert')?.[1], { id: 1, outcome: { kind: 'inserted' } });
    }
  });

  it('plays every scene in order with "all"', async () => {
    const { calls } = await record('all', 1000);
    const story = kinds(calls).join(' ');
    // cold, short, polished, card, empty, error, mic, elevated
    assert.ok(story.startsWith('connect started mic-started partial'), story.slice(0, 80));
    const results = calls
      .filter(([n, v]) => n === 'insert' || n === 'improve' || n === 'mic-error' || (n === 'stream' && (v as { kind: string }).kind === 'done'))
      .map(([n, v]) => (n === 'stream' ? `done:${(v as { code: string | null }).code ?? ''}` : n === 'insert' ? (v as { outcome: { kind: string } }).outcome.kind : n === 'improve' ? (v as { kind: string }).kind : `mic:${v === micMessage}`));
    assert.deepEqual(results.slice(0, 16), [
      'done:', 'inserted', // cold
      'done:', 'inserted', // short
      'done:', 'inserted', 'improving', 'improved', // polished
      'done:', 'inserted', // card
      'done:', // empty
      'done:unauthorized', // error
      'mic:true', // mic
      'done:', 'elevated', // elevated
      'done:', // cold again
    ]);
    const improved = calls.find(([n, v]) => n === 'improve' && (v as { kind: string }).kind === 'improved')?.[1];
    assert.deepEqual(improved, { id: 3, kind: 'improved', text: `${sampleWords.slice(0, 8).join(' ')}.` });
  });
});
