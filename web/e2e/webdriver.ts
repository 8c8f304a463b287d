// WebKitWebDriver for the end-to-end tests: started on a free port with the
// environment the program should see, and called over its HTTP protocol.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

export interface Driver {
  // A WebDriver command; a refusal throws with the driver's reason.
  call: (method: string, path: string, body?: unknown, signal?: AbortSignal) => Promise<any>;
  stop: () => void;
}

async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => done(port));
    });
  });
}

// The limits of the end-to-end files. Every call to the driver and every
// wait has a limit of its own, shorter than a suite's, so that a hang fails
// with what was waited for. The driver answers most commands at once; a new
// session starts the program, which takes a while on a loaded machine.
export const suiteLimit = 15 * 60_000;
const commandLimit = 60_000;
const newSessionLimit = 120_000;

// The driver's answer to a command for a session it has dropped: the
// session never comes back, so no wait goes on for it.
export class SessionGone extends Error {}

// Asks `probe` every 100 ms until it gives a value; a probe that throws
// counts as not yet (unless the session is gone), and one that has not
// answered by the deadline as never.
export async function until<T>(probe: () => Promise<T | undefined>, what: string, limit = 20_000): Promise<T> {
  const deadline = Date.now() + limit;
  let last: unknown;
  for (;;) {
    let value: T | undefined;
    try {
      // The last check gets a second even when the deadline is that close.
      value = await within(probe(), 'an answer to the last check', Math.max(1_000, deadline - Date.now()));
    } catch (error) {
      if (error instanceof SessionGone) throw new SessionGone(`${error.message}, waiting for ${what}`);
      last = error;
    }
    if (value !== undefined) return value;
    if (Date.now() >= deadline) {
      const seen = last instanceof Error ? ` (last: ${last.message})` : '';
      throw new Error(`timed out after ${seconds(limit)} s waiting for ${what}${seen}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

const seconds = (ms: number) => Math.round(ms / 100) / 10;

// What `promise` gives, or a failure naming `what` once `limit` ms have passed.
export async function within<T>(promise: Promise<T>, what: string, limit: number): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, fail) => {
    timer = setTimeout(() => fail(new Error(`timed out after ${seconds(limit)} s waiting for ${what}`)), limit);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Calls a core command from the page of `session`, as the pages do.
export async function invokeCommand(
  driver: Driver,
  session: string,
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<{ ok: boolean; value: unknown }> {
  const script = `const done = arguments[arguments.length - 1];
    window.webkit.messageHandlers.quillmarsh.postMessage({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(JSON.stringify(args))} })
      .then((reply) => done({ ok: true, value: JSON.parse(String(reply)) }), (error) => done({ ok: false, value: String(error?.message ?? error) }));`;
  return driver.call('POST', `/session/${session}/execute/async`, { script, args: [] });
}

// Starts a session on the program of `browserOptions` (asked anew for each
// start) and waits with `ready` until its page answers. On a loaded machine
// WebKit was seen to drop a session within a second of its start, while the
// program's first page was still loading: the driver then answers "session
// deleted because of page crash or hang", and the program ends with its
// session. The program is then started again, once `ended` has seen the one
// before end (a program still ending would take the next launch).
export async function startSession(
  driver: Driver,
  browserOptions: () => Promise<unknown>,
  ready: (session: string) => Promise<unknown>,
  ended: () => Promise<unknown>,
): Promise<string> {
  for (let attempt = 1; ; attempt++) {
    const options = await browserOptions();
    const { sessionId } = await driver.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': options } },
    });
    try {
      await ready(sessionId);
      return sessionId;
    } catch (error) {
      if (!(error instanceof SessionGone) || attempt === 3) throw error;
      console.log(`the driver dropped a new session (${error.message}); starting the program again`);
      await ended();
    }
  }
}

// Starts the driver and waits until it is ready for a session.
export async function startDriver(env: NodeJS.ProcessEnv): Promise<Driver> {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore', env });
  // Each command has its limit (and the caller's `signal`, if any): none is
  // left to the HTTP client's own, minutes long.
  const call = async (method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<any> => {
    const command = `WebDriver ${method} ${path}`;
    const limit = method === 'POST' && path === '/session' ? newSessionLimit : commandLimit;
    const ownLimit = AbortSignal.timeout(limit);
    let response: Response;
    let reply: { value: any };
    try {
      response = await fetch(base + path, {
        method,
        headers: { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: signal ? AbortSignal.any([signal, ownLimit]) : ownLimit,
      });
      reply = (await response.json()) as { value: any };
    } catch (error) {
      if (signal?.aborted) throw error;
      if (ownLimit.aborted) throw new Error(`${command} did not answer within ${seconds(limit)} s`);
      const cause = (error as Error).cause instanceof Error ? `: ${((error as Error).cause as Error).message}` : '';
      throw new Error(`${command}: ${(error as Error).message}${cause}`);
    }
    if (!response.ok) {
      const Failure = reply.value?.error === 'invalid session id' ? SessionGone : Error;
      throw new Failure(`${command}: ${JSON.stringify(reply.value)}`);
    }
    return reply.value;
  };
  const driver = { call, stop: () => void child.kill() };
  try {
    await until(async () => ((await call('GET', '/status')).ready ? true : undefined), 'the driver');
  } catch (error) {
    driver.stop();
    throw error;
  }
  return driver;
}
