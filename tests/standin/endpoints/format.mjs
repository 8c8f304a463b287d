// "/v1/format": the improve request. The client posts
// {"text":…,"style":…,"hotwords":[…]} with "Authorization: Bearer <token>"
// and gets {"text":…,"status":…}. The scenario comes from --format-scenario
// (the client sends no query); --format-delay-ms delays every answer.
//   PUT /_control/format {"hold": true}   answers wait from now on
//   PUT /_control/format {"hold": false}  the waiting answers go, and no more wait
//
//   rewrite       status "ok" with the text rewritten: trimmed, final
//                 punctuation replaced by "." (the default)
//   same          status "ok" with the text as it was sent, padded with blanks
//   refused       status "refused" with the text unchanged
//   http-429      status 429, no body
//   garbage       a body that is not JSON
//   no-status     {"text":…} without "status"
//   silent        never answers
//
// Without a bearer token the answer is 401.
import { readJsonBody } from '../lib/body.mjs';

const MAX_BODY = 1 << 20;

const rewrite = (text) => text.trim().replace(/[.!?؟،,\s]*$/u, '') + '.';

const scenarios = {
  rewrite: (request) => ({ status: 200, body: { text: rewrite(request.text), status: 'ok' } }),
  same: (request) => ({ status: 200, body: { text: `  ${request.text}  `, status: 'ok' } }),
  refused: (request) => ({ status: 200, body: { text: request.text, status: 'refused' } }),
  'http-429': () => ({ status: 429, body: null }),
  garbage: () => ({ status: 200, raw: 'not json' }),
  'no-status': (request) => ({ status: 200, body: { text: rewrite(request.text) } }),
  silent: () => null,
};

export function register(app) {
  const scenario = app.options.formatScenario;
  const delay = app.options.formatDelayMs;
  if (!scenarios[scenario]) throw new Error(`unknown format scenario ${scenario}`);
  const held = { on: false, answers: [] };

  app.http('PUT', '/_control/format', (req, res) => {
    readJsonBody(req, MAX_BODY, (control) => {
      if (typeof control?.hold !== 'boolean') {
        res.writeHead(400).end('expected {"hold": true} or {"hold": false}');
        return;
      }
      held.on = control.hold;
      if (!held.on) for (const send of held.answers.splice(0)) send();
      res.writeHead(204).end();
    });
  });

  app.http('POST', '/v1/format', (req, res) => {
    readJsonBody(req, MAX_BODY, (request, raw) => {
      const authorization = req.headers.authorization ?? null;
      app.log({ endpoint: '/v1/format', event: 'request', authorization, user_agent: req.headers['user-agent'] ?? null,
        content_type: req.headers['content-type'] ?? null, body: request ?? raw });
      if (!authorization?.startsWith('Bearer ')) {
        res.writeHead(401, { 'content-type': 'application/json' });
        res.end('{"error":"unauthorized"}');
        return;
      }
      if (!request || typeof request.text !== 'string') {
        res.writeHead(400, { 'content-type': 'application/json' });
        res.end('{"error":"bad request"}');
        return;
      }
      const answer = scenarios[scenario](request);
      if (!answer) return;  // silent: the client's time limit ends it
      const send = () => setTimeout(() => {
        if (answer.raw !== undefined) {
          res.writeHead(answer.status, { 'content-type': 'text/plain' });
          res.end(answer.raw);
        } else {
          res.writeHead(answer.status, { 'content-type': 'application/json' });
          res.end(answer.body === null ? '' : JSON.stringify(answer.body));
        }
      }, delay);
      if (held.on) held.answers.push(send);
      else send();
    });
  });
}
