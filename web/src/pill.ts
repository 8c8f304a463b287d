import './pill.css';

import { Orb } from './orb';

const text = document.getElementById('text') as HTMLElement;
const show = (value: string) => (text.textContent = value);
new Orb(document.getElementById('orb') as HTMLCanvasElement);

type StreamUpdate = { id: number; kind: string; text?: string | null };

// The bridge exists only inside the program; a plain browser gets the demo.
const insideShell = Boolean((globalThis as { webkit?: { messageHandlers?: { quillmarsh?: unknown } } }).webkit
  ?.messageHandlers?.quillmarsh);
// (No top-level await: it would keep the build from sharing one file per
// module between the two pages.)
if (insideShell) {
  void Promise.all([import('./event'), import('./core')]).then(([{ listen }]) =>
    listen<StreamUpdate>('stream', ({ payload }) => show(payload.text ?? '')),
  );
} else {
  void import('./pill-demo').then(({ runDemo }) => runDemo(show));
}
