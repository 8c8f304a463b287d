// "/v1/me/export" (GET) and "/v1/me" (DELETE): the account API on the
// streaming server's host. Both need "Authorization: Bearer <token>" (401
// without). By default the export answers 200 with a small JSON record of
// the account (members deliberately out of order) and the deletion 204.
//
// For tests, POST /v1/_standin/me with a JSON body sets the next answers:
//   {"export": {"status": 429}}                        a status, no body
//   {"export": {"status": 200, "raw": "not json"}}     a body as it is
//   {"export": {"status": 200, "body": {...}}}         a JSON body
//   {"delete": {"status": 503}}
//   {"export": {"silent": true}}                       never answers
// A setting stays until the next one.
const defaults = {
  export: { status: 200, body: { user: { id: 'standin-user', email: 'user@example.com' }, dictations: 3, created_at: '2026-01-01T00:00:00Z', audio: [] } },
  delete: { status: 204 },
};

export function register(app) {
  const answers = { ...defaults };

  const serve = (which) => (req, res, url) => {
    const authorization = req.headers.authorization ?? null;
    app.log({ endpoint: url.pathname, event: 'request', method: req.method, authorization,
      user_agent: req.headers['user-agent'] ?? null });
    if (!authorization?.startsWith('Bearer ') || authorization.length <= 'Bearer '.length) {
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end('{"error":"unauthorized"}');
      return;
    }
    const answer = answers[which];
    if (answer.silent) return;
    if (answer.raw !== undefined) {
      res.writeHead(answer.status, { 'content-type': 'text/plain' });
      res.end(answer.raw);
    } else if (answer.body !== undefined) {
      res.writeHead(answer.status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer.body));
    } else {
      res.writeHead(answer.status);
      res.end();
    }
  };
  app.http('GET', '/v1/me/export', serve('export'));
  app.http('DELETE', '/v1/me', serve('delete'));

  app.http('POST', '/v1/_standin/me', (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      let body = {};
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { /* keeps the answers */ }
      if (body.export) answers.export = body.export;
      if (body.delete) answers.delete = body.delete;
      app.log({ endpoint: '/v1/_standin/me', event: 'control', body });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{}');
    });
  });
}
