// End to end: the vocabulary, snippets, history and styles pages in the real
// program's test build (quillmarsh-test --automation), driven through
// WebKitWebDriver against the real core. Each check starts the program on a
// data folder of its own, seeded before the start, with the first-run setup
// already done. Run from the repository's root under tests/env/with-display,
// with the build folder in QM_BUILD_DIR (default "build").
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, describe, it } from 'node:test';

import { ApartRun, runHelper, screenshot } from './services.js';
import { startDriver, startSession, suiteLimit, until, type Driver } from './webdriver.js';

const build = process.env.QM_BUILD_DIR ?? 'build';
const testProgram = resolve(build, 'quillmarsh-test');
const elementKey = 'element-6066-11e4-a52e-4f735466cecf';

// One run of the program on a folder of its own: its data folder, and a
// private runtime folder so that its single-instance lock does not meet
// the programs of other test files on the same display.
class Program {
  private constructor(
    private driver: Driver,
    private session: string,
    // Apart from the driver, as a launcher would start it.
    private run?: ApartRun,
  ) {}

  static async start(home: string): Promise<Program> {
    const driver = await startDriver({
      ...process.env,
      QUILLMARSH_DATA_DIR: join(home, 'data'),
      XDG_RUNTIME_DIR: join(home, 'runtime'),
      XDG_DATA_HOME: join(home, 'xdg-data'),
      XDG_CACHE_HOME: join(home, 'xdg-cache'),
    });
    const program = new Program(driver, '');
    try {
      program.session = await startSession(
        driver,
        async () => {
          program.run = await ApartRun.under(home);
          return program.run.browserOptions(testProgram, ['--automation']);
        },
        // The version line is the page's own, written once its sidebar
        // takes clicks; a command of the page answers before that.
        async (started) => {
          program.session = started;
          const version = () => program.script<string>("return document.getElementById('version').textContent");
          await until(async () => (await version()) || undefined, 'the main page', 30_000);
        },
        () => program.run!.ended(),
      );
      return program;
    } catch (error) {
      await program.stop().catch(() => undefined);
      throw error;
    }
  }

  // Ends the program (the driver closes its window) and the driver, and
  // waits until the program has ended: while it runs it holds the
  // single-instance lock, and a restart would hand over to it.
  async stop(): Promise<void> {
    try {
      // One that quit by itself has no window left to close.
      if (this.session && !(await this.noted('exit'))) await this.driver.call('DELETE', `/session/${this.session}`);
    } finally {
      this.driver.stop();
    }
    const run = this.run;
    if (!run || !(await run.noted('pid'))) return; // never started
    try {
      assert.equal(await run.ended(), '0');
    } catch (error) {
      // A program left running would outlive the test.
      await run.kill();
      throw error;
    }
  }

  // What the run folder notes of the program: its "pid", and its "exit" code once it has ended.
  async noted(name: 'pid' | 'exit'): Promise<string | undefined> {
    return this.run?.noted(name);
  }

  call(method: string, path: string, body?: unknown): Promise<any> {
    return this.driver.call(method, `/session/${this.session}${path}`, body);
  }

  async find(css: string): Promise<string> {
    return (await this.call('POST', '/element', { using: 'css selector', value: css }))[elementKey];
  }

  async click(css: string): Promise<void> {
    await this.call('POST', `/element/${await this.find(css)}/click`, {});
  }

  async type(css: string, text: string): Promise<void> {
    const element = await this.find(css);
    await this.call('POST', `/element/${element}/clear`, {});
    await this.call('POST', `/element/${element}/value`, { text });
  }

  script<T = any>(body: string, ...args: unknown[]): Promise<T> {
    return this.call('POST', '/execute/sync', { script: body, args });
  }

  // Calls a core command from the main page, as the pages do.
  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok: boolean; value: any }> {
    const script = `const done = arguments[arguments.length - 1];
      window.webkit.messageHandlers.quillmarsh.postMessage({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(JSON.stringify(args))} })
        .then((reply) => done({ ok: true, value: JSON.parse(String(reply)) }), (error) => done({ ok: false, value: String(error?.message ?? error) }));`;
    return this.call('POST', '/execute/async', { script, args: [] });
  }

  async showPage(name: string): Promise<void> {
    await this.click(`nav.side button[data-page="${name}"]`);
    await this.waitFor(`the ${name} page`, `return !document.getElementById('page-${name}').hidden`);
  }

  // Waits until the page script returns a value other than false, null or
  // undefined, and gives it back.
  waitFor<T = any>(what: string, body: string, ...args: unknown[]): Promise<T> {
    return until(async () => (await this.script<T>(body, ...args)) || undefined, what, 20_000);
  }

  texts(css: string): Promise<string[]> {
    return this.script(`return [...document.querySelectorAll(${JSON.stringify(css)})].map((e) => e.textContent)`);
  }

  // The display's own picture: WebKit's snapshot of a view does not answer
  // while the view draws without accelerated compositing.
  async shot(name: string): Promise<void> {
    // Two frames, so that the last change is on the screen.
    await this.call('POST', '/execute/async', {
      script: 'requestAnimationFrame(() => requestAnimationFrame(() => arguments[0]()))',
      args: [],
    });
    screenshot(name);
  }
}

const folders: string[] = [];

// A fresh home for one program: the data folder holds `files` (name → text)
// and settings with the first-run setup done.
async function freshHome(files: Record<string, string> = {}): Promise<string> {
  const home = await mkdtemp(join(tmpdir(), 'quillmarsh-pages-'));
  folders.push(home);
  for (const folder of ['data', 'runtime', 'xdg-data', 'xdg-cache']) await mkdir(join(home, folder));
  await chmod(join(home, 'runtime'), 0o700);
  await writeFile(join(home, 'data/settings.json'), JSON.stringify({ onboarded: true }));
  for (const [name, text] of Object.entries(files)) await writeFile(join(home, 'data', name), text);
  return home;
}

// Runs `check` on a program started on `home`, and ends the program
// whatever the check did; a failure to end it does not hide the check's.
async function withProgram(home: string, check: (program: Program) => Promise<void>): Promise<void> {
  const program = await Program.start(home);
  let checked = false;
  try {
    await check(program);
    checked = true;
  } finally {
    await program.stop().catch((error: unknown) => {
      if (checked) throw error;
    });
  }
}

after(async () => {
  for (const folder of folders) await rm(folder, { recursive: true, force: true });
});

describe('the vocabulary page', { timeout: suiteLimit }, () => {
  it('adds, refuses a duplicate with the core sentence, and removes', async () => {
    await withProgram(await freshHome(), async (app) => {
      await app.showPage('vocabulary');
      await app.waitFor('the empty note', "return !document.getElementById('vocab-empty').hidden");
      assert.equal(await app.script("return document.getElementById('vocab-list').children.length"), 0);
      await app.shot('vocabulary-empty');

      const words = () => app.texts('#vocab-list .word');
      const add = async (word: string) => {
        await app.type('#vocab-input', word);
        await app.click('#vocab-form button[type="submit"]');
      };
      await add('GitHub');
      await app.waitFor('the first word', "return document.querySelectorAll('#vocab-list li').length === 1");
      await add('نیم\u200cفاصله');
      await app.waitFor('the second word', "return document.querySelectorAll('#vocab-list li').length === 2");
      assert.deepEqual(await words(), ['نیم\u200cفاصله', 'GitHub'], 'the newest first');
      assert.deepEqual(
        await app.script("return [...document.querySelectorAll('#vocab-list .word')].map((w) => getComputedStyle(w).direction)"),
        ['rtl', 'ltr'],
        'each word in its own direction',
      );
      assert.equal(await app.script("return document.getElementById('vocab-count').textContent"), '2 of 500');
      assert.equal(await app.script("return document.getElementById('vocab-input').value"), '');
      assert.equal(await app.script("return document.getElementById('vocab-empty').hidden"), true);

      // A word that differs only in case is the same word to the core.
      await add('github');
      const refusal = await app.waitFor<string>(
        'the refusal',
        "const line = document.getElementById('vocab-error'); return !line.hidden && line.textContent",
      );
      assert.equal(refusal, '\u201cGitHub\u201d is already in your vocabulary.');
      assert.equal(await app.script("return document.getElementById('vocab-input').value"), 'github', 'the input keeps it');
      assert.deepEqual(await words(), ['نیم\u200cفاصله', 'GitHub']);
      await app.shot('vocabulary-filled');

      await app.click('#vocab-list button[aria-label="Remove GitHub"]');
      await app.waitFor('the removal', "return document.querySelectorAll('#vocab-list li').length === 1");
      assert.deepEqual(await words(), ['نیم\u200cفاصله']);
      assert.equal(await app.script("return document.getElementById('vocab-error').hidden"), true);
      assert.equal(await app.script("return document.getElementById('vocab-count').textContent"), '1 of 500');
      assert.deepEqual(
        (await app.invoke('vocabulary_list')).value.map((entry: { text: string }) => entry.text),
        ['نیم\u200cفاصله'],
      );

      await app.click('#vocab-list li button');
      await app.waitFor('the empty note again', "return !document.getElementById('vocab-empty').hidden");
      assert.equal(await app.script("return document.getElementById('vocab-count').textContent"), '');
    });
  });
});

describe('our own text fields', { timeout: suiteLimit }, () => {
  it('undo with Ctrl+Z and redo with Ctrl+Shift+Z from the keyboard, as in any GTK program', async () => {
    await withProgram(await freshHome(), async (app) => {
      await app.showPage('vocabulary');
      await app.click('#vocab-input');
      await app.waitFor('the field to take the focus', "return document.activeElement?.id === 'vocab-input'");
      // Keys of the keyboard (XTEST), not the driver's: they come through GTK.
      const keys = (...args: string[]) => runHelper(`xdotool to ${args[0]}`, 'xdotool', args);
      keys('type', '--delay', '20', 'Quill');
      const value = () => app.script<string>("return document.getElementById('vocab-input').value");
      await app.waitFor('the typed word', "return document.getElementById('vocab-input').value === 'Quill'");
      keys('key', 'ctrl+z');
      await app.waitFor('the undo', "return document.getElementById('vocab-input').value === ''");
      keys('key', 'ctrl+shift+z');
      await app.waitFor('the redo', "return document.getElementById('vocab-input').value === 'Quill'");
      assert.equal(await value(), 'Quill');
      await app.shot('vocabulary-undo-redo');
    });
  });
});

describe('a desktop without a tray', { timeout: suiteLimit }, () => {
  it('is told the program runs in the background, follows a tray that comes and goes, and offers setup and Quit', async () => {
    const home = await freshHome();
    await withProgram(home, async (app) => {
      const texts = () =>
        app.script<string[]>("return ['home-tray', 'set-autostart-note', 'ob-tray-tip'].map((id) => document.getElementById(id).textContent)");
      const inBackground = [
        'Closing this window keeps Quillmarsh running in the background; starting Quillmarsh again shows this window.',
        'Quillmarsh waits in the background, ready when you hold the key.',
        'Closing the window keeps Quillmarsh running in the background; starting Quillmarsh again shows the window.',
      ];
      await app.waitFor('the setup and Quit buttons', "return !document.getElementById('home-tray-menu').hidden");
      assert.deepEqual(await texts(), inBackground);
      await app.shot('home-no-tray');

      // An XEmbed tray appears and takes the icon in, then goes.
      const tray = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '64', '--height', '32'], {
        stdio: 'ignore',
      });
      try {
        await app.waitFor('the tray texts', "return document.getElementById('home-tray-menu').hidden");
        assert.deepEqual(await texts(), [
          'Closing this window keeps Quillmarsh running in the tray (the icon near the clock). Quit is in the tray menu.',
          'Quillmarsh waits in the tray, ready when you hold the key.',
          'Quillmarsh lives in the tray near the clock. Closing the window keeps it running.',
        ]);
        await app.shot('home-xembed-tray');
      } finally {
        tray.kill();
      }
      await app.waitFor('the setup and Quit buttons again', "return !document.getElementById('home-tray-menu').hidden");
      assert.deepEqual(await texts(), inBackground);

      // The program may end before the driver hears the click through.
      await app.click('#home-quit').catch(() => undefined);
      assert.equal(await until(() => app.noted('exit'), 'the program to quit'), '0');
    });
    // The setup opens over the page again (and covers it until done).
    await withProgram(home, async (app) => {
      await app.waitFor('the setup button', "return !document.getElementById('home-tray-menu').hidden");
      await app.click('#home-show-setup');
      await app.waitFor('the setup', "return !document.getElementById('onboarding').hidden");
      assert.deepEqual(await app.script("return [...document.querySelectorAll('.ob-step')].filter((s) => !s.hidden).map((s) => s.dataset.step)"), ['welcome']);
      // Home's Quit lies under the setup: the setup offers its own.
      assert.equal(await app.script("return document.getElementById('ob-quit-line').hidden"), false);
      await app.shot('home-no-tray-setup-again');
    });
  });
});

describe('the snippets page', { timeout: suiteLimit }, () => {
  it('adds, edits and removes', async () => {
    await withProgram(await freshHome(), async (app) => {
      await app.showPage('snippets');
      await app.waitFor('the empty note', "return !document.getElementById('snippet-empty').hidden");
      await app.shot('snippets-empty');

      const add = async (trigger: string, text: string) => {
        await app.type('#snippet-trigger', trigger);
        await app.type('#snippet-text', text);
        await app.click('#snippet-save');
      };
      const listed = () =>
        app.script<string[][]>(
          "return [...document.querySelectorAll('#snippet-list li')].map((li) => [li.querySelector('strong').textContent, li.querySelector('.snippet-text').textContent])",
        );
      await add('my address', '12 Marsh Lane, Quilltown');
      await app.waitFor('the first snippet', "return document.querySelectorAll('#snippet-list li').length === 1");
      // A line break is typed with the Enter key.
      await add('sign off', 'Best regards,\uE007Sara');
      await app.waitFor('the second snippet', "return document.querySelectorAll('#snippet-list li').length === 2");
      assert.deepEqual(await listed(), [
        ['my address', '12 Marsh Lane, Quilltown'],
        ['sign off', 'Best regards,\nSara'],
      ]);
      assert.equal(await app.script("return document.getElementById('snippet-trigger').value"), '', 'the form is empty again');
      await app.shot('snippets-filled');

      // Edit: the form takes the snippet and saves it in place.
      await app.click('#snippet-list li:nth-child(1) button:nth-of-type(1)');
      assert.equal(await app.script("return document.getElementById('snippet-trigger').value"), 'my address');
      assert.equal(await app.script("return document.getElementById('snippet-save').textContent"), 'Save');
      assert.equal(await app.script("return document.getElementById('snippet-cancel').hidden"), false);
      await app.type('#snippet-text', '7 Reed Street, Quilltown');
      await app.click('#snippet-exact');
      await app.click('#snippet-save');
      await app.waitFor(
        'the edited snippet',
        "return document.querySelector('#snippet-list li .snippet-text').textContent === '7 Reed Street, Quilltown'",
      );
      assert.equal(await app.script("return document.getElementById('snippet-save').textContent"), 'Add snippet');
      const stored = (await app.invoke('snippets_list')).value;
      assert.deepEqual(
        stored.map(({ trigger, text, exact }: { trigger: string; text: string; exact: boolean }) => [trigger, text, exact]),
        [
          ['my address', '7 Reed Street, Quilltown', false],
          ['sign off', 'Best regards,\nSara', true],
        ],
      );

      // A second snippet for the same phrase is refused with the core's sentence.
      await add('Sign Off', 'Cheers');
      const refusal = await app.waitFor<string>(
        'the refusal',
        "const line = document.getElementById('snippet-error'); return !line.hidden && line.textContent",
      );
      assert.match(refusal, /^You already have a snippet for \u201c.+\u201d\.$/);

      await app.click('#snippet-list li:nth-child(1) button:nth-of-type(2)');
      await app.waitFor('the removal', "return document.querySelectorAll('#snippet-list li').length === 1");
      assert.deepEqual((await listed()).map(([trigger]) => trigger), ['sign off']);
      assert.deepEqual((await app.invoke('snippets_list')).value.map((s: { trigger: string }) => s.trigger), ['sign off']);
    });
  });
});

describe('the history page', { timeout: suiteLimit }, () => {
  const now = Math.floor(Date.now() / 1000);
  const entry = (id: string, minutesAgo: number, raw: string, text: string, app: string | null, style: string | null) => ({
    id: id.repeat(32),
    date: now - minutesAgo * 60,
    raw,
    text,
    app,
    category: app ? 'messaging' : null,
    style,
    clip_code: null,
  });
  // Newest first, as the core keeps them.
  const seeded = [
    entry('a', 5, 'سلام، فردا ساعت ده جلسه داریم', 'سلام، فردا ساعت ده جلسه داریم.', 'Telegram', 'clean'),
    entry('b', 30, 'i think its fine', "I think it's fine.", 'Slack', 'clean'),
    entry('c', 90, 'نامه\u200cی رسمی را فرستادم', 'نامه\u200cی رسمی را فرستادم', null, null),
  ];

  it('searches, copies, deletes one and clears all through the question', async () => {
    const home = await freshHome({ 'history.json': JSON.stringify(seeded) });
    await withProgram(home, async (app) => {
      await app.showPage('history');
      await app.waitFor('the seeded entries', "return document.querySelectorAll('#history-list li').length === 3");
      const shown = () => app.texts('#history-list li .text');
      assert.deepEqual(await shown(), [
        'سلام، فردا ساعت ده جلسه داریم.',
        "I think it's fine.",
        'نامه\u200cی رسمی را فرستادم',
      ]);
      assert.equal(
        await app.script("return getComputedStyle(document.querySelector('#history-list li .text')).direction"),
        'rtl',
        'Persian reads right to left',
      );
      assert.deepEqual(await app.texts('#history-list mark'), ["it's"]);
      await app.shot('history-filled');

      // Search: Persian text, an application's name in capitals, then blanks.
      await app.type('#history-search', 'جلسه');
      assert.deepEqual(await shown(), ['سلام، فردا ساعت ده جلسه داریم.']);
      await app.type('#history-search', 'SLACK');
      assert.deepEqual(await shown(), ["I think it's fine."]);
      await app.type('#history-search', 'nothing like this');
      assert.deepEqual(await shown(), []);
      await app.script("const box = document.getElementById('history-search'); box.value = '   '; box.dispatchEvent(new Event('input'))");
      assert.equal((await shown()).length, 3);

      // Copy puts the final text on the system clipboard.
      await app.click('#history-list li:nth-child(1) button:nth-of-type(1)');
      const clipboard = await until(async () => {
        const held = runHelper('xclip to read the clipboard', 'xclip', ['-selection', 'clipboard', '-o'], { timeout: 5_000 });
        return held === seeded[0].text ? held : undefined;
      }, 'the clipboard');
      assert.equal(clipboard, seeded[0].text);

      // Delete one, without a question.
      await app.click('#history-list li:nth-child(2) button:nth-of-type(2)');
      await app.waitFor('the deletion', "return document.querySelectorAll('#history-list li').length === 2");
      assert.deepEqual((await app.invoke('history_list')).value.map((e: { id: string }) => e.id), [seeded[0].id, seeded[2].id]);

      // Clear all asks first; Cancel keeps everything.
      await app.click('#history-clear');
      await app.waitFor('the question', "return document.getElementById('ask-dialog').open");
      assert.equal(await app.script("return document.getElementById('ask-title').textContent"), 'Delete all of History?');
      assert.equal(
        await app.script("return document.getElementById('ask-message').textContent"),
        'All 2 dictations in History will be deleted from this computer, with their recordings. This can’t be undone.',
      );
      await app.shot('history-clear-question');
      await app.click('#ask-cancel');
      await app.waitFor('the question to close', "return !document.getElementById('ask-dialog').open");
      assert.equal((await app.invoke('history_list')).value.length, 2);

      await app.click('#history-clear');
      await app.waitFor('the question', "return document.getElementById('ask-dialog').open");
      await app.click('#ask-ok');
      await app.waitFor('the empty note', "return !document.getElementById('history-empty').hidden");
      assert.equal(await app.script("return document.querySelectorAll('#history-list li').length"), 0);
      assert.deepEqual((await app.invoke('history_list')).value, []);
      await app.shot('history-empty');
    });
    // The file holds what the page showed last.
    assert.deepEqual(JSON.parse(await readFile(join(home, 'data/history.json'), 'utf8')), []);
  });

  it('shows the sentence of a failed save', async () => {
    const home = await freshHome({ 'history.json': JSON.stringify(seeded) });
    await withProgram(home, async (app) => {
      await app.showPage('history');
      await app.waitFor('the seeded entries', "return document.querySelectorAll('#history-list li').length === 3");
      // A folder where the file is: the core's save cannot replace it.
      const file = join(home, 'data/history.json');
      await rm(file);
      await mkdir(join(file, 'in-the-way'), { recursive: true });

      await app.click('#history-list li:nth-child(1) button:nth-of-type(2)');
      const sentence = await app.waitFor<string>(
        'the failure',
        "const line = document.getElementById('history-error'); return !line.hidden && line.textContent",
      );
      assert.match(sentence, new RegExp(`^could not save ${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: .+`));
      await app.shot('history-save-failure');

      // The way clear again: the next change saves and the line goes.
      await rm(file, { recursive: true });
      await app.click('#history-clear');
      await app.waitFor('the question', "return document.getElementById('ask-dialog').open");
      await app.click('#ask-ok');
      await app.waitFor('the empty note', "return !document.getElementById('history-empty').hidden");
      assert.equal(await app.script("return document.getElementById('history-error').hidden"), true);
    });
  });
});

// Where each element's text starts: true when its lines sit against the
// start edge of the element's own direction (right for right to left).
// WebKit's list items would otherwise pass the list's left on to them.
const alignment = `return [...document.querySelectorAll(arguments[0])].map((element) => {
  const style = getComputedStyle(element);
  const box = element.getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(element);
  const lines = [...range.getClientRects()];
  const rtl = style.direction === 'rtl';
  const edge = rtl
    ? box.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth)
    : box.left + parseFloat(style.paddingLeft) + parseFloat(style.borderLeftWidth);
  const start = rtl ? Math.max(...lines.map((r) => r.right)) : Math.min(...lines.map((r) => r.left));
  return [element.textContent.slice(0, 12), style.direction, style.textAlign, Math.abs(start - edge) < 1.5];
})`;

describe('the look of the pages in WebKit', { timeout: suiteLimit }, () => {
  const now = Math.floor(Date.now() / 1000);
  const id = (c: string) => c.repeat(32);
  const mixed = 'جلسه‌ی فردا درباره‌ی release بعدی و pull request های باز است، لطفاً قبلش نگاهی به roadmap بیندازید تا همه در جریان باشیم';
  const seeded = [
    { id: id('a'), date: now - 60, raw: 'سلام، فردا ساعت ده جلسه داریم', text: 'سلام، فردا ساعت ده جلسه داریم.', app: 'Telegram', category: 'messaging', style: 'clean', clip_code: null },
    { id: id('b'), date: now - 120, raw: 'i think its fine', text: "I think it's fine.", app: 'Slack', category: 'messaging', style: 'clean', clip_code: null },
    { id: id('c'), date: now - 180, raw: mixed, text: mixed, app: null, category: null, style: null, clip_code: null },
  ];

  it('sets outside text from its own direction’s start, and the home page by its own rules', async () => {
    // Today is the busiest day; the two before it come near it.
    const dayKey = (back: number) => {
      const today = new Date();
      const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() - back);
      return [day.getFullYear(), day.getMonth() + 1, day.getDate()].map((n) => String(n).padStart(2, '0')).join('-');
    };
    const stats = {
      [dayKey(2)]: { words: 90, dictations: 2, seconds: 40 },
      [dayKey(1)]: { words: 100, dictations: 2, seconds: 40 },
      [dayKey(0)]: { words: 120, dictations: 3, seconds: 50 },
    };
    const home = await freshHome({ 'history.json': JSON.stringify(seeded), 'stats.json': JSON.stringify(stats) });
    // Recordings kept, with one for the Persian entry: its share offer opens the dialog.
    await writeFile(join(home, 'data/settings.json'), JSON.stringify({ onboarded: true, share_clips: true }));
    await mkdir(join(home, 'data/clips'), { recursive: true });
    await writeFile(join(home, 'data/clips', `${id('a')}.flac`), 'fLaC');
    await withProgram(home, async (app) => {
      // The busiest day's bar fills its column above the label and the gap,
      // and the others are in proportion to it (90 and 100 of 120 words);
      // the key badge has its 2 px by 8 px spacing.
      await app.waitFor('the week', "return !document.getElementById('week').hidden");
      const week = await app.script(`const columns = [...document.querySelectorAll('.week-bar')].slice(-3);
        const free = columns[2].getBoundingClientRect().height - 4 - columns[2].lastElementChild.getBoundingClientRect().height;
        return [free, columns.map((c) => c.firstElementChild.getBoundingClientRect().height), getComputedStyle(document.querySelector('.hero kbd')).padding]`);
      const [free, heights] = week as [number, number[]];
      // Each bar is its day's share of the busiest, rounded to a whole percent.
      const expected = [75, 83, 100].map((percent) => (percent / 100) * free);
      assert.ok(heights.every((height, i) => Math.abs(height - expected[i]) < 0.6), JSON.stringify({ week, expected }));
      assert.equal(week[2], '2px 8px');
      await app.shot('home-week');

      await app.showPage('history');
      await app.waitFor('the seeded entries', "return document.querySelectorAll('#history-list li').length === 3");
      const history = await app.script<[string, string, string, boolean][]>(alignment, '#history-list .text, #history-list .said > [dir]');
      assert.deepEqual(
        history.map(([, direction, , starts]) => [direction, starts]),
        [['rtl', true], ['rtl', true], ['ltr', true], ['ltr', true], ['rtl', true]],
        JSON.stringify(history),
      );
      await app.shot('outside-text-history');

      await app.click('#history-list li:nth-child(1) .clip-offer button');
      await app.waitFor('the share dialog', "return document.getElementById('share-dialog').open");
      const dialog = await app.script<[string, string, string, boolean][]>(alignment, '#share-heard');
      assert.deepEqual(dialog.map(([, direction, , starts]) => [direction, starts]), [['rtl', true]], JSON.stringify(dialog));
      assert.deepEqual(
        await app.script("const style = getComputedStyle(document.getElementById('share-said')); return [style.direction, style.textAlign]"),
        ['rtl', 'start'],
      );
      // Send waits for consent, and looks it.
      const send = "const style = getComputedStyle(document.getElementById('share-send')); return [document.getElementById('share-send').disabled, style.cursor, style.backgroundColor]";
      assert.deepEqual(await app.script(send), [true, 'not-allowed', 'rgb(160, 161, 165)']);
      await app.shot('outside-text-share-dialog');
      await app.click('#share-agree');
      assert.deepEqual(await app.script(send), [false, 'pointer', 'rgb(17, 18, 22)']);
      await app.click('#share-cancel');

      await app.showPage('vocabulary');
      for (const word of ['GitHub', 'کوئیل‌مارش', 'Quillmarsh مارش']) {
        const count = (await app.texts('#vocab-list .word')).length;
        await app.type('#vocab-input', word);
        await app.click('#vocab-form button[type="submit"]');
        await app.waitFor('the new word', `return document.querySelectorAll('#vocab-list li').length === ${count + 1}`);
      }
      const words = await app.script<[string, string, string, boolean][]>(alignment, '#vocab-list .word');
      assert.deepEqual(words.map(([, direction, , starts]) => [direction, starts]), [['ltr', true], ['rtl', true], ['ltr', true]], JSON.stringify(words));
      await app.shot('outside-text-vocabulary');

      await app.showPage('snippets');
      await app.type('#snippet-trigger', 'آدرس من');
      await app.type('#snippet-text', 'تهران، خیابان ولیعصر، پلاک ۱۲');
      await app.click('#snippet-save');
      await app.waitFor('the snippet', "return document.querySelectorAll('#snippet-list li').length === 1");
      const snippet = await app.script<[string, string, string, boolean][]>(alignment, '#snippet-list strong, #snippet-list .snippet-text');
      assert.deepEqual(snippet.map(([, direction, , starts]) => [direction, starts]), [['rtl', true], ['rtl', true]], JSON.stringify(snippet));
      await app.shot('outside-text-snippets');
    });
  });
});

describe('the styles page', { timeout: suiteLimit }, () => {
  it('keeps a chosen style across a page switch and a restart', async () => {
    const home = await freshHome();
    const choices = (app: Program) =>
      app.script<string[]>("return [...document.querySelectorAll('#styles-list select')].map((s) => s.value)");
    await withProgram(home, async (app) => {
      await app.showPage('styles');
      await app.waitFor('the rows', "return document.querySelectorAll('#styles-list .style-row').length === 5");
      assert.deepEqual(await choices(app), ['formal', 'clean', 'clean', 'as_spoken', 'clean'], 'the defaults');
      await app.shot('styles-defaults');

      await app.click('#styles-list select[aria-label="Style for Messaging"] option[value="as_spoken"]');
      await until(async () => {
        const styles = (await app.invoke('styles_get')).value as { category: string; style: string }[];
        return styles.find((s) => s.category === 'messaging')?.style === 'as_spoken' ? true : undefined;
      }, 'the saved choice');

      await app.showPage('home');
      await app.showPage('styles');
      await app.waitFor('the rows again', "return document.querySelectorAll('#styles-list .style-row').length === 5");
      assert.deepEqual(await choices(app), ['formal', 'as_spoken', 'clean', 'as_spoken', 'clean']);
      await app.shot('styles-chosen');
    });
    const saved = JSON.parse(await readFile(join(home, 'data/settings.json'), 'utf8'));
    assert.equal(saved.styles.by_category.messaging, 'as_spoken');

    await withProgram(home, async (app) => {
      await app.showPage('styles');
      await app.waitFor('the rows', "return document.querySelectorAll('#styles-list .style-row').length === 5");
      assert.deepEqual(await choices(app), ['formal', 'as_spoken', 'clean', 'as_spoken', 'clean']);
    });
  });
});

describe('the smallest window', { timeout: suiteLimit }, () => {
  it('scrolls a long page beside the sidebar, which stays in view', async () => {
    await withProgram(await freshHome(), async (app) => {
      await app.call('POST', '/window/rect', { width: 680, height: 480 });
      const size = await app.waitFor<[number, number]>('the smallest window', 'return window.innerHeight <= 480 ? [window.innerWidth, window.innerHeight] : null');
      await app.showPage('settings');
      await app.waitFor('the settings', "return document.getElementById('about-version').textContent !== ''");
      const seen = await app.script(`window.scrollTo(0, document.documentElement.scrollHeight);
        const inView = (e) => { const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= window.innerHeight; };
        const cards = document.querySelectorAll('#page-settings .card');
        return { scrolled: window.scrollY > 0, buttons: [...document.querySelectorAll('nav.side button')].filter(inView).length,
          lastCard: inView(cards[cards.length - 1]) };`);
      assert.deepEqual(seen, { scrolled: true, buttons: 7, lastCard: true }, JSON.stringify(size));
      await app.shot('settings-smallest-window');
    });
  });
});

describe('switching pages', { timeout: suiteLimit }, () => {
  it('shows the new page at once (median of 20 switches)', async () => {
    await withProgram(await freshHome(), async (app) => {
      // From the click to the new page laid out, timed in the page: the
      // click runs the switch and the pages' own "page" handlers at once,
      // and reading the page's size makes the engine lay it out.
      const times = await app.call('POST', '/execute/async', {
        script: `const done = arguments[0];
          const names = ['styles', 'vocabulary', 'snippets', 'history', 'account', 'settings', 'home'];
          const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          (async () => {
            const times = [];
            for (let i = 0; i < 21; i++) {
              const name = names[i % names.length];
              await frame();
              const start = performance.now();
              document.querySelector('nav.side button[data-page="' + name + '"]').click();
              const page = document.getElementById('page-' + name);
              if (page.hidden || page.getBoundingClientRect().height === 0) throw new Error('not shown: ' + name);
              if (i > 0) times.push(performance.now() - start);
            }
            return times;
          })().then(done, (e) => done(String(e)));`,
        args: [],
      });
      assert.ok(Array.isArray(times), String(times));
      const sorted = [...times].sort((a, b) => a - b);
      const median = (sorted[9] + sorted[10]) / 2;
      console.log(`page switch, click to the new page laid out: median ${median.toFixed(2)} ms of ${times.length}, max ${sorted.at(-1).toFixed(2)} ms`);
    });
  });
});
