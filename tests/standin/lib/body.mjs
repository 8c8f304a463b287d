// A request's body read whole, kept to `limit` bytes, and parsed as JSON
// where it is; the endpoint judges a body that is not (null) from `raw`.
export function readJsonBody(req, limit, done) {
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size <= limit) chunks.push(chunk);
  });
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try { body = JSON.parse(raw); } catch { /* judged by the endpoint */ }
    done(body, raw);
  });
}
