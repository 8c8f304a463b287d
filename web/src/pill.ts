// The pill window's page: follows the current dictation from the core's
// events. Opened in a plain browser, it plays the preview scenes instead.
import './pill.css';

import { followContentShape } from './content-shape';
import { Orb } from './orb';
import { pageFrames, pageTimers } from './orb-frames';
import {
  PillMachine,
  type ImproveEvent,
  type InsertEvent,
  type PillHandlers,
  type StreamUpdate,
} from './pill-machine';
import { PillDocument } from './pill-view';

const orb = new Orb(document.getElementById('orb') as HTMLCanvasElement);
const machine = new PillMachine(
  new PillDocument(),
  orb,
  {
    ...pageTimers,
    setInterval: (run, ms) => setInterval(run, ms),
    clearInterval: (handle) => clearInterval(handle as number),
  },
  pageFrames,
);
document.addEventListener('visibilitychange', () => machine.visibilityChanged());
followContentShape(document.getElementById('pill') as HTMLElement);

const lightScheme = matchMedia('(prefers-color-scheme: light)');
orb.light = lightScheme.matches;
lightScheme.addEventListener('change', () => (orb.light = lightScheme.matches));

void Promise.all([document.fonts.load('19px Vazirmatn'), document.fonts.load('17px Commissioner')]).then(
  () => machine.layoutPill(false),
  () => {},
);

const handlers: PillHandlers = {
  onStream: (update) => machine.onStream(update),
  onInsert: (event) => machine.onInsert(event),
  onImprove: (event) => machine.onImprove(event),
  onMicStarted: (id) => machine.onMicStarted(id),
  onMicLevel: (rms, id) => machine.onMicLevel(rms, id),
  onMicFailed: (message, id) => machine.onMicFailed(message, id),
  onMicFinished: (stoppedEarly, id) => machine.onMicFinished(stoppedEarly, id),
  onKeyReleased: () => machine.onKeyReleased(),
  onHandsFree: () => machine.onHandsFree(),
  onCancelled: (id) => machine.onCancelled(id),
  connect: (target) => machine.connect(target),
};

// The bridge exists only inside the program; a plain browser gets the preview.
const insideShell = Boolean(
  (globalThis as { webkit?: { messageHandlers?: { quillmarsh?: unknown } } }).webkit?.messageHandlers?.quillmarsh,
);
// (No top-level await: it would keep the build from sharing one file per
// module between the two pages.)
if (insideShell) {
  void Promise.all([import('./event'), import('./core')]).then(([{ listen }, { invoke }]) => {
    // The replies are not awaited: a refused hide leaves the window shown
    // but the pill invisible, a refused show the pill in a hidden window.
    handlers.connect({
      hide: (id) => void invoke('pill_hide', { id }).catch(() => {}),
      show: (id) => void invoke('pill_show', { id }).catch(() => {}),
    });
    void listen<StreamUpdate>('stream', ({ payload }) => handlers.onStream(payload));
    void listen<InsertEvent>('insert', ({ payload }) => handlers.onInsert(payload));
    void listen<ImproveEvent>('improve', ({ payload }) => handlers.onImprove(payload));
    invoke<{ key?: unknown }>('settings_get').then(
      (prefs) => machine.setKey(prefs?.key),
      () => {},
    );
    void listen<{ key?: unknown }>('settings', ({ payload }) => machine.setKey(payload?.key));
    // "key-action" needs no id: the core sends it in order with "stream".
    type MicEvent = { id?: number };
    void listen<MicEvent>('mic-started', ({ payload }) => handlers.onMicStarted(Number(payload?.id)));
    void listen<MicEvent & { rms?: number }>('mic-level', ({ payload }) =>
      handlers.onMicLevel(Number(payload?.rms) || 0, Number(payload?.id)),
    );
    void listen<MicEvent & { message?: string }>('mic-error', ({ payload }) =>
      handlers.onMicFailed(String(payload?.message ?? ''), Number(payload?.id)),
    );
    void listen<MicEvent & { stopped_early?: { message?: string } | null }>('mic-finished', ({ payload }) =>
      handlers.onMicFinished(payload?.stopped_early?.message ?? null, Number(payload?.id)),
    );
    void listen<MicEvent>('mic-cancelled', ({ payload }) => handlers.onCancelled(Number(payload?.id)));
    void listen<string>('key-action', ({ payload }) => {
      if (payload === 'end') handlers.onKeyReleased();
      else if (payload === 'hands_free') handlers.onHandsFree();
    });
  });
} else {
  void import('./pill-demo').then(({ runDemo }) => runDemo(handlers));
}
