// End to end: the real program starts while its keyring does not answer
// (the Secret Service process is stopped, as one stuck on a prompt or a slow
// disk is) and while the sign-in service and the model server stall. The
// windows, the dictation key and the page's commands must work at once; the
// saved session must be restored once the keyring answers, and the pages
// must not be told "signed out" meanwhile. Run under tests/env/with-display.
import assert from 'node:assert/strict';
import { execFileSync, type ChildProcess } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { readStandinLog, signInProgramEnv, startKeyring, startStandin } from './services.js';
import { invokeCommand, startDriver, until, type Driver } from './webdriver.js';

const program = resolve(process.env.QM_BUILD_DIR ?? 'build', 'quillmarsh-test');
// How long the keyring keeps the program waiting, at the least.
const keyringSilenceMs = 5_000;

let home: string;
let env: NodeJS.ProcessEnv;
let standin: ChildProcess;
let standinUrl: string;
let keyring: ChildProcess | undefined;
let driver: Driver | undefined;
let session: string | undefined;

const invoke = (cmd: string) => invokeCommand(driver!, session!, cmd);

// Starts a page call and leaves its reply for later: the driver answers a
// script only when it is done, so the call waits on a timer in the page.
async function startCall(cmd: string): Promise<void> {
  await driver!.call('POST', `/session/${session}/execute/sync`, {
    script: `window.qmPending = {}; window.webkit.messageHandlers.quillmarsh.postMessage({ cmd: ${JSON.stringify(cmd)}, args: '{}' })
      .then((reply) => { window.qmPending.reply = JSON.parse(String(reply)); }, (error) => { window.qmPending.error = String(error); });`,
    args: [],
  });
}
const pendingCall = (): Promise<{ reply?: unknown; error?: string }> =>
  driver!.call('POST', `/session/${session}/execute/sync`, { script: 'return window.qmPending;', args: [] });

async function control(what: string, body: unknown = {}): Promise<any> {
  const answer = await fetch(`${standinUrl}/auth/v1/_standin/${what}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return answer.json();
}

const standinLog = () => readStandinLog(join(home, 'standin.jsonl'));

const logText = () => readFile(join(home, 'data/logs/quillmarsh.log'), 'utf8').catch(() => '');
const mainWindowMapped = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Quillmarsh$'], { encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;
  }
};

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'quillmarsh-slow-keyring-'));
  for (const folder of ['data', 'xdg-data', 'xdg-config', 'runtime']) await mkdir(join(home, folder), { recursive: true });
  await chmod(join(home, 'runtime'), 0o700);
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
  if (session) await driver!.call('DELETE', `/session/${session}`).catch(() => undefined);
  driver?.stop();
  keyring?.kill();
  standin?.kill();
  await rm(home, { recursive: true, force: true });
});

describe('a keyring that answers late', () => {
  it('holds up neither the windows, the key nor the commands, and the session comes back once it answers', async () => {
    // A session saved as the program saves it, which the service knows.
    const issued = await control('session', { email: 'user@example.com' });
    execFileSync('secret-tool', ['store', '--label=Quillmarsh/session', 'xdg:schema', 'com.quillmarsh.windows.Credential',
      'slot', 'Quillmarsh/session'], {
      env,
      input: JSON.stringify({ refresh_token: issued.refresh_token, user_id: issued.user_id, email: 'user@example.com' }),
    });
    // The renewal that follows the restore stalls at the service.
    await control('hold', { grant_type: 'refresh_token' });

    keyring!.kill('SIGSTOP');
    const launched = Date.now();
    const created = await driver!.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
    });
    session = created.sessionId;

    // All of this while the keyring stays silent.
    const settings = await until(async () => {
      const reply = await invoke('settings_get');
      return reply.ok ? reply.value : undefined;
    }, 'a command of the page', 30_000);
    assert.equal((settings as { key: string }).key, 'right_ctrl');
    const answered = Date.now() - launched;
    await until(async () => (mainWindowMapped() ? true : undefined), 'the main window', 30_000);
    await until(async () => ((await logText()).includes('[key] keyboard hook installed') ? true : undefined), 'the key', 30_000);
    const ready = Date.now() - launched;
    for (const cmd of ['history_list', 'update_status', 'punctuation_status', 'hotkey_status']) {
      assert.equal((await invoke(cmd)).ok, true, cmd);
    }
    // A task command; a copy run from its build folder answers why it cannot check.
    assert.deepEqual(
      await invoke('update_check'),
      { ok: true, value: 'Only a copy installed with cmake --install can update itself; this one runs from its build folder.' },
      'a task command',
    );
    // The page's first look at the account waits for the keyring.
    await startCall('account_state');
    const silentFor = Date.now() - launched;
    console.log(`keyring silent: page command answered after ${answered} ms, window and key ready after ${ready} ms`);
    if (silentFor < keyringSilenceMs) await new Promise((r) => setTimeout(r, keyringSilenceMs - silentFor));
    assert.deepEqual(await pendingCall(), {}, 'no account state before the keyring answers');
    assert.ok(!(await logText()).includes('completing'), 'nothing signed in or out meanwhile');

    keyring!.kill('SIGCONT');
    const state = await until(async () => {
      const pending = await pendingCall();
      return 'reply' in pending || 'error' in pending ? pending : undefined;
    }, 'the account state', 20_000);
    assert.deepEqual(state, { reply: { signed_in: true, email: 'user@example.com' } });
    // The restored session is renewed at once (the service holds the answer).
    await until(async () => {
      const renewals = (await standinLog()).filter((e) => e.event === 'token' && e.grant_type === 'refresh_token');
      return renewals.some((e) => e.body.refresh_token === issued.refresh_token) ? true : undefined;
    }, 'the first renewal with the saved refresh token');
    assert.equal((await invoke('settings_get')).ok, true, 'commands still answer while the renewal stalls');
    assert.ok(!(await logText()).includes('has not answered yet'));
  });
});
