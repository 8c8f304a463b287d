// End to end: the pill follows a real dictation. The real program's test
// build dictates from the private microphone (a tone, under
// tests/dictation/with-audio-and-display) to the stand-in cloud while the
// test holds right Ctrl through XTEST; WebKitWebDriver reads the pill
// window's page as it goes. A recorder in the page notes every change of the
// pill with the page's own clock, so the states that pass quickly and the
// hide delays are checked exactly, whatever the load.
import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import { ApartRun, askHelper, rightCtrl, runHelper, screenshot, startStandin, type StandIn } from './services.js';
import { invokeCommand, startDriver, startSession, suiteLimit, until, type Driver } from './webdriver.js';

const program = resolve(process.env.QM_BUILD_DIR ?? 'build', 'quillmarsh-test');
// Tells whether a client holds the whole keyboard (exit code 0).
const keyboardTaker = resolve(process.env.QM_BUILD_DIR ?? 'build', 'tests/hotkey/qm_keyboard_taker');
// A GTK text window of our own to type into.
const textWindow = resolve(process.env.QM_BUILD_DIR ?? 'build', 'tests/delivery/qm_text_window');

interface Change {
  t: number;
  cls: string;
  status: string;
  text: string;
  direction: string;
}

let home: string;
let standin: StandIn | undefined;
let driver: Driver | undefined;
let session: string | undefined;
let keyHeld = false;
let mainWindow = '';
// The program started last.
let run: ApartRun | undefined;

const call = (...args: Parameters<Driver['call']>) => driver!.call(...args);
const script = (body: string) => call('POST', `/session/${session}/execute/sync`, { script: body, args: [] });

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'quillmarsh-pill-'));
  const data = join(home, 'data');
  await mkdir(data);
  // Set up already, so the main window shows no first-run setup; improving
  // would need an account.
  await writeFile(join(data, 'settings.json'), '{"onboarded": true, "improve": false}');
  standin = await startStandin(join(home, 'standin.jsonl'));
  driver = await startDriver({ ...process.env, QUILLMARSH_DATA_DIR: data, QUILLMARSH_TEST_XTEST_IS_REAL: '1' });
});

// Each test ends its program, also when it fails.
afterEach(async () => {
  if (keyHeld) rightCtrl('keyup');
  keyHeld = false;
  await stopProgram();
});

after(async () => {
  driver?.stop();
  // A program that did not end with its session is ended here.
  await run?.kill();
  standin?.process.kill();
  await rm(home, { recursive: true, force: true });
});

const programLog = () => readFile(join(home, 'data/logs/quillmarsh.log'), 'utf8').catch(() => '');

// Starts the program with the stand-in's stream in `scenario` (its run
// folder named `name`), puts the keyboard focus in the history page's
// search field (where the dictation goes), switches the session to the
// pill's page and starts the recorder there.
async function startProgram(scenario: string, name = scenario): Promise<void> {
  const cloud = `QUILLMARSH_CLOUD_URL=${standin!.ws}/v1/stream?scenario=${scenario}`;
  // The program starts and WebKit loads its page with no deadline of their
  // own: a loaded machine was seen to take more than 20 s for it.
  const startLimit = 90_000;
  session = await startSession(
    driver!,
    async () => {
      run = await ApartRun.under(home, name);
      return run.browserOptions('/usr/bin/env', [cloud, program, '--automation']);
    },
    async (started) => {
      session = started;
      await until(async () => ((await script("return document.readyState === 'complete'")) ? true : undefined), 'the main page', startLimit);
    },
    () => run!.ended(),
  );
  const elementKey = 'element-6066-11e4-a52e-4f735466cecf';
  const click = async (css: string) => {
    const element = (await call('POST', `/session/${session}/element`, { using: 'css selector', value: css }))[elementKey];
    await call('POST', `/session/${session}/element/${element}/click`, {});
  };
  await click('nav.side button[data-page="history"]');
  await click('#history-search');
  mainWindow = await call('GET', `/session/${session}/window`);
  await until(async () => {
    for (const handle of (await call('GET', `/session/${session}/window/handles`)) as string[]) {
      await call('POST', `/session/${session}/window`, { handle });
      if (/\/pill\.html$/.test(await call('GET', `/session/${session}/url`))) return handle;
    }
    return undefined;
  }, "the pill's page", startLimit);
  await until(async () => ((await script("return document.readyState === 'complete'")) ? true : undefined), 'the pill page', startLimit);
  await script(`
    const pill = document.getElementById('pill');
    const read = () => ({ t: performance.now(), cls: pill.className, status: document.getElementById('status').textContent,
      text: document.getElementById('text').textContent, direction: getComputedStyle(document.getElementById('text')).direction });
    window.pillChanges = [read()];
    new MutationObserver(() => {
      const now = read(), last = window.pillChanges.at(-1);
      if (now.cls !== last.cls || now.status !== last.status || now.text !== last.text) window.pillChanges.push(now);
    }).observe(pill, { attributes: true, childList: true, subtree: true, characterData: true });`);
  await until(async () => ((await programLog()).includes('[key] keyboard hook installed') ? true : undefined), 'the dictation key');
}

// Ends the driver's session and waits for the program to end: one still
// running would hold the single-instance lock, and the next start would hand
// over to it.
async function stopProgram(): Promise<void> {
  if (session) await call('DELETE', `/session/${session}`);
  session = undefined;
  if (run) {
    const exit = await run.ended();
    run = undefined;
    assert.equal(exit, '0');
  }
}

const changes = async (): Promise<Change[]> => script('return window.pillChanges');
// The first recorded change that `test` accepts, waited for.
const reached = (test: (c: Change) => boolean, what: string, limit?: number) =>
  until(async () => (await changes()).find(test), what, limit).catch(async (error) => {
    throw new Error(`${error.message}; the pill went through ${JSON.stringify(await changes())}`);
  });
const layout = (c: Change) => c.cls.split(' ').find((name) => name.startsWith('m-'));
const visible = (c: Change) => c.cls.split(' ').includes('visible');
// A fingerprint of the orb's pixels.
const orbPixels = (): Promise<number> =>
  script(`const c = document.getElementById('orb'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let sum = 0; for (let i = 0; i < d.length; i++) sum = (sum * 31 + d[i]) % 1000000007; return sum;`);
// The number of words an "Inserted" status gives, its noun agreeing with it.
const insertedWords = (status: string): number => {
  const parts = /^Inserted · (\d+) (words?)$/.exec(status);
  assert.ok(parts, status);
  const count = Number(parts[1]);
  assert.equal(parts[2], count === 1 ? 'word' : 'words', status);
  return count;
};
// The text the dictations put in the history page's search field.
const searchText = async (): Promise<string> => {
  await call('POST', `/session/${session}/window`, { handle: mainWindow });
  return script("return document.getElementById('history-search').value");
};
// The UTF-16 units of each insertion the log has noted so far.
const insertions = async (): Promise<number[]> =>
  [...(await programLog()).matchAll(/\] insert by \w+: Inserted \((\d+) UTF-16 units\)/g)].map((m) => Number(m[1]));
// The search field once it holds all of the insertion after the first
// `before` ones (the log is written apart from the insertion).
const insertedText = (before: number): Promise<string> =>
  until(async () => {
    const units = (await insertions())[before];
    if (units === undefined) return undefined;
    const text = await searchText();
    return text.length >= units ? text : undefined;
  }, 'the inserted text');
const pageHidden = async () => ((await script('return document.visibilityState')) === 'hidden' ? true : undefined);
// A tap, and a double tap in one xdotool (a tap is at most 259 ms).
const tap = () => runHelper('xdotool to tap right Ctrl', 'xdotool', ['keydown', 'Control_R', 'sleep', '0.06', 'keyup', 'Control_R']);
const doubleTap = () =>
  runHelper('xdotool to tap right Ctrl twice', 'xdotool', ['keydown', 'Control_R', 'sleep', '0.06', 'keyup', 'Control_R', 'sleep', '0.1',
    'keydown', 'Control_R', 'sleep', '0.06', 'keyup', 'Control_R']);
// The pill's window, if it shows (xdotool fails when it finds none).
const pillWindow = () => askHelper('xdotool to look for the pill', 'xdotool', ['search', '--onlyvisible', '--name', '^Quillmarsh pill$'])?.trim();
// Ends the hands-free dictation under way with a tap, the pill's changes
// from change `from` on read in the current window. On a busy machine the
// hooks may hear a tap late, as a hold, which a hands-free dictation
// ignores: the tap is sent again until the pill leaves listening.
async function endHandsFree(from: number): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    tap();
    const ended = await until(async () => ((await changes()).slice(from).some((c) => c.status !== 'Listening…') ? true : undefined),
      'the pill to leave listening', 5_000).catch(() => false);
    if (ended) return;
    assert.ok(attempt < 5, 'no tap ended the hands-free dictation');
  }
}

describe('the pill', { timeout: suiteLimit }, () => {
  it('follows a dictation: getting ready, listening, live text right to left, the result, then hides', async () => {
    await startProgram('normal');
    assert.equal(await pageHidden(), true, 'the pill window is hidden before the first dictation');
    const before = (await insertions()).length;
    rightCtrl('keydown');
    keyHeld = true;

    const ready = await reached((c) => visible(c) && c.status === 'Getting ready…', 'getting ready');
    assert.equal(layout(ready), 'm-listen');
    // (The microphone's first second comes at once, so live text may follow
    // straight away: the failure tests below show listening for longer.)
    const listening = await reached((c) => c.status === 'Listening…' || layout(c) === 'm-line', 'listening');
    // The orb moves with the voice while the key is held.
    const first = await orbPixels();
    await until(async () => ((await orbPixels()) !== first ? true : undefined), 'the orb to move');

    const live = await reached((c) => layout(c) !== 'm-listen' && c.text !== '', 'live text');
    assert.ok(live.t >= listening.t);
    assert.match(live.text, /^[\u0600-\u06ff\u200c ]+$/, 'Persian words');
    assert.equal(live.direction, 'rtl');
    // A second partial text with more words follows while the key is held.
    await reached((c) => c.text.split(' ').length > live.text.split(' ').length, 'more live text');
    screenshot('pill-live');

    rightCtrl('keyup');
    keyHeld = false;
    const result = await reached((c) => layout(c) === 'm-done' || layout(c) === 'm-error', 'the result');
    const words = insertedWords(result.status);
    screenshot('pill-result');
    const gone = await reached((c) => c.t > result.t && !visible(c), 'the pill to fade out');
    // An inserted text stays 2 s, then the core hides the window. The recorder
    // notes a change when its observer runs, which a busy machine delays:
    // the exact delays are the page tests' (with a controlled clock).
    const shown = gone.t - result.t;
    assert.ok(shown >= 1850 && shown < 5000, `shown for ${shown} ms`);
    await until(pageHidden, 'the pill window to be hidden');
    screenshot('pill-hidden');
    const inserted = await insertedText(before);
    assert.equal(inserted.split(' ').length, words);
    assert.ok(inserted.startsWith(live.text.split(' ')[0]), inserted);
    const log = await programLog();
    assert.ok(!log.includes(live.text.split(' ')[0]), 'no dictated text in the log');
  });

  // Typing waits up to 10 s for a program to catch up, longer than the pill
  // waits for the insertion before it says "Done": a typing into a program
  // that stops for good fails after the pill has gone, and the pill comes
  // back, window and all, to say so.
  it('comes back for a failure that comes after it has said Done and gone', async () => {
    await startProgram('normal', 'late-failure');
    // In force before the dictation starts, which takes its way of inserting.
    assert.equal((await invokeCommand(driver!, session!, 'set_insert_settings', { settings: { enabled: true, method: 'type' } })).ok, true);
    const target = spawn(textWindow, ['Target', join(home, 'target.txt')], { stdio: 'ignore' });
    try {
      await until(
        async () =>
          runHelper('xdotool to name the active window', 'xdotool', ['getactivewindow', 'getwindowname']).trim() === 'Target' ? true : undefined,
        'the text window to have the focus',
      );
      rightCtrl('keydown');
      const pressedAt = Date.now();
      keyHeld = true;
      await reached((c) => visible(c) && c.text !== '', 'live text');
      // Stopped before the release sets the typing off: a short final text
      // typed before a later stop would be in, and rightly "Inserted".
      target.kill('SIGSTOP');
      // A release this soon after the press would be a tap, which cancels.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, pressedAt + 400 - Date.now())));
      rightCtrl('keyup');
      keyHeld = false;
      const done = await reached((c) => c.status.startsWith('Done · '), 'Done');
      const gone = await reached((c) => c.t > done.t && !visible(c), 'the pill to go');
      await until(pageHidden, 'the pill window to be hidden');
      const failure = await reached((c) => c.t > gone.t && visible(c), 'the pill back', 60_000);
      assert.equal(failure.status, 'Couldn’t insert the text');
      assert.equal(layout(failure), 'm-done');
      await until(async () => ((await script('return document.visibilityState')) === 'visible' ? true : undefined), 'the pill window shown');
      screenshot('pill-late-failure');
      assert.match(await programLog(), /\] insert by Type: Failed \{ message: "The program did not keep up with the typing\./);
    } finally {
      target.kill('SIGCONT');
      target.kill('SIGTERM');
    }
  });

  // Another program may destroy any X window (`xdotool windowclose` does).
  // The pill goes while GTK paints it, its page mid-dictation: the program
  // goes on, inserts the text, and the next dictation builds the pill anew.
  it('comes back at the next dictation after another program destroys it while it shows', async () => {
    await startProgram('normal', 'pill-destroyed');
    const holdFor = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
    rightCtrl('keydown');
    keyHeld = true;
    await reached((c) => visible(c) && c.text !== '', 'live text');
    const pill = pillWindow();
    assert.ok(pill, 'the pill window shows');
    runHelper('xdotool to destroy the pill', 'xdotool', ['windowclose', pill.split('\n')[0]]);
    await until(async () => ((await programLog()).includes('[window] the pill window was destroyed by another program') ? true : undefined),
      'GTK to hear of the loss');
    await holdFor(500);
    rightCtrl('keyup');
    keyHeld = false;
    const first = await until(async () => (await searchText()) || undefined, 'the first text inserted');
    assert.equal(await run!.noted('exit'), undefined, 'the program is still running');

    rightCtrl('keydown');
    keyHeld = true;
    await until(async () => {
      for (const handle of (await call('GET', `/session/${session}/window/handles`)) as string[]) {
        try {
          await call('POST', `/session/${session}/window`, { handle });
          if (!/\/pill\.html$/.test(await call('GET', `/session/${session}/url`))) continue;
          const shows = await script(
            "const p = document.getElementById('pill'); return !!p && p.classList.contains('visible') && document.getElementById('text').textContent !== ''",
          );
          if (shows) return handle;
        } catch {
          // the page of the window that is gone
        }
      }
      return undefined;
    }, 'the pill again, with live text');
    assert.ok(pillWindow(), 'the pill window shows again');
    screenshot('pill-rebuilt');
    rightCtrl('keyup');
    keyHeld = false;
    const both = await until(async () => {
      const text = await searchText();
      return text.length > first.length ? text : undefined;
    }, 'the second text inserted');
    assert.ok(both.startsWith(first), both);
  });

  // The sound server answers late when the first tap of a double tap opens
  // the microphone: that take's start and cancel come after the second
  // dictation has started, and must not take the pill from it.
  it('keeps the pill of a hands-free dictation whose first tap opened the microphone late', async () => {
    await startProgram('normal', 'slow-microphone');
    const server = Number((await readFile(join(process.env.QM_PULSE_DIR!, 'server.pid'), 'utf8')).trim());
    const before = (await insertions()).length;
    process.kill(server, 'SIGSTOP');
    let from: number;
    try {
      doubleTap();
      await until(async () => ((await programLog()).includes('[key] hands-free on') ? true : undefined), 'hands-free');
      await reached((c) => visible(c) && c.status === 'Getting ready…', 'getting ready');
      from = (await changes()).length;
    } finally {
      process.kill(server, 'SIGCONT');
    }
    await until(async () => ((await programLog()).includes('(was already open)') ? true : undefined), 'the second take');
    await reached((c) => layout(c) === 'm-line' && c.text !== '', 'live text');
    await endHandsFree((await changes()).length);
    const result = await reached((c) => layout(c) === 'm-done' || layout(c) === 'm-error', 'the result');
    // The dictation ends at its first live text: its final may be one word.
    const words = insertedWords(result.status);
    const during = (await changes()).slice(from).filter((c) => c.t <= result.t);
    assert.deepEqual(during.filter((c) => !visible(c)), [], 'the pill stayed for the whole dictation');
    assert.equal((await insertedText(before)).split(' ').length, words);
  });

  // Our own drop-down (the microphone list of Settings) holds the keyboard
  // through the program's GTK connection while it is open, as another
  // program's menu would: it is no screen locker. A hands-free dictation and
  // a held one go on through it, and each text goes in once.
  it('goes on through our own Settings drop-down, hands-free and held', async () => {
    await startProgram('normal', 'own-drop-down');
    const pillWindow = await call('GET', `/session/${session}/window`);
    const elementKey = 'element-6066-11e4-a52e-4f735466cecf';
    const clickOn = async (css: string) => {
      const element = (await call('POST', `/session/${session}/element`, { using: 'css selector', value: css }))[elementKey];
      await call('POST', `/session/${session}/element/${element}/click`, {});
    };
    const keyboardTaken = () => askHelper('the keyboard taker to look', keyboardTaker, ['held']) !== undefined;
    const holdFor = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
    const searchText = async (): Promise<string> => {
      await call('POST', `/session/${session}/window`, { handle: mainWindow });
      return script("return document.getElementById('history-search').value");
    };
    // The first change of the pill from change `from` on that `test` accepts.
    const reachedFrom = async (from: number, test: (c: Change) => boolean, what: string) => {
      await call('POST', `/session/${session}/window`, { handle: pillWindow });
      return until(async () => (await changes()).slice(from).find(test), what);
    };
    const changesSoFar = async () => {
      await call('POST', `/session/${session}/window`, { handle: pillWindow });
      return (await changes()).length;
    };
    // Opens the drop-down with a click, keeps it open, closes it with a click
    // on its first choice (the one it had), and puts the focus back in the
    // search field.
    const throughDropDown = async (name: string) => {
      await call('POST', `/session/${session}/window`, { handle: mainWindow });
      await clickOn('nav.side button[data-page="settings"]');
      const [x, y, bottom] = await script(`const select = document.getElementById('set-mic');
        select.scrollIntoView({ block: 'center' });
        const r = select.getBoundingClientRect();
        return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2), Math.round(r.bottom)];`);
      runHelper('xdotool to open the drop-down', 'xdotool', ['getactivewindow', 'mousemove', '--window', '%1', String(x), String(y), 'click', '1']);
      await until(async () => (keyboardTaken() ? true : undefined), 'the drop-down to open', 5_000);
      screenshot(`own-drop-down-${name}`);
      await holdFor(1_500);
      runHelper('xdotool to close the drop-down', 'xdotool',
        ['getactivewindow', 'mousemove', '--window', '%1', String(x), String(bottom + 10), 'click', '1']);
      await until(async () => (keyboardTaken() ? undefined : true), 'the drop-down to close', 5_000);
      await clickOn('nav.side button[data-page="history"]');
      await clickOn('#history-search');
      // The next text goes after what is there.
      await script("const field = document.getElementById('history-search'); field.setSelectionRange(field.value.length, field.value.length);");
    };
    const words = (status: string) => Number(/\d+/.exec(status)![0]);
    const done = (c: Change) => layout(c) === 'm-done' || layout(c) === 'm-error';
    // Ends the dictation under way with `end`: its text goes in once, after
    // what the search field held.
    const expectInsertedOnce = async (end: (from: number) => unknown, what: string) => {
      const from = await changesSoFar();
      const before = await searchText();
      await end(from);
      const result = await reachedFrom(from, done, what);
      assert.match(result.status, /^Inserted · \d+ words$/);
      const after = await until(async () => {
        const text = await searchText();
        return text.length > before.length ? text : undefined;
      }, `${what} inserted`);
      assert.ok(after.startsWith(before), after);
      assert.equal(after.slice(before.length).trim().split(' ').length, words(result.status), 'inserted once');
    };
    // On a busy machine the hooks may hear a tap late, as a hold (which
    // inserts its text): the double tap is tried again until it goes
    // hands-free.
    const handsFree = () => programLog().then((log) => log.split('[key] hands-free on').length - 1);
    for (let attempt = 0, seen = await handsFree(); (await handsFree()) === seen; attempt++) {
      assert.ok(attempt < 5, 'never went hands-free');
      doubleTap();
      await until(async () => ((await handsFree()) > seen ? true : undefined), 'hands-free', 2_000).catch(() => undefined);
    }
    await throughDropDown('hands-free');
    await expectInsertedOnce(async (from) => {
      await call('POST', `/session/${session}/window`, { handle: pillWindow });
      await endHandsFree(from);
    }, 'the hands-free text');

    rightCtrl('keydown');
    keyHeld = true;
    const from = await changesSoFar();
    await reachedFrom(from, (c) => visible(c) && c.text !== '', 'live text of the held dictation');
    await throughDropDown('held');
    await expectInsertedOnce(() => {
      rightCtrl('keyup');
      keyHeld = false;
    }, 'the held text');
    const log = await programLog();
    assert.ok(!log.includes('holds the keyboard: the'), 'no lock: ' + log);
    assert.ok(!log.includes('the session is locked'));
  });

  // A refusal by the server, and a stream dropped as soon as it opened.
  for (const { scenario, shows, layoutOf } of [
    { scenario: 'error', shows: 'The daily limit is reached.', layoutOf: 'm-error' },
    { scenario: 'close', shows: 'Connection lost', layoutOf: 'm-done' },
  ]) {
    it(`shows a failed stream (${scenario}) as "${shows}" for 4 s`, async () => {
      await startProgram(scenario);
      rightCtrl('keydown');
      const pressed = Date.now();
      keyHeld = true;
      await reached((c) => visible(c) && c.status === 'Getting ready…', 'getting ready');
      await reached((c) => c.status === 'Listening…', 'listening');
      screenshot(`pill-listening-${scenario}`);
      // A press shorter than 260 ms is a tap, not a dictation: hold for a second.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, 1_000 - (Date.now() - pressed))));
      // The failure is held until the dictation ends, then shown.
      rightCtrl('keyup');
      keyHeld = false;
      const error = await reached((c) => c.status === shows, 'the error');
      assert.equal(layout(error), layoutOf);
      screenshot(`pill-error-${scenario}`);
      const gone = await reached((c) => c.t > error.t && !visible(c), 'the pill to fade out');
      const shown = gone.t - error.t;
      assert.ok(shown >= 3850 && shown < 7000, `shown for ${shown} ms`);
      await until(pageHidden, 'the pill window to be hidden');
    });
  }

  // The tone of the usual source, fed anew after the server came back.
  let toneAgain: ChildProcess | undefined;
  after(() => toneAgain?.kill());
  // Feeds a tone into the pipe source of `fifo`, and waits until it plays.
  const playTone = async (fifo: string, what: string): Promise<ChildProcess> => {
    await rm(`${fifo}.feeding`, { force: true });
    const feeder = spawn(resolve('tests/env/feed-sine'), [fifo, '48000', '440', '0.5'], { stdio: 'ignore' });
    await until(async () => ((await readFile(`${fifo}.feeding`).then(() => true, () => false)) ? true : undefined), what);
    return feeder;
  };
  // The microphone goes away while the key is still held (its source
  // unloaded, as an unplugged one is, or the sound server gone): the words
  // heard before go in, and the pill says, under what came of them, that
  // the microphone stopped before the user did.
  for (const cut of ['source unloaded', 'sound server stopped'] as const) {
    it(`says that the microphone stopped mid-dictation (${cut}) and inserts what was heard`, async () => {
      const pulse = process.env.QM_PULSE_DIR!;
      // A source of this test's own, made the default: the others stay.
      const fifo = join(pulse, 'cut.fifo');
      const module = runHelper('pactl to load a source', 'pactl', ['load-module', 'module-pipe-source', 'source_name=quillmarsh-cut-mic',
        `file=${fifo}`, 'format=float32le', 'rate=48000', 'channels=1']).trim();
      let feeder: ChildProcess | undefined;
      let serverStopped = false;
      try {
        feeder = await playTone(fifo, 'the tone');
        runHelper('pactl to make the new source the default', 'pactl', ['set-default-source', 'quillmarsh-cut-mic']);
        await startProgram('normal', `microphone-cut-${cut.split(' ')[0]}`);
        const before = (await insertions()).length;
        rightCtrl('keydown');
        keyHeld = true;
        const live = await reached((c) => visible(c) && c.text !== '', 'live text');
        if (cut === 'source unloaded') {
          runHelper('pactl to unload the source', 'pactl', ['unload-module', module]);
        } else {
          serverStopped = true;
          runHelper('the sound server to stop', join(pulse, 'stop-server'), []);
        }
        const result = await reached((c) => layout(c) === 'm-note', 'the result with the note');
        const words = insertedWords(result.status);
        assert.equal(await script("return document.getElementById('note').textContent"),
          'The microphone is not available. It may be unplugged or turned off.');
        screenshot(`pill-microphone-cut-${cut.split(' ')[0]}`);
        rightCtrl('keyup');
        keyHeld = false;
        const inserted = await insertedText(before);
        assert.equal(inserted.split(' ').length, words);
        assert.ok(inserted.startsWith(live.text.split(' ')[0]), inserted);
        assert.match(await programLog(), /\[mic\] stopped early: /);
      } finally {
        feeder?.kill();
        // The server as the other tests found it: back, with its first
        // sources, the usual one the default and playing.
        if (serverStopped) {
          runHelper('the sound server to start again', join(pulse, 'start-server'), []);
          toneAgain = await playTone(join(pulse, 'mic.fifo'), 'the usual tone again');
        } else {
          // Already gone when the test got that far.
          askHelper('pactl to unload the source', 'pactl', ['unload-module', module]);
          runHelper('pactl to make the usual source the default again', 'pactl', ['set-default-source', 'quillmarsh-mic']);
        }
      }
    });
  }
});
