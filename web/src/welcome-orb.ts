// The onboarding's welcome orb: created idle at page load, animated only
// while the onboarding overlay is shown (the loop ends by itself at the
// first frame after the overlay was hidden).
import { Orb } from './orb';

let orb: Orb | null = null;
let running = false;
let lastFrame = 0;

export function createWelcomeOrb(): void {
  const canvas = document.getElementById('ob-orb');
  if (!(canvas instanceof HTMLCanvasElement)) return;
  orb = new Orb(canvas);
  orb.setMode('idle');
  lastFrame = performance.now();
}

export function startWelcomeOrb(): void {
  if (!orb || running) return;
  running = true;
  lastFrame = performance.now();
  const frame = (now: number) => {
    if (document.getElementById('onboarding')?.hidden !== false || !orb) {
      running = false;
      return;
    }
    orb.frame(Math.min(0.05, Math.max(0, (now - lastFrame) / 1000)));
    lastFrame = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}
