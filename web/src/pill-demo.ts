// The pill's preview: opened in a plain browser, where there is no core to
// listen to, the pill plays scripted dictations into its own handlers, one
// after another, for as long as the page is open.

import type { PillHandlers } from './pill-machine';

export const sampleWords =
  'سلام، می‌خواستم بگم که این feature رو دیروز deploy کردم و همه چیز خوب کار می‌کنه ولی هنوز باید تست‌های آخر رو بنویسیم و بعد از اون pull request رو برای بقیه تیم بفرستیم تا نگاه کنن و نظرشون رو بگن'.split(
    ' ',
  );
export const longWords = [...sampleWords, ...sampleWords, ...sampleWords];

type Variant = 'inserted' | 'cold' | 'nothing' | 'server_error' | 'improved' | 'mic_error' | 'elevated';

export const scenes: Readonly<Record<string, { words: number; variant: Variant }>> = {
  short: { words: 6, variant: 'inserted' },
  card: { words: sampleWords.length, variant: 'inserted' },
  long: { words: longWords.length, variant: 'inserted' },
  cold: { words: 5, variant: 'cold' },
  empty: { words: 0, variant: 'nothing' },
  error: { words: 0, variant: 'server_error' },
  polished: { words: 8, variant: 'improved' },
  mic: { words: 0, variant: 'mic_error' },
  elevated: { words: 5, variant: 'elevated' },
};

export const allScenes = ['cold', 'short', 'polished', 'card', 'empty', 'error', 'mic', 'elevated'];

export const micMessage =
  'The sound system is blocking the microphone. Open the sound settings, and make sure the microphone is switched on and not muted.';

export interface DemoOptions {
  scene?: string;
  wait?: (ms: number) => Promise<void>;
  random?: () => number;
}

const sceneFromAddress = (): string =>
  typeof location === 'undefined' ? 'all' : (new URLSearchParams(location.search).get('scene') ?? 'all');

const timer = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

// Plays scenes without end; never returns.
export async function runDemo(handlers: PillHandlers, options: DemoOptions = {}): Promise<never> {
  const wait = options.wait ?? timer;
  const random = options.random ?? Math.random;
  const scene = options.scene ?? sceneFromAddress();
  let current = sampleWords;
  let counter = 0;

  const feedLevels = async (length: number, amplitude = 0.08) => {
    for (let i = 0; i < length; i += 50) {
      handlers.onMicLevel(Math.max(0.002, amplitude * Math.abs(Math.sin(i / 130)) * (0.5 + random())), counter);
      await wait(50);
    }
  };

  const playScene = async (name: string) => {
    const { words: n, variant } = scenes[name];
    if (name === 'long') current = longWords;
    const id = ++counter;
    handlers.onStream({ id, kind: 'started', text: null, code: null, message: null });
    if (variant === 'mic_error') {
      await wait(500);
      handlers.onMicFailed(micMessage, id);
      return;
    }
    await wait(variant === 'cold' ? 900 : 60);
    handlers.onMicStarted(id);
    await feedLevels(600);
    for (let t = 1; t <= n; t++) {
      handlers.onStream({ id, kind: 'partial', text: current.slice(0, t).join(' '), code: null, message: null });
      await feedLevels(260);
    }
    handlers.onKeyReleased();
    await feedLevels(300, 0.003);
    const silent = variant === 'nothing' || variant === 'server_error';
    const text = silent ? '' : current.slice(0, n).join(' ');
    const refused = variant === 'server_error';
    handlers.onStream({
      id,
      kind: 'done',
      text,
      code: refused ? 'unauthorized' : null,
      message: refused ? 'The server refused the token.' : null,
    });
    if (text === '') return;
    handlers.onInsert({ id, outcome: { kind: variant === 'elevated' ? 'elevated' : 'inserted' } });
    if (variant === 'improved') {
      handlers.onImprove({ id, kind: 'improving' });
      await wait(1400);
      handlers.onImprove({ id, kind: 'improved', text: `${text}.` });
    }
  };

  handlers.connect({ hide: () => {}, show: () => {} });
  for (;;) {
    if (scene === 'all') {
      for (const name of allScenes) {
        await playScene(name);
        await wait(3500);
      }
    } else {
      await playScene(Object.hasOwn(scenes, scene) ? scene : 'short');
      await wait(4000);
    }
  }
}
