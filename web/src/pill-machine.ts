// The pill's state machine: it follows one dictation at a time from the
// core's events and decides what the pill shows and when it goes away. It
// touches no document itself: a view lays out what it decides, and clocks,
// timers and animation frames come in from outside, so it runs the same in
// the page, in the preview and under test.

import type { OrbMode } from './orb';
// Named with its extension: node loads this module in the tests as it is.
import { OrbFrames, type FrameSource, type FrameTimers, type PacedOrb } from './orb-frames.js';

export type PillStateName = 'hidden' | 'preparing' | 'listening' | 'live' | 'finishing' | 'done';
export type LayoutClass = 'm-listen' | 'm-line' | 'm-card' | 'm-done' | 'm-error' | 'm-note';

export const layoutClasses: readonly LayoutClass[] = ['m-listen', 'm-line', 'm-card', 'm-done', 'm-error', 'm-note'];

export const LINE_HEIGHT = 34;
export const MAX_LINES = 4;
export const KEEP_NEWEST = 22;
export const SETTLING = 2;
export const LINE_WIDTH = 478;
export const CARD_WIDTH = 634;

export interface StreamUpdate {
  id: number;
  kind: string;
  text?: string | null;
  code?: string | null;
  message?: string | null;
}
export interface InsertEvent {
  id: number;
  outcome: { kind: string; message?: string };
}
export interface ImproveEvent {
  id: number;
  kind: string;
  text?: string | null;
}

// The handlers the page and its preview drive. The microphone's events
// name the dictation they belong to (`id`): one of a dictation that has
// ended (its take opened late, say) never acts on the next one.
export interface PillHandlers {
  onStream(update: StreamUpdate): void;
  onInsert(event: InsertEvent): void;
  onImprove(event: ImproveEvent): void;
  onMicStarted(id: number): void;
  onMicLevel(rms: number, id: number): void;
  onMicFailed(message: string, id: number): void;
  // The take has ended; `stoppedEarly` is the sentence of a microphone that
  // failed before the user finished (what was said after it is lost), or
  // null.
  onMicFinished(stoppedEarly: string | null, id: number): void;
  onKeyReleased(): void;
  onHandsFree(): void;
  onCancelled(id: number): void;
  connect(target: PillWindowControl): void;
}

// What the page asks of its window: the core shows it at every dictation's
// start and hides it on request; a late result of the dictation shown last
// asks for it back.
export interface PillWindowControl {
  hide(id: number): void;
  show(id: number): void;
}

// What one layout shows; the view applies it to the document.
export interface Layout {
  cls: LayoutClass;
  animate: boolean;
  // The card's height in px; the other layouts take the style sheet's.
  cardHeight: number | null;
  status: string;
  // Under the result: why the dictation ended before the user ended it.
  note: string;
  hint: string;
  footer: string;
  fold: string;
  // The words, in the line and the card layouts only, laid out at `width`.
  words: {
    list: readonly string[];
    settling: number;
    keep: number | null;
    width: number;
    height: number | null;
  } | null;
}

export interface PillView {
  // How many lines of 34 px the words take at the given width, marked as
  // they will be shown there.
  measureLines(words: readonly string[], width: number, settling: number, keep: number | null): number;
  apply(layout: Layout): void;
  setVisible(visible: boolean): void;
  setClock(text: string): void;
}

export interface PillOrb extends PacedOrb {
  input: number;
  setMode(mode: OrbMode): void;
}

export interface PillTimers extends FrameTimers {
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export type PillFrames = FrameSource;

export const keyLabels: Readonly<Record<string, string>> = {
  right_ctrl: 'Right Ctrl',
  right_shift: 'Right Shift',
  caps_lock: 'Caps Lock',
};

export const splitWords = (text: string | null | undefined): string[] =>
  (text ?? '').split(/\s+/).filter((word) => word !== '');

export const wordCountText = (text: string): string => {
  const n = splitWords(text).length;
  return `${n} word${n === 1 ? '' : 's'}`;
};

export function errorText(error: { code: string; message: string | null }): string {
  switch (error.code) {
    case 'unauthorized':
      return 'Not signed in';
    case 'connect':
    case 'timeout':
      return 'Can’t reach the server';
    case 'connection':
      return 'Connection lost';
    default:
      return error.message || 'Something went wrong';
  }
}

// 14 px above, 24 more for the fold line once lines are cut off, the lines
// shown, and 6 + 40 px below for the orb, the clock and the footer.
export const cardHeight = (lines: number): number =>
  14 + (lines > MAX_LINES ? 24 : 0) + Math.min(lines, MAX_LINES) * LINE_HEIGHT + 6 + 40;

export const clockText = (ms: number): string => {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
};

export const foldText = (lines: number): string => {
  const h = lines - MAX_LINES;
  return h > 0 ? `↑ ${h} earlier line${h === 1 ? '' : 's'}` : '';
};

// Turns raw microphone levels into 0..1 against a slowly learnt noise floor
// and a decaying peak; the floor carries over from one dictation to the next.
export class LevelNormalizer {
  floor = 0.004;
  peak = 0.03;

  start(): void {
    this.peak = Math.max(6 * this.floor, 0.03);
  }

  normalize(rms: number): number {
    this.floor = rms < this.floor ? 0.8 * this.floor + 0.2 * rms : 0.9989 * this.floor + 0.0011 * rms;
    this.peak = Math.max(rms, 0.993 * this.peak, 6 * this.floor, 0.008);
    const gate = 1.6 * this.floor;
    if (!(this.peak > gate)) return 0;
    return Math.min(1, Math.max(0, (rms - gate) / (this.peak - gate)));
  }
}

const FINISHING_FALLBACK_MS = 4000;
const ERROR_SHOWN_MS = 4000;
const DEFERRED_HIDE_MS = 220;
const CLOCK_MS = 250;

export class PillMachine implements PillHandlers {
  state: PillStateName = 'hidden';
  id = 0;
  words: string[] = [];
  settling = 0;
  card = false;
  lines = 1;
  size = { w: 0, h: 0 };
  text = '';
  error: { code: string; message: string | null } | null = null;
  result: { text: string; error: boolean } | null = null;
  improving = false;
  handsFree = false;
  // The microphone stopped before the user did: its sentence.
  micStopped: string | null = null;
  startedAt = 0;
  keyLabel = 'Right Ctrl';
  readonly levels = new LevelNormalizer();

  private window: PillWindowControl = { hide: () => {}, show: () => {} };
  private hideTimer: unknown = null;
  private fallbackTimer: unknown = null;
  private clockTimer: unknown = null;
  private readonly orbFrames: OrbFrames;

  constructor(
    private readonly view: PillView,
    private readonly orb: PillOrb,
    private readonly timers: PillTimers,
    frames: PillFrames,
  ) {
    this.orbFrames = new OrbFrames(orb, timers, frames);
  }

  // ---- handlers -------------------------------------------------------

  connect(target: PillWindowControl): void {
    this.window = target;
  }

  onStream(update: StreamUpdate): void {
    const current = update.id === this.id;
    switch (update.kind) {
      case 'started':
        this.startDictation(update.id);
        return;
      case 'partial':
        if (!current || !['preparing', 'listening', 'live'].includes(this.state)) return;
        this.words = splitWords(update.text);
        this.settling = Math.min(SETTLING, this.words.length);
        this.text = update.text ?? '';
        this.state = 'live';
        this.orb.setMode('listening');
        this.layoutPill(true);
        return;
      case 'failed':
        if (current) this.error = { code: update.code ?? '', message: update.message ?? null };
        return;
      case 'done':
        if (!current) return;
        this.text = update.text ?? '';
        if (update.code) this.error = { code: update.code, message: update.message ?? null };
        if (/\S/.test(this.text)) {
          this.state = 'finishing';
          this.startFinishingFallback(update.id);
        } else if (this.error) {
          this.finishWith(errorText(this.error), true);
        } else {
          this.finishWith('Didn’t catch that', false);
        }
        return;
      case 'cancelled':
        if (current && this.state !== 'done') this.hidePill();
        return;
    }
  }

  onInsert(event: InsertEvent): void {
    if (event.id !== this.id) return;
    if (this.state === 'hidden') {
      // Typing waits longer for a slow program than the finishing fallback
      // waits for the insertion: a failure that comes after the pill has
      // gone brings it back.
      if (event.outcome?.kind !== 'failed') return;
      this.window.show(this.id);
      this.view.setVisible(true);
      this.orbFrames.start();
    }
    const shown: Record<string, () => void> = {
      inserted: () => this.finishWith(`Inserted · ${wordCountText(this.text)}`, false, 'inserted'),
      elevated: () => this.finishWith('Copied · press Ctrl+V', false),
      empty: () => this.finishWith('Didn’t catch that', false),
      failed: () => this.finishWith('Couldn’t insert the text', true),
    };
    const show = shown[event.outcome?.kind];
    // An outcome this page does not know leaves the fallback to end the display.
    if (!show) return;
    this.cancel('fallbackTimer');
    show();
  }

  onImprove(event: ImproveEvent): void {
    if (event.id !== this.id || this.state === 'hidden') return;
    if (event.kind === 'improving') {
      this.improving = true;
      this.result = { text: 'Polishing…', error: false };
      this.orb.setMode('thinking');
      this.layoutPill(true);
      this.scheduleHide(12000);
    } else if (event.kind === 'improved') {
      this.improving = false;
      if (event.text) this.text = event.text;
      this.finishWith(`Polished · ${wordCountText(this.text)}`, false, 'inserted');
    } else if (event.kind === 'unchanged' && this.improving) {
      this.improving = false;
      this.finishWith(`Inserted · ${wordCountText(this.text)}`, false, 'inserted');
    }
  }

  onMicStarted(id: number): void {
    if (id !== this.id || this.state !== 'preparing') return;
    this.state = this.words.length > 0 ? 'live' : 'listening';
    this.orb.setMode('listening');
    this.layoutPill(false);
  }

  onMicLevel(rms: number, id: number): void {
    if (id === this.id) this.orb.input = this.levels.normalize(rms);
  }

  onMicFailed(message: string, id: number): void {
    if (id === this.id && this.state !== 'hidden') this.finishWith(message, true);
  }

  // The result shows, whenever it comes, with the sentence under it, and
  // stays as long as an error does.
  onMicFinished(stoppedEarly: string | null, id: number): void {
    if (!stoppedEarly || id !== this.id || this.state === 'hidden') return;
    this.micStopped = stoppedEarly;
    if (this.state !== 'done') return;
    this.layoutPill(true);
    this.scheduleHide(ERROR_SHOWN_MS);
  }

  onKeyReleased(): void {
    if (!['preparing', 'listening', 'live'].includes(this.state)) return;
    this.state = 'finishing';
    this.orb.setMode('thinking');
    this.layoutPill(true);
  }

  onHandsFree(): void {
    if (this.state === 'hidden' || this.state === 'done') return;
    this.handsFree = true;
    this.layoutPill(false);
  }

  onCancelled(id: number): void {
    if (id === this.id && this.state !== 'hidden') this.hidePill();
  }

  // A new key label shows from the next layout on.
  setKey(key: unknown): void {
    if (typeof key === 'string' && Object.hasOwn(keyLabels, key)) this.keyLabel = keyLabels[key];
  }

  // ---- what the handlers do -------------------------------------------

  startDictation(id: number): void {
    this.cancel('hideTimer');
    this.cancel('fallbackTimer');
    this.id = id;
    this.words = [];
    this.settling = 0;
    this.card = false;
    this.lines = 1;
    this.size = { w: 0, h: 0 };
    this.text = '';
    this.error = null;
    this.result = null;
    this.improving = false;
    this.handsFree = false;
    this.micStopped = null;
    this.startedAt = this.timers.now();
    this.levels.start();
    this.orb.input = 0;
    this.state = 'preparing';
    this.orb.setMode('idle');
    this.layoutPill(false);
    this.view.setVisible(true);
    this.startClock();
    this.orbFrames.start();
  }

  finishWith(text: string, error: boolean, mode: OrbMode = error ? 'error' : 'idle'): void {
    this.state = 'done';
    this.result = { text, error };
    this.card = false;
    this.stopClock();
    this.orb.setMode(mode);
    this.layoutPill(true);
    this.scheduleHide(error || this.micStopped ? ERROR_SHOWN_MS : mode === 'inserted' ? 2000 : 2400);
  }

  scheduleHide(delay: number): void {
    this.cancel('hideTimer');
    const id = this.id;
    this.hideTimer = this.timers.setTimeout(() => {
      this.hideTimer = null;
      this.hidePill(id);
    }, delay);
  }

  hidePill(id = this.id): void {
    this.cancel('hideTimer');
    this.cancel('fallbackTimer');
    this.stopClock();
    this.state = 'hidden';
    this.view.setVisible(false);
    this.timers.setTimeout(() => {
      // A dictation that started meanwhile keeps the window and the orb.
      if (this.state !== 'hidden') return;
      this.window.hide(id);
      this.orbFrames.stop();
      this.orb.setMode('idle');
    }, DEFERRED_HIDE_MS);
  }

  layoutPill(animate: boolean): void {
    if (this.state === 'hidden') return;
    let cls: LayoutClass;
    let size: { w: number; h: number };
    if (this.state === 'done' && this.micStopped) {
      cls = 'm-note';
      size = { w: 560, h: 76 };
      this.size = size;
    } else if (this.state === 'done') {
      const long = this.result !== null && this.result.error && [...this.result.text].length > 24;
      cls = long ? 'm-error' : 'm-done';
      size = { w: long ? 440 : 340, h: 56 };
      this.size = size;
    } else {
      const hasWords = this.words.length > 0;
      if (!this.card && hasWords && this.view.measureLines(this.words, LINE_WIDTH, this.settling, null) > 1) {
        this.card = true;
      }
      if (this.card) {
        this.lines = this.view.measureLines(this.words, CARD_WIDTH, this.settling, KEEP_NEWEST);
        cls = 'm-card';
        size = { w: 680, h: cardHeight(this.lines) };
      } else if (hasWords) {
        cls = 'm-line';
        size = { w: 560, h: 56 };
      } else {
        cls = 'm-listen';
        size = { w: 340, h: 56 };
      }
      this.size =
        this.card || hasWords
          ? { w: Math.max(this.size.w, size.w), h: Math.max(this.size.h, size.h) }
          : size;
    }

    const finishing = this.state === 'finishing';
    const status =
      this.state === 'done'
        ? (this.result?.text ?? '')
        : this.state === 'preparing'
          ? 'Getting ready…'
          : finishing
            ? 'Finishing…'
            : 'Listening…';
    const footer = finishing
      ? 'Finishing…'
      : this.handsFree
        ? `tap ${this.keyLabel} to insert · Esc to cancel`
        : `release ${this.keyLabel} to finish`;
    const inCard = cls === 'm-card';
    this.view.apply({
      cls,
      animate,
      cardHeight: inCard ? this.size.h : null,
      status,
      note: cls === 'm-note' ? (this.micStopped ?? '') : '',
      hint: this.handsFree ? 'tap to insert' : 'release to finish',
      footer,
      fold: foldText(this.lines),
      words:
        cls === 'm-line' || inCard
          ? {
              list: this.words,
              settling: this.settling,
              keep: inCard ? KEEP_NEWEST : null,
              width: inCard ? CARD_WIDTH : LINE_WIDTH,
              height: inCard ? Math.min(this.lines, MAX_LINES) * LINE_HEIGHT : null,
            }
          : null,
    });
  }

  // ---- timers, the clock and the orb loop -----------------------------

  private cancel(which: 'hideTimer' | 'fallbackTimer'): void {
    if (this[which] !== null) this.timers.clearTimeout(this[which]);
    this[which] = null;
  }

  private startFinishingFallback(id: number): void {
    this.cancel('fallbackTimer');
    this.fallbackTimer = this.timers.setTimeout(() => {
      this.fallbackTimer = null;
      if (this.state === 'finishing' && this.id === id) this.finishWith(`Done · ${wordCountText(this.text)}`, false);
    }, FINISHING_FALLBACK_MS);
  }

  private startClock(): void {
    this.stopClock();
    const tick = () => this.view.setClock(clockText(this.timers.now() - this.startedAt));
    tick();
    this.clockTimer = this.timers.setInterval(tick, CLOCK_MS);
  }

  private stopClock(): void {
    if (this.clockTimer !== null) this.timers.clearInterval(this.clockTimer);
    this.clockTimer = null;
  }

  get orbRunning(): boolean {
    return this.orbFrames.running;
  }

  // The page's visibility changed: a hidden page draws nothing, and picks
  // the loop up again when it is shown while a dictation is on display.
  visibilityChanged(): void {
    this.orbFrames.visibilityChanged();
  }
}
