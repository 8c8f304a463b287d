// The orb: a glowing ball with five thin tilted rings, drawn on a canvas
// one animation frame at a time. Its mode and the microphone level steer
// it: it swells with the voice while listening, aligns its rings into a
// spinning gyroscope while thinking, folds them flat with a flash when text
// was inserted and trembles in its warning colour on an error.

export type OrbMode = 'idle' | 'listening' | 'thinking' | 'inserted' | 'error';

type Rgb = readonly [number, number, number];

interface Palette {
  rings: readonly Rgb[];
  inner: Rgb;
  rim: Rgb;
  dust: Rgb;
  warn: Rgb;
}

interface Mote {
  x: number;
  y: number;
  life: number;
  size: number;
  vy: number;
}

const hex = (text: string): Rgb => [
  parseInt(text.slice(1, 3), 16),
  parseInt(text.slice(3, 5), 16),
  parseInt(text.slice(5, 7), 16),
];

const dark: Palette = {
  rings: ['#F5A524', '#FFE2B0', '#F08A5B', '#FFC861', '#E07B39'].map(hex),
  inner: hex('#F5A524'),
  rim: hex('#FFD9A0'),
  dust: hex('#FFD27A'),
  warn: hex('#FF7A66'),
};

const light: Palette = {
  rings: ['#C47C00', '#111216', '#B4531F', '#8A5A00', '#5E616A'].map(hex),
  inner: hex('#C47C00'),
  rim: hex('#111216'),
  dust: hex('#C47C00'),
  warn: hex('#C2410C'),
};

export const rgba = (c: Rgb, a: number): string =>
  `rgba(${Math.trunc(c[0])}, ${Math.trunc(c[1])}, ${Math.trunc(c[2])}, ${a})`;

export const mix = (c1: Rgb, c2: Rgb, k: number): Rgb => [
  c1[0] + (c2[0] - c1[0]) * k,
  c1[1] + (c2[1] - c1[1]) * k,
  c1[2] + (c2[2] - c1[2]) * k,
];

// A smooth value in -1..1; `s` is a fixed seed per use.
export const orbNoise = (x: number, s: number): number =>
  (Math.sin(x + s) + 0.6 * Math.sin(1.618 * x + 2.3 * s) + 0.35 * Math.sin(2.718 * x + 4.1 * s)) / 1.95;

const approach = (x: number, goal: number, rate: number, dt: number): number =>
  x + (goal - x) * Math.min(1, dt * rate);

const clamp01 = (x: number): number => Math.min(1, Math.max(0, x));

const prefersReducedMotion = (): boolean =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

interface Piece {
  points: [number, number][];
  depth: number;
  colour: string;
}

// A ring's pieces keep their colours from frame to frame (only their
// opacity changes), so each palette's colours are written once.
const PIECES_PER_RING = 11;
const pieceColourCache = new Map<string, string[][]>();
function pieceColours(palette: Palette, error: boolean): string[][] {
  const key = `${palette === light ? 'light' : 'dark'}${error ? ' error' : ''}`;
  let colours = pieceColourCache.get(key);
  if (!colours) {
    colours = [];
    for (let e = 0; e < 5; e++) {
      const from = error ? palette.warn : palette.rings[e];
      const to = error ? palette.warn : palette.rings[(e + 1) % 5];
      const ring: string[] = [];
      for (let j = 0; j < PIECES_PER_RING; j++) {
        // The middle angle: that of the piece's fourth point.
        const middle = (2 * Math.PI * Math.min(6 * j + 3, 63)) / 64;
        const c = mix(from, to, (Math.sin(middle + e) + 1) / 4);
        ring.push(`rgb(${Math.trunc(c[0])}, ${Math.trunc(c[1])}, ${Math.trunc(c[2])})`);
      }
      colours.push(ring);
    }
    pieceColourCache.set(key, colours);
  }
  return colours;
}

export class Orb {
  mode: OrbMode = 'idle';
  input = 0;
  light = false;
  t = 0;
  stateT = 0;
  level = 0;
  energy = 0.12;
  align = 0;
  fold = 0;
  clock = 0;
  gyro = 0;
  motes: Mote[] = [];
  readonly reduceMotion: boolean;

  constructor(
    readonly canvas: HTMLCanvasElement,
    private readonly random: () => number = Math.random,
    reduceMotion = prefersReducedMotion(),
  ) {
    this.reduceMotion = reduceMotion;
  }

  setMode(mode: OrbMode): void {
    if (mode === this.mode) return;
    this.mode = mode;
    this.stateT = this.t;
    if (mode === 'inserted') this.motes = [];
  }

  frame(dt: number): void {
    this.step(dt);
    this.draw();
  }

  // How many frames a second keep the current motion smooth, for callers
  // that would rather not draw on every display frame: the rings move
  // about 20 px a second per radian of phase, so the slow idle and
  // reduced-motion turns look the same at 10 to 15 frames as at 60, while
  // a loud voice, the spinning gyroscope and the fold with its flash take 30.
  framesPerSecond(): number {
    const inserting = this.mode === 'inserted' && this.t - this.stateT < 0.8;
    if (inserting || this.fold > 0.01) return 30;
    const phase = this.reduceMotion ? 0.25 : 0.12 + 4.2 * this.energy;
    const spin = (this.reduceMotion ? 1 : 6) * this.align;
    return Math.min(30, Math.max(10, Math.ceil(20 * Math.max(phase, spin))));
  }

  step(dt: number): void {
    this.t += dt;
    const listening = this.mode === 'listening';
    const target = listening ? clamp01(this.input) : 0;
    this.level += (target - this.level) * (target > this.level ? 0.35 : 0.12);

    const energyGoal = listening
      ? 0.15 + 0.85 * this.level
      : this.mode === 'thinking'
        ? 0.5
        : this.mode === 'error'
          ? 0.6
          : 0.12;
    this.energy = approach(this.energy, energyGoal, 4, dt);
    this.align = approach(this.align, this.mode === 'thinking' ? 1 : 0, 3, dt);
    const inserted = this.mode === 'inserted';
    this.fold = approach(this.fold, inserted && this.t - this.stateT < 0.5 ? 1 : 0, inserted ? 10 : 3, dt);
    this.clock += dt * (this.reduceMotion ? 0.25 : 0.12 + 4.2 * this.energy);
    this.gyro += dt * (this.reduceMotion ? 1 : 6) * this.align;

    if (this.reduceMotion) {
      this.motes = [];
      return;
    }
    for (let n = listening ? (0.1 + 1.6 * this.level) * 22 * dt : 2 * dt; n > 0; n -= 1) {
      if (n >= 1 || this.random() < n) {
        const angle = this.random() * 2 * Math.PI;
        const distance = Math.sqrt(this.random()) * 0.7;
        this.motes.push({
          x: Math.cos(angle) * distance,
          y: Math.sin(angle) * distance,
          life: 0,
          size: 0.005 + 0.007 * this.random(),
          vy: -0.06 * this.random(),
        });
      }
    }
    for (const mote of this.motes) {
      mote.life += dt / 1.8;
      mote.y += mote.vy * dt;
    }
    this.motes = this.motes.filter((mote) => mote.life < 1);
  }

  draw(): void {
    const canvas = this.canvas;
    const ratio = (typeof devicePixelRatio === 'number' && devicePixelRatio) || 1;
    const W = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const H = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== W) canvas.width = W;
    if (canvas.height !== H) canvas.height = H;
    const g = canvas.getContext('2d');
    if (!g) return;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, W, H);

    const S = Math.min(W, H);
    const cx = W / 2;
    const cy = H / 2;
    const R = 0.35 * S * (1 + 0.1 * this.level);
    const palette = this.light ? light : dark;
    const error = this.mode === 'error';
    const darkPalette = !this.light;

    const radialFill = (
      x0: number,
      y0: number,
      r0: number,
      x1: number,
      y1: number,
      r1: number,
      stops: [number, string][],
    ) => {
      const gradient = g.createRadialGradient(x0, y0, r0, x1, y1, r1);
      for (const [at, colour] of stops) gradient.addColorStop(at, colour);
      g.fillStyle = gradient;
      g.fillRect(0, 0, W, H);
    };

    // Glow.
    const core = error ? palette.warn : palette.inner;
    radialFill(cx, cy + 0.25 * R, 0.05 * R, cx, cy, 1.02 * R, [
      [0, rgba(core, (this.light ? 0.06 : 0.22) * (0.5 + this.energy))],
      [1, rgba(core, 0)],
    ]);

    // Rim, and the highlight on the dark palette.
    if (this.light) {
      g.beginPath();
      g.arc(cx, cy, R, 0, 2 * Math.PI);
      g.strokeStyle = rgba(palette.rim, 0.18);
      g.lineWidth = Math.max(1, 0.01 * S);
      g.stroke();
    } else {
      radialFill(cx, cy, 0.78 * R, cx, cy, 1.05 * R, [
        [0, rgba(palette.rim, 0)],
        [0.85, rgba(palette.rim, 0.18 + 0.12 * this.energy)],
        [1, rgba(palette.rim, 0)],
      ]);
      const hx = cx - R * (0.35 + 0.1 * orbNoise(0.3 * this.clock, 1));
      const hy = cy - R * (0.42 + 0.08 * orbNoise(0.25 * this.clock, 2));
      radialFill(hx, hy, 0, hx, hy, 0.38 * R, [
        [0, 'rgba(255,255,255,0.16)'],
        [1, 'rgba(255,255,255,0)'],
      ]);
    }

    g.lineCap = 'round';
    g.lineJoin = 'round';

    // Inner ribbons.
    if (darkPalette) {
      const base =
        this.mode === 'listening' ? 0.3 + 1.1 * this.level : this.mode === 'thinking' ? 0.5 : 0.22;
      const strength = base * (1 - 0.7 * this.fold);
      g.globalCompositeOperation = 'lighter';
      for (let n = 0; n < 2; n++) {
        const q = 7.31 * n + 1.7;
        const colour = error ? palette.warn : palette.rings[2 * n];
        const points: [number, number][] = [];
        for (let k = 0; k <= 26; k++) {
          const u = k / 26;
          let x = Math.sin(2 * Math.PI * 0.75 * u + 2.2 * orbNoise(0.6 * this.clock, q) + 2.1 * n) * 0.62 * R;
          let y =
            Math.sin(2 * Math.PI * 1.2 * u + 2.4 * orbNoise(0.45 * this.clock, q + 3) + n) * 0.5 * R +
            orbNoise(0.5 * this.clock + 3 * u, q + 5) * 0.18 * R;
          const distance = Math.hypot(x, y);
          if (distance > 0.82 * R) {
            x *= (0.82 * R) / distance;
            y *= (0.82 * R) / distance;
          }
          points.push([cx + x, cy + y]);
        }
        for (const [width, opacity] of [
          [0.13, 0.04],
          [0.06, 0.08],
          [0.018, 0.2],
        ]) {
          g.beginPath();
          points.forEach(([x, y], i) => (i === 0 ? g.moveTo(x, y) : g.lineTo(x, y)));
          g.strokeStyle = rgba(colour, opacity * strength);
          g.lineWidth = Math.max(0.6, width * S);
          g.stroke();
        }
      }
      g.globalCompositeOperation = 'source-over';
    }

    // Rings, cut into pieces and drawn back to front.
    const pieces: Piece[] = [];
    const colours = pieceColours(palette, error);
    for (let e = 0; e < 5; e++) {
      const q = 3.17 * e + 0.5;
      const d = e % 2 === 0 ? 1 : -1;
      let tilt = 0.35 + (1.05 * e) / 4 + 1.35 * this.energy * orbNoise(this.clock * (0.5 + 0.13 * e), q);
      let turn =
        1.7 * e + d * this.clock * (0.4 + 0.15 * e) + 1.8 * this.energy * orbNoise(0.4 * this.clock, q + 9);
      tilt = tilt * (1 - this.align) + 1.05 * this.align;
      turn = turn * (1 - this.align) + (this.gyro + 0.25 * e) * this.align;
      tilt *= 1 - this.fold;
      if (error) tilt += (this.random() - 0.5) * 0.1;

      const a = [Math.sin(tilt) * Math.cos(turn), Math.sin(tilt) * Math.sin(turn), Math.cos(tilt)];
      let b = [-a[1], a[0], 0];
      const length = Math.hypot(b[0], b[1]);
      b = length < 0.0001 ? [1, 0, 0] : [b[0] / length, b[1] / length, 0];
      const c = [-a[2] * b[1], a[2] * b[0], a[0] * b[1] - a[1] * b[0]];

      const frac = (x: number) => x - Math.floor(x);
      const rho =
        R *
        (1 + 0.13 * this.level * Math.sin(9 * this.t + 1.7 * e)) *
        ((0.8 + 0.2 * frac(0.37 * e)) * (1 - this.fold) + this.fold);
      const ripple = (0.015 + 0.05 * this.energy) * (1 - this.fold);

      let points: [number, number][] = [];
      let depths: number[] = [];
      let piece = 0;
      for (let i = 0; i <= 64; i++) {
        const theta = (2 * Math.PI * i) / 64;
        const r = rho * (1 + ripple * orbNoise(2 * theta + 1.3 * this.clock, q + 4));
        const px = r * (Math.cos(theta) * b[0] + Math.sin(theta) * c[0]);
        const py = r * (Math.cos(theta) * b[1] + Math.sin(theta) * c[1]);
        const pz = r * (Math.cos(theta) * b[2] + Math.sin(theta) * c[2]);
        points.push([cx + px, cy - py]);
        depths.push(pz);
        if (points.length === 7 || i === 64) {
          if (points.length > 1) {
            pieces.push({
              points,
              depth: depths.reduce((sum, z) => sum + z, 0) / depths.length,
              colour: colours[e][piece++],
            });
          }
          points = [points[points.length - 1]];
          depths = [depths[depths.length - 1]];
        }
      }
    }
    pieces.sort((p, q) => p.depth - q.depth);
    const base = Math.max(1, 0.013 * S);
    for (const piece of pieces) {
      const k = (piece.depth / R + 1) / 2;
      const opacity = 0.25 + 0.75 * k;
      const width = base * (0.55 + k);
      const path = () => {
        g.beginPath();
        piece.points.forEach(([x, y], i) => (i === 0 ? g.moveTo(x, y) : g.lineTo(x, y)));
      };
      g.strokeStyle = piece.colour;
      if (darkPalette) {
        path();
        g.globalAlpha = opacity * 0.12;
        g.lineWidth = width * 3.2;
        g.stroke();
      }
      path();
      g.globalAlpha = opacity;
      g.lineWidth = width;
      g.stroke();
    }
    g.globalAlpha = 1;

    // Motes.
    if (this.motes.length > 0) {
      if (darkPalette) g.globalCompositeOperation = 'lighter';
      for (const mote of this.motes) {
        g.beginPath();
        g.arc(cx + mote.x * R, cy + mote.y * R, Math.max(0.5, mote.size * S), 0, 2 * Math.PI);
        g.fillStyle = rgba(palette.dust, Math.sin(Math.PI * mote.life) * 0.8);
        g.fill();
      }
      g.globalCompositeOperation = 'source-over';
    }

    // The insert flash.
    const age = this.t - this.stateT;
    if (this.mode === 'inserted' && age < 0.8) {
      const k = 1 - age / 0.8;
      const grow = 1 - k * k * k;
      g.beginPath();
      g.arc(cx, cy, R * (1 + 0.25 * grow), 0, 2 * Math.PI);
      g.strokeStyle = rgba(palette.rings[0], k);
      g.lineWidth = base * (2 + 3 * k);
      g.stroke();
    }
  }
}
