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

describe('listen in the program', () => {
  const page = globalThis as { webkit?: unknown };
  const core = (postMessage: (message: unknown) => Promise<unknown>) =>
    (page.webkit = { messageHandlers: { quillmarsh: { postMessage } } });

  it('tells the core each name once and resolves only when the core knows it', async () => {
    const told: unknown[] = [];
    let answer = () => {};
    core((message) => {
      told.push(message);
      return new Promise((resolve) => (answer = () => resolve('null')));
    });
    try {
      let ready = 0;
      const both = [listen('key-action', () => {}), listen('key-action', () => {})].map((p) =>
        p.then((stop) => (ready++, stop)),
      );
      await new Promise((resolve) => setTimeout(resolve, 10));
      assert.equal(ready, 0, 'nothing resolves before the core answers');
      assert.deepEqual(told, [{ service: 'listen', event: 'key-action' }]);
      answer();
      for (const stop of await Promise.all(both)) stop();
      assert.equal(ready, 2);
    } finally {
      delete page.webkit;
    }
  });

  it('listens all the same when the core refuses', async () => {
    core(() => Promise.reject(new Error('The page service listen is not available.')));
    try {
      const seen: string[] = [];
      const stop = await listen<string>('update-progress', (e) => seen.push(e.payload));
      deliver('update-progress', '"half"');
      stop();
      assert.deepEqual(seen, ['half']);
    } finally {
      delete page.webkit;
    }
  });
});
