// End to end: the first-run setup of the real program on a fresh data folder,
// step by step, with a sign-in by e-mail link through the stand-in (its
// session kept in a private keyring), the private audio server's
// microphones, a press of the dictation key and a practice dictation from
// the private microphone (XTEST right Ctrl, the tone) whose transcript lands
// in the practice box. Afterwards the settings say set up, and the next start
// is quiet. Run under tests/dictation/with-audio-and-display.
import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ApartRun,
  askHelper,
  exitOf,
  noSoundSettings,
  rightCtrl,
  screenshot,
  soundSettingsInstalled,
  startKeyring,
  startStandin,
  type StandIn,
} from './services.js';
import { startDriver, startSession, suiteLimit, until, type Driver } from './webdriver.js';

const program = resolve(process.env.QM_BUILD_DIR ?? 'build', 'quillmarsh-test');
const elementKey = 'element-6066-11e4-a52e-4f735466cecf';
// What the stand-in hears: the practice sentence, with its zero-width
// non-joiner and its two Latin words, but no full stop; its style rewrite
// (improve is on) ends the sentence with one.
const transcript = 'سلام، این اولین جمله\u200cی من با Quillmarsh روی لینوکس هست';
const rewritten = `${transcript}.`;

let home: string;
let env: NodeJS.ProcessEnv;
let standin: StandIn | undefined;
let keyring: ChildProcess | undefined;
let driver: Driver | undefined;
let session: string | undefined;
let keyHeld = false;
let quiet: ChildProcess | undefined;

const call = (...args: Parameters<Driver['call']>) => driver!.call(...args);
const find = async (css: string): Promise<string> =>
  (await call('POST', `/session/${session}/element`, { using: 'css selector', value: css }))[elementKey];
const click = async (css: string) => call('POST', `/session/${session}/element/${await find(css)}/click`, {});
const script = (body: string) => call('POST', `/session/${session}/execute/sync`, { script: body, args: [] });
// Waits until the page expression `expression` is true.
const pageShows = (expression: string, what: string) =>
  until(async () => ((await script(`return Boolean(${expression})`)) ? true : undefined), what);
const text = (id: string) => script(`return document.getElementById('${id}').textContent`);
const shownStep = () => script("return [...document.querySelectorAll('.ob-step')].filter((s) => !s.hidden).map((s) => s.dataset.step)");
const programLog = () => readFile(join(home, 'data/logs/quillmarsh.log'), 'utf8').catch(() => '');
const standinLog = async (): Promise<any[]> =>
  (await readFile(join(home, 'standin.jsonl'), 'utf8').catch(() => '')).split('\n').filter(Boolean).map((l) => JSON.parse(l));
// The program under the driver.
let run: ApartRun | undefined;

// Clicks the step's primary button and waits for the next step.
async function next(from: string, to: string): Promise<void> {
  await click(`[data-step="${from}"] .ob-actions button.primary`);
  await until(async () => ((await shownStep()).join() === to ? true : undefined), `the step ${to}`);
}

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'quillmarsh-onboarding-'));
  for (const folder of ['data', 'xdg-config', 'runtime']) await mkdir(join(home, folder), { recursive: true });
  standin = await startStandin(join(home, 'standin.jsonl'));
  env = {
    ...process.env,
    QUILLMARSH_DATA_DIR: join(home, 'data'),
    QUILLMARSH_CLOUD_URL: `${standin.ws}/v1/stream?scenario=text&text=${encodeURIComponent(transcript)}`,
    QUILLMARSH_SUPABASE_URL: standin.http,
    QUILLMARSH_SUPABASE_KEY: 'sb_publishable_standin_key',
    QUILLMARSH_TEST_XTEST_IS_REAL: '1',
    XDG_CONFIG_HOME: join(home, 'xdg-config'),
  };
  keyring = await startKeyring(env);
  driver = await startDriver(env);
});

after(async () => {
  if (keyHeld) rightCtrl('keyup');
  if (session) await call('DELETE', `/session/${session}`).catch(() => undefined);
  driver?.stop();
  quiet?.kill('SIGKILL');
  await run?.kill();
  keyring?.kill();
  standin?.process.kill();
  await rm(home, { recursive: true, force: true });
});

describe('the first-run setup', { timeout: suiteLimit }, () => {
  it('leads from welcome through sign-in, microphone, key and a practice dictation to done, then starts quietly', async () => {
    // Welcome: the setup opens by itself over the main page.
    session = await startSession(
      driver!,
      async () => {
        run = await ApartRun.under(home);
        return run.browserOptions(program, ['--automation']);
      },
      async (started) => {
        session = started;
        await pageShows("!document.getElementById('onboarding').hidden", 'the setup');
      },
      () => run!.ended(),
    );
    assert.deepEqual(await shownStep(), ['welcome']);
    assert.equal(await script("return document.querySelectorAll('.ob-steps span.on').length"), 0);
    screenshot('onboarding-1-welcome');
    await next('welcome', 'signin');

    // Sign-in by an e-mail link, opened on this computer. Until then the
    // step's Continue looks disabled and the pointer says so.
    const look = (id: string): Promise<string[]> =>
      script(`const style = getComputedStyle(document.getElementById('${id}')); return [style.cursor, style.backgroundColor]`);
    assert.equal(await script("return document.getElementById('ob-signin-next').disabled"), true);
    assert.deepEqual(await look('ob-signin-next'), ['not-allowed', 'rgb(160, 161, 165)']);
    // A sign-in the service refused comes back as a link too: the step says so.
    const refusal = spawn(program, ['quillmarsh://auth-callback?error=access_denied&error_description=The+user+cancelled+the+sign-in.'], {
      env,
      stdio: 'ignore',
    });
    assert.equal(await exitOf(refusal, 'the launch with the refusal to end'), 0);
    await pageShows("document.getElementById('ob-signin-status').textContent === 'The user cancelled the sign-in.'", 'the refusal');
    assert.equal(await script("return document.getElementById('ob-signin-status').className"), 'notice bad');
    screenshot('onboarding-2-signin-refused');
    await call('POST', `/session/${session}/element/${await find('#ob-email')}/value`, { text: ' user@example.com ' });
    await click('#ob-email-send');
    await pageShows(
      "document.getElementById('ob-signin-status').textContent === 'We sent a link to user@example.com. Open it on this computer.'",
      'the sent line',
    );
    screenshot('onboarding-2-signin');
    const mail = await until(async () => (await standinLog()).find((e) => e.event === 'otp'), 'the mail');
    assert.match(mail.link, /^quillmarsh:\/\/auth-callback\?code=/);
    const opened = spawn(program, [mail.link], { env, stdio: 'ignore' });
    assert.equal(await exitOf(opened, 'the launch with the link to end'), 0);
    await pageShows("!document.getElementById('ob-signed-in').hidden", 'the signed-in line');
    assert.equal(await text('ob-signed-in'), 'Signed in as user@example.com.');
    assert.equal(await script("return document.getElementById('ob-signin-buttons').hidden"), true);
    assert.deepEqual(await look('ob-signin-next'), ['pointer', 'rgb(17, 18, 22)']);
    screenshot('onboarding-2-signed-in');
    await next('signin', 'mic');

    // Microphone: the private audio server's devices.
    await pageShows("[...document.getElementById('ob-mic').options].some((o) => o.text === 'Quillmarsh Test Microphone')", 'the microphones');
    const microphones: string[] = await script("return [...document.getElementById('ob-mic').options].map((o) => o.text)");
    assert.equal(microphones[0], 'System default');
    assert.ok(!microphones.includes('Monitor of Null Output'), 'a speaker monitor is no microphone');
    assert.equal(await script("return document.getElementById('ob-mic').value"), '');
    screenshot('onboarding-3-mic');
    // No sound settings program on this machine: the link says what to install.
    if (!soundSettingsInstalled()) {
      await click('#ob-mic-settings');
      await pageShows("!document.getElementById('ob-mic-settings-error').hidden", 'why no sound settings opened');
      assert.equal(await text('ob-mic-settings-error'), noSoundSettings);
      screenshot('onboarding-3-mic-no-sound-settings');
    }
    await next('mic', 'key');

    // Key: the default key is chosen; a press of it is noticed.
    assert.equal(await text('ob-key-check'), 'Press the key now…');
    await until(async () => ((await programLog()).includes('[key] keyboard hook installed') ? true : undefined), 'the dictation key');
    rightCtrl('keydown');
    rightCtrl('keyup');
    await pageShows("document.getElementById('ob-key-check').textContent === '✓ Got it.'", 'the key check');
    screenshot('onboarding-4-key');
    await next('key', 'try');

    // Try: the practice box has the focus; a dictation lands in it.
    await pageShows("document.activeElement?.id === 'ob-practice'", 'the practice box to take the focus');
    assert.equal(await script("return document.getElementById('ob-try-next').disabled"), true);
    assert.deepEqual(await look('ob-try-next'), ['not-allowed', 'rgb(160, 161, 165)']);
    const connections = (await standinLog()).filter((e) => e.event === 'upgrade').length;
    rightCtrl('keydown');
    keyHeld = true;
    // Held until the stand-in has heard a second of the tone.
    await until(async () => {
      const log = await standinLog();
      const connection = log.filter((e) => e.event === 'upgrade').at(connections)?.connection;
      return connection && log.filter((e) => e.connection === connection && e.event === 'binary').length >= 20 ? true : undefined;
    }, 'the stand-in to hear the tone');
    rightCtrl('keyup');
    keyHeld = false;
    await pageShows("document.getElementById('ob-practice').value !== ''", 'the transcript');
    // The rewrite takes the dictation's place in the box (Ctrl+Z, then a
    // paste), and the log says so.
    const styled = await until(async () => (await programLog()).match(/\[dictation \d+\] style Clean .*/)?.[0], 'the rewrite');
    assert.match(styled, /: replaced \(10 words\)$/);
    await pageShows(`document.getElementById('ob-practice').value === ${JSON.stringify(rewritten)}`, 'the rewrite in the box');
    await pageShows("!document.getElementById('ob-try-next').disabled", 'the Continue button');
    assert.equal(await text('ob-try-result'), '✓ Quillmarsh stayed in Latin letters, in the middle of Persian.');
    screenshot('onboarding-5-try');
    await next('try', 'done');

    // Done: all five marks lit; finishing records the setup. This copy
    // runs from its build folder: start at login starts off and says why;
    // turned on, it is written.
    assert.equal(await script("return document.querySelectorAll('.ob-steps span.on').length"), 5);
    await pageShows("!document.getElementById('ob-autostart-note').hidden", 'why start at login is off');
    assert.equal(await script("return document.getElementById('ob-autostart').checked"), false);
    screenshot('onboarding-6-done');
    await script("document.getElementById('ob-autostart').click()");
    await click('#ob-finish');
    await pageShows("document.getElementById('onboarding').hidden", 'the setup to close');
    const settings = JSON.parse(await readFile(join(home, 'data/settings.json'), 'utf8'));
    assert.equal(settings.onboarded, true);
    assert.equal(settings.microphone ?? null, null);
    assert.match(await readFile(join(home, 'xdg-config/autostart/quillmarsh.desktop'), 'utf8'), /--autostart/);
    screenshot('onboarding-7-finished');

    await call('DELETE', `/session/${session}`);
    session = undefined;
    assert.equal(await run!.ended(), '0');

    // The next login's start shows neither the setup nor the main window.
    const hooks = (await programLog()).split('[key] keyboard hook installed').length;
    quiet = spawn(program, ['--autostart'], { env, stdio: 'ignore' });
    await until(async () => ((await programLog()).split('[key] keyboard hook installed').length > hooks ? true : undefined), 'the second start');
    // (xdotool fails when it finds nothing.)
    const mapped = () => askHelper('xdotool to look for the main window', 'xdotool', ['search', '--onlyvisible', '--name', '^Quillmarsh$'])?.trim() ?? '';
    // A start that shows the window maps it as it sets up; watch a while.
    const until2s = Date.now() + 2_000;
    while (Date.now() < until2s) {
      assert.equal(mapped(), '', 'no window shown');
      await new Promise((r) => setTimeout(r, 100));
    }
    screenshot('onboarding-8-quiet-start');
    quiet.kill('SIGTERM');
    await exitOf(quiet, 'the quiet start to end');
    quiet = undefined;
  });
});
