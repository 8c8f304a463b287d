// The update feed "/releases/windows/latest.json" and the update packages
// "/updates/<name>".
//
// By default the feed offers the running version 0.1.1 (so nothing is
// newer) and no package exists. Tests set what is served with
//   PUT /_control/updates  {"feed_status": 200, "feed": {…} | "feed_raw": "…",
//                           "package_file": "/path/to/package.tar.gz",
//                           "package_mode": "normal"}
// (every key optional; a key left out keeps its value). Package modes:
//   normal       Content-Length, the file in 64 KiB pieces
//   no-length    chunked, no Content-Length
//   corrupt      as normal, with one byte of the middle changed
//   cut          Content-Length, half the file, then the connection closes
//   status-<N>   status N with a short body
// Each feed and package request is logged.
import fs from 'node:fs';

const PIECE = 64 * 1024;

export function register(app) {
  const state = {
    feedStatus: 200,
    feed: { version: '0.1.1', notes: null, platforms: {} },
    feedRaw: null,
    packageFile: null,
    packageMode: 'normal',
  };

  app.http('PUT', '/_control/updates', (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      let control;
      try { control = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch {
        res.writeHead(400).end('not json');
        return;
      }
      if ('feed_status' in control) state.feedStatus = control.feed_status;
      if ('feed' in control) { state.feed = control.feed; state.feedRaw = null; }
      if ('feed_raw' in control) state.feedRaw = control.feed_raw;
      if ('package_file' in control) state.packageFile = control.package_file;
      if ('package_mode' in control) state.packageMode = control.package_mode;
      res.writeHead(204).end();
    });
  });

  app.http('GET', '/releases/windows/latest.json', (req, res) => {
    app.log({ endpoint: '/releases/windows/latest.json', event: 'request', user_agent: req.headers['user-agent'] ?? null });
    const body = state.feedRaw ?? JSON.stringify(state.feed);
    res.writeHead(state.feedStatus, { 'content-type': 'application/json' });
    res.end(state.feedStatus >= 200 && state.feedStatus < 300 ? body : '{"error":"feed"}');
  });

  app.http('GET', /^\/updates\/[^/]+$/, (req, res, url) => {
    app.log({ endpoint: '/updates', event: 'request', path: url.pathname, mode: state.packageMode });
    const status = /^status-(\d{3})$/.exec(state.packageMode);
    if (status) {
      res.writeHead(Number(status[1]), { 'content-type': 'text/plain' });
      res.end('no package here');
      return;
    }
    if (!state.packageFile || !fs.existsSync(state.packageFile)) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const bytes = Buffer.from(fs.readFileSync(state.packageFile));
    if (state.packageMode === 'corrupt') bytes[bytes.length >> 1] ^= 0x01;
    const headers = { 'content-type': 'application/gzip' };
    if (state.packageMode !== 'no-length') headers['content-length'] = String(bytes.length);
    res.writeHead(200, headers);
    const end = state.packageMode === 'cut' ? bytes.length >> 1 : bytes.length;
    let at = 0;
    const next = () => {
      if (at >= end) {
        if (state.packageMode === 'cut') res.socket.destroy();
        else res.end();
        return;
      }
      const piece = bytes.subarray(at, Math.min(at + PIECE, end));
      at += piece.length;
      if (res.write(piece)) setImmediate(next);
      else res.once('drain', next);
    };
    next();
  });
}
