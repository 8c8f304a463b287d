// The paced drawing loop of an orb: it draws one frame, then sleeps for
// about the interval the orb's motion needs before it asks for the next
// display frame. Clocks, timers and display frames come in from outside, so
// it runs the same in a page and under test.
//
// Only the drawing is paced. The orb's motion still advances in the steps
// of a display frame, each at most 0.05 s, as if it were drawn on every
// one: its per-frame smoothing of the level, its motes and its speed are
// the same at 10 drawn frames a second as at 60.

export interface PacedOrb {
  step(dt: number): void;
  draw(): void;
  framesPerSecond(): number;
}

export interface FrameTimers {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// Display frames, and whether the page can be seen at all: hidden pages
// draw nothing.
export interface FrameSource {
  request(run: (time: number) => void): unknown;
  cancel(handle: unknown): void;
  visible(): boolean;
}

// After each orb frame the loop waits until about 1/fps of a second has
// passed, less the display frame it then waits for.
const DISPLAY_FRAME_MS = 1000 / 60;
// At most this many steps of motion per drawn frame: after a long stall
// (a busy page) the orb catches up by a few steps, not by all it missed.
const MOST_STEPS_PER_FRAME = 6;
const LONGEST_STEP_S = 0.05;

export class OrbFrames {
  private wanted = false;
  private frameRequest: unknown = null;
  private frameDelay: unknown = null;
  private lastFrame = 0;

  constructor(
    private readonly orb: PacedOrb,
    private readonly timers: FrameTimers,
    private readonly frames: FrameSource,
  ) {}

  // Whether the orb is to be drawn, while the page can be seen.
  get running(): boolean {
    return this.wanted;
  }

  start(): void {
    this.wanted = true;
    this.requestFrame();
  }

  stop(): void {
    this.wanted = false;
    this.cancelFrame();
  }

  // The page's visibility changed: a hidden page draws nothing, and picks
  // the loop up again when it is shown while the loop is wanted.
  visibilityChanged(): void {
    if (!this.frames.visible()) {
      this.cancelFrame();
    } else if (this.wanted) {
      this.requestFrame();
    }
  }

  private requestFrame(): void {
    if (this.frameRequest !== null || this.frameDelay !== null || !this.frames.visible()) return;
    this.lastFrame = this.timers.now();
    let first = true;
    // Between two drawn frames the page sleeps rather than wake for every
    // display frame: under software rendering each frame costs the web
    // view a repaint, and the small orb moves smoothly at 30 frames a
    // second, its slow motions at fewer.
    const wait = (ms: number) => {
      this.frameDelay = this.timers.setTimeout(() => {
        this.frameDelay = null;
        this.frameRequest = this.frames.request(onFrame);
      }, ms);
    };
    const onFrame = () => {
      this.frameRequest = null;
      const now = this.timers.now();
      const interval = 1000 / this.orb.framesPerSecond();
      // A display frame may come at once after the wait (a browser that
      // draws on demand): one too early waits for the rest of the interval.
      const early = interval - (now - this.lastFrame);
      if (!first && early > DISPLAY_FRAME_MS / 2) {
        wait(early);
        return;
      }
      first = false;
      const elapsed = Math.max(0, now - this.lastFrame);
      const steps = Math.min(MOST_STEPS_PER_FRAME, Math.max(1, Math.round(elapsed / DISPLAY_FRAME_MS)));
      const dt = Math.min(LONGEST_STEP_S, elapsed / steps / 1000);
      this.lastFrame = now;
      wait(Math.max(0, interval - DISPLAY_FRAME_MS));
      for (let i = 0; i < steps; i++) this.orb.step(dt);
      this.orb.draw();
    };
    this.frameRequest = this.frames.request(onFrame);
  }

  private cancelFrame(): void {
    if (this.frameRequest !== null) this.frames.cancel(this.frameRequest);
    if (this.frameDelay !== null) this.timers.clearTimeout(this.frameDelay);
    this.frameRequest = null;
    this.frameDelay = null;
  }
}

// The page's own clock, timers and display frames.
export const pageTimers: FrameTimers = {
  now: () => performance.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as number),
};

export const pageFrames: FrameSource = {
  request: (run) => requestAnimationFrame(run),
  cancel: (handle) => cancelAnimationFrame(handle as number),
  visible: () => document.visibilityState === 'visible',
};
