// Outside the program (a plain browser during development) the pill has no
// core to listen to: this plays a short sample dictation instead.

const sample = ['سلام', 'سلام، امروز', 'سلام، امروز هوا', 'سلام، امروز هوا خیلی خوب است.'];

export function runDemo(show: (text: string) => void, intervalMs = 600): () => void {
  let step = 0;
  show(sample[0]);
  const timer = setInterval(() => {
    step = (step + 1) % sample.length;
    show(sample[step]);
  }, intervalMs);
  return () => clearInterval(timer);
}
