// "/v1/clips": clip sharing. The client posts
// {"app_version","audio","consent","heard","language","said"} (members in
// that order, audio in base64) without any token and gets 201 {"code":…};
// DELETE "/v1/clips/<code>" answers 204 for a code it gave out and 404 for
// any other. The scenario comes from --clips-scenario:
//
//   accept         201 {"code":"clip-<n>"} (the default)
//   odd-code       201 with a code holding "/", "." and a blank: "a/b ..c"
//   no-code        201 {}
//   too-large      422 {"error":"too_large"}
//   mystery        400 {"error":"mystery"}
//   daily-limit    429
//   unavailable    503 (also for DELETE)
//   garbage        500 with a body that is not JSON (also for DELETE)
//   silent         never answers (also for DELETE)
//   slow-accept    as accept, one second later
//   huge-created   201 {"code":…} padded past 64 KiB
//   cut-created    201 whose body breaks off after a few bytes
//   huge-limit     429 with a body past 64 KiB
//
// With --clips-folder DIR each upload's log entry names the file in DIR whose
// bytes equal the audio (audio_file, null when none does).
import fs from 'node:fs';
import path from 'node:path';

import { readJsonBody } from '../lib/body.mjs';

const MAX_BODY = 16 << 20;
const MEMBERS = ['app_version', 'audio', 'consent', 'heard', 'language', 'said'];

const shareAnswers = {
  accept: (n) => ({ status: 201, body: { code: `clip-${n}` } }),
  'odd-code': () => ({ status: 201, body: { code: 'a/b ..c' } }),
  'no-code': () => ({ status: 201, body: {} }),
  'too-large': () => ({ status: 422, body: { error: 'too_large' } }),
  mystery: () => ({ status: 400, body: { error: 'mystery' } }),
  'daily-limit': () => ({ status: 429, body: { error: 'daily_limit' } }),
  unavailable: () => ({ status: 503, body: null }),
  garbage: () => ({ status: 500, raw: 'oops, not json' }),
  silent: () => null,
  'slow-accept': (n) => ({ status: 201, body: { code: `clip-${n}` }, delayMs: 1000 }),
  'huge-created': (n) => ({ status: 201, body: { code: `clip-${n}`, padding: 'x'.repeat(70 * 1024) } }),
  'cut-created': () => ({ status: 201, cut: '{"code":"cl' }),
  'huge-limit': () => ({ status: 429, body: { error: 'daily_limit', padding: 'x'.repeat(70 * 1024) } }),
};

function fileHolding(folder, bytes) {
  if (!folder) return null;
  let names = [];
  try { names = fs.readdirSync(folder); } catch { return null; }
  for (const name of names) {
    try {
      if (fs.readFileSync(path.join(folder, name)).equals(bytes)) return name;
    } catch { /* a folder or a vanished file */ }
  }
  return null;
}

function answer(res, reply) {
  if (reply.cut !== undefined) {
    res.writeHead(reply.status, { 'content-type': 'application/json', 'content-length': 1000 });
    res.write(reply.cut, () => res.destroy());
  } else if (reply.raw !== undefined) {
    res.writeHead(reply.status, { 'content-type': 'text/plain' });
    res.end(reply.raw);
  } else if (reply.body === null) {
    res.writeHead(reply.status);
    res.end();
  } else {
    res.writeHead(reply.status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(reply.body));
  }
}

export function register(app) {
  const scenario = app.options.clipsScenario ?? 'accept';
  const folder = app.options.clipsFolder ?? null;
  if (!shareAnswers[scenario]) throw new Error(`unknown clips scenario ${scenario}`);
  const given = new Set();
  let next = 1;

  app.http('POST', '/v1/clips', (req, res) => {
    readJsonBody(req, MAX_BODY, (request) => {
      const keys = request && typeof request === 'object' ? Object.keys(request) : null;
      const audio = typeof request?.audio === 'string' ? Buffer.from(request.audio, 'base64') : null;
      app.log({
        endpoint: '/v1/clips', event: 'share', method: 'POST',
        authorization: req.headers.authorization ?? null,
        user_agent: req.headers['user-agent'] ?? null,
        content_type: req.headers['content-type'] ?? null,
        expect: req.headers.expect ?? null,
        members: keys,
        members_in_order: JSON.stringify(keys) === JSON.stringify(MEMBERS),
        audio_is_base64: typeof request?.audio === 'string' && audio.toString('base64') === request.audio,
        audio_bytes: audio?.length ?? null,
        audio_file: audio ? fileHolding(folder, audio) : null,
        app_version: request?.app_version ?? null, consent: request?.consent ?? null, heard: request?.heard ?? null,
        language: request?.language ?? null, said: request?.said ?? null,
      });
      const reply = shareAnswers[scenario](next);
      if (!reply) return;  // silent: the client's time limit ends it
      if (reply.status === 201 && typeof reply.body?.code === 'string') {
        given.add(reply.body.code);
        next++;
      }
      setTimeout(() => answer(res, reply), reply.delayMs ?? 0);
    });
  });

  app.http('DELETE', /^\/v1\/clips\/[^/]+$/, (req, res, url) => {
    const segment = url.pathname.slice('/v1/clips/'.length);
    let code = null;
    try { code = decodeURIComponent(segment); } catch { /* logged as null */ }
    app.log({ endpoint: '/v1/clips', event: 'delete', method: 'DELETE', path: req.url, code,
      authorization: req.headers.authorization ?? null, user_agent: req.headers['user-agent'] ?? null });
    if (scenario === 'silent') return;
    if (scenario === 'unavailable' || scenario === 'garbage') {
      answer(res, shareAnswers[scenario]());
      return;
    }
    const known = given.delete(code) || (scenario === 'odd-code' && code === 'a/b ..c');
    answer(res, { status: known ? 204 : 404, body: null });
  });
}
