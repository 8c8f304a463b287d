// Whether a tray on the desktop shows the program's icon. The pages point
// to the tray only while one does; otherwise they say that the program runs
// on in the background, and the main window offers the tray menu's items.
import { invoke } from './core';
import { listen } from './event';

type Render = (shown: boolean) => void;

const renders: Render[] = [];
let shown: boolean | null = null;
let asked = false;

function show(next: boolean): void {
  shown = next;
  for (const render of renders) render(next);
}

// Calls `render` with the tray's state once it is known, and again each
// time a tray comes or goes. Until then the pages keep their markup.
export function followTray(render: Render): void {
  renders.push(render);
  if (shown !== null) render(shown);
  if (asked) return;
  asked = true;
  void listen<{ shown: boolean }>('tray', ({ payload }) => show(payload.shown));
  invoke<{ shown: boolean }>('tray_status').then(
    (state) => show(state.shown),
    () => {}, // the pages keep what they say
  );
}

// What the tray menu's item `id` does ("setup", "quit"), from a button.
export function pickTrayMenuItem(id: 'setup' | 'quit'): void {
  invoke('tray_menu_item', { id }).catch(() => {});
}
