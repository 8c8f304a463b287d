// End to end: a browser sign-in in the real program against the stand-in's
// sign-in service, with the session kept in a private gnome-keyring. The
// "browser" is a script registered as the desktop's web browser: it notes
// the address it was asked to open. A second launch of the program with the
// callback address completes the sign-in, as the desktop does when the
// browser is sent to quillmarsh://auth-callback. Run under
// tests/env/with-display (which gives the D-Bus session the keyring joins).
import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ApartRun,
  exitOf,
  installTestBrowser,
  readStandinLog,
  recordSlot,
  secretTool,
  signInProgramEnv,
  startKeyring,
  startStandin,
} from './services.js';
import { invokeCommand, startDriver, startSession, suiteLimit, until, type Driver } from './webdriver.js';

const program = resolve(process.env.QM_BUILD_DIR ?? 'build', 'quillmarsh-test');

let home: string;
let env: NodeJS.ProcessEnv;
let standin: ChildProcess;
let standinUrl: string;
let keyring: ChildProcess | undefined;
let driver: Driver | undefined;
let session: string | undefined;
let run: ApartRun | undefined;
let openedAddresses: () => Promise<string[]>;

// Calls a core command from the main page, as the pages do.
const invoke = (cmd: string, args: Record<string, unknown> = {}) => invokeCommand(driver!, session!, cmd, args);

async function startProgram(): Promise<void> {
  session = await startSession(
    driver!,
    async () => (run = await ApartRun.under(home)).browserOptions(program, ['--automation']),
    (started) => until(async () => ((await invokeCommand(driver!, started, 'account_state')).ok ? true : undefined), 'the main page'),
    () => run!.ended(),
  );
}

// Ends the session and waits for the program to end by itself.
async function stopProgram(): Promise<void> {
  if (session) await driver!.call('DELETE', `/session/${session}`);
  session = undefined;
  if (run) assert.equal(await run.ended(), '0');
  run = undefined;
}

const standinLog = () => readStandinLog(join(home, 'standin.jsonl'));

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'quillmarsh-sign-in-'));
  for (const folder of ['data', 'runtime']) await mkdir(join(home, folder), { recursive: true });
  await chmod(join(home, 'runtime'), 0o700);
  openedAddresses = await installTestBrowser(home);

  const started = await startStandin(join(home, 'standin.jsonl'));
  standin = started.process;
  standinUrl = started.http;

  env = signInProgramEnv(home, standinUrl);

  keyring = await startKeyring(env);

  driver = await startDriver(env);
});

after(async () => {
  await stopProgram().catch(() => undefined);
  await run?.kill();
  driver?.stop();
  keyring?.kill();
  standin?.kill();
  await rm(home, { recursive: true, force: true });
});

describe('browser sign-in', { timeout: suiteLimit }, () => {
  it('signs in through the browser and the callback, keeps the session in the keyring and restores it', async () => {
    await startProgram();
    assert.deepEqual(await invoke('account_state'), { ok: true, value: { signed_in: false, email: null } });

    assert.deepEqual(await invoke('account_google'), { ok: true, value: null });
    const opened = await until(async () => (await openedAddresses())[0], 'the browser');
    const authorize = new URL(opened);
    assert.equal(authorize.origin + authorize.pathname, `${standinUrl}/auth/v1/authorize`);
    assert.match(authorize.search,
      /^\?provider=google&redirect_to=quillmarsh%3A%2F%2Fauth-callback&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=s256$/);
    assert.ok(secretTool(env, 'lookup', 'slot', recordSlot('pending', standinUrl)).includes('"verifier"'), 'the pending sign-in is kept');

    // The browser signs in and is sent on to the callback address, which
    // the desktop hands to a second launch of the program.
    const answer = await fetch(opened, { redirect: 'manual', signal: AbortSignal.timeout(30_000) });
    assert.equal(answer.status, 302);
    const callback = answer.headers.get('location')!;
    assert.match(callback, /^quillmarsh:\/\/auth-callback\?code=/);
    const second = spawn(program, [callback], { env, stdio: 'ignore' });
    assert.equal(await exitOf(second, 'the second launch to end'), 0);

    await until(async () => {
      const state = await invoke('account_state');
      return (state.value as { signed_in: boolean }).signed_in ? state : undefined;
    }, 'the signed-in state');
    assert.deepEqual(await invoke('account_state'), { ok: true, value: { signed_in: true, email: 'user@example.com' } });
    const exchange = (await standinLog()).filter((e) => e.event === 'token' && e.grant_type === 'pkce');
    assert.equal(exchange.length, 1);

    // The stand-in's records are its own: the built-in service's items stay empty.
    const saved = JSON.parse(secretTool(env, 'lookup', 'slot', recordSlot('session', standinUrl)));
    assert.equal(saved.email, 'user@example.com');
    assert.equal(typeof saved.refresh_token, 'string');
    assert.equal(saved.service, standinUrl);
    assert.equal(secretTool(env, 'lookup', 'slot', recordSlot('pending', standinUrl)), '', 'the pending sign-in is gone');
    assert.ok(secretTool(env, 'search', '--all', 'service', standinUrl).includes(`label = ${recordSlot('session', standinUrl)}`));
    assert.equal(secretTool(env, 'lookup', 'slot', 'Quillmarsh/session'), '');
    const log = await readFile(join(home, 'data/logs/quillmarsh.log'), 'utf8');
    assert.ok(!log.includes(saved.refresh_token) && !log.includes(new URL(callback).searchParams.get('code')!));

    // A restart restores the session from the keyring and renews it at once.
    await stopProgram();
    const renewalsBefore = (await standinLog()).filter((e) => e.event === 'token' && e.grant_type === 'refresh_token').length;
    await startProgram();
    assert.deepEqual(await invoke('account_state'), { ok: true, value: { signed_in: true, email: 'user@example.com' } });
    await until(async () => {
      const renewals = (await standinLog()).filter((e) => e.event === 'token' && e.grant_type === 'refresh_token');
      return renewals.length > renewalsBefore && renewals.at(-1).body.refresh_token === saved.refresh_token ? true : undefined;
    }, 'the first renewal with the saved refresh token');

    // Signing out empties the keyring.
    assert.deepEqual(await invoke('account_sign_out'), { ok: true, value: null });
    assert.deepEqual(await invoke('account_state'), { ok: true, value: { signed_in: false, email: null } });
    assert.equal(secretTool(env, 'lookup', 'slot', recordSlot('session', standinUrl)), '');
  });
});
