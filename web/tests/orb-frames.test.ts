import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { OrbFrames, type FrameSource } from '../src/orb-frames.js';
import { WelcomeOrb } from '../src/welcome-orb.js';
import { FakeFrames, ManualClock } from './pill-support.js';

// An orb that notes the time of each frame it draws.
class TimedOrb {
  drawnAt: number[] = [];
  constructor(
    private readonly clock: ManualClock,
    public fps: number,
  ) {}
  step(): void {}
  draw(): void {
    this.drawnAt.push(this.clock.now);
  }
  framesPerSecond(): number {
    return this.fps;
  }
  drawnWithin(from: number, to: number): number {
    return this.drawnAt.filter((t) => t >= from && t < to).length;
  }
}

// Display frames at 60 Hz on the manual clock.
function displayAt60Hz(clock: ManualClock): FakeFrames {
  const frames = new FakeFrames();
  clock.api.setInterval(() => frames.tick(), 1000 / 60);
  return frames;
}

// A browser that draws on demand: the frame comes as soon as it is asked for.
function displayAtOnce(clock: ManualClock): { api: FrameSource } {
  return {
    api: {
      request: (run) => clock.api.setTimeout(() => run(clock.now), 0),
      cancel: (handle) => clock.api.clearTimeout(handle),
      visible: () => true,
    },
  };
}

describe('the paced orb loop', () => {
  it('draws as many frames a second as the orb asks for, whatever the display frames', () => {
    for (const [name, display] of [
      ['60 Hz', displayAt60Hz],
      ['on demand', displayAtOnce],
    ] as const) {
      for (const fps of [10, 15, 30]) {
        const clock = new ManualClock();
        const orb = new TimedOrb(clock, fps);
        const loop = new OrbFrames(orb, clock.api, display(clock).api);
        loop.start();
        clock.advance(3000);
        const second = orb.drawnWithin(1000, 2000);
        assert.ok(Math.abs(second - fps) <= 1, `${name}, ${fps} fps: ${second} frames in a second`);
        const gaps = orb.drawnAt.slice(1).map((t, i) => t - orb.drawnAt[i]);
        assert.ok(Math.min(...gaps) > 1000 / fps - 1000 / 120, `${name}, ${fps} fps: a gap of ${Math.min(...gaps)} ms`);
      }
    }
  });

  it('follows a change of pace at the next frame', () => {
    const clock = new ManualClock();
    const orb = new TimedOrb(clock, 30);
    const loop = new OrbFrames(orb, clock.api, displayAt60Hz(clock).api);
    loop.start();
    clock.advance(1000);
    orb.fps = 10;
    clock.advance(2000);
    assert.ok(Math.abs(orb.drawnWithin(0, 1000) - 30) <= 1);
    assert.ok(Math.abs(orb.drawnWithin(2000, 3000) - 10) <= 1);
  });

  it('draws nothing once stopped or while the page is hidden, and no timer of it runs', () => {
    const clock = new ManualClock();
    const orb = new TimedOrb(clock, 30);
    const frames = displayAt60Hz(clock);
    const loop = new OrbFrames(orb, clock.api, frames.api);

    // Started on a hidden page: nothing until the page is shown.
    frames.shown = false;
    loop.start();
    clock.advance(500);
    assert.deepEqual([orb.drawnAt.length, loop.running], [0, true]);
    frames.shown = true;
    loop.visibilityChanged();
    clock.advance(500);
    assert.ok(orb.drawnWithin(500, 1000) >= 14);

    // Hidden mid-way, between a frame and the wait for the next.
    frames.shown = false;
    loop.visibilityChanged();
    let drawn = orb.drawnAt.length;
    clock.advance(1000);
    assert.deepEqual([orb.drawnAt.length, frames.pending.size], [drawn, 0]);
    frames.shown = true;
    loop.visibilityChanged();
    clock.advance(1000);
    assert.ok(orb.drawnWithin(2000, 3000) >= 29);

    // Stopped: a page shown again does not restart it.
    loop.stop();
    drawn = orb.drawnAt.length;
    loop.visibilityChanged();
    clock.advance(1000);
    assert.deepEqual([orb.drawnAt.length, frames.pending.size, loop.running], [drawn, 0, false]);
  });
});

describe('the welcome orb', () => {
  it('draws while the welcome step is on show in a visible page, and stops when the overlay hides', () => {
    const clock = new ManualClock();
    const orb = new TimedOrb(clock, 12);
    const frames = displayAt60Hz(clock);
    let onShow = false;
    const welcome = new WelcomeOrb(orb, clock.api, frames.api, () => onShow);

    welcome.update();
    clock.advance(1000);
    assert.equal(orb.drawnAt.length, 0, 'the overlay is hidden at page load');

    onShow = true;
    welcome.update();
    welcome.update();
    clock.advance(1000);
    assert.ok(Math.abs(orb.drawnWithin(1000, 2000) - 12) <= 1, String(orb.drawnWithin(1000, 2000)));

    // The page is hidden, then seen again with the overlay still open.
    frames.shown = false;
    welcome.update();
    clock.advance(1000);
    assert.equal(orb.drawnWithin(2000, 3000), 0);
    frames.shown = true;
    welcome.update();
    clock.advance(1000);
    assert.ok(orb.drawnWithin(3000, 4000) >= 11);

    // The overlay hides: neither the clock nor the page coming back draws.
    onShow = false;
    welcome.update();
    frames.shown = false;
    welcome.update();
    frames.shown = true;
    welcome.update();
    clock.advance(1000);
    assert.deepEqual([orb.drawnWithin(4000, 5000), frames.pending.size], [0, 0]);
  });
});
