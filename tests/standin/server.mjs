#!/usr/bin/env node
// A local stand-in for the cloud: the transcription WebSocket today, the
// HTTP services later. It listens on 127.0.0.1 only, on a free port, and
// prints one JSON line when it is ready:
//   {"event":"listening","port":41234,"http":"http://127.0.0.1:41234",
//    "ws":"ws://127.0.0.1:41234","ca":null}
// (with --tls: "https"/"wss" and "ca", the certificate authority to trust).
//
// Options:
//   --log FILE          append one JSON line per request and frame (the tests read it)
//   --tls DIR           serve TLS with a CA and a server certificate made in DIR
//   --tls-names LIST    names in the server certificate (default localhost,127.0.0.1,::1)
//   --port N            listen on N instead of a free port
//   --state-dir DIR     keep the sign-in service's users and sessions in DIR from
//                       one run to the next, and listen on the port of the run
//                       before (noted in DIR/port) while it is free
//   --parent-pid PID    exit when that process is gone (tests, scripts/start-standin)
//   --stream-scenario S default scenario of /v1/stream (see endpoints/stream.mjs)
//   --format-scenario S answer of /v1/format (see endpoints/format.mjs)
//   --format-delay-ms N delay of every /v1/format answer
//   --clips-scenario S  answers of /v1/clips (see endpoints/clips.mjs)
//   --clips-folder DIR  the recordings folder the uploads are checked against
//   --mail-fd N         write each e-mail sign-in link as one line to descriptor N
//   --open-mail         open each e-mail sign-in link (gio open), as a mail client would
//
// Each file in endpoints/ is one family of endpoints; it exports
// register(app), where app.http(method, path, handler) and
// app.websocket(path, handler) add routes (a WebSocket handler may carry
// beforeUpgrade(url, socket, entry, app) to take over the raw socket instead),
// app.log(entry) writes the request log and app.options holds the options.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { WebSocketServer } from 'ws';

import { makeStateFolder } from './lib/kept-state.mjs';
import { RequestLog } from './lib/request-log.mjs';
import { makeCertificates } from './lib/tls.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseOptions(argv) {
  const options = { log: null, tls: null, tlsNames: ['localhost', '127.0.0.1', '::1'], port: 0, parentPid: null, streamScenario: 'normal',
    formatScenario: 'rewrite', formatDelayMs: 0 };
  for (let i = 0; i < argv.length; i++) {
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    switch (argv[i]) {
      case '--log': options.log = value(); break;
      case '--tls': options.tls = value(); break;
      case '--tls-names': options.tlsNames = value().split(',').filter(Boolean); break;
      case '--port': options.port = Number(value()); break;
      case '--state-dir': options.stateDir = path.resolve(value()); break;
      case '--parent-pid': options.parentPid = Number(value()); break;
      case '--stream-scenario': options.streamScenario = value(); break;
      case '--format-scenario': options.formatScenario = value(); break;
      case '--format-delay-ms': options.formatDelayMs = Number(value()); break;
      case '--clips-scenario': options.clipsScenario = value(); break;
      case '--clips-folder': options.clipsFolder = value(); break;
      case '--mail-fd': options.mailFd = Number(value()); break;
      case '--open-mail': options.openMail = true; break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  return options;
}

const options = parseOptions(process.argv.slice(2));
if (options.stateDir) makeStateFolder(options.stateDir);
const portFile = options.stateDir ? path.join(options.stateDir, 'port') : null;
const requestLog = new RequestLog(options.log);
const httpRoutes = [];
const socketRoutes = new Map();
const app = {
  options,
  log: (entry) => requestLog.write(entry),
  http: (method, route, handler) => httpRoutes.push({ method, route, handler }),
  websocket: (route, handler) => socketRoutes.set(route, handler),
};

for (const file of fs.readdirSync(path.join(here, 'endpoints')).filter((f) => f.endsWith('.mjs')).sort()) {
  const family = await import(pathToFileURL(path.join(here, 'endpoints', file)).href);
  family.register(app);
}

let certificates = null;
if (options.tls) certificates = makeCertificates(options.tls, options.tlsNames);

const onRequest = (req, res) => {
  const url = new URL(req.url, 'http://stand-in');
  const route = httpRoutes.find((r) => r.method === req.method && (typeof r.route === 'string' ? r.route === url.pathname : r.route.test(url.pathname)));
  if (!route) {
    requestLog.write({ endpoint: url.pathname, event: 'not-found', method: req.method });
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
    return;
  }
  route.handler(req, res, url);
};
const server = certificates
  ? https.createServer({ key: certificates.key, cert: certificates.cert }, onRequest)
  : http.createServer(onRequest);

const sockets = new WebSocketServer({ noServer: true, maxPayload: 16 << 20 });
let nextConnection = 1;
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://stand-in');
  const handler = socketRoutes.get(url.pathname);
  const connection = nextConnection++;
  const upgrade = { endpoint: url.pathname, connection, event: 'upgrade', query: Object.fromEntries(url.searchParams),
    headers: req.headers, servername: socket.servername ?? null };
  if (!handler) {
    requestLog.write({ ...upgrade, event: 'not-found' });
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  // A scenario may decline to answer at all: it then owns the raw socket.
  if (handler.beforeUpgrade?.(url, socket, upgrade, app)) return;
  requestLog.write(upgrade);
  sockets.handleUpgrade(req, socket, head, (ws) => handler(ws, url, { connection, log: (e) => requestLog.write({ endpoint: url.pathname, connection, ...e }) }));
});

// The port of the run before, unless --port names one: the address stays
// the same from one run to the next while nothing else has taken it.
const keptPort = () => {
  try {
    return Number(fs.readFileSync(portFile, 'utf8').trim()) || 0;
  } catch {
    return 0;
  }
};
const wanted = options.port || (portFile ? keptPort() : 0);
server.once('error', (error) => {
  if (error.code !== 'EADDRINUSE' || !wanted || options.port) throw error;
  server.listen(0, '127.0.0.1');
});
server.listen(wanted, '127.0.0.1');
server.once('listening', () => {
  const { port } = server.address();
  if (portFile) fs.writeFileSync(portFile, `${port}\n`, { mode: 0o600 });
  const secure = Boolean(certificates);
  process.stdout.write(JSON.stringify({
    event: 'listening', port,
    http: `${secure ? 'https' : 'http'}://127.0.0.1:${port}`,
    ws: `${secure ? 'wss' : 'ws'}://127.0.0.1:${port}`,
    ca: certificates?.caFile ?? null,
  }) + '\n');
});

if (options.parentPid) {
  setInterval(() => {
    try { process.kill(options.parentPid, 0); } catch { process.exit(0); }
  }, 500).unref();
}
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
