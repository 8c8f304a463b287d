import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';

import { getVersion, invoke } from '../src/core.js';

type Reply = (message: unknown) => Promise<unknown>;

// Stands in for the program's message handler and records what it was sent.
function fakeBridge(reply: Reply): unknown[] {
  const sent: unknown[] = [];
  (globalThis as Record<string, unknown>).webkit = {
    messageHandlers: {
      quillmarsh: {
        postMessage: (message: unknown) => {
          sent.push(message);
          return reply(message);
        },
      },
    },
  };
  return sent;
}

afterEach(() => delete (globalThis as Record<string, unknown>).webkit);

describe('invoke', () => {
  it('sends the arguments as one JSON text and resolves with the parsed reply', async () => {
    const sent = fakeBridge(async () => '{"enabled":true,"method":"type"}');
    assert.deepEqual(await invoke('insert_settings'), { enabled: true, method: 'type' });
    assert.deepEqual(await invoke('vocabulary_add', { text: 'سلام' }), { enabled: true, method: 'type' });
    assert.deepEqual(sent, [
      { cmd: 'insert_settings', args: '{}' },
      { cmd: 'vocabulary_add', args: '{"text":"سلام"}' },
    ]);
  });

  it('resolves null for a handler without a value', async () => {
    fakeBridge(async () => 'null');
    assert.equal(await invoke('history_clear'), null);
  });

  it('sends raw bytes as numbers', async () => {
    const sent = fakeBridge(async () => 'null');
    await invoke('pill_hide', new Uint8Array([0, 7, 255]));
    assert.deepEqual(sent, [{ cmd: 'pill_hide', bytes: [0, 7, 255] }]);
  });

  it('rejects with the core sentence itself, whatever form the rejection took', async () => {
    for (const failure of [new Error('Type a word or phrase.'), 'Type a word or phrase.']) {
      fakeBridge(() => Promise.reject(failure));
      await assert.rejects(invoke('vocabulary_add', { text: '' }), (reason) => reason === 'Type a word or phrase.');
    }
  });

  it('rejects plainly outside the program', async () => {
    await assert.rejects(invoke('settings_get'), (reason) => reason === 'This page is not running inside Quillmarsh.');
  });
});

describe('getVersion', () => {
  it('asks the shell service for the version', async () => {
    const sent = fakeBridge(async () => '0.1.1');
    assert.equal(await getVersion(), '0.1.1');
    assert.deepEqual(sent, [{ service: 'app_version' }]);
  });
});
