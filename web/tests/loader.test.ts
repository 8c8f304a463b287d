import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { newestReplyOnly, newestReplyPerKey } from '../src/loader.js';

// Requests answered by hand, in any order.
function manual<T>() {
  const pending: { resolve: (v: T) => void; reject: (e: unknown) => void }[] = [];
  const request = () => new Promise<T>((resolve, reject) => pending.push({ resolve, reject }));
  return { pending, request };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('newest-reply loaders', () => {
  it('applies only the newest reply, whatever order the replies come in', async () => {
    const { pending, request } = manual<string>();
    const load = newestReplyOnly(request);
    const applied: string[] = [];
    for (let i = 0; i < 3; i++) load().then((v) => applied.push(v), (e) => applied.push(`error ${e}`));
    pending[2].resolve('third');
    pending[0].resolve('first');
    pending[1].reject('second failed');
    await settle();
    assert.deepEqual(applied, ['third']);
    // A failure of the newest request is reported.
    load().catch((e) => applied.push(`error ${e}`));
    pending[3].reject('Command history_list not found');
    await settle();
    assert.deepEqual(applied, ['third', 'error Command history_list not found']);
  });

  it('keeps one order per key', async () => {
    const { pending, request } = manual<number>();
    const load = newestReplyPerKey<object, [], number>(request);
    const [a, b] = [{}, {}];
    const applied: string[] = [];
    load(a).then((v) => applied.push(`a${v}`));
    load(b).then((v) => applied.push(`b${v}`));
    load(a).then((v) => applied.push(`a${v}`));
    pending[1].resolve(1);
    pending[0].resolve(0);
    pending[2].resolve(2);
    await settle();
    assert.deepEqual(applied, ['b1', 'a2']);
  });
});
