// The pill's document: applies the machine's layouts to the pill element,
// renders the words and measures how many lines they take.

import { LINE_HEIGHT, layoutClasses, type Layout, type PillView } from './pill-machine';

const latin = /[A-Za-z]/;

// One block of words, each marked `latin` (set in the Latin font),
// `settling` (the newest `settling` words) or `older` (all but the newest
// `keep`), with single blanks between them. Neighbouring words that carry
// the same classes share one inline element of class `w`: a long transcript
// then lays out as a handful of runs rather than hundreds of elements, with
// the same line breaks. Words come from outside, so they go in as text only.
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
    const fromEnd = count - i;
    const className =
      'w' +
      (latin.test(word) ? ' latin' : '') +
      (fromEnd <= settling ? ' settling' : keep !== null && fromEnd > keep ? ' older' : '');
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

interface Rendered {
  words: readonly string[];
  settling: number;
  keep: number | null;
  width: number;
}

// The words are laid out in a block of the fixed width of their layout
// (478 px in the line, 634 px in the card), so the pill's size transitions
// never reflow them. Lines are measured where the words are shown when they
// are shown, so a live transcript is laid out once per partial; before the
// words show (the first partial) the off-screen box measures them.
export class PillDocument implements PillView {
  private readonly measured = new Map<number, { words: readonly string[]; lines: number }>();
  private rendered: Rendered | null = null;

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
    let height: number;
    if (text.offsetParent !== null) {
      this.show(text, { words, settling, keep, width });
      height = (text.firstElementChild as HTMLElement).offsetHeight;
    } else {
      const box = this.el('measure');
      box.style.width = `${width}px`;
      renderWords(box, words, settling, keep);
      height = box.scrollHeight;
    }
    const lines = Math.max(1, Math.round(height / LINE_HEIGHT));
    this.measured.set(width, { words, lines });
    return lines;
  }

  private show(text: HTMLElement, wanted: Rendered): void {
    const now = this.rendered;
    if (
      now &&
      text.firstElementChild &&
      now.width === wanted.width &&
      now.settling === wanted.settling &&
      now.keep === wanted.keep &&
      sameWords(now.words, wanted.words)
    ) {
      return;
    }
    renderWords(text, wanted.words, wanted.settling, wanted.keep);
    (text.firstElementChild as HTMLElement).style.width = `${wanted.width}px`;
    this.rendered = wanted;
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
    this.el('hint').textContent = layout.hint;
    this.el('footer-hint').textContent = layout.footer;
    this.el('fold').textContent = layout.fold;
    if (layout.words) {
      const text = this.el('text');
      const { list, settling, keep, width, height } = layout.words;
      this.show(text, { words: list, settling, keep, width });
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
