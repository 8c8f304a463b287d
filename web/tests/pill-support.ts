// A pill machine over fakes: a manual clock with its timers, a view that
// records the layouts, an orb that records its modes, and frames that run
// only when asked.
import { PillMachine, type Layout, type PillView } from '../src/pill-machine.js';
import type { OrbMode } from '../src/orb.js';

interface Timer {
  at: number;
  run: () => void;
  every: number | null;
}

export class ManualClock {
  now = 0;
  private timers = new Map<number, Timer>();
  private nextHandle = 1;

  readonly api = {
    now: () => this.now,
    setTimeout: (run: () => void, ms: number) => this.add(run, ms, null),
    clearTimeout: (handle: unknown) => void this.timers.delete(handle as number),
    setInterval: (run: () => void, ms: number) => this.add(run, ms, ms),
    clearInterval: (handle: unknown) => void this.timers.delete(handle as number),
  };

  private add(run: () => void, ms: number, every: number | null): number {
    const handle = this.nextHandle++;
    this.timers.set(handle, { at: this.now + ms, run, every });
    return handle;
  }

  // Runs every timer due within `ms`, in time order.
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      let next: [number, Timer] | null = null;
      for (const entry of this.timers) if (entry[1].at <= end && (!next || entry[1].at < next[1].at)) next = entry;
      if (!next) break;
      const [handle, timer] = next;
      this.now = timer.at;
      if (timer.every === null) this.timers.delete(handle);
      else timer.at += timer.every;
      timer.run();
    }
    this.now = end;
  }
}

export class FakeView implements PillView {
  layouts: Layout[] = [];
  visible = false;
  clock = '';
  // Lines the words take: by default one line per `perLine` words.
  lines: (words: readonly string[], width: number) => number = (words, width) =>
    Math.max(1, Math.ceil(words.length / (width === 478 ? 8 : 10)));

  measureLines(words: readonly string[], width: number): number {
    return this.lines(words, width);
  }
  apply(layout: Layout): void {
    this.layouts.push(layout);
  }
  setVisible(visible: boolean): void {
    this.visible = visible;
  }
  setClock(text: string): void {
    this.clock = text;
  }
  get last(): Layout {
    return this.layouts[this.layouts.length - 1];
  }
}

export class FakeOrb {
  input = 0;
  modes: OrbMode[] = [];
  // The steps of motion since the last drawn frame, and for each drawn
  // frame the steps it took.
  private steps: number[] = [];
  frames: number[][] = [];
  setMode(mode: OrbMode): void {
    this.modes.push(mode);
  }
  fps = 30;
  step(dt: number): void {
    this.steps.push(dt);
  }
  draw(): void {
    this.frames.push(this.steps);
    this.steps = [];
  }
  framesPerSecond(): number {
    return this.fps;
  }
  get mode(): OrbMode | undefined {
    return this.modes[this.modes.length - 1];
  }
}

export class FakeFrames {
  pending = new Map<number, (time: number) => void>();
  shown = true;
  private next = 1;
  readonly api = {
    request: (run: (time: number) => void) => {
      const handle = this.next++;
      this.pending.set(handle, run);
      return handle;
    },
    cancel: (handle: unknown) => void this.pending.delete(handle as number),
    visible: () => this.shown,
  };
  // Runs the frames requested so far, once.
  tick(): void {
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const run of due) run(0);
  }
}

export function makePill() {
  const clock = new ManualClock();
  const view = new FakeView();
  const orb = new FakeOrb();
  const frames = new FakeFrames();
  const hides: number[] = [];
  const shows: number[] = [];
  const pill = new PillMachine(view, orb, clock.api, frames.api);
  pill.connect({ hide: (id) => hides.push(id), show: (id) => shows.push(id) });
  return { pill, clock, view, orb, frames, hides, shows };
}

export const started = (id: number) => ({ id, kind: 'started', text: null, code: null, message: null });
export const partial = (id: number, text: string) => ({ id, kind: 'partial', text, code: null, message: null });
export const done = (id: number, text: string, code: string | null = null, message: string | null = null) => ({
  id,
  kind: 'done',
  text,
  code,
  message,
});
