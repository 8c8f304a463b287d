// The built pages (dist/) in Debian's Chromium, against a stand-in for the
// program's page bridge and, where timing matters, a controlled clock.
// Screenshots land in <build>/screenshots/ for people to look at.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import type { Browser, Page } from 'playwright-core';

import { longWords, micMessage, sampleWords } from '../src/pill-demo.js';
import { build, distFile, root, screenshots, servePages, type ServedPages } from './browser-support.js';

let served: ServedPages | undefined;
let origin: string;
let browser: Browser;

// dist/ at the root; the compiled sources of the frame's routines under
// /__tests/, so that tests can call them in the real page.
function fileFor(path: string): string {
  if (path.startsWith('/__tests/')) {
    const file = `${root}/${build}/web-tests/${path.slice('/__tests/'.length)}`;
    return file.endsWith('.js') ? file : `${file}.js`;
  }
  return distFile(path);
}

before(async () => {
  served = await servePages(fileFor);
  ({ origin, browser } = served);
});

after(async () => {
  await served?.close();
});

type Replies = Record<string, { ok: unknown } | { err: string }>;
type Sent = { cmd?: string; service?: string; args?: string };
type TestWindow = Window & {
  sent: Sent[];
  replies: Replies;
  shapes: unknown[];
  __quillmarshEvent: (event: string, payload: string) => void;
};

// Timers and animation frames run only when a test moves the clock on.
async function controlClock(page: Page): Promise<void> {
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1_000);
}

// A page whose bridge answers like the program: the version, the given
// replies, and the core's "not found" for any other command.
async function openWithBridge(
  path: string,
  {
    replies = {},
    clock = false,
    size,
    cutWindow = false,
  }: { replies?: Replies; clock?: boolean; size?: { width: number; height: number }; cutWindow?: boolean } = {},
): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage({ viewport: size ?? { width: 860, height: 640 } });
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  if (clock) await controlClock(page);
  await page.addInitScript(([initial, cut]: [Replies, boolean]) => {
    const w = window as unknown as TestWindow;
    w.sent = [];
    w.replies = initial;
    w.shapes = [];
    // The program offers the shape handler only on a desktop without a compositor.
    const shapes = cut ? { contentShape: { postMessage: (message: string) => w.shapes.push(JSON.parse(message)) } } : {};
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        ...shapes,
        quillmarsh: {
          postMessage: async (message: Sent) => {
            w.sent.push(message);
            if (message.service === 'app_version') return '0.1.1';
            const reply = w.replies[message.cmd ?? ''];
            if (reply && 'ok' in reply) return JSON.stringify(reply.ok);
            throw new Error(reply ? reply.err : `Command ${message.cmd} not found`);
          },
        },
      },
    };
  }, [replies, cutWindow] as [Replies, boolean]);
  await page.goto(origin + path);
  return { page, errors };
}

const sentCommands = (page: Page) =>
  page.evaluate(() => (window as unknown as TestWindow).sent.filter((m) => m.cmd).map((m) => [m.cmd, JSON.parse(m.args ?? '{}')]));

// ---------------------------------------------------------------- the pill

const pillSize = { width: 760, height: 320 };

async function openPill(replies: Replies = {}): Promise<Page> {
  const { page } = await openWithBridge('/pill.html', { replies, clock: true, size: pillSize });
  // settings_get is asked right after the stream listeners are in place.
  await page.waitForFunction(() => (window as unknown as TestWindow).sent.some((m) => m.cmd === 'settings_get'));
  await page.evaluate(() => document.fonts.ready);
  return page;
}

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as TestWindow).__quillmarshEvent(e, p), [event, JSON.stringify(payload)]);
const stream = (id: number, kind: string, text: string | null = null, code: string | null = null, message: string | null = null) => ({
  id,
  kind,
  text,
  code,
  message,
  timings: null,
});

interface PillLook {
  classes: string[];
  visible: boolean;
  status: string;
  width: number;
  height: number;
  fold: string;
  footer: string;
  time: string;
}
const look = (page: Page): Promise<PillLook> =>
  page.evaluate(() => {
    // Transitions run on real time: look at where they end.
    for (const animation of document.getAnimations()) animation.finish();
    const pill = document.getElementById('pill')!;
    const text = (id: string) => document.getElementById(id)!.textContent ?? '';
    return {
      classes: [...pill.classList].filter((c) => c.startsWith('m-')),
      visible: pill.classList.contains('visible'),
      status: text('status'),
      width: parseFloat(getComputedStyle(pill).width),
      height: parseFloat(pill.style.height || getComputedStyle(pill).height),
      fold: text('fold'),
      footer: text('footer-hint'),
      time: text('time'),
    };
  });

const pillHides = async (page: Page) =>
  (await sentCommands(page)).filter(([cmd]) => cmd === 'pill_hide').map(([, args]) => args.id);

describe('pill page', () => {
  it('follows a dictation from the events and asks the core to hide it', async () => {
    const page = await openPill({ settings_get: { ok: { key: 'right_shift' } } });
    await emit(page, 'stream', stream(1, 'started'));
    assert.deepEqual(await look(page).then((l) => [l.classes, l.visible, l.status, l.width, l.time]), [
      ['m-listen'],
      true,
      'Getting ready…',
      340,
      '0:00',
    ]);
    await emit(page, 'mic-started', { name: 'Mic', id: 1 });
    await emit(page, 'mic-level', { rms: 0.05, peak: 0.1, id: 1 });
    assert.equal((await look(page)).status, 'Listening…');
    await emit(page, 'stream', stream(1, 'partial', 'سلام، می‌خواستم بگم'));
    assert.deepEqual((await look(page)).classes, ['m-line']);
    assert.deepEqual(
      await page.$$eval('#text .w', (words) => words.map((w) => [w.textContent, w.className])),
      [
        ['سلام،', 'w'],
        ['می‌خواستم', 'w settling'],
        ['بگم', 'w settling'],
      ],
    );
    await page.clock.runFor(1_000);
    await emit(page, 'key-action', 'end');
    await emit(page, 'stream', stream(1, 'done', 'سلام، می‌خواستم بگم.'));
    await emit(page, 'insert', { id: 0, outcome: { kind: 'failed', message: 'x' } }); // an older dictation
    assert.equal((await look(page)).classes[0], 'm-line');
    await emit(page, 'insert', { id: 1, outcome: { kind: 'inserted' }, ms: 12 });
    assert.deepEqual(await look(page).then((l) => [l.classes, l.status, l.time]), [['m-done'], 'Inserted · 3 words', '0:01']);
    await page.clock.runFor(1_990);
    assert.equal((await look(page)).visible, true);
    await page.clock.runFor(20);
    assert.equal((await look(page)).visible, false);
    assert.deepEqual(await pillHides(page), []);
    await page.clock.runFor(220);
    assert.deepEqual(await pillHides(page), [1]);
    await page.close();
  });

  it('cuts its window to the pill where nothing shows through, and only there', async () => {
    const { page } = await openWithBridge('/pill.html', { clock: true, size: pillSize, cutWindow: true });
    await page.waitForFunction(() => (window as unknown as TestWindow).sent.some((m) => m.cmd === 'settings_get'));
    const shapes = () => page.evaluate(() => (window as unknown as TestWindow).shapes);
    const nothing = { x: 0, y: 0, width: 0, height: 0, radius: 0 };
    assert.deepEqual(await shapes(), [nothing]);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('cut-window')), true);
    await emit(page, 'stream', stream(2, 'started'));
    // No slide and no fade: the shape is where the pill is at once.
    await page.waitForFunction(() => (window as unknown as TestWindow).shapes.length === 2);
    assert.deepEqual((await shapes())[1], { x: 210, y: 236, width: 340, height: 56, radius: 28 });
    await emit(page, 'stream', stream(2, 'partial', 'سلام'));
    await page.waitForFunction(() => (window as unknown as TestWindow).shapes.length === 3);
    assert.deepEqual((await shapes())[2], { x: 100, y: 236, width: 560, height: 56, radius: 28 });
    await emit(page, 'mic-cancelled', { id: 2 });
    await page.waitForFunction(() => (window as unknown as TestWindow).shapes.length === 4);
    assert.deepEqual((await shapes())[3], nothing);
    await page.close();

    // With a compositor the window shows through by itself: no handler, no cut.
    const plain = await openPill();
    assert.equal(await plain.evaluate(() => document.documentElement.classList.contains('cut-window')), false);
    await plain.close();
  });

  it('keeps showing a new dictation that starts within the deferred hide', async () => {
    const page = await openPill();
    await emit(page, 'stream', stream(4, 'started'));
    await emit(page, 'mic-cancelled', { id: 4 });
    // Nothing was animated yet: the pill vanishes at once.
    assert.equal(await page.$eval('#pill', (p) => getComputedStyle(p).opacity), '0');
    await page.clock.runFor(100);
    await emit(page, 'stream', stream(5, 'started'));
    await page.clock.runFor(1_000);
    assert.deepEqual(await pillHides(page), []);
    assert.equal((await look(page)).visible, true);
    // The key label of a "settings" event shows from the next layout on.
    await emit(page, 'settings', { key: 'caps_lock' });
    await emit(page, 'key-action', 'hands_free');
    await emit(page, 'stream', stream(5, 'partial', Array(40).fill('سلام').join(' ')));
    assert.equal((await look(page)).footer, 'tap Caps Lock to insert · Esc to cancel');
    await emit(page, 'stream', stream(5, 'done', '', 'connect', 'x'));
    assert.deepEqual(await look(page).then((l) => [l.status, l.classes]), ['Can’t reach the server', ['m-done']]);
    await page.clock.runFor(4_000 + 220);
    assert.deepEqual(await pillHides(page), [5]);
    await page.close();
  });

  it('folds right-to-left text after four lines, measured with the real fonts', async () => {
    const page = await openPill();
    assert.equal(await page.evaluate(() => document.fonts.check('19px Vazirmatn', 'سلام')), true);
    await emit(page, 'stream', stream(2, 'started'));
    await emit(page, 'mic-started', { id: 2 });
    const layouts: string[] = [];
    for (let n = 1; n <= longWords.length; n++) {
      await emit(page, 'stream', stream(2, 'partial', longWords.slice(0, n).join(' ')));
      const [cls, blockHeight] = await page.evaluate(() => [
        [...document.getElementById('pill')!.classList].find((c) => c.startsWith('m-'))!,
        (document.querySelector('#text > div') as HTMLElement).offsetHeight,
      ]);
      // While in one line, the words on display take exactly one line of 478 px.
      if (cls === 'm-line') assert.equal(blockHeight, 34, `${n} words`);
      if (layouts.at(-1) !== cls) layouts.push(cls as string);
    }
    assert.deepEqual(layouts, ['m-line', 'm-card']);
    const l = await look(page);
    assert.deepEqual([l.classes, l.width, l.height], [['m-card'], 680, 220]);
    assert.match(l.fold, /^↑ \d+ earlier lines$/);
    const shown = await page.evaluate(() => {
      const text = document.getElementById('text')!;
      const runs = [...text.querySelectorAll('.w')];
      const box = text.getBoundingClientRect();
      // The lines of 34 px that hold a piece of a word.
      const shownLines = new Set<number>();
      for (const run of runs) {
        for (const r of run.getClientRects()) {
          const middle = (r.top + r.bottom) / 2;
          if (middle > box.top && middle < box.bottom) shownLines.add(Math.floor((middle - box.top) / 34));
        }
      }
      return {
        height: box.height,
        lines: Math.round((text.firstElementChild as HTMLElement).offsetHeight / 34),
        visibleLines: shownLines.size,
        // One class list per word, from the runs that hold them.
        classes: runs.flatMap((run) => (run.textContent ?? '').split(' ').map(() => run.className)),
        words: runs.flatMap((run) => (run.textContent ?? '').split(' ')),
        direction: getComputedStyle(text).direction,
        latinFont: getComputedStyle(runs.find((w) => w.textContent === 'deploy')!).fontFamily,
      };
    });
    // What the display lays out agrees with what was measured off screen.
    assert.equal(Number(l.fold.match(/\d+/)![0]), shown.lines - 4);
    assert.deepEqual([shown.height, shown.visibleLines, shown.direction], [136, 4, 'rtl']);
    assert.deepEqual(shown.words, longWords);
    const count = shown.classes.length;
    assert.deepEqual(shown.classes.slice(count - 2), ['w settling', 'w settling']);
    assert.ok(shown.classes[count - 23].includes('older') && !shown.classes[count - 22].includes('older'));
    shown.words.forEach((word, i) => assert.equal(shown.classes[i].includes('latin'), /[A-Za-z]/.test(word), word));
    assert.match(shown.latinFont, /^Commissioner/);
    await page.screenshot({ path: `${screenshots}/pill-folded-card.png`, omitBackground: true });
    await page.close();
  });

  it('cuts a long microphone error with an ellipsis in the wide error layout', async () => {
    const page = await openPill();
    await emit(page, 'stream', stream(3, 'started'));
    await emit(page, 'mic-error', { code: 'permission_denied', message: micMessage, id: 3 });
    const l = await look(page);
    assert.deepEqual([l.classes, l.width, l.status], [['m-error'], 440, micMessage]);
    assert.equal(
      await page.$eval('#status', (s) => s.scrollWidth > s.clientWidth && getComputedStyle(s).textOverflow === 'ellipsis'),
      true,
    );
    await page.clock.runFor(4_000 + 220);
    assert.deepEqual(await pillHides(page), [3]);
    await page.close();
  });

  it('counts every line of a long transcript while it lays out only the newest', async () => {
    const page = await openPill();
    await emit(page, 'stream', stream(6, 'started'));
    await emit(page, 'mic-started', { id: 6 });
    const words = [...longWords, ...longWords, ...longWords];
    const partials = words.map((_, n) => words.slice(0, n + 1));
    // A revised partial: the server rewrites an early word, then takes the
    // newest words back.
    partials.push(['دیروز', ...words.slice(1)], words.slice(0, words.length - 30));
    // Large revisions of the whole transcript: back to each length from 245
    // to 304 words, which reach from inside the lines taken out of layout
    // to a little past them.
    for (let n = 245; n <= 304; n++) partials.push(words, words.slice(0, n));
    const mismatches = await page.evaluate((partials: string[][]) => {
      const w = window as unknown as TestWindow;
      // The whole transcript laid out at once, beside the pill: its words by line.
      const reference = document.getElementById('measure')!.cloneNode() as HTMLElement;
      reference.id = '';
      reference.style.width = '634px';
      document.body.append(reference);
      const byLine = (spans: HTMLElement[]) => {
        const lines: string[][] = [];
        const top = spans[0].offsetTop;
        for (const span of spans) (lines[Math.round((span.offsetTop - top) / 34)] ??= []).push(span.textContent!);
        return lines;
      };
      const found: string[] = [];
      for (const list of partials) {
        w.__quillmarshEvent('stream', JSON.stringify({ id: 6, kind: 'partial', text: list.join(' ') }));
        if (!document.getElementById('pill')!.classList.contains('m-card')) continue;
        reference.replaceChildren();
        list.forEach((word, i) => {
          const span = document.createElement('span');
          span.className = /[A-Za-z]/.test(word) ? 'w latin' : 'w';
          span.textContent = word;
          reference.append(...(i ? [' ', span] : [span]));
        });
        const lines = byLine([...reference.children] as HTMLElement[]);
        const fold = lines.length > 4 ? `↑ ${lines.length - 4} earlier line${lines.length === 5 ? '' : 's'}` : '';
        // The words the pill shows: those on the lines inside the text's box.
        const text = document.getElementById('text')!;
        const box = text.getBoundingClientRect();
        const shown = [...text.querySelectorAll('.w')]
          .filter((span) => {
            const r = span.getBoundingClientRect();
            return (r.top + r.bottom) / 2 > box.top && (r.top + r.bottom) / 2 < box.bottom;
          })
          .map((span) => span.textContent);
        const expected = lines.slice(-4).flat();
        const got = document.getElementById('fold')!.textContent;
        if (got !== fold || shown.join(' ') !== expected.join(' ')) {
          found.push(`${list.length} words: fold "${got}" (whole "${fold}"), shows ${shown.length} of ${expected.length}`);
        }
      }
      return found;
    }, partials);
    assert.deepEqual(mismatches, []);
    // Only the newest lines are laid out.
    const laidOut = await page.$eval('#text > div', (block) => Math.round((block as HTMLElement).offsetHeight / 34));
    assert.ok(laidOut <= 10, `${laidOut} lines laid out`);
    await page.close();
  });

  it('updates the document within the event and lays out 2,000 characters quickly', async (t) => {
    // Real time here: no controlled clock. A figure to read, not a limit.
    const { page } = await openWithBridge('/pill.html', { size: pillSize });
    await page.waitForFunction(() => (window as unknown as TestWindow).sent.some((m) => m.cmd === 'settings_get'));
    await page.evaluate(() => document.fonts.ready);
    const figures = await page.evaluate((words: string[]) => {
      const w = window as unknown as TestWindow;
      const deliver = (event: string, payload: unknown) => w.__quillmarshEvent(event, JSON.stringify(payload));
      const pill = document.getElementById('pill')!;
      deliver('stream', { id: 9, kind: 'started' });
      deliver('mic-started', { id: 9 });
      // Each partial is timed with the layout it causes (read back at once).
      const timed = (text: string) => {
        const start = performance.now();
        deliver('stream', { id: 9, kind: 'partial', text });
        void pill.offsetHeight;
        return performance.now() - start;
      };
      // A live transcript growing word by word to 2,000 characters…
      const list: string[] = [];
      while (list.join(' ').length < 2_000) {
        list.push(words[list.length % words.length]);
        timed(list.join(' '));
      }
      // …then partials of that length: the newest word revised, a word added.
      const runs: number[] = [];
      let inTime = true;
      for (let i = 0; i < 200; i++) {
        const next = i % 2 ? [...list, words[i % words.length]] : [...list.slice(0, -1), 'و'];
        runs.push(timed(next.join(' ')));
        // The handler has already changed the document: the next frame shows it.
        inTime &&= document.querySelector('#text > div')!.lastElementChild!.textContent === next.at(-1);
      }
      const small: number[] = [];
      for (let i = 0; i < 200; i++) {
        const before = performance.now();
        deliver('mic-level', { rms: 0.02, peak: 0.04, id: 9 });
        deliver('key-action', 'hands_free');
        void pill.offsetHeight;
        small.push(performance.now() - before);
      }
      const sorted = (xs: number[]) => [...xs].sort((a, b) => a - b);
      const median = (xs: number[]) => sorted(xs)[Math.floor(xs.length / 2)];
      return {
        chars: list.join(' ').length,
        layout: median(runs),
        p90: sorted(runs)[Math.floor(runs.length * 0.9)],
        inTime,
        event: median(small),
      };
    }, longWords);
    t.diagnostic(
      `pill: ${figures.chars}-character partial → laid out in ${figures.layout.toFixed(2)} ms median ` +
        `(${figures.p90.toFixed(2)} ms 90th percentile, 200 partials); ` +
        `small event → document in ${figures.event.toFixed(2)} ms median`,
    );
    assert.ok(figures.chars >= 2_000);
    assert.equal(figures.inTime, true);
    await page.close();
  });
});

// Plays one preview scene under the controlled clock until `ready` holds,
// then saves a screenshot of it.
async function scene(
  name: string,
  ready: (l: PillLook) => boolean,
  screenshot = true,
): Promise<{ page: Page; seen: PillLook; requested: string[] }> {
  const page = await browser.newPage({ viewport: pillSize });
  const requested: string[] = [];
  page.on('request', (request) => requested.push(request.url()));
  // The pill's own look is dark; the folded card above shows the light one.
  await page.emulateMedia({ colorScheme: 'dark' });
  await controlClock(page);
  await page.goto(`${origin}/pill.html?scene=${name}`);
  await page.evaluate(() => document.fonts.ready);
  for (let waited = 0; waited < 60_000; waited += 50) {
    const seen = await look(page);
    if (ready(seen)) {
      if (screenshot) {
        await page.waitForTimeout(400); // the size transition runs on real time
        await page.screenshot({ path: `${screenshots}/pill-scene-${name}.png`, omitBackground: true });
      }
      return { page, seen, requested };
    }
    await page.clock.runFor(50);
  }
  throw new Error(`scene ${name} never reached its moment`);
}

describe('pill preview', () => {
  const cases: [string, (l: PillLook) => boolean][] = [
    ['short', (l) => l.status === 'Inserted · 6 words'],
    ['card', (l) => l.classes[0] === 'm-card' && l.footer === 'Finishing…'],
    ['long', (l) => l.classes[0] === 'm-card' && l.footer === 'Finishing…' && l.fold !== ''],
    ['empty', (l) => l.status === 'Didn’t catch that'],
    ['error', (l) => l.status === 'Not signed in'],
    ['polished', (l) => l.status === 'Polished · 8 words'],
    ['mic', (l) => l.classes[0] === 'm-error' && l.status === micMessage],
    ['elevated', (l) => l.status === 'Copied · press Ctrl+V'],
  ];
  for (const [name, ready] of cases) {
    it(`plays the ${name} scene`, async () => {
      const { page } = await scene(name, ready);
      await page.close();
    });
  }

  it('holds "Getting ready…" for 900 ms on a cold start, and polishes after inserting', async () => {
    const { page } = await scene('cold', (l) => l.status === 'Getting ready…', false);
    await page.clock.runFor(850);
    assert.equal((await look(page)).status, 'Getting ready…');
    await page.clock.runFor(100);
    assert.equal((await look(page)).status, 'Listening…');
    await page.screenshot({ path: `${screenshots}/pill-scene-cold.png`, omitBackground: true });
    await page.close();

    // "Inserted · 8 words" gives way to "Polishing…" at once.
    const polished = await scene('polished', (l) => l.status === 'Polishing…', false);
    const order: string[] = [];
    for (let i = 0; i < 60 && order.at(-1) !== 'Polished · 8 words'; i++) {
      const status = (await look(polished.page)).status;
      if (order.at(-1) !== status) order.push(status);
      await polished.page.clock.runFor(50);
    }
    assert.deepEqual(order, ['Polishing…', 'Polished · 8 words']);
    await polished.page.close();
  });

  it('plays in a plain browser without loading the bridge, and renders every sample word', async () => {
    const { page, requested } = await scene('card', (l) => l.classes[0] === 'm-card' && l.footer === 'Finishing…', false);
    assert.ok(requested.some((url) => url.includes('/pill-demo-')));
    assert.ok(!requested.some((url) => url.includes('/core-') || url.includes('/event-')));
    assert.equal(await page.$eval('#text', (t) => t.textContent), sampleWords.join(' '));
    await page.close();
  });
});

// ---------------------------------------------------------------- the frame

type Frame = typeof import('../src/frame.js');
const frame = (page: Page) => page.evaluate(() => import('/__tests/src/frame.js' as string).then(() => true));

const visiblePages = (page: Page) =>
  page.$$eval('main > .page', (pages) => pages.filter((p) => !(p as HTMLElement).hidden).map((p) => p.id));
const activeButtons = (page: Page) =>
  page.$$eval('nav.side button.active', (buttons) => buttons.map((b) => (b as HTMLElement).dataset.page));

describe('main page frame', () => {
  it('shows the page that the address names, else home', async () => {
    for (const [fragment, expected] of [
      ['#history', 'history'],
      ['#nope', 'home'],
      ['', 'home'],
    ]) {
      const { page, errors } = await openWithBridge(`/index.html${fragment}`);
      await page.locator('#version', { hasText: 'v0.1.1' }).waitFor();
      assert.deepEqual(await visiblePages(page), [`page-${expected}`], fragment);
      assert.deepEqual(await activeButtons(page), [expected], fragment);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  it('switches pages from the sidebar and comes back to the same page after a reload', async () => {
    const { page } = await openWithBridge('/index.html');
    await page.evaluate(() => {
      (window as unknown as { pages: string[] }).pages = [];
      window.addEventListener('page', (e) => (window as unknown as { pages: string[] }).pages.push((e as CustomEvent).detail));
    });
    await page.click('nav.side button[data-page="snippets"]');
    assert.match(page.url(), /#snippets$/);
    assert.deepEqual(await page.evaluate(() => (window as unknown as { pages: string[] }).pages), ['snippets']);
    await page.reload();
    assert.deepEqual(await visiblePages(page), ['page-snippets']);
    assert.deepEqual(await activeButtons(page), ['snippets']);
    assert.deepEqual(
      await page.$$eval('nav.side button', (b) => b.map((x) => x.textContent)),
      ['Home', 'Styles', 'Vocabulary', 'Snippets', 'History', 'Account', 'Settings'],
    );
    await page.click('nav.side button[data-page="home"]');
    await page.screenshot({ path: `${screenshots}/main-frame.png` });
    await page.close();
  });

  it('asks in its dialog: OK, Cancel, Escape and a click outside', async () => {
    const { page } = await openWithBridge('/index.html');
    await frame(page);
    const ask = (options: object) =>
      page.evaluate(
        (o) =>
          import('/__tests/src/frame.js' as string).then((f: Frame) => {
            (window as unknown as { answer: Promise<boolean> }).answer = f.askDialog(o as never);
          }),
        options,
      );
    const answer = () => page.evaluate(() => (window as unknown as { answer: Promise<boolean> }).answer);
    const ways: [string, () => Promise<void>, boolean][] = [
      ['ok', () => page.click('#ask-ok'), true],
      ['cancel', () => page.click('#ask-cancel'), false],
      ['escape', () => page.keyboard.press('Escape'), false],
      ['outside', () => page.mouse.click(5, 5), false],
    ];
    for (const [way, act, expected] of ways) {
      await ask({ title: 'Delete <b>all</b>?', message: 'It can’t be undone.', confirm: 'Delete', danger: true });
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'ask-cancel', way);
      if (way === 'ok') {
        assert.equal(await page.$eval('#ask-title', (t) => t.innerHTML), 'Delete &lt;b&gt;all&lt;/b&gt;?');
        assert.equal(await page.$eval('#ask-ok', (b) => getComputedStyle(b).backgroundColor), 'rgb(179, 38, 30)');
        await page.screenshot({ path: `${screenshots}/main-ask-dialog.png` });
      }
      await act();
      assert.equal(await answer(), expected, way);
      assert.equal(await page.$eval('#ask-dialog', (d) => (d as HTMLDialogElement).open), false, way);
    }
    // A message with only OK, which has the focus.
    await ask({ title: 'Could not save', message: 'could not save settings.json: disk full', info: true });
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement?.id, document.getElementById('ask-cancel')!.hidden]),
      ['ask-ok', true],
    );
    assert.equal(await page.$eval('#ask-ok', (b) => getComputedStyle(b).backgroundColor), 'rgb(17, 18, 22)');
    await page.click('#ask-ok');
    assert.equal(await answer(), true);
    await page.close();
  });

  it('labels keys, offers key choices and lists microphones', async () => {
    const { page } = await openWithBridge('/index.html', {
      replies: { microphones: { ok: ['Built-in', 'USB Mic'] }, settings_set_key: { err: 'could not save settings.json: disk full' } },
    });
    await frame(page);
    const result = await page.evaluate(async () => {
      const f: Frame = await import('/__tests/src/frame.js' as string);
      const home = document.getElementById('page-home')!;
      home.insertAdjacentHTML(
        'beforeend',
        '<div id="probe"><p class="key-name">Right Ctrl</p><span class="key-name"></span><div id="set-key"></div><select id="set-mic"></select></div>',
      );
      // The pages have key names of their own; these two are the probe's.
      const labels = () => [...document.querySelectorAll('#probe .key-name')].map((e) => e.textContent);
      const out: Record<string, unknown> = {};
      f.relabelKeys('caps_lock');
      out.caps = labels();
      f.relabelKeys('f13');
      out.other = labels();

      // A refused save leaves the labels and shows nothing.
      const picked: string[] = [];
      const container = document.querySelector<HTMLElement>('#probe #set-key')!;
      f.renderKeyChoices(container, 'right_ctrl', (key) => picked.push(key));
      out.choices = [...container.querySelectorAll('label.choice')].map((c) => [
        (c.querySelector('input') as HTMLInputElement).name,
        (c.querySelector('input') as HTMLInputElement).checked,
        c.querySelector('strong')!.textContent,
        c.querySelector('.muted.small')!.textContent,
      ]);
      (container.querySelector('input[value="right_shift"]') as HTMLInputElement).click();
      await new Promise((r) => setTimeout(r, 50));
      out.afterRefusal = [labels(), [...picked]];
      (window as unknown as TestWindow).replies.settings_set_key = { ok: null };
      (container.querySelector('input[value="caps_lock"]') as HTMLInputElement).click();
      await new Promise((r) => setTimeout(r, 50));
      out.afterSave = [labels(), [...picked]];

      const select = document.querySelector('#probe #set-mic') as HTMLSelectElement;
      await f.fillMicrophones(select, 'Headset');
      out.withSaved = [[...select.options].map((o) => [o.textContent, o.value]), select.value];
      await f.fillMicrophones(select, null);
      out.withoutSaved = [select.options.length, select.value];
      return out;
    });
    assert.deepEqual(result.caps, ['Caps Lock', 'Caps Lock']);
    assert.deepEqual(result.other, ['Right Ctrl', 'Right Ctrl']);
    assert.deepEqual(result.choices, [
      ['set-key-key', true, 'Right Ctrl', 'Still works as Ctrl in shortcuts.'],
      ['set-key-key', false, 'Right Shift', 'Still works as Shift for capitals.'],
      ['set-key-key', false, 'Caps Lock', 'Caps Lock then no longer switches capitals.'],
    ]);
    assert.deepEqual(result.afterRefusal, [['Right Ctrl', 'Right Ctrl'], []]);
    assert.deepEqual(result.afterSave, [['Caps Lock', 'Caps Lock'], ['caps_lock']]);
    assert.deepEqual(result.withSaved, [
      [
        ['System default', ''],
        ['Built-in', 'Built-in'],
        ['USB Mic', 'USB Mic'],
        ['Headset (not connected)', 'Headset'],
      ],
      'Headset',
    ]);
    assert.deepEqual(result.withoutSaved, [3, '']);
    assert.deepEqual(
      (await sentCommands(page)).filter(([cmd]) => cmd === 'settings_set_key'),
      [
        ['settings_set_key', { key: 'right_shift' }],
        ['settings_set_key', { key: 'caps_lock' }],
      ],
    );
    await page.close();
  });

  it('declares both fonts, which load from our own files', async () => {
    const { page } = await openWithBridge('/index.html');
    // Each family is in the page's font set and has loaded (document.fonts.check()
    // is true even for a family the page never declared).
    const loaded = await page.evaluate(async () => {
      await document.fonts.load('16px Vazirmatn', 'سلام');
      await document.fonts.load('16px Commissioner', 'Hello');
      const loadedFamilies = new Set<string>();
      document.fonts.forEach((face) => {
        if (face.status === 'loaded') loadedFamilies.add(face.family.replace(/"/g, ''));
      });
      return ['Vazirmatn', 'Commissioner'].map((family) => loadedFamilies.has(family));
    });
    assert.deepEqual(loaded, [true, true]);
    await page.close();
  });
});
