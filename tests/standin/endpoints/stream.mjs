// "/v1/stream": the streaming transcription WebSocket.
//
// The client sends {"type":"start",...}, binary audio frames, then
// {"type":"finish"} or {"type":"cancel"}; the server answers "ready",
// "partial", "final" or "error". The scenario comes from the query
// (?scenario=NAME) or from --stream-scenario; ?delay_ms= tunes slow-final and
// ?every= tunes count.
//
//   normal        ready; a partial per second of audio; final at finish (the default)
//   partials      ready and two partials at once; final (with blanks around it) at finish
//   silent        accepts the connection and never says anything
//   ready-only    ready, then nothing
//   final-early   ready and the final text right away, before any finish
//   error         an error with a code and a message
//   error-bare    an error without code and message
//   binary        ready, then a binary frame
//   garbage       a text frame that is not JSON
//   unknown-type  a message of a type the protocol does not know
//   close         closes the connection as soon as it is open
//   slow-final    ready; the final text delay_ms (default 1000) after finish
//   stall         ready, then stops reading the socket (a dead link for the client)
//   count         ready; a partial with the number of audio frames every `every` frames
//   no-upgrade    reads the upgrade request and never answers it
//   text          ready; at finish the final text given as ?text=
const WORDS = ['سلام', 'این', 'یک', 'متن', 'آزمایشی', 'است'];
const FRAMES_PER_SECOND = 20;  // 50 ms blocks

const ready = (s) => s.send({ type: 'ready' });

const scenarios = {
  normal: {
    start: ready,
    audio: (s) => { if (s.frames % FRAMES_PER_SECOND === 0) s.send({ type: 'partial', text: s.words() }); },
    finish: (s) => s.send({ type: 'final', text: s.words() }),
  },
  partials: {
    start: (s) => { ready(s); s.send({ type: 'partial', text: 'سلام' }); s.send({ type: 'partial', text: 'سلام دنیا' }); },
    finish: (s) => s.send({ type: 'final', text: '  سلام دنیا عزیز\n' }),
  },
  silent: {},
  'ready-only': { start: ready },
  'final-early': { start: (s) => { ready(s); s.send({ type: 'final', text: 'زود' }); } },
  error: { start: (s) => s.send({ type: 'error', code: 'quota_exceeded', message: 'The daily limit is reached.' }) },
  'error-bare': { start: (s) => s.send({ type: 'error' }) },
  binary: { start: (s) => { ready(s); s.ws.send(Buffer.from([1, 2, 3])); } },
  garbage: { start: (s) => s.ws.send('not json') },
  'unknown-type': { start: (s) => s.send({ type: 'hello' }) },
  close: { open: (s) => s.ws.close(1000, 'bye') },
  'slow-final': {
    start: ready,
    finish: (s) => setTimeout(() => s.send({ type: 'final', text: 'دیر' }), Number(s.query.get('delay_ms') ?? 1000)),
  },
  stall: { start: (s) => { ready(s); s.ws._socket.pause(); } },
  count: {
    start: ready,
    audio: (s) => { if (s.frames % Number(s.query.get('every') ?? 100) === 0) s.send({ type: 'partial', text: String(s.frames) }); },
    finish: (s) => s.send({ type: 'final', text: String(s.frames) }),
  },
  'no-upgrade': {},
  text: { start: ready, finish: (s) => s.send({ type: 'final', text: s.query.get('text') ?? '' }) },
};

function scenarioOf(url, app) {
  return url.searchParams.get('scenario') ?? app.options.streamScenario;
}

export function register(app) {
  const stream = (ws, url, { log }) => {
    const name = scenarioOf(url, app);
    const scenario = scenarios[name];
    if (!scenario) {
      log({ event: 'unknown-scenario', scenario: name });
      ws.close(1011, 'unknown scenario');
      return;
    }
    const session = {
      ws, query: url.searchParams, frames: 0,
      send: (message) => { if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(message)); },
      words: () => Array.from({ length: Math.max(1, Math.floor(session.frames / FRAMES_PER_SECOND)) },
        (_, i) => WORDS[i % WORDS.length]).join(' '),
    };
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        session.frames++;
        log({ event: 'binary', bytes: data.length, ...(data.length <= 4096 ? { base64: data.toString('base64') } : {}) });
        scenario.audio?.(session);
        return;
      }
      const text = data.toString('utf8');
      log({ event: 'text', data: text });
      let type = null;
      try { type = JSON.parse(text).type; } catch { /* logged; not ours to judge */ }
      if (type === 'start') scenario.start?.(session);
      else if (type === 'finish') scenario.finish?.(session);
      else if (type === 'cancel') ws.close(1000);
    });
    ws.on('close', (code, reason) => log({ event: 'close', code, reason: reason.toString() }));
    ws.on('error', (error) => log({ event: 'error', message: error.message }));
    scenario.open?.(session);
  };
  // Decides before the upgrade whether to answer it at all.
  stream.beforeUpgrade = (url, socket, upgrade, appRef) => {
    if (scenarioOf(url, appRef) !== 'no-upgrade') return false;
    appRef.log({ ...upgrade, event: 'upgrade-ignored' });
    socket.on('error', () => {});
    return true;
  };
  app.websocket('/v1/stream', stream);
}
