// End to end: WebKitWebDriver drives the real program's test build
// (quillmarsh-test, in its automation mode) on a private display, clicks in
// the main page and reads the core's reply; the program users run
// (quillmarsh) refuses the driver. Run from the repository's root with the
// build folder in QM_BUILD_DIR (default "build"), under
// tests/env/with-display.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { ApartRun, screenshot } from './services.js';
import { startDriver, startSession, suiteLimit, until, type Driver } from './webdriver.js';

const build = process.env.QM_BUILD_DIR ?? 'build';
// The C++ suites name it through program_path() (tests/shell_gui/desktop_support.hpp).
const testProgram = resolve(build, 'quillmarsh-test');
const usersProgram = resolve(build, 'quillmarsh');
const elementKey = 'element-6066-11e4-a52e-4f735466cecf';

let driver: Driver | undefined;
let session: string;
let dataFolder: string;
// The program of the session, run apart from the driver as a launcher
// would start it.
let run: ApartRun | undefined;

const call = (...args: Parameters<Driver['call']>) => driver!.call(...args);

const find = async (css: string): Promise<string> =>
  (await call('POST', `/session/${session}/element`, { using: 'css selector', value: css }))[elementKey];
const text = async (css: string): Promise<string> => call('GET', `/session/${session}/element/${await find(css)}/text`);

// Asks the driver for a session on `program`, run apart in `run`.
const newSession = (program: string, run: ApartRun, signal?: AbortSignal) =>
  call(
    'POST',
    '/session',
    { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': run.browserOptions(program, ['--automation']) } } },
    signal,
  );

before(async () => {
  dataFolder = await mkdtemp(join(tmpdir(), 'quillmarsh-e2e-'));
  driver = await startDriver({ ...process.env, QUILLMARSH_DATA_DIR: dataFolder });
  session = await startSession(
    driver,
    async () => {
      run = await ApartRun.under(tmpdir(), 'quillmarsh-e2e');
      return run.browserOptions(testProgram, ['--automation']);
    },
    (started) => until(async () => ((await call('GET', `/session/${started}/title`)) === 'Quillmarsh' ? true : undefined), 'the main page'),
    () => run!.ended(),
  );
});

after(async () => {
  if (session) await call('DELETE', `/session/${session}`);
  driver?.stop();
  await rm(dataFolder, { recursive: true, force: true });
  if (run) await rm(run.folder, { recursive: true, force: true });
});

const click = async (css: string) => call('POST', `/session/${session}/element/${await find(css)}/click`, {});
const script = (body: string) => call('POST', `/session/${session}/execute/sync`, { script: body, args: [] });
const visiblePage = () =>
  script("return [...document.querySelectorAll('main > .page')].filter((p) => !p.hidden).map((p) => p.id)");

describe('the program', { timeout: suiteLimit }, () => {
  it('shows its main page, from its own origin', async () => {
    assert.match(await call('GET', `/session/${session}/url`), /^quillmarsh-app:\/\/localhost\/index\.html(#home)?$/);
    assert.equal(await call('GET', `/session/${session}/title`), 'Quillmarsh');
    await until(async () => ((await text('#version')) === 'v0.1.1' ? true : undefined), 'the version line');
  });

  it('answers a command of the page with the core reply', async () => {
    const reply = await call('POST', `/session/${session}/execute/async`, {
      script:
        "const done = arguments[0]; window.webkit.messageHandlers.quillmarsh.postMessage({ cmd: 'settings_get', args: '{}' }).then(done, (e) => done(String(e)));",
      args: [],
    });
    const settings = JSON.parse(reply);
    assert.equal(settings.key, 'right_ctrl');
    assert.equal(settings.onboarded, false);
  });

  it('switches pages from the sidebar and keeps the visible one across a reload', async () => {
    assert.deepEqual(await visiblePage(), ['page-home']);
    // A fresh data folder opens the first-run setup over the pages.
    await until(async () => ((await script("return !document.getElementById('onboarding').hidden")) ? true : undefined), 'the setup');
    await script("document.getElementById('onboarding').hidden = true");
    await click('nav.side button[data-page="history"]');
    assert.match(await call('GET', `/session/${session}/url`), /#history$/);
    assert.deepEqual(await visiblePage(), ['page-history']);
    await call('POST', `/session/${session}/refresh`, {});
    await until(async () => ((await text('#version')) === 'v0.1.1' ? true : undefined), 'the reloaded page');
    assert.deepEqual(await visiblePage(), ['page-history']);
    assert.deepEqual(await script("return [...document.querySelectorAll('nav.side button.active')].map((b) => b.dataset.page)"), [
      'history',
    ]);
  });

  it('draws the first-run setup and every page in WebKit', async () => {
    await until(async () => ((await script("return !document.getElementById('onboarding').hidden")) ? true : undefined), 'the setup');
    assert.equal(await text('[data-step="welcome"] h1'), 'Talk in Persian. Type anywhere.');
    // The practice sentence keeps its zero-width non-joiner.
    assert.equal(await script("return document.querySelector('.ob-sentence').textContent.includes('\\u200c')"), true);
    screenshot('onboarding-welcome');
    await script("document.getElementById('onboarding').hidden = true");
    for (const name of ['home', 'styles', 'vocabulary', 'snippets', 'history', 'account', 'settings']) {
      await click(`nav.side button[data-page="${name}"]`);
      assert.deepEqual(await visiblePage(), [`page-${name}`]);
      screenshot(name);
    }
    // The settings page's own element of the real core: the version line.
    assert.equal(await text('#about-version'), 'Quillmarsh for Linux 0.1.1');
  });

  it('ends when the driver ends its session', async () => {
    await call('DELETE', `/session/${session}`);
    session = '';
    // A program left running would hold the single-instance lock, and the
    // next launch would hand over to it.
    assert.equal(await run!.ended(), '0');
  });
});

describe('the program users run', { timeout: suiteLimit }, () => {
  it('refuses the driver even with --automation', async () => {
    const run = await ApartRun.under(tmpdir(), 'quillmarsh-e2e-users');
    try {
      // The test build answers within a few seconds; this one never does.
      await assert.rejects(newSession(usersProgram, run, AbortSignal.timeout(8_000)), { name: 'TimeoutError' });
      const pid = Number(await until(() => run.noted('pid'), 'the program to start'));
      assert.equal(await run.noted('exit'), undefined, 'the program was started and kept running');
      process.kill(pid);
    } finally {
      await rm(run.folder, { recursive: true, force: true });
    }
  });
});
