// "/auth/v1/…": the hosted sign-in service (authorize, otp, token, logout).
//
// Every request but "authorize" must carry the header apikey with the key
// below; the token endpoint answers a pkce grant only when base64url(SHA-256
// of code_verifier) equals the challenge the flow started with, issues
// access tokens with the current lifetime and rotates refresh tokens (a used
// one is gone). Codes are one use only. With --state-dir the users, their
// sessions and the codes not yet used are kept there (auth.json) from one run
// to the next, so a saved sign-in stays good.
//
//   GET  /auth/v1/authorize?provider=google&redirect_to=…&code_challenge=…&code_challenge_method=s256
//        302 to redirect_to?code=<code> (the account is "user@example.com",
//        or ?login_hint=…); the log entry {"event":"authorize"} holds "location"
//   POST /auth/v1/otp?redirect_to=…   {"email","create_user","code_challenge","code_challenge_method"}
//        the "mail" is the log entry {"event":"otp","link":"…?code=<code>"};
//        an address beginning "refuse" gets 422 with a message. With
//        --mail-fd and --open-mail a link back to quillmarsh://auth-callback
//        (never another address) is also printed and opened (gio open).
//   POST /auth/v1/token?grant_type=pkce           {"auth_code","code_verifier"}
//   POST /auth/v1/token?grant_type=refresh_token  {"refresh_token"}
//   POST /auth/v1/logout?scope=local              bearer: the access token; 204
//
// For tests (never part of the real service), POST with a JSON body:
//   /auth/v1/_standin/lifetime {"seconds":N}   lifetime of the next tokens (default 3600)
//   /auth/v1/_standin/hold {"grant_type":G}    hold the answers of that grant until released
//   /auth/v1/_standin/release {}               answer every held request, hold no more
//   /auth/v1/_standin/session {"email":E}      a new session: {"refresh_token","user_id"}
//   /auth/v1/_standin/revoke {}                every refresh token becomes unknown
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';

import { readJsonBody } from '../lib/body.mjs';
import { keptState } from '../lib/kept-state.mjs';

export const STANDIN_AUTH_KEY = 'sb_publishable_standin_key';
const CALLBACK = 'quillmarsh://auth-callback';
const MAX_BODY = 64 << 10;
// A code not used within this is dropped when the state is next kept.
const FLOW_LIFETIME_MS = 3600_000;

const token = (prefix) => `${prefix}_${crypto.randomBytes(24).toString('base64url')}`;
const challengeOf = (verifier) => crypto.createHash('sha256').update(verifier, 'ascii').digest('base64url');

const readBody = (req, done) => readJsonBody(req, MAX_BODY, done);

function reply(res, status, body) {
  if (body === undefined) {
    res.writeHead(status);
    res.end();
    return;
  }
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

// Hands an e-mail link to the person at the terminal and to the desktop.
// Only a link back to the program is passed on: redirect_to is the caller's.
function deliverMail(options, email, redirect, link) {
  if (redirect !== CALLBACK) return;
  if (options.mailFd !== undefined) {
    // xdg-open hands a link to its program only on a display; gio does anywhere.
    const opener = process.env.DISPLAY ? 'xdg-open' : 'gio open';
    try {
      fs.writeSync(options.mailFd, `stand-in: e-mail to ${JSON.stringify(email)}; open its sign-in link with: ${opener} '${link}'\n`);
    } catch {
      // nobody reads the terminal any more
    }
  }
  if (options.openMail) {
    const opener = spawn('gio', ['open', link], { stdio: 'ignore', detached: true });
    opener.on('error', () => {});
    opener.unref();
  }
}

export function register(app) {
  const kept = keptState(app.options.stateDir, 'auth');
  const saved = kept.load() ?? {};
  const state = {
    lifetime: 3600,
    flows: new Map(saved.flows),                  // code -> {challenge, email, at (ms)}
    refreshTokens: new Map(saved.refreshTokens),  // refresh token -> {user_id, email}
    accessTokens: new Map(saved.accessTokens),    // access token -> expiry (unix seconds)
    users: new Map(saved.users),                  // email -> user id
    holding: new Set(),        // grant types whose answers wait
    held: [],                  // answers waiting for release
  };
  // Called after every change; what has run out is left behind.
  const keep = () => {
    const now = Date.now();
    kept.save({
      users: [...state.users],
      refreshTokens: [...state.refreshTokens],
      accessTokens: [...state.accessTokens].filter(([, expiry]) => expiry * 1000 > now),
      flows: [...state.flows].filter(([, flow]) => now - flow.at < FLOW_LIFETIME_MS),
    });
  };
  const log = (entry) => app.log({ endpoint: '/auth/v1', ...entry });
  const userId = (email) => {
    if (!state.users.has(email)) state.users.set(email, crypto.randomUUID());
    return state.users.get(email);
  };
  const issue = (user_id, email) => {
    const access_token = token('access');
    const refresh_token = token('refresh');
    const expires_at = Math.floor(Date.now() / 1000) + state.lifetime;
    state.accessTokens.set(access_token, expires_at);
    state.refreshTokens.set(refresh_token, { user_id, email });
    keep();
    return { access_token, token_type: 'bearer', expires_in: state.lifetime, expires_at, refresh_token,
      user: { id: user_id, email } };
  };
  const keyChecked = (req, res) => {
    if (req.headers.apikey === STANDIN_AUTH_KEY) return true;
    reply(res, 401, { message: 'Invalid API key' });
    return false;
  };
  const newFlow = (challenge, email) => {
    const code = crypto.randomUUID();
    state.flows.set(code, { challenge, email, at: Date.now() });
    keep();
    return code;
  };

  app.http('GET', '/auth/v1/authorize', (req, res, url) => {
    const q = Object.fromEntries(url.searchParams);
    if (q.provider !== 'google' || q.code_challenge_method !== 's256' || !/^[A-Za-z0-9_-]{43}$/.test(q.code_challenge ?? '')
        || !q.redirect_to) {
      log({ event: 'authorize', query: q, location: null });
      reply(res, 400, { error_code: 'validation_failed', msg: 'Unsupported authorize request' });
      return;
    }
    const code = newFlow(q.code_challenge, q.login_hint ?? 'user@example.com');
    const location = `${q.redirect_to}?code=${encodeURIComponent(code)}`;
    log({ event: 'authorize', query: q, location });
    res.writeHead(302, { location });
    res.end();
  });

  app.http('POST', '/auth/v1/otp', (req, res, url) => {
    readBody(req, (body) => {
      const redirect = url.searchParams.get('redirect_to');
      log({ event: 'otp-request', query: Object.fromEntries(url.searchParams), apikey: req.headers.apikey ?? null,
        authorization: req.headers.authorization ?? null, body });
      if (!keyChecked(req, res)) return;
      if (!body || typeof body.email !== 'string' || body.code_challenge_method !== 's256'
          || typeof body.code_challenge !== 'string' || !redirect) {
        reply(res, 400, { error_code: 'validation_failed', msg: 'Unsupported otp request' });
        return;
      }
      if (body.email.startsWith('refuse')) {
        reply(res, 422, { code: 422, error_code: 'email_address_invalid', msg: `Email address "${body.email}" is invalid` });
        return;
      }
      const code = newFlow(body.code_challenge, body.email);
      const link = `${redirect}?code=${encodeURIComponent(code)}`;
      log({ event: 'otp', email: body.email, link });
      // Mail comes after the answer, which the program waits for to keep
      // the sign-in it started.
      res.once('finish', () => deliverMail(app.options, body.email, redirect, link));
      reply(res, 200, {});
    });
  });

  const answerToken = (grant, body) => {
    if (grant === 'pkce') {
      const flow = state.flows.get(body?.auth_code);
      if (!flow) return [400, { code: 400, error_code: 'flow_state_not_found', msg: 'invalid flow state, no valid flow state found' }];
      if (typeof body.code_verifier !== 'string' || challengeOf(body.code_verifier) !== flow.challenge)
        return [400, { code: 400, error_code: 'bad_code_verifier', msg: 'code challenge does not match previously saved code verifier' }];
      state.flows.delete(body.auth_code);
      return [200, issue(userId(flow.email), flow.email)];
    }
    if (grant === 'refresh_token') {
      const known = state.refreshTokens.get(body?.refresh_token);
      if (!known) return [400, { code: 400, error_code: 'refresh_token_not_found', msg: 'Invalid Refresh Token: Refresh Token Not Found' }];
      state.refreshTokens.delete(body.refresh_token);
      return [200, issue(known.user_id, known.email)];
    }
    return [400, { code: 400, error_code: 'validation_failed', msg: 'unsupported_grant_type' }];
  };

  app.http('POST', '/auth/v1/token', (req, res, url) => {
    readBody(req, (body) => {
      const grant = url.searchParams.get('grant_type');
      const held = state.holding.has(grant);
      log({ event: 'token', grant_type: grant, apikey: req.headers.apikey ?? null,
        authorization: req.headers.authorization ?? null, body, held });
      if (!keyChecked(req, res)) return;
      // A held request is judged when released, so that a test can change
      // the service (revoke, sign in again) while it waits.
      const answer = () => reply(res, ...answerToken(grant, body));
      if (held) state.held.push(answer);
      else answer();
    });
  });

  app.http('POST', '/auth/v1/logout', (req, res, url) => {
    readBody(req, (body) => {
      const bearer = (req.headers.authorization ?? '').replace(/^Bearer /, '');
      log({ event: 'logout', query: Object.fromEntries(url.searchParams), apikey: req.headers.apikey ?? null,
        authorization: req.headers.authorization ?? null, body });
      if (!keyChecked(req, res)) return;
      if (!state.accessTokens.delete(bearer)) {
        reply(res, 403, { code: 403, error_code: 'session_not_found', msg: 'Session from session_id claim in JWT does not exist' });
        return;
      }
      keep();
      reply(res, 204);
    });
  });

  app.http('POST', /^\/auth\/v1\/_standin\//, (req, res, url) => {
    readBody(req, (body) => {
      const what = url.pathname.slice('/auth/v1/_standin/'.length);
      log({ event: `control-${what}`, body });
      switch (what) {
        case 'lifetime': state.lifetime = Number(body?.seconds ?? 3600); return reply(res, 200, {});
        case 'hold': state.holding.add(body?.grant_type); return reply(res, 200, {});
        case 'release': {
          state.holding.clear();
          const waiting = state.held.splice(0);
          waiting.forEach((answer) => answer());
          return reply(res, 200, { released: waiting.length });
        }
        case 'session': {
          const email = body?.email ?? 'user@example.com';
          const issued = issue(userId(email), email);
          return reply(res, 200, { refresh_token: issued.refresh_token, user_id: issued.user.id, access_token: issued.access_token });
        }
        case 'revoke': state.refreshTokens.clear(); keep(); return reply(res, 200, {});
        default: return reply(res, 404, { msg: 'unknown control' });
      }
    });
  });
}
