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

// Asks `probe` every 100 ms until it gives a value; a probe that throws
// counts as not yet.
export async function until<T>(probe: () => Promise<T | undefined>, what: string, limit = 20_000): Promise<T> {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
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

// Starts the driver and waits until it is ready for a session.
export async function startDriver(env: NodeJS.ProcessEnv): Promise<Driver> {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore', env });
  const call = async (method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<any> => {
    const response = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
    const reply = (await response.json()) as { value: any };
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(reply.value)}`);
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
