import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { Orb, mix, orbNoise, rgba, type OrbMode } from '../src/orb.js';

// The orb's steps need no canvas; drawing is looked at in the browser.
const makeOrb = (reduceMotion = false, random = () => 0.5) => new Orb({} as HTMLCanvasElement, random, reduceMotion);
const run = (orb: Orb, seconds: number, dt = 1 / 60) => {
  for (let t = 0; t < seconds - 1e-9; t += dt) orb.step(dt);
};

describe('orb', () => {
  it('writes and mixes colours, and keeps its noise within -1..1', () => {
    assert.equal(rgba([245.9, 165, 36], 0.5), 'rgba(245, 165, 36, 0.5)');
    assert.deepEqual(mix([0, 100, 200], [100, 100, 0], 0.25), [25, 100, 150]);
    for (let x = -20; x < 20; x += 0.37) assert.ok(Math.abs(orbNoise(x, 3.1)) <= 1);
  });

  it('follows the clamped level only while listening', () => {
    const orb = makeOrb();
    orb.input = 7;
    orb.step(0.016);
    assert.equal(orb.level, 0, 'idle ignores the input');
    orb.setMode('listening');
    orb.step(0.016);
    assert.equal(orb.level, 0.35);
    run(orb, 1);
    assert.ok(orb.level > 0.999 && orb.energy > 0.95);
    orb.setMode('thinking');
    orb.step(0.016);
    assert.ok(Math.abs(orb.level - 0.88) < 0.001, 'falls by 12 % of the gap per frame');
  });

  it('keeps the time of a mode change when the same mode is set again', () => {
    const orb = makeOrb();
    orb.setMode('listening');
    orb.input = 1;
    run(orb, 0.5);
    assert.ok(orb.motes.length > 0);
    orb.setMode('inserted');
    assert.equal(orb.motes.length, 0);
    const changed = orb.stateT;
    run(orb, 0.3);
    orb.setMode('inserted');
    assert.equal(orb.stateT, changed);
  });

  it('folds flat on insertion and opens again after half a second', () => {
    const orb = makeOrb();
    orb.setMode('inserted');
    run(orb, 0.45);
    assert.ok(orb.fold > 0.98, String(orb.fold));
    run(orb, 0.6);
    assert.ok(orb.fold < 0.01, String(orb.fold));
    assert.equal(orb.mode, 'inserted');
  });

  it('aligns into a gyroscope while thinking, slower in reduced motion', () => {
    for (const [reduce, speed] of [
      [false, 6],
      [true, 1],
    ] as const) {
      const orb = makeOrb(reduce);
      orb.setMode('thinking');
      run(orb, 4);
      assert.ok(orb.align > 0.999);
      const gyro = orb.gyro;
      const clock = orb.clock;
      orb.step(0.05);
      assert.ok(Math.abs(orb.gyro - gyro - speed * 0.05) < 1e-3);
      if (reduce) {
        assert.ok(Math.abs(orb.clock - clock - 0.25 * 0.05) < 1e-9, 'a fixed slow pace');
        assert.equal(orb.motes.length, 0);
      }
    }
  });

  it('asks for fewer frames while its motion is slow', () => {
    const cases: [string, boolean, OrbMode, number, number][] = [
      ['idle', false, 'idle', 0, 13],
      ['idle, reduced motion', true, 'idle', 0, 10],
      ['listening in silence', false, 'listening', 0, 15],
      ['listening to a loud voice', false, 'listening', 1, 30],
      ['thinking', false, 'thinking', 0, 30],
      ['thinking, reduced motion', true, 'thinking', 0, 20],
      ['on an error', false, 'error', 0, 30],
    ];
    for (const [name, reduce, mode, input, fps] of cases) {
      const orb = makeOrb(reduce);
      orb.setMode(mode);
      orb.input = input;
      run(orb, 4);
      assert.equal(orb.framesPerSecond(), fps, name);
    }
    // The fold and its flash run at full pace until the rings are open again.
    const orb = makeOrb(true);
    run(orb, 4);
    orb.setMode('inserted');
    orb.step(0.05);
    assert.equal(orb.framesPerSecond(), 30);
    run(orb, 4);
    assert.equal(orb.framesPerSecond(), 10);
  });

  it('lets motes live 1.8 s and spawns them with the level', () => {
    const quiet = makeOrb(false, () => 0.99);
    quiet.step(0.05); // idle: 0.1 motes, not drawn at probability 0.99
    assert.equal(quiet.motes.length, 0);
    const orb = makeOrb(false, () => 0.5);
    orb.setMode('listening');
    orb.input = 1;
    run(orb, 3, 0.05);
    // 1.87 motes due per 50 ms frame at full level (two drawn at this
    // random value), each living 1.8 s.
    assert.ok(orb.motes.length >= 60 && orb.motes.length <= 72, String(orb.motes.length));
    assert.ok(orb.motes.every((mote) => mote.life < 1 && Math.hypot(mote.x, mote.y) <= 0.7));
  });
});
