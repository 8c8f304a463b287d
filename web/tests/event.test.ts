import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { listen } from '../src/event.js';

// What the program calls for each event it emits.
const deliver = (globalThis as unknown as { __quillmarshEvent: (event: string, payload: string) => void })
  .__quillmarshEvent;

describe('listen', () => {
  it('delivers events of its name in order, with the payload parsed', async () => {
    const seen: unknown[] = [];
    const stop = await listen<{ n: number }>('stream', (e) => seen.push([e.event, e.payload.n]));
    deliver('stream', '{"n":1}');
    deliver('mic-level', '0.5');
    deliver('stream', '{"n":2}');
    stop();
    deliver('stream', '{"n":3}');
    assert.deepEqual(seen, [
      ['stream', 1],
      ['stream', 2],
    ]);
  });

  it('keeps delivering to the other listeners when one fails', async () => {
    const seen: string[] = [];
    const stopFailing = await listen('update', () => {
      throw new Error('broken listener');
    });
    const stopGood = await listen<string>('update', (e) => seen.push(e.payload));
    const quiet = console.error;
    console.error = () => {};
    try {
      deliver('update', '"checked"');
    } finally {
      console.error = quiet;
    }
    stopFailing();
    stopGood();
    assert.deepEqual(seen, ['checked']);
  });

  it('ends only its own listening', async () => {
    const seen: string[] = [];
    const stopA = await listen('account', () => seen.push('a'));
    const stopB = await listen('account', () => seen.push('b'));
    stopA();
    stopA();
    deliver('account', '{}');
    stopB();
    assert.deepEqual(seen, ['b']);
  });

  it('refuses names the shell would refuse', async () => {
    await assert.rejects(listen('bad name', () => {}), /alphanumeric/);
    await assert.rejects(listen('', () => {}), /alphanumeric/);
  });
});
