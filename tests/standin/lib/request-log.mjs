// The request log: one JSON object per line, written at once so that a test
// that saw the server's answer also finds the request that caused it.
import fs from 'node:fs';

export class RequestLog {
  constructor(file) {
    this.fd = file ? fs.openSync(file, 'a') : null;
    this.started = process.hrtime.bigint();
    this.sequence = 0;
  }

  write(entry) {
    if (this.fd === null) return;
    const at_ms = Number((process.hrtime.bigint() - this.started) / 1000n) / 1000;
    fs.writeSync(this.fd, JSON.stringify({ seq: ++this.sequence, at_ms, ...entry }) + '\n');
  }
}
