// The pill's document: applies the machine's layouts to the pill element,
// renders the words and measures how many lines they take.

import { LINE_HEIGHT, MAX_LINES, layoutClasses, type Layout, type PillView } from './pill-machine';

const latin = /[A-Za-z]/;

// A word's classes: `w`, plus `latin` (set in the Latin font), and
// `settling` for the newest `settling` words or else `older` for all but the
// newest `keep`. `fromEnd` is 1 for the newest word.
function wordClass(word: string, fromEnd: number, settling: number, keep: number | null): string {
  return (
    'w' +
    (latin.test(word) ? ' latin' : '') +
    (fromEnd <= settling ? ' settling' : keep !== null && fromEnd > keep ? ' older' : '')
  );
}

// One block of words, marked by `wordClass`, with single blanks between
// them. Neighbouring words that carry the same classes share one inline
// element of class `w`: a long transcript then lays out as a handful of runs
// rather than hundreds of elements, with the same line breaks. Words come
// from outside, so they go in as text only.
export function renderWords(
  container: HTMLElement,
  words: readonly string[],
  settling: number,
  keep: number | null,
): void {
  const block = document.createElement('div');
  const count = words.length;
  let run: HTMLSpanElement | null = null;
  let runClass = '';
  words.forEach((word, i) => {
    const className = wordClass(word, count - i, settling, keep);
    if (run && className === runClass && !className.includes('latin')) {
      run.append(` ${word}`);
      return;
    }
    if (i > 0) block.append(' ');
    run = document.createElement('span');
    run.className = runClass = className;
    run.textContent = word;
    block.append(run);
  });
  container.replaceChildren(block);
}

const sameWords = (a: readonly string[], b: readonly string[]) =>
  a === b || (a.length === b.length && a.every((word, i) => word === b[i]));

// Only the newest four lines of words can be seen, so a long transcript
// need not be laid out whole on every partial: once the words on display
// take more than DROP_AFTER_LINES lines, the oldest whole lines are counted
// and taken out, leaving KEPT_LINES (the four shown, and room for a revised
// partial to reflow). Lines break greedily from the first word on, so the
// words after a line break lay out the same without the ones before it.
const DROP_AFTER_LINES = 10;
const KEPT_LINES = 6;

// Words that were laid out and taken out: at `width` they fill `lines`
// whole lines at the start of every list of words that begins with them.
interface Head {
  width: number;
  words: readonly string[];
  lines: number;
}

const noHead: Head = { width: 0, words: [], lines: 0 };

// The words are laid out in a block of the fixed width of their layout
// (478 px in the line, 634 px in the card), so the pill's size transitions
// never reflow them. Lines are measured where the words are shown when they
// are shown, so a live transcript is laid out once per partial; before the
// words show (the first partial) the off-screen box measures them. Each
// word on display keeps its own element from one partial to the next: a
// new partial changes the few words that differ and adds the new ones.
export class PillDocument implements PillView {
  private readonly measured = new Map<number, { words: readonly string[]; lines: number }>();
  private head: Head = noHead;
  private block: HTMLDivElement | null = null;
  private spans: HTMLSpanElement[] = [];

  constructor(private readonly doc: Document = document) {}

  private el(id: string): HTMLElement {
    return this.doc.getElementById(id) as HTMLElement;
  }

  measureLines(words: readonly string[], width: number, settling: number, keep: number | null): number {
    // Layouts that change no word (the microphone starting, the key
    // released, hands-free) measure nothing.
    const last = this.measured.get(width);
    if (last && sameWords(last.words, words)) return last.lines;
    const text = this.el('text');
    let lines: number;
    if (text.offsetParent !== null) {
      const block = this.show(text, words, width, settling, keep);
      const shown = Math.round(block.offsetHeight / LINE_HEIGHT);
      lines = Math.max(1, this.head.lines + shown);
      if (shown > DROP_AFTER_LINES) this.dropLines(words, width, shown - KEPT_LINES);
    } else {
      const box = this.el('measure');
      box.style.width = `${width}px`;
      renderWords(box, words, settling, keep);
      lines = Math.max(1, Math.round(box.scrollHeight / LINE_HEIGHT));
    }
    this.measured.set(width, { words, lines });
    return lines;
  }

  // Shows the words after the head in the text's block at `width`. The
  // lines on display must all come from those words: a partial that
  // reaches only a little past the head (the server took many words back)
  // is laid out again from its first word.
  private show(
    text: HTMLElement,
    words: readonly string[],
    width: number,
    settling: number,
    keep: number | null,
  ): HTMLDivElement {
    const head = this.head;
    if (head.width !== width || words.length < head.words.length || head.words.some((w, i) => w !== words[i])) {
      this.head = noHead;
    }
    const block = this.layOut(text, words, width, settling, keep);
    if (this.head.lines > 0 && Math.round(block.offsetHeight / LINE_HEIGHT) < MAX_LINES) {
      this.head = noHead;
      this.layOut(text, words, width, settling, keep);
    }
    return block;
  }

  // Puts the words after the head into the block, reusing the elements of
  // the words already there.
  private layOut(
    text: HTMLElement,
    words: readonly string[],
    width: number,
    settling: number,
    keep: number | null,
  ): HTMLDivElement {
    if (!this.block || this.block.parentNode !== text) {
      this.block = this.doc.createElement('div');
      this.spans = [];
      text.replaceChildren(this.block);
    }
    const block = this.block;
    if (block.style.width !== `${width}px`) block.style.width = `${width}px`;
    const from = this.head.words.length;
    const count = words.length - from;
    const spans = this.spans;
    for (let i = 0; i < count; i++) {
      const word = words[from + i];
      let span = spans[i];
      if (!span) {
        span = this.doc.createElement('span');
        if (i > 0) block.append(' ');
        block.append(span);
        spans.push(span);
      }
      if (span.textContent !== word) span.textContent = word;
      const className = wordClass(word, words.length - from - i, settling, keep);
      if (span.className !== className) span.className = className;
    }
    while (spans.length > count) {
      const span = spans.pop() as HTMLSpanElement;
      if (span.previousSibling) span.previousSibling.remove();
      span.remove();
    }
    return block;
  }

  // Takes the first `lines` lines of the block out and counts them in the
  // head. The layout is current here: the positions cost no new layout.
  private dropLines(words: readonly string[], width: number, lines: number): void {
    const spans = this.spans;
    const top = spans[0].offsetTop;
    const lineOf = (span: HTMLElement) => Math.round((span.offsetTop - top) / LINE_HEIGHT);
    // The first word of line `lines`: a word never breaks across lines.
    let low = 0;
    let high = spans.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (lineOf(spans[middle]) >= lines) high = middle;
      else low = middle + 1;
    }
    if (low === 0 || low === spans.length) return;
    for (const span of spans.slice(0, low)) {
      span.nextSibling?.remove();
      span.remove();
    }
    this.spans = spans.slice(low);
    const head = this.head;
    this.head = {
      width,
      words: words.slice(0, head.words.length + low),
      lines: head.lines + lines,
    };
  }

  apply(layout: Layout): void {
    const pill = this.el('pill');
    if (!pill.classList.contains(layout.cls)) {
      pill.classList.remove(...layoutClasses);
      pill.classList.add(layout.cls);
    }
    // Without animation everything jumps at once, the opacity included.
    pill.style.transitionDuration = layout.animate ? '' : '0s';
    pill.style.height = layout.cardHeight === null ? '' : `${layout.cardHeight}px`;
    this.el('status').textContent = layout.status;
    this.el('note').textContent = layout.note;
    this.el('hint').textContent = layout.hint;
    this.el('footer-hint').textContent = layout.footer;
    this.el('fold').textContent = layout.fold;
    if (layout.words) {
      const text = this.el('text');
      const { list, settling, keep, width, height } = layout.words;
      this.show(text, list, width, settling, keep);
      text.style.height = height === null ? '' : `${height}px`;
    }
  }

  setVisible(visible: boolean): void {
    this.el('pill').classList.toggle('visible', visible);
  }

  setClock(text: string): void {
    this.el('time').textContent = text;
  }
}
