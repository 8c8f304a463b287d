// Without a compositing manager nothing shows through the pill's window, so
// the program offers a "contentShape" handler instead: the page tells it
// where the pill is, and the window is cut to that.

interface ShapeHandler {
  postMessage(message: string): void;
}

export interface ContentShape {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

const nothing: ContentShape = { x: 0, y: 0, width: 0, height: 0, radius: 0 };

// The whole pixels the element covers, with its corner radius; nothing
// while it is not shown.
export function shapeOf(element: HTMLElement, shown: boolean): ContentShape {
  if (!shown) return nothing;
  const box = element.getBoundingClientRect();
  const x = Math.floor(box.left),
    y = Math.floor(box.top);
  return {
    x,
    y,
    width: Math.ceil(box.right) - x,
    height: Math.ceil(box.bottom) - y,
    radius: parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0,
  };
}

// Reports the pill's shape whenever its size or state changes; false when
// the window shows through by itself (no handler offered).
export function followContentShape(pill: HTMLElement): boolean {
  const handler = (globalThis as { webkit?: { messageHandlers?: { contentShape?: ShapeHandler } } }).webkit
    ?.messageHandlers?.contentShape;
  if (!handler) return false;
  // A cut window cannot fade or slide: the pill takes its place at once.
  document.documentElement.classList.add('cut-window');
  let last = '';
  const report = () => {
    const message = JSON.stringify(shapeOf(pill, pill.classList.contains('visible')));
    if (message === last) return;
    last = message;
    handler.postMessage(message);
  };
  new ResizeObserver(report).observe(pill);
  new MutationObserver(report).observe(pill, { attributes: true, attributeFilter: ['class'] });
  report();
  return true;
}
