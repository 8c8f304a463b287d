// End to end: the real program while its keyring does not answer (the
// Secret Service process is stopped, as one stuck on a prompt or a slow disk
// is), each step measured against the same step with a keyring that answers
// at once, in the same run. The windows, the dictation key and every account
// command must answer as fast as with a keyring that answers; a session the
// keyring hands over late must be renewed at once; the keyring must take the
// changes in their order once it answers. Run under tests/env/with-display.
import assert from 'node:assert/strict';
import { type ChildProcess } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ApartRun,
  askHelper,
  installTestBrowser,
  pendingPageCall,
  readStandinLog,
  recordSlot,
  saveKnownSession,
  secretTool,
  signInProgramEnv,
  standinControl,
  startKeyring,
  startPageCall,
  startStandin,
} from './services.js';
import { invokeCommand, startDriver, startSession, suiteLimit, until, type Driver } from './webdriver.js';

const program = resolve(process.env.QM_BUILD_DIR ?? 'build', 'quillmarsh-test');
// How long the keyring keeps the pages' first look waiting, at the least.
const keyringSilenceMs = 5_000;
// The longest a step may take with the keyring stopped, given the same step
// with a keyring that answers: the load of a busy machine may double it, but
// a wait for the keyring (20 s and more) stands out.
const startAllowance = (answering: number) => 2 * answering + 3_000;
const commandAllowance = (answering: number) => 2 * answering + 1_000;

let home: string;
let env: NodeJS.ProcessEnv;
let standin: ChildProcess;
let standinUrl: string;
let keyring: ChildProcess | undefined;
let driver: Driver | undefined;
let session: string | undefined;
let run: ApartRun | undefined;
let openedAddresses: () => Promise<string[]>;

const invoke = (cmd: string, args: Record<string, unknown> = {}) => invokeCommand(driver!, session!, cmd, args);

const startCall = (cmd: string) => startPageCall(driver!, session!, cmd);
const pendingCall = () => pendingPageCall(driver!, session!);
const control = (what: string, body: unknown = {}) => standinControl(standinUrl, what, body);

const standinLog = () => readStandinLog(join(home, 'standin.jsonl'));
const renewalsWith = async (refreshToken: string) =>
  (await standinLog()).filter((e) => e.event === 'token' && e.grant_type === 'refresh_token' && e.body.refresh_token === refreshToken);
const logouts = async () => (await standinLog()).filter((e) => e.event === 'logout');

const logText = () => readFile(join(home, 'data/logs/quillmarsh.log'), 'utf8').catch(() => '');
// (xdotool fails when it finds nothing.)
const mainWindowMapped = () =>
  !!askHelper('xdotool to look for the main window', 'xdotool', ['search', '--onlyvisible', '--name', '^Quillmarsh$'])?.trim();

const storedRecord = (record: 'session' | 'pending') => secretTool(env, 'lookup', 'slot', recordSlot(record, standinUrl));

const saveSession = () => saveKnownSession(env, standinUrl);

interface StartTimes {
  answered: number; // a command of the page
  ready: number; // the main window and the dictation key
}

// Launches the program and measures its start.
async function launch(): Promise<{ launched: number; times: StartTimes }> {
  let launched = 0;
  let settings: unknown;
  session = await startSession(
    driver!,
    async () => {
      run = await ApartRun.under(home);
      launched = Date.now();
      return run.browserOptions(program, ['--automation']);
    },
    async (started) =>
      (settings = await until(async () => {
        const reply = await invokeCommand(driver!, started, 'settings_get');
        return reply.ok ? reply.value : undefined;
      }, 'a command of the page', 30_000)),
    () => run!.ended(),
  );
  assert.equal((settings as { key: string }).key, 'right_ctrl');
  const answered = Date.now() - launched;
  await until(async () => (mainWindowMapped() ? true : undefined), 'the main window', 30_000);
  await until(async () => ((await logText()).includes('[key] keyboard hook installed') ? true : undefined), 'the key', 30_000);
  return { launched, times: { answered, ready: Date.now() - launched } };
}

// Ends the session and waits for the program to end by itself.
async function stopProgram(): Promise<void> {
  if (session) await driver!.call('DELETE', `/session/${session}`);
  session = undefined;
  if (run) assert.equal(await run.ended(), '0');
  run = undefined;
}

interface CommandTimes {
  browser: number; // account_google until the browser has the address
  email: number; // account_email until its reply
  signOut: number; // account_sign_out until its reply
  logout: number; // account_sign_out until the service hears the logout
}

// The account commands of a signed-in program, each timed from the call.
async function timeAccountCommands(): Promise<CommandTimes> {
  const openedBefore = (await openedAddresses()).length;
  let started = Date.now();
  assert.deepEqual(await invoke('account_google'), { ok: true, value: null });
  await until(async () => ((await openedAddresses()).length > openedBefore ? true : undefined), 'the browser', 30_000);
  const browser = Date.now() - started;

  started = Date.now();
  assert.deepEqual(await invoke('account_email', { email: 'user@example.com' }), { ok: true, value: null });
  const email = Date.now() - started;

  const logoutsBefore = (await logouts()).length;
  started = Date.now();
  assert.deepEqual(await invoke('account_sign_out'), { ok: true, value: null });
  const signOut = Date.now() - started;
  await until(async () => ((await logouts()).length > logoutsBefore ? true : undefined), 'the logout request', 60_000);
  const logout = Date.now() - started;
  assert.deepEqual(await invoke('account_state'), { ok: true, value: { signed_in: false, email: null } });
  return { browser, email, signOut, logout };
}

// Waits until the program's renewal of `refreshToken` has been answered and
// its new session saved in the keyring: the session then has an access token.
async function renewedAndSaved(refreshToken: string): Promise<void> {
  await until(async () => {
    const saved = storedRecord('session');
    return saved && JSON.parse(saved).refresh_token !== refreshToken ? true : undefined;
  }, 'the renewed session in the keyring', 30_000);
}

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'quillmarsh-slow-keyring-'));
  for (const folder of ['data', 'runtime']) await mkdir(join(home, folder), { recursive: true });
  await chmod(join(home, 'runtime'), 0o700);
  openedAddresses = await installTestBrowser(home);
  const started = await startStandin(join(home, 'standin.jsonl'));
  standin = started.process;
  standinUrl = started.http;
  env = {
    ...signInProgramEnv(home, standinUrl),
    // The model download's first answer stops halfway and stays silent.
    QUILLMARSH_MODELS_URL: `${standinUrl}/scenario/stall/fixture`,
  };
  delete env.QUILLMARSH_PUNCT_DIR;
  keyring = await startKeyring(env);
  driver = await startDriver(env);
});

after(async () => {
  keyring?.kill('SIGCONT');
  await control('release').catch(() => undefined);
  await stopProgram().catch(() => undefined);
  await run?.kill();
  driver?.stop();
  keyring?.kill();
  standin?.kill();
  await rm(home, { recursive: true, force: true });
});

describe('a keyring that does not answer', { timeout: suiteLimit }, () => {
  it('holds up nothing that a keyring answering at once does not, and takes the changes in order once it answers', async () => {
    // With a keyring that answers at once.
    let refreshToken = await saveSession();
    const { launched: firstLaunch, times: answeringStart } = await launch();
    await until(async () => ((await renewalsWith(refreshToken)).length > 0 ? true : undefined), 'the first renewal');
    const answeringRenewal = Date.now() - firstLaunch;
    await renewedAndSaved(refreshToken);
    const answering = await timeAccountCommands();
    await stopProgram();

    // Started while the keyring is stopped, with a saved session whose
    // renewal stalls at the service.
    refreshToken = await saveSession();
    await control('hold', { grant_type: 'refresh_token' });
    keyring!.kill('SIGSTOP');
    const { launched, times: silentStart } = await launch();
    for (const cmd of ['history_list', 'update_status', 'punctuation_status', 'hotkey_status']) {
      assert.equal((await invoke(cmd)).ok, true, cmd);
    }
    // A task command; a copy run from its build folder answers why it cannot check.
    assert.deepEqual(
      await invoke('update_check'),
      { ok: true, value: 'Only a copy installed with cmake --install can update itself; this one runs from its build folder.' },
      'a task command',
    );
    // The page's first look at the account waits for the keyring, until the
    // program stops waiting for it (20 s after its set-up, which a loaded
    // machine may reach before this).
    await startCall('account_state');
    const silentFor = Date.now() - launched;
    if (silentFor < keyringSilenceMs) await new Promise((r) => setTimeout(r, keyringSilenceMs - silentFor));
    const early = await pendingCall();
    const gaveUp = () => logText().then((text) => (text.includes('the secret store has not answered yet') ? true : undefined));
    if ('reply' in early) await until(gaveUp, 'the program to have stopped waiting', 5_000);
    else assert.deepEqual(early, {}, 'no account state before the keyring answers');
    assert.ok(!(await logText()).includes('completing'), 'nothing signed in or out meanwhile');

    // The keyring answers 2 s after the program stopped waiting.
    await until(gaveUp, 'the program to stop waiting', 40_000);
    const state = await until(async () => {
      const pending = await pendingCall();
      return 'reply' in pending || 'error' in pending ? pending : undefined;
    }, 'the account state');
    assert.deepEqual(state, { reply: { signed_in: false, email: null } });
    await new Promise((r) => setTimeout(r, 2_000));
    keyring!.kill('SIGCONT');
    const answered = Date.now();
    await until(async () => ((await renewalsWith(refreshToken)).length > 0 ? true : undefined), 'the late renewal', 30_000);
    const lateRenewal = Date.now() - answered;
    assert.deepEqual(await invoke('account_state'), { ok: true, value: { signed_in: true, email: 'user@example.com' } });
    assert.equal((await invoke('settings_get')).ok, true, 'commands still answer while the renewal stalls');
    await control('release');
    await renewedAndSaved(refreshToken);

    // Stopped while signed in: every account command answers as fast.
    keyring!.kill('SIGSTOP');
    const silent = await timeAccountCommands();
    keyring!.kill('SIGCONT');

    console.log(`keyring answering / stopped: page command ${answeringStart.answered} / ${silentStart.answered} ms, ` +
      `window and key ${answeringStart.ready} / ${silentStart.ready} ms, browser ${answering.browser} / ${silent.browser} ms, ` +
      `e-mail ${answering.email} / ${silent.email} ms, sign-out ${answering.signOut} / ${silent.signOut} ms, ` +
      `logout request ${answering.logout} / ${silent.logout} ms; first renewal ${answeringRenewal} ms after the start / ` +
      `${lateRenewal} ms after the late answer`);
    assert.ok(silentStart.answered <= startAllowance(answeringStart.answered), 'a command of the page at start');
    assert.ok(silentStart.ready <= startAllowance(answeringStart.ready), 'the window and the key');
    for (const step of ['browser', 'email', 'signOut', 'logout'] as const) {
      assert.ok(silent[step] <= commandAllowance(answering[step]), step);
    }
    // Against the loop's next pass a minute later.
    assert.ok(lateRenewal <= commandAllowance(answeringRenewal), 'the renewal of a session the keyring handed over late');

    // The keyring took the sign-in's records and then their removal.
    await until(async () => (!storedRecord('session') && !storedRecord('pending') ? true : undefined),
      'the sign-out in the keyring');
    assert.ok(!(await logText()).includes('[account] could not'), 'every change reached the keyring');
  });
});
