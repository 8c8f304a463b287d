// What the end-to-end tests start around the program: the stand-in cloud,
// a keyring, pictures of the display, the dictation key through XTEST.
import { execFileSync, spawn, type ChildProcess, type ExecFileSyncOptions } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';

import { until, within, type Driver } from './webdriver.js';

// How long a helper program may take: they answer at once, unless what they
// talk to hangs.
const helperLimit = 30_000;

// Runs the helper program `file` to its end and gives its output. One that
// has not ended within its limit (the helpers' one unless `options` gives
// another) is killed, and the failure names `what` was waited for; one that
// fails throws its own error.
export function runHelper(what: string, file: string, args: string[], options: ExecFileSyncOptions = {}): string {
  const limit = options.timeout ?? helperLimit;
  try {
    return String(execFileSync(file, args, { encoding: 'utf8', killSignal: 'SIGKILL', ...options, timeout: limit }));
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code === 'ETIMEDOUT') throw new Error(`timed out after ${limit / 1000} s waiting for ${what}`);
    throw error;
  }
}

// The same for a helper whose failure is an answer (a search that finds
// nothing): its output, or undefined when it fails.
export function askHelper(what: string, file: string, args: string[], options: ExecFileSyncOptions = {}): string | undefined {
  try {
    return runHelper(what, file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  } catch (error) {
    const { status } = error as { status?: number | null };
    if (typeof status === 'number' && status > 0) return undefined;
    throw error;
  }
}

export interface StandIn {
  process: ChildProcess;
  http: string;
  ws: string;
}

// Starts tests/standin/server.mjs with its request log in `log`; it ends by
// itself when this process is gone.
export async function startStandin(log: string, options: string[] = []): Promise<StandIn> {
  const child = spawn('node', [resolve('tests/standin/server.mjs'), '--log', log, '--parent-pid', String(process.pid), ...options], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const started = new Promise<string>((done, fail) => {
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`the stand-in ended (${code})`)));
    child.stdout!.once('data', (chunk) => done(String(chunk)));
  });
  const ready = await within(started, 'the stand-in to start', helperLimit).catch((error) => {
    child.kill();
    throw error;
  });
  const { http, ws } = JSON.parse(ready.split('\n')[0]) as { http: string; ws: string };
  return { process: child, http, ws };
}

// The stand-in's request log so far.
export async function readStandinLog(log: string): Promise<any[]> {
  const text = await readFile(log, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// The environment of a program whose folders are under `home` (data,
// xdg-data, xdg-config, runtime) and whose sign-in service is the stand-in.
export function signInProgramEnv(home: string, standinUrl: string): NodeJS.ProcessEnv {
  return {
    ...process.env,
    QUILLMARSH_DATA_DIR: join(home, 'data'),
    QUILLMARSH_SUPABASE_URL: standinUrl,
    QUILLMARSH_SUPABASE_KEY: 'sb_publishable_standin_key',
    XDG_DATA_HOME: join(home, 'xdg-data'),
    XDG_CONFIG_HOME: join(home, 'xdg-config'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
  };
}

// The keyring item of a sign-in record of the sign-in service at `service`
// (the stand-in): the built-in service's name, a blank and the address.
export const recordSlot = (record: 'session' | 'pending', service: string): string => `Quillmarsh/${record} ${service}`;

// POSTs a control request to the stand-in's sign-in service at `standinUrl`.
export async function standinControl(standinUrl: string, what: string, body: unknown = {}): Promise<any> {
  const answer = await fetch(`${standinUrl}/auth/v1/_standin/${what}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(helperLimit),
  });
  return answer.json();
}

// A session the stand-in at `standinUrl` knows, saved in the keyring of
// `env` as the program saves one; its refresh token.
export async function saveKnownSession(env: NodeJS.ProcessEnv, standinUrl: string): Promise<string> {
  const issued = await standinControl(standinUrl, 'session', { email: 'user@example.com' });
  const slot = recordSlot('session', standinUrl);
  runHelper('secret-tool to save the session', 'secret-tool', ['store', `--label=${slot}`, 'xdg:schema',
    'com.quillmarsh.windows.Credential', 'slot', slot, 'service', standinUrl], {
    env,
    input: JSON.stringify({ refresh_token: issued.refresh_token, user_id: issued.user_id, email: 'user@example.com', service: standinUrl }),
  });
  return issued.refresh_token;
}

// Starts a call of the page of `session` and leaves its reply for later
// (pendingPageCall reads it): the driver answers a script only when it is
// done, so the call waits on a timer in the page.
export async function startPageCall(driver: Driver, session: string, cmd: string): Promise<void> {
  await driver.call('POST', `/session/${session}/execute/sync`, {
    script: `window.qmPending = {}; window.webkit.messageHandlers.quillmarsh.postMessage({ cmd: ${JSON.stringify(cmd)}, args: '{}' })
      .then((reply) => { window.qmPending.reply = JSON.parse(String(reply)); }, (error) => { window.qmPending.error = String(error); });`,
    args: [],
  });
}
export const pendingPageCall = (driver: Driver, session: string): Promise<{ reply?: unknown; error?: string }> =>
  driver.call('POST', `/session/${session}/execute/sync`, { script: 'return window.qmPending;', args: [] });

// Runs secret-tool against the keyring of `env`; its output, or '' when it
// fails (a lookup of a missing record fails). A keyring that does not
// answer is no missing record: that throws.
export function secretTool(env: NodeJS.ProcessEnv, ...args: string[]): string {
  return askHelper(`secret-tool ${args[0]}`, 'secret-tool', args, { env }) ?? '';
}

// The exit code of `child` (null for a signal) once it has ended, waited
// for as `what`.
export async function exitOf(child: ChildProcess, what: string, limit = helperLimit): Promise<number | null> {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  return within(new Promise<number | null>((done) => child.once('exit', (code) => done(code))), what, limit);
}

// A program that the driver starts through tests/env/run-apart, in a
// process of its own as a desktop launcher would, with its pid and exit
// code noted in a run folder of its own. The driver ends only its own
// child: the program ends by itself when its session ends.
export class ApartRun {
  private constructor(readonly folder: string) {}

  // A run folder under `parent`, its name beginning with `name` (which the
  // failure's files are then found by).
  static async under(parent: string, name = ''): Promise<ApartRun> {
    return new ApartRun(await mkdtemp(join(parent, name ? `run-${name}-` : 'run-')));
  }

  // The driver's options that start `program` with `args` this way.
  browserOptions(program: string, args: string[]): { binary: string; args: string[] } {
    return { binary: resolve('tests/env/run-apart'), args: [this.folder, program, ...args] };
  }

  // What the run folder notes: the program's "pid", and its "exit" code once it has ended.
  async noted(name: 'pid' | 'exit'): Promise<string | undefined> {
    return (await readFile(join(this.folder, name), 'utf8').catch(() => '')).trim() || undefined;
  }

  // The program's exit code once it has ended: one still running holds the
  // single-instance lock, and a restart would hand its launch over to it.
  ended(limit = helperLimit): Promise<string> {
    return until(() => this.noted('exit'), 'the program to end', limit);
  }

  // Ends a program still running, as after a failure.
  async kill(): Promise<void> {
    const pid = Number(await this.noted('pid'));
    if (!pid || (await this.noted('exit'))) return;
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // it has ended meanwhile
    }
  }
}

// Registers, in the XDG folders under `home` (xdg-data, xdg-config), the
// desktop's web browser: a script that notes each address it is asked to
// open. Returns a reader of the addresses opened so far.
export async function installTestBrowser(home: string): Promise<() => Promise<string[]>> {
  const opened = join(home, 'opened.txt');
  const browser = join(home, 'browser.sh');
  await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(browser, 0o755);
  await mkdir(join(home, 'xdg-data/applications'), { recursive: true });
  await mkdir(join(home, 'xdg-config'), { recursive: true });
  await writeFile(join(home, 'xdg-data/applications/qm-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  await writeFile(join(home, 'xdg-config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=qm-test-browser.desktop\nx-scheme-handler/https=qm-test-browser.desktop\n');
  return async () => (await readFile(opened, 'utf8').catch(() => '')).split('\n').filter(Boolean);
}

// The display's own picture, under build/screenshots/: WebKit's snapshot of
// a view does not answer while the view draws without accelerated
// compositing.
export function screenshot(name: string): void {
  const folder = resolve(process.env.QM_BUILD_DIR ?? 'build', 'screenshots');
  mkdirSync(folder, { recursive: true });
  runHelper(`the picture ${name}`, '/usr/bin/import', ['-window', 'root', join(folder, `webkit-${name}.png`)]);
}

// Presses or releases right Ctrl through XTEST (the test build counts these
// as the user's own when QUILLMARSH_TEST_XTEST_IS_REAL is set).
export function rightCtrl(action: 'keydown' | 'keyup'): void {
  runHelper(`xdotool to send right Ctrl's ${action}`, 'xdotool', [action, 'Control_R']);
}

// The password of the tests' keyrings.
export const keyringPassword = 'quillmarsh-e2e-keyring';

// Whether a Secret Service is on the bus at `address` (the private session
// bus unless given).
export const secretServiceOnBus = (address?: string): boolean =>
  runHelper('dbus-send to ask for the Secret Service', 'dbus-send', [address ? `--bus=${address}` : '--session', '--print-reply', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { timeout: 5_000 }).includes('boolean true');

// A Secret Service of the test's own on the private session bus (the one
// tests/env/with-display starts), unlocked; `env` names the test's folders.
// With `locked` it is started as a desktop with automatic login starts it:
// its keyring, made before, stays locked until the user unlocks it. With
// `replace` it takes the place of the one running, as a new login's does.
export async function startKeyring(env: NodeJS.ProcessEnv, { locked = false, replace = false } = {}): Promise<ChildProcess> {
  const keyring = spawn('gnome-keyring-daemon',
    [...(replace ? ['--replace'] : []), ...(locked ? [] : ['--unlock']), '--components=secrets', '--foreground'], {
      env,
      stdio: ['pipe', 'ignore', 'ignore'],
    });
  keyring.stdin!.end(locked ? '' : keyringPassword);
  try {
    await until(async () => (secretServiceOnBus() ? true : undefined), 'the keyring', 10_000);
  } catch (error) {
    keyring.kill();
    throw error;
  }
  return keyring;
}

// The programs that open sound settings, as the program looks for them in
// PATH, and what the page says when there is none.
const soundSettingsPrograms = ['pavucontrol', 'gnome-control-center', 'systemsettings', 'kcmshell6', 'kcmshell5', 'mate-volume-control', 'pavucontrol-qt'];
export const noSoundSettings =
  "No sound settings program is installed: install PulseAudio Volume Control (pavucontrol) or your desktop's sound settings.";
export function soundSettingsInstalled(): boolean {
  const path = (process.env.PATH ?? '').split(':').filter(Boolean);
  return soundSettingsPrograms.some((name) => path.some((folder) => existsSync(join(folder, name))));
}
