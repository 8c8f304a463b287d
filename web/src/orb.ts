// The orb: a soft disc whose size follows the microphone level (0 to 1).

export class Orb {
  private level = 0;

  constructor(private readonly canvas: HTMLCanvasElement) {
    this.draw();
  }

  setLevel(level: number): void {
    this.level = Math.min(1, Math.max(0, level));
    this.draw();
  }

  private draw(): void {
    const context = this.canvas.getContext('2d');
    if (!context) return;
    const { width, height } = this.canvas;
    const radius = (Math.min(width, height) / 2) * (0.6 + 0.4 * this.level);
    context.clearRect(0, 0, width, height);
    const gradient = context.createRadialGradient(width / 2, height / 2, 0, width / 2, height / 2, radius);
    gradient.addColorStop(0, '#8fb7ff');
    gradient.addColorStop(1, 'rgba(78, 120, 220, 0)');
    context.fillStyle = gradient;
    context.beginPath();
    context.arc(width / 2, height / 2, radius, 0, Math.PI * 2);
    context.fill();
  }
}
