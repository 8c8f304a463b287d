// The onboarding's welcome orb: idle, and drawn at the pace its motion
// needs only while it is on show (the overlay open at its welcome step) in
// a page that can be seen; otherwise no frame or timer of it runs.
import { Orb } from './orb.js';
import { OrbFrames, pageFrames, pageTimers, type FrameSource, type FrameTimers, type PacedOrb } from './orb-frames.js';

export class WelcomeOrb {
  private readonly loop: OrbFrames;

  constructor(
    orb: PacedOrb,
    timers: FrameTimers,
    frames: FrameSource,
    private readonly onShow: () => boolean,
  ) {
    this.loop = new OrbFrames(orb, timers, frames);
  }

  // The overlay, its steps or the page's visibility changed.
  update(): void {
    if (!this.onShow()) this.loop.stop();
    else if (this.loop.running) this.loop.visibilityChanged();
    else this.loop.start();
  }
}

export function createWelcomeOrb(): void {
  const canvas = document.getElementById('ob-orb');
  const overlay = document.getElementById('onboarding');
  if (!(canvas instanceof HTMLCanvasElement) || !overlay) return;
  const welcome = new WelcomeOrb(new Orb(canvas), pageTimers, pageFrames, () => canvas.closest('[hidden]') === null);
  // The overlay and its steps are shown and hidden through their `hidden`
  // attribute, by whoever does it.
  new MutationObserver(() => welcome.update()).observe(overlay, {
    attributes: true,
    attributeFilter: ['hidden'],
    subtree: true,
  });
  document.addEventListener('visibilitychange', () => welcome.update());
  welcome.update();
}
