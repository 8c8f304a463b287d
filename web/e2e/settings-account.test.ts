// End to end: the settings and account pages of the real program's test
// build against the real core, driven by WebKitWebDriver. Each check starts
// the program on a fresh data folder (set up as onboarded, so the first-run
// setup does not cover the page), with the stand-in cloud for sign-in,
// account data, models and updates, a private PulseAudio server for the
// microphone list and a private keyring for the session (or a session bus
// without any, as on a bare window manager's desktop). Run under
// tests/env/with-display; screenshots go to build/screenshots/.
import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ApartRun,
  exitOf,
  installTestBrowser,
  noSoundSettings,
  runHelper,
  screenshot as pictureOfDisplay,
  secretServiceOnBus,
  soundSettingsInstalled,
  startStandin,
} from './services.js';
import { startDriver, startSession, suiteLimit, until, within, type Driver } from './webdriver.js';

const build = resolve(process.env.QM_BUILD_DIR ?? 'build');
const testProgram = join(build, 'quillmarsh-test');
const screenshots = join(build, 'screenshots');
const withPulseaudio = resolve('tests/env/with-pulseaudio');
const standinKey = 'sb_publishable_standin_key';
const elementKey = 'element-6066-11e4-a52e-4f735466cecf';
const testMicrophone = 'Quillmarsh Test Microphone';
// The null sink's monitor: it records what the speakers play.
const speakerMonitor = 'Monitor of Null Output';

let root: string;
let standin: ChildProcess;
let standinHttp: string;
let standinWs: string;
let audio: ChildProcess;
let pulseServer: string;
let keyring: ChildProcess | undefined;
let bus: ChildProcess;
let busAddress: string;
let bareBus: ChildProcess;
let bareBusAddress: string;

// One user's machine: a data folder and XDG folders of its own.
interface Machine {
  home: string;
  data: string;
  env: NodeJS.ProcessEnv;
}

// The program under the driver; `stop` ends both, whatever happened before.
interface Running {
  call: Driver['call'];
  session: string;
  stop: () => Promise<void>;
}

let machines = 0;
async function newMachine(): Promise<Machine> {
  const home = join(root, `machine-${++machines}`);
  const data = join(home, 'data');
  for (const folder of ['data', 'xdg-config', 'xdg-data', 'Downloads']) await mkdir(join(home, folder), { recursive: true });
  // The single instance lives in the runtime folder: programs of other
  // tests running meanwhile must not be taken for this one.
  await mkdir(join(home, 'runtime'), { mode: 0o700 });
  await chmod(join(home, 'runtime'), 0o700);
  await writeFile(join(data, 'settings.json'), JSON.stringify({ onboarded: true }));
  await writeFile(join(home, 'xdg-config/user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${join(home, 'Downloads')}"\n`);
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    QUILLMARSH_DATA_DIR: data,
    QUILLMARSH_SUPABASE_URL: standinHttp,
    QUILLMARSH_SUPABASE_KEY: standinKey,
    QUILLMARSH_CLOUD_URL: standinWs,
    QUILLMARSH_MODELS_URL: standinHttp,
    XDG_CONFIG_HOME: join(home, 'xdg-config'),
    XDG_DATA_HOME: join(home, 'xdg-data'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
    PULSE_SERVER: pulseServer,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
  };
  delete env.QUILLMARSH_SERVER_TOKEN;
  delete env.QUILLMARSH_PUNCT_DIR;
  return { home, data, env };
}

async function launch(machine: Machine, program = testProgram): Promise<Running> {
  const driver = await startDriver(machine.env);
  let run: ApartRun | undefined;
  let session: string | undefined;
  // The next start on this machine must not find this program still ending.
  const stop = async () => {
    try {
      if (session) await driver.call('DELETE', `/session/${session}`);
      if (await run?.noted('pid')) assert.equal(await run!.ended(), '0');
    } finally {
      driver.stop();
      await run?.kill();
    }
  };
  try {
    session = await startSession(
      driver,
      async () => (run = await ApartRun.under(machine.home)).browserOptions(program, ['--automation']),
      async (started) => {
        const version = () => script({ call: driver.call, session: started, stop }, "return document.getElementById('version').textContent");
        await until(async () => ((await version()) ? true : undefined), 'the main page');
      },
      () => run!.ended(),
    );
    return { call: driver.call, session, stop };
  } catch (error) {
    await stop().catch(() => undefined);
    throw error;
  }
}

// Runs `body` against a started program and ends it afterwards.
async function withProgram(machine: Machine, body: (app: Running) => Promise<void>, program?: string): Promise<void> {
  const app = await launch(machine, program);
  try {
    await body(app);
  } finally {
    await app.stop();
  }
}

const script = (app: Running, body: string, args: unknown[] = []) =>
  app.call('POST', `/session/${app.session}/execute/sync`, { script: body, args });
const find = async (app: Running, css: string): Promise<string> =>
  (await app.call('POST', `/session/${app.session}/element`, { using: 'css selector', value: css }))[elementKey];
const click = async (app: Running, css: string) => app.call('POST', `/session/${app.session}/element/${await find(app, css)}/click`, {});
const type = async (app: Running, css: string, text: string) =>
  app.call('POST', `/session/${app.session}/element/${await find(app, css)}/value`, { text });
const textOf = (app: Running, css: string): Promise<string> => script(app, 'return document.querySelector(arguments[0]).textContent', [css]);
const shown = (app: Running, css: string): Promise<boolean> =>
  script(app, 'const e = document.querySelector(arguments[0]); return !!e && !e.hidden && e.getClientRects().length > 0', [css]);
// Switches and selects drawn over their inputs: changed as a user's click
// would, with the page's own change handlers.
const toggle = (app: Running, css: string) => script(app, 'document.querySelector(arguments[0]).click()', [css]);
const choose = (app: Running, css: string, value: string) =>
  script(app, "const s = document.querySelector(arguments[0]); s.value = arguments[1]; s.dispatchEvent(new Event('change'))", [css, value]);
const openPage = (app: Running, name: string) => click(app, `nav.side button[data-page="${name}"]`);

async function textBecomes(app: Running, css: string, expected: string | RegExp, limit?: number): Promise<string> {
  return until(async () => {
    const text = await textOf(app, css);
    return (typeof expected === 'string' ? text === expected : expected.test(text)) ? text : undefined;
  }, `${css} to read ${expected}`, limit);
}

async function dialogAsks(app: Running): Promise<{ title: string; message: string }> {
  return until(async () => {
    const open = await script(app, "return document.getElementById('ask-dialog').open");
    return open ? { title: await textOf(app, '#ask-title'), message: await textOf(app, '#ask-message') } : undefined;
  }, 'the dialog');
}

async function savedSettings(machine: Machine): Promise<Record<string, unknown>> {
  return JSON.parse(await readFile(join(machine.data, 'settings.json'), 'utf8'));
}

async function settingsBecome(machine: Machine, name: string, value: unknown): Promise<void> {
  await until(async () => ((await savedSettings(machine))[name] === value ? true : undefined), `settings.json ${name} = ${value}`);
}

async function standinLog(): Promise<any[]> {
  const text = await readFile(join(root, 'standin.jsonl'), 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

async function standinControl(method: string, path: string, body: unknown): Promise<void> {
  const answer = await fetch(standinHttp + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(30_000),
  });
  assert.ok(answer.ok, `${path}: ${answer.status}`);
}

// The display's own picture, with `css` scrolled into view: WebKit's
// snapshot of a view does not answer while the view draws without
// accelerated compositing.
async function screenshot(app: Running, name: string, css?: string): Promise<void> {
  if (css) await script(app, "document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", [css]);
  pictureOfDisplay(name);
}

// The first output of a helper process that prints where to find it.
const firstOutput = (child: ChildProcess, what: string) =>
  within(new Promise<string>((done) => child.stdout!.once('data', (chunk) => done(String(chunk)))), what, 30_000);

const exists = (path: string) => stat(path).then(() => true, () => false);

// Whether GIO, in the machine's own folders, has no program at all for
// `type` (a bare window manager's desktop, as on the test machines).
function noProgramFor(machine: Machine, type: string): boolean {
  const answer = runHelper(`gio to name the programs for ${type}`, 'gio', ['mime', type], { env: machine.env });
  return answer.startsWith('No default applications') && !answer.includes('applications:');
}

before(async () => {
  root = await mkdtemp(join(tmpdir(), 'quillmarsh-settings-account-'));
  await mkdir(screenshots, { recursive: true });

  const started = await startStandin(join(root, 'standin.jsonl'));
  standin = started.process;
  standinHttp = started.http;
  standinWs = started.ws;

  // A private audio server for as long as its input stays open: closing it
  // (or this process ending) stops the server.
  audio = spawn(withPulseaudio, ['sh', '-c', 'echo "$PULSE_SERVER"; exec cat >/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
  pulseServer = (await firstOutput(audio, 'the audio server')).trim();
  assert.match(pulseServer, /^unix:/);

  // A session bus and a Secret Service of this file's own: other files may
  // run their keyring on the display's bus at the same time.
  bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  busAddress = (await firstOutput(bus, 'the session bus')).trim();
  const keyringEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress, XDG_DATA_HOME: join(root, 'keyring-data'), XDG_RUNTIME_DIR: join(root, 'runtime') };
  await mkdir(join(root, 'runtime'), { recursive: true, mode: 0o700 });
  await chmod(join(root, 'runtime'), 0o700);
  keyring = spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--foreground'], { env: keyringEnv, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin!.end('quillmarsh-e2e-keyring');
  await until(async () => (secretServiceOnBus(busAddress) ? true : undefined), 'the keyring', 20_000);

  // A session bus on which no Secret Service runs or can be started, as on
  // a bare window manager's desktop.
  await writeFile(join(root, 'bare-bus.conf'), `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
  "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=${root}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`);
  bareBus = spawn('dbus-daemon', [`--config-file=${join(root, 'bare-bus.conf')}`, '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  bareBusAddress = (await firstOutput(bareBus, 'the bare session bus')).trim();
});

after(async () => {
  keyring?.kill();
  bus?.kill();
  bareBus?.kill();
  audio?.stdin?.end();
  standin?.kill();
  if (audio) await exitOf(audio, 'the audio server to stop');
  await rm(root, { recursive: true, force: true });
});

describe('the settings page in the real program', { timeout: suiteLimit }, () => {
  it('saves the dictation key, the microphone, history days and the recordings switch, and shows them after a restart', async () => {
    const machine = await newMachine();
    await withProgram(machine, async (app) => {
      await openPage(app, 'settings');
      await until(async () => (await script(app, "return document.querySelector('#set-key input[value=\"right_ctrl\"]')?.checked")) || undefined, 'the key choice');
      // The microphone list comes from the private audio server.
      const microphones = await until(async () => {
        const names: string[] = await script(app, "return [...document.querySelectorAll('#set-mic option')].map((o) => o.textContent)");
        return names.includes(testMicrophone) ? names : undefined;
      }, 'the test microphone');
      assert.equal(microphones[0], 'System default');
      assert.ok(!microphones.includes(speakerMonitor), microphones.join(' | '));
      assert.equal(await script(app, "return document.getElementById('set-mic').value"), '');
      await screenshot(app, 'settings-before');

      // No sound settings program on this machine: the link says what to install.
      if (!soundSettingsInstalled()) {
        await click(app, '#set-mic-settings');
        await textBecomes(app, '#set-mic-settings-error', noSoundSettings);
        assert.equal(await shown(app, '#set-mic-settings-error'), true);
        await screenshot(app, 'settings-no-sound-settings', '#set-mic-settings-error');
      }

      // Nothing opens folders or mail here: the line beside the controls
      // says so and names the folder.
      if (noProgramFor(machine, 'inode/directory')) {
        await click(app, '#open-logs');
        await textBecomes(app, '#open-help-error', `Could not open the log folder (${join(machine.data, 'logs')}): no program is set to open it.`);
        await screenshot(app, 'settings-no-file-manager', '#open-help-error');
      }
      if (noProgramFor(machine, 'x-scheme-handler/mailto')) {
        await click(app, '#open-support');
        await textBecomes(app, '#open-support-error', 'Could not start a message to support@quillmarsh.app: no mail program is set.');
      }

      await toggle(app, '#set-key input[value="right_shift"]');
      await settingsBecome(machine, 'key', 'right_shift');
      await choose(app, '#set-mic', testMicrophone);
      await settingsBecome(machine, 'microphone', testMicrophone);
      await choose(app, '#set-history-days', '30');
      await settingsBecome(machine, 'history_days', 30);

      await toggle(app, '#set-share-clips');
      await settingsBecome(machine, 'share_clips', true);
      await toggle(app, '#set-share-clips');
      const asked = await dialogAsks(app);
      assert.equal(asked.title, 'Stop keeping recordings?');
      await screenshot(app, 'settings-recordings-dialog');
      await click(app, '#ask-ok');
      await settingsBecome(machine, 'share_clips', false);
      await toggle(app, '#set-share-clips');
      await settingsBecome(machine, 'share_clips', true);
      await screenshot(app, 'settings-after', '#set-share-clips');
    });

    // Settings and page agree after a restart.
    await withProgram(machine, async (app) => {
      await openPage(app, 'settings');
      await until(async () => (await script(app, "return document.querySelector('#set-key input[value=\"right_shift\"]')?.checked")) || undefined, 'the saved key');
      await until(async () => ((await script(app, "return document.getElementById('set-mic').value")) === testMicrophone ? true : undefined), 'the saved microphone');
      assert.equal(await script(app, "return document.getElementById('set-history-days').value"), '30');
      assert.equal(await script(app, "return document.getElementById('set-history-days').disabled"), false);
      await until(async () => (await script(app, "return document.getElementById('set-share-clips').checked")) || undefined, 'the recordings switch');
      // The home page names the new key.
      await openPage(app, 'home');
      await textBecomes(app, '#home-key', /Right Shift/);
    });
    const saved = await savedSettings(machine);
    assert.deepEqual([saved.key, saved.microphone, saved.history_days, saved.share_clips], ['right_shift', testMicrophone, 30, true]);
  });

  it('keeps showing a speaker monitor chosen before as connected', async () => {
    const machine = await newMachine();
    await writeFile(join(machine.data, 'settings.json'), JSON.stringify({ onboarded: true, microphone: speakerMonitor }));
    await withProgram(machine, async (app) => {
      await openPage(app, 'settings');
      const options = await until(async () => {
        const listed: [string, string][] = await script(app, "return [...document.querySelectorAll('#set-mic option')].map((o) => [o.value, o.textContent])");
        return listed.some(([value]) => value === testMicrophone) ? listed : undefined;
      }, 'the microphones');
      assert.deepEqual(options, [['', 'System default'], [speakerMonitor, speakerMonitor], [testMicrophone, testMicrophone]]);
      assert.equal(await script(app, "return document.getElementById('set-mic').value"), speakerMonitor);
    });
  });

  it('writes and removes the autostart entry, and shows why it could not be written', async () => {
    const machine = await newMachine();
    const entry = join(machine.home, 'xdg-config/autostart/quillmarsh.desktop');
    await withProgram(machine, async (app) => {
      await openPage(app, 'settings');
      assert.equal(await script(app, "return document.getElementById('set-autostart').checked"), false);
      await toggle(app, '#set-autostart');
      await until(async () => ((await exists(entry)) ? true : undefined), 'the autostart entry');
      const text = await readFile(entry, 'utf8');
      assert.match(text, /^\[Desktop Entry\]\nType=Application\nName=Quillmarsh\n/);
      assert.match(text, /\nExec=.*quillmarsh-test.* --autostart\n/);
      await toggle(app, '#set-autostart');
      await until(async () => ((await exists(entry)) ? undefined : true), 'the entry to go');

      // A file where the autostart folder belongs: the core's sentence shows
      // and the switch turns back.
      await rm(join(machine.home, 'xdg-config/autostart'), { recursive: true });
      await writeFile(join(machine.home, 'xdg-config/autostart'), 'not a folder');
      await toggle(app, '#set-autostart');
      const asked = await dialogAsks(app);
      assert.equal(asked.title, 'Couldn’t change that');
      assert.match(asked.message, /^Could not change starting at login: \S/);
      assert.equal(await script(app, "return document.getElementById('ask-cancel').hidden"), true);
      await screenshot(app, 'settings-autostart-failed');
      await click(app, '#ask-ok');
      assert.equal(await script(app, "return document.getElementById('set-autostart').checked"), false);
    });
  });

  it('shows the punctuation model downloaded from the model server, a failure and a retry', async () => {
    const machine = await newMachine();
    // A file where the models folder belongs: the download cannot start.
    await writeFile(join(machine.data, 'Models'), 'not a folder');
    await withProgram(machine, async (app) => {
      await openPage(app, 'settings');
      const failed = await textBecomes(app, '#punct-status', /^The punctuation model isn’t available: \S/, 60_000);
      assert.equal(await shown(app, '#punct-retry'), true);
      assert.equal(await script(app, "return document.getElementById('set-punctuation').checked"), true);
      await screenshot(app, 'settings-punctuation-failed', '#punct-status');
      // The model list came from the stand-in; its folder could not be made.
      assert.ok(failed.includes(`: could not make ${join(machine.data, 'Models/punctuation/.staging')}: `), failed);

      await rm(join(machine.data, 'Models'));
      await click(app, '#punct-retry');
      await textBecomes(app, '#punct-status', 'Ready.', 60_000);
      assert.equal(await shown(app, '#punct-retry'), false);
      assert.equal(await shown(app, '#punct-bar'), false);
      await screenshot(app, 'settings-punctuation-ready', '#punct-status');
    });
    const downloads = (await standinLog()).filter((e) => e.endpoint === '/blobs' && e.status === 206);
    assert.ok(downloads.length >= 2, 'both model files came from the stand-in');

    // The next start finds the model at once; the switch turns it off.
    await withProgram(machine, async (app) => {
      await openPage(app, 'settings');
      await textBecomes(app, '#punct-status', 'Ready.', 60_000);
      await toggle(app, '#set-punctuation');
      await textBecomes(app, '#punct-status', '');
      await settingsBecome(machine, 'punctuation', false);
    });
  });

  it('shows the update line: checked by the user, offered by the feed, and a failed installation', async () => {
    // The copy in its build folder cannot update itself: the page says so
    // from the start, with nothing to check now, and no check fails.
    const cannot = 'Only a copy installed with cmake --install can update itself; this one runs from its build folder.';
    const machine = await newMachine();
    await withProgram(machine, async (app) => {
      await openPage(app, 'settings');
      await textBecomes(app, '#update-status', cannot);
      await screenshot(app, 'settings-update-not-installed', '#update-status');
      assert.equal(await script(app, "return document.getElementById('update-check').disabled"), true);
    });
    assert.ok(!(await readFile(join(machine.data, 'logs/quillmarsh.log'), 'utf8')).includes('check failed'));

    // Only an installed copy updates itself: the test build in a bin/ folder
    // beside an installation marker.
    const installed = join(machine.home, 'installed');
    await mkdir(join(installed, 'bin'), { recursive: true });
    await mkdir(join(installed, 'share/quillmarsh'), { recursive: true });
    await writeFile(join(installed, 'share/quillmarsh/installation.json'), '{}');
    const program = join(installed, 'bin/quillmarsh-test');
    await copyFile(testProgram, program);
    await chmod(program, 0o755);

    await standinControl('PUT', '/_control/updates', { feed_status: 200, feed: { version: '0.1.1', notes: null, platforms: {} } });
    await withProgram(machine, async (app) => {
      await openPage(app, 'settings');
      await textBecomes(app, '#update-status', 'Quillmarsh checks for updates by itself.');
      await click(app, '#update-check');
      await textBecomes(app, '#update-status', 'You have the newest version.');
      assert.equal(await shown(app, '#update-install'), false);

      await standinControl('PUT', '/_control/updates', {
        feed: { version: '0.1.2', notes: 'Faster start.',
          platforms: { 'linux-x86_64': { url: `${standinHttp}/updates/quillmarsh-0.1.2.tar.gz`, signature: 'not a signature' } } },
        package_mode: 'status-404',
      });
      await click(app, '#update-check');
      await textBecomes(app, '#update-status', 'Version 0.1.2 is ready to install. Faster start.');
      assert.equal(await shown(app, '#update-install'), true);
      await screenshot(app, 'settings-update-available', '#update-status');
      await openPage(app, 'home');
      await textBecomes(app, '#home-update-text', 'Quillmarsh 0.1.2 is ready. ');
      assert.equal(await shown(app, '#home-update'), true);
      await screenshot(app, 'home-update-available');

      await openPage(app, 'settings');
      await click(app, '#update-install');
      const failure = await textBecomes(app, '#update-status', /^The update could not be installed: \S/);
      assert.equal(failure, 'The update could not be installed: The signature is not a minisign signature.');
      assert.equal(await script(app, "return document.getElementById('update-install').disabled"), false);
      assert.equal(await textOf(app, '#home-update-text'), failure, 'the home page tells the failure too');
      assert.equal(await script(app, "return document.getElementById('home-update').className"), 'notice bad');
      await screenshot(app, 'settings-update-failed', '#update-status');
    }, program);
    const feedRequests = (await standinLog()).filter((e) => e.endpoint === '/releases/windows/latest.json');
    assert.ok(feedRequests.length >= 3, 'the feed was asked by each check and the installation');
  });
});

describe('the account page in the real program', { timeout: suiteLimit }, () => {
  it('signs in with an e-mail link, exports the data, and deletes the account through the confirm dialog', async () => {
    const machine = await newMachine();
    await withProgram(machine, async (app) => {
      await textBecomes(app, '#home-signin', 'Not signed in. Open Account to sign in.');
      await openPage(app, 'account');
      await until(async () => ((await shown(app, '#account-out')) ? true : undefined), 'the signed-out block');
      await screenshot(app, 'account-signed-out');

      await type(app, '#account-email', '  user@example.com ');
      await click(app, '#account-email-send');
      await textBecomes(app, '#account-email-status', 'We sent a link to user@example.com. Open it on this computer.');
      const mail = await until(async () => (await standinLog()).find((e) => e.event === 'otp' && e.email === 'user@example.com'), 'the e-mail');
      // The desktop hands the link to a second launch of the program.
      const second = spawn(testProgram, [mail.link], { env: machine.env, stdio: 'ignore' });
      assert.equal(await exitOf(second, 'the second launch to end'), 0);

      await until(async () => ((await shown(app, '#account-in')) ? true : undefined), 'the signed-in block', 30_000);
      assert.equal(await textOf(app, '#account-who'), 'user@example.com');
      // WebKit lays an address out left to right, also with a Persian local part.
      // (A range of one character at the run's edge is measured unreliably.)
      const order = await script(app, `const e = document.getElementById('account-who');
        const saved = e.textContent; e.textContent = 'سام@example.com';
        const left = (from, to) => { const r = document.createRange(); r.setStart(e.firstChild, from); r.setEnd(e.firstChild, to); return r.getBoundingClientRect().left; };
        const order = [getComputedStyle(e).direction, left(0, 3) < left(4, 15)];
        e.textContent = saved; return order;`);
      assert.deepEqual(order, ['ltr', true], 'the local part, then the domain');
      await until(async () => ((await shown(app, '#account-notice')) ? true : undefined), 'the sign-in message');
      assert.equal(await script(app, "return document.getElementById('account-notice').className"), 'notice ok');
      await screenshot(app, 'account-signed-in');
      await openPage(app, 'home');
      await textBecomes(app, '#home-signin', 'Signed in as user@example.com');
      assert.equal(await script(app, "return document.getElementById('home-signin').className"), 'ok');
      await screenshot(app, 'home-signed-in');

      // The data download lands where the page says: in the Downloads
      // folder that user-dirs.dirs names, made (for the user only) when missing.
      await rm(join(machine.home, 'Downloads'), { recursive: true });
      await openPage(app, 'account');
      await click(app, '#account-export');
      const saved = (await textBecomes(app, '#account-data-status', /^Saved to \//, 30_000)).slice('Saved to '.length);
      assert.ok(saved.startsWith(join(machine.home, 'Downloads') + '/'), saved);
      assert.equal((await stat(join(machine.home, 'Downloads'))).mode & 0o777, 0o700);
      const exported = JSON.parse(await readFile(saved, 'utf8'));
      assert.equal(JSON.stringify(exported).includes('user@example.com'), true);
      const exportRequest = (await standinLog()).filter((e) => e.endpoint === '/v1/me/export');
      assert.equal(exportRequest.length, 1);
      assert.match(exportRequest[0].authorization, /^Bearer \S+$/);

      // Deleting asks first; cancelling sends nothing.
      await click(app, '#account-delete');
      const asked = await dialogAsks(app);
      assert.equal(asked.title, 'Delete your account?');
      assert.match(asked.message, /^Your account and the usage we hold are deleted from our servers\. You will be signed out\./);
      await screenshot(app, 'account-delete-dialog');
      await click(app, '#ask-cancel');
      await until(async () => ((await script(app, "return document.getElementById('ask-dialog').open")) ? undefined : true), 'the dialog to close');
      assert.equal((await standinLog()).filter((e) => e.endpoint === '/v1/me' && e.method === 'DELETE').length, 0);

      await click(app, '#account-delete');
      await dialogAsks(app);
      await click(app, '#ask-ok');
      await until(async () => ((await shown(app, '#account-out')) ? true : undefined), 'the signed-out block', 30_000);
      const deletion = (await standinLog()).filter((e) => e.endpoint === '/v1/me' && e.method === 'DELETE');
      assert.equal(deletion.length, 1);
      assert.match(deletion[0].authorization, /^Bearer \S+$/);
      await screenshot(app, 'account-deleted');
      await openPage(app, 'home');
      await textBecomes(app, '#home-signin', 'Not signed in. Open Account to sign in.');

      // The setup shown again (the tray menu's item) asks for a sign-in again.
      await script(app, "window.webkit.messageHandlers.quillmarsh.postMessage({ cmd: 'tray_menu_item', args: JSON.stringify({ id: 'setup' }) })");
      await until(async () => ((await shown(app, '#onboarding')) ? true : undefined), 'the setup');
      await click(app, '[data-step="welcome"] [data-next]');
      await until(async () => ((await shown(app, '#ob-signin-buttons')) ? true : undefined), 'the sign-in buttons');
      assert.equal(await shown(app, '#ob-signed-in'), false);
      assert.equal(await script(app, "return document.getElementById('ob-signin-next').disabled"), true);
      await screenshot(app, 'setup-signin-after-deletion');
    });
  });

  it('signs in by e-mail and in the browser without a Secret Service, for the run, and signs out', async () => {
    const machine = await newMachine();
    machine.env.DBUS_SESSION_BUS_ADDRESS = bareBusAddress;
    const openedAddresses = await installTestBrowser(machine.home);
    const logText = () => readFile(join(machine.data, 'logs/quillmarsh.log'), 'utf8').catch(() => '');
    // The desktop hands a callback address to a second launch of the program.
    const openCallback = async (address: string) => {
      const second = spawn(testProgram, [address], { env: machine.env, stdio: 'ignore' });
      assert.equal(await exitOf(second, 'the second launch to end'), 0);
    };
    const signsOut = async (app: Running) => {
      const before = (await standinLog()).filter((e) => e.event === 'logout').length;
      await click(app, '#account-sign-out');
      await until(async () => ((await shown(app, '#account-out')) ? true : undefined), 'the signed-out block');
      await until(async () => ((await standinLog()).filter((e) => e.event === 'logout').length > before ? true : undefined),
        'the logout request');
    };
    await withProgram(machine, async (app) => {
      await openPage(app, 'account');
      await until(async () => ((await shown(app, '#account-out')) ? true : undefined), 'the signed-out block');

      await type(app, '#account-email', 'bare-desktop@example.com');
      await click(app, '#account-email-send');
      await textBecomes(app, '#account-email-status', 'We sent a link to bare-desktop@example.com. Open it on this computer.');
      const mail = await until(async () => (await standinLog()).find((e) => e.event === 'otp' && e.email === 'bare-desktop@example.com'), 'the e-mail');
      await openCallback(mail.link);
      await until(async () => ((await shown(app, '#account-in')) ? true : undefined), 'the signed-in block', 30_000);
      assert.equal(await textOf(app, '#account-who'), 'bare-desktop@example.com');
      assert.equal(await script(app, "return document.getElementById('account-notice').className"), 'notice ok');
      await screenshot(app, 'account-signed-in-without-secret-service');
      // Why nothing was saved, in the desktop's own words.
      await until(async () => ((await logText()).includes('[account] could not save to the Secret Service: ') ? true : undefined), 'the log line');
      assert.match(await logText(), /could not save to the Secret Service: .*org\.freedesktop\.secrets/);
      await signsOut(app);

      await click(app, '#account-google');
      const authorize = await until(async () => (await openedAddresses())[0], 'the browser');
      const answer = await fetch(authorize, { redirect: 'manual', signal: AbortSignal.timeout(30_000) });
      assert.equal(answer.status, 302);
      await openCallback(answer.headers.get('location')!);
      await until(async () => ((await shown(app, '#account-in')) ? true : undefined), 'the signed-in block', 30_000);
      assert.equal(await textOf(app, '#account-who'), 'user@example.com');
      await signsOut(app);
    });
    assert.ok(!(await logText()).includes('Credential Manager'));
  });
});
