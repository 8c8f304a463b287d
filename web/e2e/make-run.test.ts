// End to end: a new user's first run as `make run` starts it. scripts/run-app
// starts its stand-in cloud and the program (here the test build, named by
// QM_RUN_PROGRAM) in a fresh home, and makes that copy the handler of
// quillmarsh:// links for the run. The setup's sign-in then completes by
// itself both ways: with no web browser, "Email me a link" (the stand-in
// opens the link as a mail client would); with one, "Continue with Google"
// (a stub browser follows the stand-in's redirect and opens the callback).
// The handler registered before the run comes back at its end, also after
// a run killed with SIGKILL. The next run in the same home is signed in
// without signing in again: the stand-in keeps its users and sessions (here
// in the home's own state folder, apart from those of the user's make run),
// and without a display, run-app's own one keeps its keyring too.
// Run under tests/dictation/with-audio-and-display.
import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, stat, symlink, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, describe, it } from 'node:test';

import { exitOf, runHelper, screenshot, startKeyring } from './services.js';
import { startDriver, startSession, suiteLimit, until, type Driver } from './webdriver.js';

const build = resolve(process.env.QM_BUILD_DIR ?? 'build');
const program = join(build, 'quillmarsh-test');
const runApp = resolve('scripts/run-app');
const runApart = resolve('tests/env/run-apart');
const elementKey = 'element-6066-11e4-a52e-4f735466cecf';
const ourEntry = 'quillmarsh-make-run.desktop';
const noBrowserHint = 'Enter your email and use “Email me a link” instead.';
// A link passes through several programs (browser, opener, handler, a
// second launch of the program) before the sign-in completes: on a busy
// machine that takes a while.
const signInLimit = 120_000;

const homes: string[] = [];
const cleanups: (() => Promise<void> | void)[] = [];
let keyring: ChildProcess | undefined;

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  keyring?.kill();
  for (const home of homes) await rm(home, { recursive: true, force: true });
});

// A fresh home with its XDG folders; with `browser`, a stub web browser as
// the default: it notes the address, asks it as a browser would and opens
// where it is sent. With `installed`, an installed copy's handler of
// quillmarsh:// links, which notes the links it gets. Without `display`,
// run-app starts a virtual display (and keyring) of its own.
async function freshHome(name: string, { browser = false, installed = false, display = true } = {}) {
  const home = await mkdtemp(join(tmpdir(), `quillmarsh-make-run-${name}-`));
  homes.push(home);
  const applications = join(home, '.local/share/applications');
  for (const folder of [applications, join(home, '.config'), join(home, 'system-share'), join(home, 'run')])
    await mkdir(folder, { recursive: true });
  // The system's data folders without their applications: no browser of
  // the system's, only what this home registers.
  for (const name of await readdir('/usr/share')) {
    if (name !== 'applications') await symlink(join('/usr/share', name), join(home, 'system-share', name));
  }
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_STATE_HOME: join(home, '.local/state'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_DATA_DIRS: join(home, 'system-share'),
    QM_RUN_PROGRAM: program,
    QM_RUN_STATE_DIR: join(home, 'make-run'),
  };
  for (const own of ['QUILLMARSH_CLOUD_URL', 'QUILLMARSH_MODELS_URL', 'QUILLMARSH_SUPABASE_URL', 'QUILLMARSH_SUPABASE_KEY'])
    delete env[own];
  if (!display) delete env.DISPLAY;
  const defaults: string[] = [];
  const script = async (file: string, body: string, mime: string) => {
    await writeFile(join(home, `${file}.sh`), `#!/bin/sh\n${body}`);
    await chmod(join(home, `${file}.sh`), 0o755);
    await writeFile(join(applications, `${file}.desktop`),
      `[Desktop Entry]\nType=Application\nName=${file}\nExec=${join(home, `${file}.sh`)} %u\nMimeType=${mime}\n`);
  };
  if (browser) {
    await script('stub-browser',
      `printf '%s\\n' "$1" >> '${home}/browsed.txt'\nlocation=$(curl -s -o /dev/null -w '%{redirect_url}' "$1")\n[ -z "$location" ] || exec xdg-open "$location"\n`,
      'x-scheme-handler/http;x-scheme-handler/https;');
    defaults.push('x-scheme-handler/http=stub-browser.desktop', 'x-scheme-handler/https=stub-browser.desktop');
  }
  if (installed) {
    await script('quillmarsh', `printf '%s\\n' "$1" >> '${home}/installed-copy.txt'\n`, 'x-scheme-handler/quillmarsh;');
    defaults.push('x-scheme-handler/quillmarsh=quillmarsh.desktop');
  }
  await writeFile(join(home, '.config/mimeapps.list'), ['[Default Applications]', ...defaults, ''].join('\n'));
  // The keyring of the home before holds its sign-in: it goes first.
  if (keyring && keyring.exitCode === null && keyring.signalCode === null) {
    keyring.kill();
    await exitOf(keyring, 'the keyring before to end');
  }
  keyring = await startKeyring(env);
  const noted = async (file: string) => (await readFile(join(home, file), 'utf8').catch(() => '')).split('\n').filter(Boolean);
  const linkHandler = () =>
    runHelper('xdg-mime to name the link handler', 'xdg-mime', ['query', 'default', 'x-scheme-handler/quillmarsh'], { env }).trim();
  const entryExists = () => existsSync(join(applications, ourEntry));
  return { home, env, noted, linkHandler, entryExists };
}

// Starts run-app as make run does, in a process of its own (the driver
// ends only its own child), and drives the program's main page; on a first
// run, to the setup's sign-in step.
async function startRun(env: NodeJS.ProcessEnv, runFolder: string, { firstRun = true } = {}) {
  const driver: Driver = await startDriver(env);
  cleanups.push(() => driver.stop());
  let run = '';
  let session = '';
  // What a run folder notes: run-app's "pid", and its "exit" code once it has ended.
  const notedIn = async (folder: string, name: string) => (await readFile(join(folder, name), 'utf8').catch(() => '')).trim() || undefined;
  const noted = (name: string) => notedIn(run, name);
  const call = (...args: Parameters<Driver['call']>) => driver.call(...args);
  const script = (body: string) => call('POST', `/session/${session}/execute/sync`, { script: body, args: [] });
  const find = async (css: string): Promise<string> =>
    (await call('POST', `/session/${session}/element`, { using: 'css selector', value: css }))[elementKey];
  const page = {
    script,
    click: async (css: string) => call('POST', `/session/${session}/element/${await find(css)}/click`, {}),
    type: async (css: string, text: string) => call('POST', `/session/${session}/element/${await find(css)}/value`, { text }),
    shows: (expression: string, what: string, limit?: number) =>
      until(async () => ((await script(`return Boolean(${expression})`)) ? true : undefined), what, limit),
    text: (id: string) => script(`return document.getElementById('${id}').textContent`),
    // Clicks the step's primary button and waits for the step `to`.
    next: async (from: string, to: string) => {
      await page.click(`[data-step="${from}"] .ob-actions button.primary`);
      await page.shows(`document.querySelector('[data-step="${to}"]').hidden === false`, `the step ${to}`);
    },
    // Ends the session: the program ends, and run-app after it.
    end: async () => {
      await call('DELETE', `/session/${session}`);
      return until(() => noted('exit'), 'run-app to end');
    },
  };
  let attempt = 0;
  session = await startSession(
    driver,
    async () => {
      run = `${runFolder}${attempt++ ? `-${attempt}` : ''}`;
      await mkdir(run, { recursive: true });
      const started = run;
      cleanups.push(async () => {
        const pid = Number(await notedIn(started, 'pid'));
        if (pid && !(await notedIn(started, 'exit'))) {
          try {
            process.kill(pid, 'SIGTERM');
          } catch {
            // it has ended meanwhile
          }
        }
      });
      return { binary: runApart, args: [run, runApp, build, '--automation'] };
    },
    // A start on a busy machine may take a while: the stand-in, then the program.
    async (started) => {
      session = started;
      if (firstRun) await page.shows("!document.getElementById('onboarding').hidden", 'the setup', 60_000);
      else await page.shows("document.readyState === 'complete'", 'the main page', 60_000);
    },
    () => until(() => noted('exit'), 'run-app to end'),
  );
  if (!firstRun) return page;
  await page.next('welcome', 'signin');
  return page;
}

// From the signed-in sign-in step to the last step, past the practice.
async function toLastStep(page: Awaited<ReturnType<typeof startRun>>) {
  await page.next('signin', 'mic');
  await page.next('mic', 'key');
  await page.next('key', 'try');
  await page.click('[data-skip-try]');
  await page.shows("document.querySelector('[data-step=\"done\"]').hidden === false", 'the last step');
}

async function finishSetup(page: Awaited<ReturnType<typeof startRun>>) {
  await toLastStep(page);
  await page.click('#ob-finish');
  await page.shows("document.getElementById('onboarding').hidden", 'the setup to close');
}

// Signs in with an e-mail link, which the stand-in opens by itself.
async function signInByEmail(page: Awaited<ReturnType<typeof startRun>>) {
  await page.type('#ob-email', 'user@example.com');
  await page.click('#ob-email-send');
  await page.shows("!document.getElementById('ob-signed-in').hidden", 'the signed-in line', signInLimit);
  assert.equal(await page.text('ob-signed-in'), 'Signed in as user@example.com.');
}

describe('the first run as make run starts it', { timeout: suiteLimit }, () => {
  it('with no web browser, the e-mail link signs in by itself; the setup leaves start at login off', async () => {
    const { env, linkHandler, entryExists, home } = await freshHome('no-browser');
    const page = await startRun(env, join(home, 'run'));
    assert.equal(linkHandler(), ourEntry, 'this copy takes quillmarsh:// links for the run');

    // No browser: the step says what to do instead.
    await page.click('#ob-google');
    await page.shows(`document.getElementById('ob-signin-status').textContent.endsWith(${JSON.stringify(noBrowserHint)})`, 'the hint');
    assert.match(await page.text('ob-signin-status'), /^Could not open the browser: [^]+[.!?…] Enter your email and/);
    screenshot('make-run-1-no-browser');

    await signInByEmail(page);
    assert.equal(await page.script("return document.getElementById('ob-signin-next').disabled"), false);
    screenshot('make-run-2-signed-in-by-email');

    // On to the end: a copy from the build folder leaves start at login off.
    await toLastStep(page);
    await page.shows("!document.getElementById('ob-autostart-note').hidden", 'why it starts off');
    assert.equal(await page.script("return document.getElementById('ob-autostart').checked"), false);
    assert.equal(await page.text('ob-autostart-note'),
      'This copy runs from its build folder, so this starts off: at your next login it would start without the stand-in cloud that make run gives it.');
    screenshot('make-run-3-done');
    await page.click('#ob-finish');
    await page.shows("document.getElementById('onboarding').hidden", 'the setup to close');
    assert.equal(existsSync(join(env.XDG_CONFIG_HOME!, 'autostart/quillmarsh.desktop')), false);

    assert.equal(await page.end(), '0');
    assert.equal(entryExists(), false);
    assert.doesNotMatch(await readFile(join(env.XDG_CONFIG_HOME!, 'mimeapps.list'), 'utf8'), /quillmarsh/);
  });

  it('without a display, the next run in the same home is still signed in, without signing in again', async () => {
    const { env, home } = await freshHome('again', { display: false });
    const first = await startRun(env, join(home, 'run'));
    await signInByEmail(first);
    await finishSetup(first);
    assert.equal(await first.end(), '0');
    // The stand-in's users and sessions stay, for this user alone.
    const kept = join(env.QM_RUN_STATE_DIR!, 'standin');
    assert.equal((await stat(kept)).mode & 0o777, 0o700);
    assert.equal((await stat(join(kept, 'auth.json'))).mode & 0o777, 0o600);
    const refreshTokens = async () =>
      (JSON.parse(await readFile(join(kept, 'auth.json'), 'utf8')).refreshTokens as [string, unknown][]).map(([t]) => t);
    const [signedIn] = await refreshTokens();

    // The next run renews the saved session with the same stand-in.
    const second = await startRun(env, join(home, 'run-again'), { firstRun: false });
    await until(async () => {
      const tokens = await refreshTokens();
      return tokens.length === 1 && tokens[0] !== signedIn ? true : undefined;
    }, 'the saved session renewed', 60_000);
    await second.shows("document.getElementById('account-who').textContent === 'user@example.com'", 'the account signed in');
    assert.equal(await second.script("return document.getElementById('account-in').hidden"), false);
    assert.equal(await second.script("return document.getElementById('onboarding').hidden"), true, 'the setup is done');
    const log = await readFile(join(env.XDG_STATE_HOME!, 'com.quillmarsh.windows/logs/quillmarsh.log'), 'utf8');
    assert.equal(log.split('[account] completing a sign-in').length - 1, 1, 'one sign-in, in the first run');
    assert.doesNotMatch(log, /expired; signing out/);
    assert.equal(await second.end(), '0');
  });

  it('with a web browser, Google signs in; the installed copy takes its links back, also after a SIGKILL', async () => {
    const { home, env, noted, linkHandler, entryExists } = await freshHome('browser', { browser: true, installed: true });
    const page = await startRun(env, join(home, 'run'));
    assert.equal(linkHandler(), ourEntry);

    await page.click('#ob-google');
    await page.shows("!document.getElementById('ob-signed-in').hidden", 'the signed-in line', signInLimit);
    assert.equal(await page.text('ob-signed-in'), 'Signed in as user@example.com.');
    assert.match((await noted('browsed.txt'))[0], /\/auth\/v1\/authorize\?provider=google&/);
    screenshot('make-run-4-signed-in-by-browser');
    assert.equal(await page.end(), '0');
    assert.equal(linkHandler(), 'quillmarsh.desktop');
    assert.equal(entryExists(), false);
    assert.deepEqual(await noted('installed-copy.txt'), [], 'the installed copy got no link of the run');

    // A run killed with SIGKILL cannot take its registration back: the
    // next link does, and goes to the installed copy.
    const killed = join(home, 'killed');
    await mkdir(killed);
    spawn(runApart, [killed, runApp, build], { env, stdio: 'ignore' });
    const entry = join(env.XDG_DATA_HOME!, 'applications', ourEntry);
    const programPid = await until(async () => (await readFile(entry, 'utf8')).match(/^X-Quillmarsh-Pid=(\d+)$/m)?.[1], 'the program', 60_000);
    process.kill(Number(await until(async () => (await readFile(join(killed, 'pid'), 'utf8')).trim() || undefined, 'run-app')), 'SIGKILL');
    process.kill(Number(programPid), 'SIGKILL');
    await until(async () => ((await readFile(join(killed, 'exit'), 'utf8').catch(() => '')) ? true : undefined), 'run-app to be gone');
    assert.equal(linkHandler(), ourEntry);
    const link = 'quillmarsh://auth-callback?code=after-the-run';
    runHelper('gio to open the link', 'gio', ['open', link], { env });
    assert.deepEqual(await until(async () => ((await noted('installed-copy.txt')).length ? noted('installed-copy.txt') : undefined),
      'the installed copy'), [link]);
    assert.equal(linkHandler(), 'quillmarsh.desktop');
    assert.equal(entryExists(), false);
  });
});
