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

export class PillDocument implements PillView {
  constructor(private readonly doc: Document = document) {}

  private el(id: string): HTMLElement {
    return this.doc.getElementById(id) as HTMLElement;
  }

  // The last measurement per width: layouts that change no word (the
  // microphone starting, the key released, hands-free) measure nothing.
  private measured = new Map<number, { words: readonly string[]; lines: number }>();

  measureLines(words: readonly string[], width: number): number {
    const last = this.measured.get(width);
    if (last && last.words.length === words.length && last.words.every((word, i) => word === words[i])) {
      return last.lines;
    }
    const box = this.el('measure');
    box.style.width = `${width}px`;
    renderWords(box, words, 0, null);
    const lines = Math.max(1, Math.round(box.scrollHeight / LINE_HEIGHT));
    this.measured.set(width, { words, lines });
    return lines;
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
      renderWords(text, layout.words.list, layout.words.settling, layout.words.keep);
      text.style.height = layout.words.height === null ? '' : `${layout.words.height}px`;
    }
  }

  setVisible(visible: boolean): void {
    this.el('pill').classList.toggle('visible', visible);
  }

  setClock(text: string): void {
    this.el('time').textContent = text;
  }
}
