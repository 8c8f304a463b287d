// End to end: the real program started while the keyring that holds its
// saved session is locked, as on a desktop with automatic login. The
// program asks the keyring to unlock; the desktop's prompter (gcr-prompter,
// on the private display) asks for the password, and the test types it, or
// dismisses the prompt and unlocks the keyring another way. However late the
// keyring is unlocked, the session comes back and is renewed at once. Run
// under tests/env/with-display.
import assert from 'node:assert/strict';
import { type ChildProcess } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import {
  ApartRun,
  askHelper,
  keyringPassword,
  pendingPageCall,
  readStandinLog,
  runHelper,
  saveKnownSession,
  secretServiceOnBus,
  signInProgramEnv,
  startKeyring,
  startPageCall,
  startStandin,
} from './services.js';
import { invokeCommand, startDriver, startSession, suiteLimit, until, type Driver } from './webdriver.js';

const program = resolve(process.env.QM_BUILD_DIR ?? 'build', 'quillmarsh-test');
// How long the program waits for the saved session at start.
const startWaitMs = 20_000;

let home: string;
let env: NodeJS.ProcessEnv;
let standin: ChildProcess;
let standinUrl: string;
let keyrings: ChildProcess[] = [];
let driver: Driver | undefined;
let session: string | undefined;
let run: ApartRun | undefined;
let logBefore = 0;

const invoke = (cmd: string, args: Record<string, unknown> = {}) => invokeCommand(driver!, session!, cmd, args);
const logText = async () => (await readFile(join(home, 'data/logs/quillmarsh.log'), 'utf8').catch(() => '')).slice(logBefore);
// Waits for `probe`; a failure names the program's account lines.
const awaited = <T>(probe: () => Promise<T | undefined>, what: string, limit = 30_000): Promise<T> =>
  until(probe, what, limit).catch(async (error) => {
    const lines = (await logText()).split('\n').filter((line) => line.includes('[account]'));
    throw new Error(`${error.message}; the program's account lines: ${lines.join(' | ')}`);
  });
// The first of `lines` that the log says.
const logSays = (lines: string[], limit?: number) =>
  awaited(async () => {
    const text = await logText();
    return lines.find((line) => text.includes(line));
  }, `the log to say "${lines.join('" or "')}"`, limit);
const renewalsWith = async (refreshToken: string) =>
  (await readStandinLog(join(home, 'standin.jsonl'))).filter(
    (e) => e.event === 'token' && e.grant_type === 'refresh_token' && e.body.refresh_token === refreshToken,
  );
const renewed = (refreshToken: string, limit?: number) =>
  awaited(async () => ((await renewalsWith(refreshToken)).length > 0 ? true : undefined), 'the renewal of the saved session', limit);
const signedIn = { ok: true, value: { signed_in: true, email: 'user@example.com' } };
const signedOut = { ok: true, value: { signed_in: false, email: null } };

// Stops every keyring daemon this test started, and waits until the bus
// has none.
async function stopKeyrings(): Promise<void> {
  for (const keyring of keyrings) keyring.kill();
  keyrings = [];
  await until(async () => (secretServiceOnBus() ? undefined : true), 'the keyring to stop');
}

// The keyring, made before, started locked in place of the one running:
// its prompts, if any, close with the one before.
async function restartLocked(): Promise<void> {
  await stopKeyrings();
  keyrings.push(await startKeyring(env, { locked: true }));
  await promptGone();
}

// Saves a session the service knows in the keyring, as the program saves
// one, and leaves the keyring locked; the session's refresh token.
async function lockedKeyringWithSession(): Promise<string> {
  keyrings.push(await startKeyring(env));
  const refreshToken = await saveKnownSession(env, standinUrl);
  await restartLocked();
  return refreshToken;
}

// Launches the program; when it was launched, for the launch whose session
// the driver kept.
async function launch(): Promise<number> {
  let launched = 0;
  session = await startSession(
    driver!,
    async () => {
      run = await ApartRun.under(home);
      logBefore = (await readFile(join(home, 'data/logs/quillmarsh.log'), 'utf8').catch(() => '')).length;
      launched = Date.now();
      return run.browserOptions(program, ['--automation']);
    },
    // The program starts and WebKit loads its page with no deadline of their
    // own: a loaded machine was seen to take more than 20 s for it.
    (started) =>
      until(async () => {
        const state = await driver!.call('POST', `/session/${started}/execute/sync`, { script: 'return document.readyState', args: [] });
        return state === 'complete' ? true : undefined;
      }, 'the main page', 90_000),
    // A program whose session was dropped may have asked to unlock already:
    // its prompt outlives it, and the next program's would wait behind it.
    // The next launch finds the keyring as the first did.
    async () => {
      await run!.ended();
      await restartLocked();
    },
  );
  return launched;
}

// Ends the session and waits for the program to end by itself: one still
// running would take the next launch.
async function stopProgram(): Promise<void> {
  if (session) await driver!.call('DELETE', `/session/${session}`);
  session = undefined;
  if (run) assert.equal(await run.ended(), '0');
  run = undefined;
}

// The page's first look at the account waits for the keyring.
const startCall = (cmd: string) => startPageCall(driver!, session!, cmd);
const pendingCall = () => pendingPageCall(driver!, session!);

// The desktop's unlock prompt window, if it shows (xdotool fails when it
// finds none).
const shownPrompt = (): string | undefined =>
  askHelper('xdotool to look for the unlock prompt', 'xdotool', ['search', '--onlyvisible', '--name', '^Unlock Login Keyring$'])
    ?.split('\n')[0] || undefined;
const prompt = () => until(async () => shownPrompt(), 'the unlock prompt', 30_000);
const promptGone = () => until(async () => (shownPrompt() ? undefined : true), 'the prompt to close');
// Answers the prompt as the user does: the password and Enter, or Escape.
// (xdotool's type takes every argument after it as text.)
async function answerPrompt(window: string, what: string, ...commands: string[][]): Promise<void> {
  runHelper('xdotool to bring the unlock prompt to the front', 'xdotool', ['windowactivate', '--sync', window]);
  for (const command of commands) runHelper(`xdotool to ${what}`, 'xdotool', command);
  await promptGone();
}
const typePassword = (window: string) =>
  answerPrompt(window, 'type the password into the prompt', ['type', '--delay', '20', keyringPassword], ['key', 'Return']);
const atMs = (launched: number, ms: number) => new Promise((r) => setTimeout(r, Math.max(0, launched + ms - Date.now())));

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'quillmarsh-locked-keyring-'));
  for (const folder of ['data', 'runtime', 'xdg-data', 'xdg-config']) await mkdir(join(home, folder), { recursive: true });
  await chmod(join(home, 'runtime'), 0o700);
  const started = await startStandin(join(home, 'standin.jsonl'));
  standin = started.process;
  standinUrl = started.http;
  env = signInProgramEnv(home, standinUrl);
  driver = await startDriver(env);
});

// Each test ends its program, also when it fails, and its keyrings.
afterEach(async () => {
  try {
    await stopProgram();
  } finally {
    if (run) {
      await run.kill();
      await run.ended();
      run = undefined;
    }
    session = undefined;
    await stopKeyrings();
  }
});

after(async () => {
  await run?.kill();
  driver?.stop();
  standin?.kill();
  await rm(home, { recursive: true, force: true });
});

describe('a keyring locked at start', { timeout: suiteLimit }, () => {
  it('asks to unlock it, and brings the session back when the user unlocks it 5 s later', async () => {
    const refreshToken = await lockedKeyringWithSession();
    const launched = await launch();
    const window = await prompt();
    await logSays(['[account] the keyring is locked; asked to unlock it: the saved session comes back once it is unlocked']);
    await startCall('account_state');
    await atMs(launched, 5_000);
    const early = await pendingCall();
    await typePassword(window);
    await renewed(refreshToken);
    assert.deepEqual(await invoke('account_state'), signedIn);
    // The page's first look waited for the keyring, unless a loaded machine
    // took longer than the program's wait to get here.
    const waited = !(await logText()).includes('; signed out until it');
    if (waited) {
      assert.deepEqual(early, {}, 'no account state while the keyring is locked');
      assert.deepEqual(await until(async () => (await pendingCall()).reply, 'the first look'), signedIn.value);
    }
    await logSays(['[account] the keyring was unlocked: the saved session is back']);
  });

  it('shows signed out once its wait has ended, and brings the session back when the user unlocks it 40 s later', async () => {
    const refreshToken = await lockedKeyringWithSession();
    const launched = await launch();
    const window = await prompt();
    // A loaded machine may reach the end of the wait before the keyring's
    // first answer.
    await logSays(['[account] the keyring is still locked; signed out until it is unlocked',
      '[account] the secret store has not answered yet; signed out until it does'], startWaitMs + 30_000);
    assert.deepEqual(await invoke('account_state'), signedOut);
    assert.equal((await renewalsWith(refreshToken)).length, 0);
    await atMs(launched, 40_000);
    await typePassword(window);
    await renewed(refreshToken);
    assert.deepEqual(await invoke('account_state'), signedIn);
  });

  it('brings the session back when the prompt was dismissed and the keyring is unlocked another way', async () => {
    const refreshToken = await lockedKeyringWithSession();
    await launch();
    await answerPrompt(await prompt(), 'dismiss the prompt', ['key', 'Escape']);
    // The program looks again every 2 s meanwhile, and asks no more.
    await new Promise((r) => setTimeout(r, 3_000));
    assert.equal(shownPrompt(), undefined, 'no second prompt');
    assert.equal((await renewalsWith(refreshToken)).length, 0);
    // A keyring started unlocked in place of the locked one (as a new login
    // does): the program's next look reaches it.
    keyrings.push(await startKeyring(env, { replace: true }));
    await renewed(refreshToken);
    assert.deepEqual(await invoke('account_state'), signedIn);
    assert.equal(shownPrompt(), undefined, 'the program asked once');
  });
});
