// The main window's pages in Debian's Chromium against a stand-in for the
// program's page bridge: each page empty and filled, the core's failure
// sentences shown, request buttons held while they run, and the timing of
// the history page and of page switches. Screenshots in <build>/screenshots/.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import type { Browser, Page } from 'playwright-core';

import { screenshots, servePages, type ServedPages } from './browser-support.js';

let served: ServedPages | undefined;
let origin: string;
let browser: Browser;

before(async () => {
  served = await servePages();
  ({ origin, browser } = served);
});

after(async () => {
  await served?.close();
});

// A reply: a value, the core's sentence, or held until the test releases it.
type Reply = { ok: unknown } | { err: string } | { hold: true };
type Replies = Record<string, Reply>;
type TestWindow = Window & {
  sent: [string, unknown][];
  replies: Replies;
  release: (cmd: string, reply: { ok: unknown } | { err: string }) => void;
  __quillmarshEvent: (event: string, payload: string) => void;
};

const prefs = {
  key: 'right_ctrl',
  microphone: null,
  onboarded: true,
  improve: true,
  history: true,
  history_days: 30,
  share_clips: false,
};

// What a fresh, set-up program answers; each test overrides what it needs.
const base = (): Replies => ({
  settings_get: { ok: prefs },
  hotkey_status: { ok: null },
  server_settings: { ok: { url: 'wss://speech.example', has_token: false } },
  account_state: { ok: { signed_in: false, email: null } },
  update_status: { ok: { state: 'up_to_date' } },
  update_unavailable: { ok: null },
  punctuation_status: { ok: { state: 'ready' } },
  autostart_get: { ok: true },
  autostart_off_reason: { ok: null },
  microphones: { ok: ['Built-in Microphone', 'USB Headset'] },
  styles_get: {
    ok: [
      { category: 'email', style: 'formal' },
      { category: 'messaging', style: 'clean' },
      { category: 'documents', style: 'clean' },
      { category: 'code', style: 'as_spoken' },
      { category: 'other', style: 'clean' },
    ],
  },
  vocabulary_list: { ok: [] },
  snippets_list: { ok: [] },
  history_list: { ok: [] },
  stats_week: { ok: { days: [], words: 0, dictations: 0, words_per_minute: null } },
  tray_status: { ok: { shown: true } },
});

async function open(
  replies: Replies = {},
  { hash = '', time, size = { width: 860, height: 720 } }: { hash?: string; time?: Date; size?: { width: number; height: number } } = {},
) {
  const page = await browser.newPage({ viewport: size, locale: 'en-US', timezoneId: 'Europe/Berlin' });
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  if (time) await page.clock.install({ time });
  await page.addInitScript((initial: Replies) => {
    const w = window as unknown as TestWindow;
    w.sent = [];
    w.replies = initial;
    const held = new Map<string, ((reply: { ok: unknown } | { err: string }) => void)[]>();
    w.release = (cmd, reply) => held.get(cmd)?.shift()?.(reply);
    const answer = (reply: Reply | undefined, cmd: string): Promise<string> | string => {
      if (!reply) throw new Error(`Command ${cmd} not found`);
      if ('hold' in reply) {
        return new Promise((resolve, reject) => {
          const waiting = held.get(cmd) ?? [];
          waiting.push((r) => ('ok' in r ? resolve(JSON.stringify(r.ok)) : reject(new Error(r.err))));
          held.set(cmd, waiting);
        });
      }
      if ('ok' in reply) return JSON.stringify(reply.ok);
      throw new Error(reply.err);
    };
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        quillmarsh: {
          postMessage: async (message: { cmd?: string; service?: string; args?: string }) => {
            if (message.service === 'app_version') return '0.1.1';
            const cmd = message.cmd ?? '';
            w.sent.push([cmd, JSON.parse(message.args ?? '{}')]);
            return answer(w.replies[cmd], cmd);
          },
        },
      },
    };
  }, { ...base(), ...replies });
  await page.goto(`${origin}/index.html${hash}`);
  await page.locator('#version', { hasText: 'v0.1.1' }).waitFor();
  return { page, errors };
}

const sent = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as TestWindow).sent.filter(([name]) => name === c).map(([, args]) => args), cmd);
const reply = (page: Page, cmd: string, value: Reply) =>
  page.evaluate(([c, v]) => ((window as unknown as TestWindow).replies[c as string] = v as Reply), [cmd, value] as const);
const release = (page: Page, cmd: string, value: { ok: unknown } | { err: string }) =>
  page.evaluate(([c, v]) => (window as unknown as TestWindow).release(c as string, v as never), [cmd, value] as const);
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as TestWindow).__quillmarshEvent(e, p), [event, JSON.stringify(payload)]);
const text = (page: Page, selector: string) => page.locator(selector).innerText();
const hidden = (page: Page, id: string) => page.$eval(`#${id}`, (e) => (e as HTMLElement).hidden);
const shot = (page: Page, name: string, fullPage = true) => page.screenshot({ path: `${screenshots}/${name}.png`, fullPage });
const settle = (page: Page) => page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
// Waits until the page has sent `cmd` at least `count` times in all.
const sentTimes = (page: Page, cmd: string, count = 1) =>
  page.waitForFunction(
    ([c, n]) => (window as unknown as TestWindow).sent.filter(([name]) => name === c).length >= (n as number),
    [cmd, count] as const,
  );

// ---------------------------------------------------------------- home

describe('home page', () => {
  it('shows the checks, the update notice and the week, and keeps "Checking…" until replies come', async () => {
    const { page, errors } = await open({ hotkey_status: { hold: true }, server_settings: { ok: { url: '', has_token: true } } });
    assert.equal(await text(page, '#home-key'), 'Checking…');
    assert.equal(await hidden(page, 'week'), true);
    await shot(page, 'home-empty');
    await release(page, 'hotkey_status', { ok: 'The desktop refused access to the keyboard: no display' });
    await page.locator('#home-key.problem').waitFor();
    assert.equal(await text(page, '#home-key'), 'The desktop refused access to the keyboard: no display');
    assert.equal(await page.$eval('#home-signin', (e) => [e.className, e.textContent]).then(String), 'ok,Not signed in. A test token is set, so dictation works for now.');

    // Choosing Caps Lock relabels the hero; the "settings" event redraws the key line.
    await reply(page, 'settings_get', { ok: { ...prefs, key: 'caps_lock' } });
    await reply(page, 'hotkey_status', { ok: null });
    await emit(page, 'settings', { ...prefs, key: 'caps_lock' });
    await page.locator('#home-key', { hasText: 'Caps Lock is ready' }).waitFor();

    await emit(page, 'account', { kind: 'state', signed_in: true, email: null });
    assert.equal(await text(page, '#home-signin'), 'Signed in as your account');

    await emit(page, 'update', { state: 'available', version: '0.2.0', notes: null });
    assert.equal(await page.$eval('#home-update-text', (e) => e.textContent), 'Quillmarsh 0.2.0 is ready. ');
    // The install request holds both install buttons; its failure goes to Settings.
    await reply(page, 'update_install', { hold: true });
    await page.click('#home-update-install');
    await page.click('#home-update-install', { force: true });
    assert.equal(await page.$eval('#home-update-install', (b) => (b as HTMLButtonElement).disabled), true);
    await release(page, 'update_install', { err: 'The update server can’t be reached.' });
    await page.locator('#update-status', { hasText: 'The update server can’t be reached.' }).waitFor({ state: 'attached' });
    assert.equal((await sent(page, 'update_install')).length, 1);
    assert.deepEqual(await page.$eval('#home-update', (e) => [e.className, e.textContent, (e as HTMLElement).hidden]), [
      'notice bad',
      'The update server can’t be reached.Install and restart',
      false,
    ]);
    await emit(page, 'update', { state: 'failed', message: 'The update’s signature doesn’t match.' });
    assert.equal(await text(page, '#home-update-text'), 'The update’s signature doesn’t match.');
    await emit(page, 'update', { state: 'available', version: '0.2.0', notes: null });
    assert.deepEqual(await page.$eval('#home-update', (e) => [e.className, (e as HTMLElement).hidden]), ['notice ok', false]);
    // Installing from here: the notice follows the download and the installation.
    const notice = () =>
      page.$eval('#home-update', (e) => [
        (e as HTMLElement).hidden,
        document.getElementById('home-update-text')!.textContent,
        document.getElementById('home-update-install')!.hidden,
        document.getElementById('home-update-bar')!.hidden,
        document.getElementById('home-update-bar-fill')!.style.width,
      ]);
    await emit(page, 'update', { state: 'downloading', done: 10, total: null });
    assert.deepEqual(await notice(), [false, 'Downloading the update…', true, false, '30%']);
    await emit(page, 'update', { state: 'downloading', done: 3_000_000, total: 4_000_000 });
    assert.deepEqual(await notice(), [false, 'Downloading the update…', true, false, '75%']);
    await shot(page, 'home-update-downloading', false);
    await emit(page, 'update', { state: 'installing' });
    assert.deepEqual((await notice()).slice(0, 4), [false, 'Installing; Quillmarsh opens again in a moment.', true, true]);
    await emit(page, 'update', { state: 'up_to_date' });
    assert.equal(await hidden(page, 'home-update'), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('promises the tray only while one shows the icon, and offers its menu’s items otherwise', async () => {
    const { page, errors } = await open({ tray_status: { ok: { shown: false } }, tray_menu_item: { ok: null } });
    const texts = () =>
      page.evaluate(() =>
        ['home-tray', 'set-autostart-note', 'ob-tray-tip'].map((id) => document.getElementById(id)!.textContent),
      );
    await page.locator('#home-quit').waitFor();
    assert.deepEqual(await texts(), [
      'Closing this window keeps Quillmarsh running in the background; starting Quillmarsh again shows this window.',
      'Quillmarsh waits in the background, ready when you hold the key.',
      'Closing the window keeps Quillmarsh running in the background; starting Quillmarsh again shows the window.',
    ]);
    await shot(page, 'home-no-tray');
    await page.click('#home-show-setup');
    await page.click('#home-quit');
    assert.deepEqual(await sent(page, 'tray_menu_item'), [{ id: 'setup' }, { id: 'quit' }]);
    // The setup covers home until it is finished: it offers Quit itself.
    assert.equal(await hidden(page, 'ob-quit-line'), false);

    // A tray appears: the texts are those of the tray again.
    await emit(page, 'tray', { shown: true });
    assert.deepEqual(await texts(), [
      'Closing this window keeps Quillmarsh running in the tray (the icon near the clock). Quit is in the tray menu.',
      'Quillmarsh waits in the tray, ready when you hold the key.',
      'Quillmarsh lives in the tray near the clock. Closing the window keeps it running.',
    ]);
    assert.equal(await hidden(page, 'home-tray-menu'), true);
    assert.equal(await hidden(page, 'ob-quit-line'), true);
    await emit(page, 'tray', { shown: false });
    assert.equal(await hidden(page, 'home-tray-menu'), false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('draws the week with grouped numbers and a bar per day, across the year end', async () => {
    const days = ['2024-12-26', '2024-12-27', '2024-12-28', '2024-12-29', '2024-12-30', '2024-12-31', '2025-01-01'];
    const week = { days: days.map((d, i) => [d, { words: [0, 120, 0, 400, 800, 0, 12_345 - 1320][i] }]), words: 12_345, dictations: 37, words_per_minute: 112 };
    const { page } = await open({ stats_week: { ok: week } }, { time: new Date('2025-01-01T00:30:00+01:00') });
    await page.locator('#week:not([hidden])').waitFor();
    assert.deepEqual(await sent(page, 'stats_week').then((s) => s[0]), { dates: days });
    assert.equal(await text(page, '#week-words'), '12,345');
    assert.equal(await text(page, '#week-wpm'), '112');
    const bars = await page.$$eval('.week-bar', (columns) =>
      columns.map((c) => [c.getAttribute('title'), (c.firstChild as HTMLElement).style.height, c.lastChild!.textContent, (c.firstChild as HTMLElement).getBoundingClientRect().height]),
    );
    assert.deepEqual(bars.map((b) => b.slice(0, 3)), [
      ['2024-12-26: 0 words', '0%', 'T'],
      ['2024-12-27: 120 words', '1%', 'F'],
      ['2024-12-28: 0 words', '0%', 'S'],
      ['2024-12-29: 400 words', '4%', 'S'],
      ['2024-12-30: 800 words', '7%', 'M'],
      ['2024-12-31: 0 words', '0%', 'T'],
      ['2025-01-01: 11025 words', '100%', 'W'],
    ]);
    assert.equal(bars[0][3], 2); // the minimum bar
    const column = await page.$eval('.week-bar:last-child', (c) => [c.getBoundingClientRect().bottom, c.lastElementChild!.getBoundingClientRect().bottom]);
    assert.ok(column[1] <= column[0] + 0.5, 'the label stays inside its column');
    // The busiest day's bar fills the column above its label and the 4 px
    // gap, with no other page's rules on it.
    const busiest = await page.$eval('.week-bar:last-child', (c) => ({
      free: c.getBoundingClientRect().height - 4 - c.lastElementChild!.getBoundingClientRect().height,
      bar: c.firstElementChild!.getBoundingClientRect().height,
      margin: getComputedStyle(c.firstElementChild!).marginTop,
    }));
    assert.ok(Math.abs(busiest.bar - busiest.free) < 0.5 && busiest.margin === '0px', JSON.stringify(busiest));
    assert.equal(await page.$eval('.hero kbd', (k) => getComputedStyle(k).padding), '2px 8px');
    await shot(page, 'home-filled');

    // Under 30 s of speech there is no words-a-minute group; no dictations hide the card.
    await reply(page, 'stats_week', { ok: { ...week, words_per_minute: null } });
    await page.click('nav.side button[data-page="history"]');
    await page.locator('#week-wpm-box[hidden]').waitFor({ state: 'attached' });
    await reply(page, 'stats_week', { ok: { ...week, dictations: 0 } });
    await page.click('nav.side button[data-page="home"]');
    await page.locator('#week[hidden]').waitFor({ state: 'attached' });
    await page.close();

    // On 2 March of a leap year the week begins on 25 February.
    const leap = await open({}, { time: new Date('2024-03-02T23:50:00+01:00') });
    await leap.page.waitForFunction(() => (window as unknown as TestWindow).sent.some(([c]) => c === 'stats_week'));
    assert.deepEqual(await sent(leap.page, 'stats_week').then((s) => (s[0] as { dates: string[] }).dates.slice(3, 5)), ['2024-02-28', '2024-02-29']);
    assert.equal(await sent(leap.page, 'stats_week').then((s) => (s[0] as { dates: string[] }).dates[0]), '2024-02-25');
    await leap.page.close();
  });

  it('draws every bar in proportion to the busiest day, also near the top', async () => {
    const words = [100, 95, 80, 74, 50, 1, 0];
    const days = ['2025-03-01', '2025-03-02', '2025-03-03', '2025-03-04', '2025-03-05', '2025-03-06', '2025-03-07'];
    const week = { days: days.map((d, i) => [d, { words: words[i] }]), words: 400, dictations: 9, words_per_minute: null };
    const { page } = await open({ stats_week: { ok: week } }, { time: new Date('2025-03-07T12:00:00+01:00') });
    await page.locator('#week:not([hidden])').waitFor();
    const bars = await page.$$eval('.week-bar', (columns) =>
      columns.map((c) => ({
        free: c.getBoundingClientRect().height - 4 - c.lastElementChild!.getBoundingClientRect().height,
        bar: c.firstElementChild!.getBoundingClientRect().height,
      })),
    );
    const free = bars[0].free;
    const expected = words.map((w) => Math.max(2, (w / 100) * free));
    assert.ok(
      bars.every(({ bar }, i) => Math.abs(bar - expected[i]) < 0.6),
      JSON.stringify({ heights: bars.map((b) => b.bar), expected }),
    );
    await shot(page, 'home-week-proportional', false);
    await page.close();
  });
});

// ---------------------------------------------------------------- styles

describe('styles page', () => {
  it('lists the categories in reply order, saves a choice, and shows a refused save', async () => {
    const { page } = await open({ styles_set: { err: 'could not save settings.json: disk full' }, set_improve: { ok: null } }, { hash: '#styles' });
    await page.locator('.style-row').first().waitFor();
    const rows = await page.$$eval('.style-row', (r) => r.map((x) => [x.querySelector('strong')!.textContent, (x.querySelector('select') as HTMLSelectElement).value, x.querySelector('select')!.getAttribute('aria-label')]));
    assert.deepEqual(rows[0], ['Email', 'formal', 'Style for Email']);
    assert.deepEqual(rows.map((r) => r[1]), ['formal', 'clean', 'clean', 'as_spoken', 'clean']);
    // The examples are programs of this desktop: none that runs only on Windows.
    const examples = (await page.$$eval('.style-row .muted', (lines) => lines.map((l) => l.textContent!.split(', ')))).flat();
    const windowsOnly = ['Word', 'OneNote', 'Notepad', 'Visual Studio', 'Terminal', 'Outlook'];
    assert.deepEqual(examples.filter((name) => windowsOnly.includes(name)), [], examples.join(' | '));
    assert.equal(await page.isChecked('#set-improve'), true);
    await shot(page, 'styles');
    await page.selectOption('select[aria-label="Style for Messaging"]', 'as_spoken');
    await page.locator('#ask-dialog[open]').waitFor();
    assert.equal(await text(page, '#ask-message'), 'could not save settings.json: disk full');
    assert.deepEqual(await sent(page, 'styles_set'), [{ category: 'messaging', style: 'as_spoken' }]);
    await page.click('#ask-ok');
    await page.uncheck('#set-improve');
    assert.deepEqual(await sent(page, 'set_improve'), [{ on: false }]);
    await page.close();
  });
});

// ---------------------------------------------------------------- vocabulary

describe('vocabulary page', () => {
  it('adds, refuses with the core’s sentence, removes, and shows the newest first', async () => {
    const { page } = await open({}, { hash: '#vocabulary' });
    await page.locator('#vocab-empty:not([hidden])').waitFor();
    assert.equal(await text(page, '#vocab-count'), '');
    await shot(page, 'vocabulary-empty');

    await page.fill('#vocab-input', '   ');
    await page.press('#vocab-input', 'Enter');
    await settle(page);
    assert.deepEqual(await sent(page, 'vocabulary_add'), []);

    const entries = [
      { id: 'a1', text: 'GitHub', added: 1 },
      { id: 'b2', text: 'کوئیل‌مارش', added: 2 },
    ];
    await reply(page, 'vocabulary_add', { ok: entries[1] });
    await reply(page, 'vocabulary_list', { ok: entries });
    await page.fill('#vocab-input', ' کوئیل‌مارش ');
    await page.click('#vocab-form button[type="submit"]');
    await page.locator('#vocab-count', { hasText: '2 of 500' }).waitFor();
    assert.deepEqual(await sent(page, 'vocabulary_add'), [{ text: ' کوئیل‌مارش ' }]);
    assert.deepEqual(await page.$$eval('#vocab-list .word', (w) => w.map((x) => [x.textContent, getComputedStyle(x).direction])), [
      ['کوئیل‌مارش', 'rtl'],
      ['GitHub', 'ltr'],
    ]);
    assert.equal(await page.inputValue('#vocab-input'), '');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'vocab-input');
    assert.equal(await page.getAttribute('#vocab-input', 'maxlength'), '60');

    await reply(page, 'vocabulary_add', { err: '“GitHub” is already in your vocabulary.' });
    await page.fill('#vocab-input', 'github');
    await page.press('#vocab-input', 'Enter');
    await page.locator('#vocab-error:not([hidden])').waitFor();
    assert.equal(await text(page, '#vocab-error'), '“GitHub” is already in your vocabulary.');
    assert.equal(await page.inputValue('#vocab-input'), 'github');
    await shot(page, 'vocabulary-filled');

    await reply(page, 'vocabulary_remove', { ok: null });
    await reply(page, 'vocabulary_list', { ok: [] });
    await page.click('button[aria-label="Remove GitHub"]');
    await page.locator('#vocab-empty:not([hidden])').waitFor();
    assert.deepEqual(await sent(page, 'vocabulary_remove'), [{ id: 'a1' }]);
    assert.equal(await hidden(page, 'vocab-error'), true);
    assert.equal(await page.$eval('#vocab-list', (l) => getComputedStyle(l).display), 'none');
    await page.close();
  });

  it('applies only the newest list reply', async () => {
    const { page } = await open({ vocabulary_list: { hold: true }, vocabulary_add: { ok: {} } }, { hash: '#vocabulary' });
    await page.fill('#vocab-input', 'x');
    await page.press('#vocab-input', 'Enter');
    await page.waitForFunction(() => (window as unknown as TestWindow).sent.filter(([c]) => c === 'vocabulary_list').length === 2);
    await release(page, 'vocabulary_list', { ok: [{ id: 'old', text: 'stale', added: 0 }] }); // overtaken at start
    await release(page, 'vocabulary_list', { ok: [{ id: 'n', text: 'x', added: 1 }] });
    await release(page, 'vocabulary_list', { ok: [{ id: 'old', text: 'stale', added: 0 }] }); // nothing left: no-op
    await page.locator('#vocab-list .word').first().waitFor();
    assert.deepEqual(await page.$$eval('#vocab-list .word', (w) => w.map((x) => x.textContent)), ['x']);
    await page.close();
  });
});

// ---------------------------------------------------------------- snippets

describe('snippets page', () => {
  it('adds with exact on, edits, keeps a refused form, and resets when the edited one is removed', async () => {
    const { page } = await open({}, { hash: '#snippets' });
    await page.locator('#snippet-empty:not([hidden])').waitFor();
    await shot(page, 'snippets-empty');

    await reply(page, 'snippets_add', { err: 'Type the phrase you will say.' });
    await page.fill('#snippet-text', 'Tehran, Valiasr St.');
    await page.click('#snippet-save');
    await page.locator('#snippet-error:not([hidden])').waitFor();
    assert.equal(await text(page, '#snippet-error'), 'Type the phrase you will say.');
    assert.equal(await page.inputValue('#snippet-text'), 'Tehran, Valiasr St.');

    const list = [
      { id: 's1', trigger: 'آدرس من', text: 'تهران،\nخیابان ولیعصر\nپلاک ۱۲\nطبقه ۳\nواحد ۷\nکد پستی', exact: true },
      { id: 's2', trigger: 'my sig', text: 'Best,\nSam', exact: false },
    ];
    await reply(page, 'snippets_add', { ok: list[0] });
    await reply(page, 'snippets_list', { ok: list });
    await page.fill('#snippet-trigger', 'آدرس من');
    await page.click('#snippet-save');
    await page.locator('#snippet-list li').nth(1).waitFor();
    assert.deepEqual((await sent(page, 'snippets_add'))[1], { trigger: 'آدرس من', text: 'Tehran, Valiasr St.', exact: true });
    assert.equal(await hidden(page, 'snippet-error'), true);
    const clipped = await page.$eval('#snippet-list li .snippet-text', (e) => [e.scrollHeight > e.clientHeight, getComputedStyle(e).whiteSpace]);
    assert.deepEqual(clipped, [true, 'pre-wrap']);
    await shot(page, 'snippets-filled');

    // Edit the second, remove the first: the edit goes on; remove the edited one: the form resets.
    await page.click('#snippet-list li:nth-child(2) button:text("Edit")');
    assert.deepEqual(await page.evaluate(() => [document.activeElement?.id, (document.getElementById('snippet-exact') as HTMLInputElement).checked]), ['snippet-trigger', false]);
    assert.equal(await text(page, '#snippet-save'), 'Save');
    await reply(page, 'snippets_remove', { ok: null });
    const lists = (await sent(page, 'snippets_list')).length;
    await page.click('#snippet-list li:nth-child(1) button:text("Remove")');
    await sentTimes(page, 'snippets_list', lists + 1); // the list reloads after the removal
    assert.equal(await page.inputValue('#snippet-trigger'), 'my sig');
    await reply(page, 'snippets_update', { err: 'That snippet no longer exists.' });
    await page.fill('#snippet-text', 'Cheers');
    await page.click('#snippet-save');
    await page.locator('#snippet-error', { hasText: 'That snippet no longer exists.' }).waitFor();
    assert.deepEqual(await sent(page, 'snippets_update'), [{ snippet: { ...list[1], text: 'Cheers' } }]);
    await page.click('#snippet-list li:nth-child(2) button:text("Remove")');
    await page.locator('#snippet-save', { hasText: 'Add snippet' }).waitFor();
    assert.equal(await page.isChecked('#snippet-exact'), true);
    assert.equal(await hidden(page, 'snippet-cancel'), true);

    // A refused removal is shown with the core's sentence.
    await reply(page, 'snippets_remove', { err: 'That snippet no longer exists.' });
    await page.click('#snippet-list li:nth-child(1) button:text("Remove")');
    await page.locator('#snippet-error:not([hidden])').waitFor();
    await page.close();
  });
});

// ---------------------------------------------------------------- history

const entry = (n: number, extra: object = {}) => ({
  id: n.toString(16).padStart(8, '0'),
  date: 1_733_933_100 - n * 600,
  raw: `dictation number ${n} about the weekly report`,
  text: `dictation number ${n} about the weekly report`,
  app: n % 3 ? 'Slack' : null,
  category: null,
  style: null,
  clip_code: null,
  has_clip: false,
  ...extra,
});

describe('history page', () => {
  it('shows the off note, the empty note and the recordings hint', async () => {
    const { page } = await open({ settings_get: { ok: { ...prefs, history: false } } }, { hash: '#history' });
    await page.locator('#history-off:not([hidden])').waitFor();
    assert.deepEqual([await hidden(page, 'clips-hint'), await hidden(page, 'history-empty')], [true, true]);
    assert.deepEqual(await sent(page, 'history_list'), []);
    await page.click('#history-clear');
    assert.equal(await page.$eval('#ask-dialog', (d) => (d as HTMLDialogElement).open), false);
    await shot(page, 'history-off');
    await reply(page, 'settings_get', { ok: prefs });
    await page.evaluate(() => window.dispatchEvent(new Event('history-settings')));
    await page.locator('#history-empty:not([hidden])').waitFor();
    assert.equal(await hidden(page, 'clips-hint'), false);
    await shot(page, 'history-empty');
    // A refused change shows the core's sentence until one succeeds.
    await reply(page, 'set_share_clips', { err: 'could not save settings.json: No space left on device' });
    await page.click('#clips-turn-on');
    await page.locator('#history-error:not([hidden])').waitFor();
    assert.equal(await text(page, '#history-error'), 'could not save settings.json: No space left on device');
    assert.equal(await hidden(page, 'clips-hint'), false);
    await reply(page, 'set_share_clips', { ok: null });
    await reply(page, 'settings_get', { ok: { ...prefs, share_clips: true } });
    await page.click('#clips-turn-on');
    await page.locator('#clips-hint[hidden]').waitFor({ state: 'attached' });
    assert.equal(await hidden(page, 'history-error'), true);
    assert.deepEqual(await sent(page, 'set_share_clips'), [{ on: true }, { on: true }]);
    await page.close();
  });

  it('marks rewritten words, searches, copies, deletes and clears all', async () => {
    const items = [
      entry(1, { raw: 'i think its fine', text: 'I think it’s fine.', style: 'formal', app: 'Outlook' }),
      entry(2, { raw: 'می\u200cخواستم بگم', text: 'میخواستم بگم.', app: 'Telegram', style: 'clean' }),
      ...Array.from({ length: 348 }, (_, i) => entry(i + 3)),
    ];
    const { page } = await open({ history_list: { ok: items }, history_remove: { ok: null }, history_clear: { ok: null } }, { hash: '#history' });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await page.locator('#history-list li').first().waitFor();
    assert.equal(await page.locator('#history-list li').count(), 300);
    const first = await page.$eval('#history-list li', (li) => [
      li.querySelector('.muted.small')!.textContent,
      [...li.querySelectorAll('mark')].map((m) => m.textContent),
      li.querySelector('.said')!.textContent,
    ]);
    assert.deepEqual(first, ['Dec 11, 4:55 PM · Outlook · Formal', ['it’s'], 'You said:i think its fine']);
    assert.equal(await page.$eval('#history-list li:nth-child(2)', (li) => li.querySelectorAll('mark').length), 0);
    await shot(page, 'history-filled', false);

    await page.fill('#history-search', '  TELEGRAM ');
    assert.equal(await page.locator('#history-list li').count(), 1);
    await page.fill('#history-search', 'number 349');
    assert.equal(await page.locator('#history-list li').count(), 1);
    await page.fill('#history-search', '\u3000');
    assert.equal(await page.locator('#history-list li').count(), 300);
    await page.fill('#history-search', '');

    await page.click('#history-list li:nth-child(1) button:text("Copy")');
    await page.locator('#history-list li:nth-child(1) button:text("Copied")').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'I think it’s fine.');

    await page.click('#history-list li:nth-child(1) button:text("Delete")');
    await sentTimes(page, 'history_remove');
    assert.deepEqual(await sent(page, 'history_remove'), [{ id: items[0].id }]);

    // A finished dictation shows up 300 ms after the core reports it inserted.
    const lists = async () => (await sent(page, 'history_list')).length;
    const before = await lists();
    await emit(page, 'insert', { id: 7, outcome: { kind: 'failed', message: 'x' }, ms: 3 });
    await emit(page, 'improve', { id: 7, kind: 'kept', text: null });
    await emit(page, 'insert', { id: 8, outcome: { kind: 'inserted' }, ms: 3 });
    await page.waitForTimeout(150);
    assert.equal(await lists(), before);
    await page.waitForFunction((n) => (window as unknown as TestWindow).sent.filter(([c]) => c === 'history_list').length === n, before + 1);
    assert.equal((await sent(page, 'stats_week')).length, before + 1);

    await page.click('#history-clear');
    assert.equal(await text(page, '#ask-message'), 'All 350 dictations in History will be deleted from this computer, with their recordings. This can’t be undone.');
    await page.click('#ask-ok');
    await sentTimes(page, 'history_clear');
    assert.deepEqual(await sent(page, 'history_clear'), [{}]);
    await page.close();
  });

  it('shares a clip with consent, stops its player, and deletes a shared clip', async () => {
    const consent = { version: '2026-10-16', summary: 'I’m happy for Quillmarsh to use this clip…', details: 'What is sent: …\n\nYour control: …' };
    const wav = 'data:audio/wav;base64,UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=';
    const items = [entry(1, { has_clip: true, raw: 'سلام دنیا', text: 'سلام دنیا' }), entry(2, { clip_code: 'K7Q2-9XRT', has_clip: true })];
    const { page } = await open(
      { history_list: { ok: items }, clip_consent: { ok: consent }, clip_audio: { ok: wav }, clip_share: { hold: true }, clip_delete_shared: { hold: true } },
      { hash: '#history' },
    );
    await page.click('button:text("Share clip…")');
    await page.locator('#share-dialog[open]').waitFor();
    assert.equal(await page.inputValue('#share-said'), 'سلام دنیا');
    assert.equal(await page.isDisabled('#share-send'), true);
    await page.check('#share-agree');
    assert.equal(await page.isDisabled('#share-send'), false);
    await page.fill('#share-said', '  ');
    assert.equal(await page.isDisabled('#share-send'), true);
    await page.fill('#share-said', 'سلام دنیا!');
    await page.click('#share-more');
    assert.equal(await text(page, '#share-more'), 'Hide the details');
    await shot(page, 'history-share-dialog');

    await page.click('#share-send');
    assert.deepEqual([await text(page, '#share-send'), await page.isDisabled('#share-send')], ['Sending…', true]);
    await page.click('#share-send', { force: true });
    await release(page, 'clip_share', { err: 'The clip server can’t be reached. Try again later.' });
    await page.locator('#share-error:not([hidden])').waitFor();
    assert.equal(await text(page, '#share-send'), 'Send clip');
    assert.deepEqual(await sent(page, 'clip_share'), [{ id: items[0].id, said: 'سلام دنیا!', agreed: true }]);

    // Cancel, and a closing by Escape, stop the player and drop its source.
    await page.evaluate(() => {
      const a = document.getElementById('share-audio') as HTMLAudioElement;
      a.muted = true;
      return a.play().catch(() => {});
    });
    await page.click('#share-cancel');
    assert.deepEqual(await page.$eval('#share-audio', (a) => [(a as HTMLAudioElement).paused, a.getAttribute('src')]), [true, null]);
    await page.click('button:text("Share clip…")');
    await page.locator('#share-dialog[open]').waitFor();
    await page.keyboard.press('Escape');
    // The dialog's close handler runs a moment after the key.
    await page.waitForFunction(() => document.getElementById('share-audio')!.getAttribute('src') === null);
    assert.deepEqual(await page.$eval('#share-audio', (a) => [(a as HTMLAudioElement).paused, a.getAttribute('src')]), [true, null]);
    assert.equal((await sent(page, 'clip_consent')).length, 1);

    // A gone recording: the core's sentence in the dialog, which opens all the same.
    await reply(page, 'clip_audio', { err: 'That recording is no longer on this computer.' });
    await page.click('button:text("Share clip…")');
    await page.locator('#share-error', { hasText: 'That recording is no longer on this computer.' }).waitFor();
    await page.click('#share-cancel');

    await page.click('button:text("Delete from Quillmarsh")');
    assert.equal(await page.isDisabled('button:text("Deleting…")'), true);
    await release(page, 'clip_delete_shared', { err: 'The clip server can’t be reached. Try again later.' });
    await page.locator('.clip-shared .muted', { hasText: 'The clip server can’t be reached.' }).waitFor();
    assert.equal(await page.isDisabled('button:text("Delete from Quillmarsh")'), false);
    await page.close();
  });

  it('lets the reply to a send act only on the dialog it was sent from', async () => {
    const consent = { version: '2026-10-16', summary: 'I’m happy for Quillmarsh to use this clip…', details: '…' };
    const wav = 'data:audio/wav;base64,UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=';
    const items = [entry(1, { has_clip: true, raw: 'سلام دنیا', text: 'سلام دنیا' }), entry(2, { has_clip: true })];
    const { page, errors } = await open(
      { history_list: { ok: items }, clip_consent: { ok: consent }, clip_audio: { ok: wav }, clip_share: { hold: true } },
      { hash: '#history' },
    );
    const late: ({ ok: unknown } | { err: string })[] = [{ ok: 'K7Q2-9XRT' }, { err: 'The clip server can’t be reached. Try again later.' }];
    for (const answer of late) {
      // Entry 1 is sent, the dialog closed with Escape while it sends, and
      // opened for entry 2, where the user starts typing.
      await page.click('#history-list li:nth-child(1) button:text("Share clip…")');
      await page.locator('#share-dialog[open]').waitFor();
      await page.check('#share-agree');
      await page.click('#share-send');
      await page.keyboard.press('Escape');
      await page.locator('#share-dialog:not([open])').waitFor({ state: 'attached' });
      await page.click('#history-list li:nth-child(2) button:text("Share clip…")');
      await page.locator('#share-dialog[open]').waitFor();
      await page.check('#share-agree');
      await page.fill('#share-said', 'what entry 2 really said');
      const lists = (await sent(page, 'history_list')).length;
      await release(page, 'clip_share', answer);
      if ('ok' in answer) await sentTimes(page, 'history_list', lists + 1); // entry 1's code shows in the list
      await settle(page); // after the reply's handlers
      const dialog = await page.evaluate(() => [
        (document.getElementById('share-dialog') as HTMLDialogElement).open,
        (document.getElementById('share-said') as HTMLTextAreaElement).value,
        document.getElementById('share-error')!.hidden,
        document.getElementById('share-send')!.textContent,
        (document.getElementById('share-send') as HTMLButtonElement).disabled,
      ]);
      assert.deepEqual(dialog, [true, 'what entry 2 really said', true, 'Send clip', false], JSON.stringify(answer));
      await page.click('#share-cancel');
    }
    assert.deepEqual((await sent(page, 'clip_share')).map((args) => (args as { id: string }).id), [items[0].id, items[0].id]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('renders 2,000 entries, redraws searches and switches pages (figures as diagnostics)', async (t) => {
    // Real time here: no controlled clock. Half the entries were rewritten.
    const items = Array.from({ length: 2000 }, (_, i) =>
      entry(i, i % 2 ? { raw: `um so the ${i} report is kind of done i think`, text: `The ${i} report is done, I think.`, style: 'clean' } : {}),
    );
    const { page } = await open({ history_list: { ok: items } }, { hash: '#history' });
    await page.locator('#history-list li').first().waitFor();
    const figures = await page.evaluate(async () => {
      const list = document.getElementById('history-list')!;
      const search = document.getElementById('history-search') as HTMLInputElement;
      const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const render: number[] = [];
      const keystroke: number[] = [];
      const pageSwitch: number[] = [];
      const counts: number[] = [];
      // First render: the reload that showing the page starts, until the list is laid out.
      for (let i = 0; i < 7; i++) {
        list.replaceChildren();
        const start = performance.now();
        window.dispatchEvent(new CustomEvent('page', { detail: 'history' }));
        while (list.children.length === 0) await new Promise((r) => setTimeout(r, 0));
        void list.offsetHeight;
        render.push(performance.now() - start);
        await nextFrame();
      }
      for (const query of ['r', 're', 'rep', 'repo', 'report', 'number 1', 'number 19', 'number 199', '']) {
        const start = performance.now();
        search.value = query;
        search.dispatchEvent(new Event('input'));
        void list.offsetHeight;
        keystroke.push(performance.now() - start);
        counts.push(list.children.length);
        await nextFrame();
      }
      for (const name of ['vocabulary', 'history', 'snippets', 'history', 'account', 'settings', 'styles', 'history']) {
        const start = performance.now();
        document.querySelector<HTMLElement>(`button[data-page="${name}"]`)!.click();
        void document.body.offsetHeight;
        pageSwitch.push(performance.now() - start);
        await nextFrame();
      }
      return { render, keystroke, pageSwitch, counts };
    });
    const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)].toFixed(1);
    const worst = (xs: number[]) => Math.max(...xs).toFixed(1);
    t.diagnostic(
      `switches ${figures.pageSwitch.map((x) => x.toFixed(1)).join(" ")}; history, 2,000 entries: first render ${median(figures.render)} ms median (${worst(figures.render)} worst); ` +
        `search keystroke ${median(figures.keystroke)} ms (${worst(figures.keystroke)}); page switch ${median(figures.pageSwitch)} ms (${worst(figures.pageSwitch)})`,
    );
    // Every entry holds 'report'; 'number' is in the even, unchanged half only.
    assert.deepEqual(figures.counts, [300, 300, 300, 300, 300, 300, 55, 5, 300]);
    await page.close();
  });
});

// ---------------------------------------------------------------- account

describe('account page', () => {
  it('signs in by e-mail with the button held, shows messages, and reports export and delete failures', async () => {
    const { page } = await open({ account_email: { hold: true }, account_export: { err: 'You’re not signed in.' } }, { hash: '#styles' });
    await page.click('nav.side button[data-page="account"]');
    await page.locator('#account-out:not([hidden])').waitFor();
    await page.fill('#account-email', '  sam@example.com ');
    await page.click('#account-email-send');
    assert.deepEqual([await text(page, '#account-email-status'), await page.isDisabled('#account-email-send')], ['Sending…', true]);
    await page.click('#account-email-send', { force: true });
    await release(page, 'account_email', { ok: null });
    await page.locator('#account-email-status', { hasText: 'We sent a link to sam@example.com. Open it on this computer.' }).waitFor();
    assert.deepEqual(await sent(page, 'account_email'), [{ email: 'sam@example.com' }]);
    await shot(page, 'account-signed-out');

    await reply(page, 'account_email', { err: 'That email address doesn’t look right.' });
    await page.click('#account-email-send');
    await page.locator('#account-notice.bad', { hasText: 'That email address doesn’t look right.' }).waitFor();
    assert.equal(await text(page, '#account-email-status'), '');

    // A message from the core brings the account page to the front from anywhere.
    await page.click('nav.side button[data-page="history"]');
    await emit(page, 'account', { kind: 'state', signed_in: true, email: 'sam@example.com' });
    await emit(page, 'account', { kind: 'message', ok: true, text: 'You’re signed in.' });
    assert.match(page.url(), /#account$/);
    assert.equal(await page.$eval('#account-notice', (e) => e.className), 'notice ok');
    assert.equal(await text(page, '#account-who'), 'sam@example.com');
    assert.equal(await text(page, '#home-signin'), 'Signed in as sam@example.com');
    await shot(page, 'account-signed-in');
    // An address reads left to right, also with a Persian local part.
    await emit(page, 'account', { kind: 'state', signed_in: true, email: 'سام@example.com' });
    const order = await page.$eval('#account-who', (e) => {
      const left = (from: number, to: number) => {
        const range = document.createRange();
        range.setStart(e.firstChild!, from);
        range.setEnd(e.firstChild!, to);
        return range.getBoundingClientRect().left;
      };
      return [getComputedStyle(e).direction, left(0, 3) < left(4, 15)];
    });
    assert.deepEqual(order, ['ltr', true], 'the local part, then the domain');

    await page.click('#account-export');
    await page.locator('#ask-dialog[open]').waitFor();
    assert.deepEqual([await text(page, '#ask-title'), await text(page, '#ask-message')], ['Couldn’t download your data', 'You’re not signed in.']);
    await page.click('#ask-ok');
    await page.click('#account-delete');
    await page.click('#ask-cancel');
    // The button is held until the answer has been acted on.
    await page.locator('#account-delete:enabled').waitFor();
    assert.deepEqual(await sent(page, 'account_delete'), []);

    // Signing out hides the message; the same signed-out view again leaves a new one.
    await emit(page, 'account', { kind: 'state', signed_in: false, email: null });
    assert.equal(await hidden(page, 'account-notice'), true);
    await emit(page, 'account', { kind: 'message', ok: false, text: 'Your sign-in expired. Sign in again.' });
    await emit(page, 'account', { kind: 'state', signed_in: false, email: null });
    assert.equal(await hidden(page, 'account-notice'), false);
    await page.close();
  });

  it('shows no status line of an earlier account once the account changes', async () => {
    const { page } = await open({ account_google: { ok: null }, account_email: { ok: null }, account_export: { ok: '/home/sam/Downloads/quillmarsh-data.json' } }, { hash: '#account' });
    await page.locator('#account-out:not([hidden])').waitFor();
    const lines = () => Promise.all([text(page, '#account-email-status'), page.$eval('#account-data-status', (e) => e.textContent)]);
    const signIn = () => emit(page, 'account', { kind: 'state', signed_in: true, email: 'sam@example.com' });
    const signOut = () => emit(page, 'account', { kind: 'state', signed_in: false, email: null });

    // A browser sign-in, a download, and a sign-out.
    await page.click('#account-google');
    await page.locator('#account-email-status', { hasText: 'Finish signing in in your browser.' }).waitFor();
    await signIn();
    await page.click('#account-export');
    await page.locator('#account-data-status', { hasText: 'Saved to /home/sam/Downloads/quillmarsh-data.json' }).waitFor();
    await signOut();
    assert.deepEqual(await lines(), ['', '']);

    // A link sent, then an account deleted (signed in and out again).
    await page.fill('#account-email', 'sam@example.com');
    await page.click('#account-email-send');
    await page.locator('#account-email-status', { hasText: 'We sent a link to sam@example.com.' }).waitFor();
    await emit(page, 'account', { kind: 'state', signed_in: false, email: null });
    assert.equal(await text(page, '#account-email-status'), 'We sent a link to sam@example.com. Open it on this computer.', 'the same view changes nothing');
    await signIn();
    await signOut();
    assert.deepEqual(await lines(), ['', '']);
    await shot(page, 'account-signed-out-again');
    await page.close();
  });
});

// ---------------------------------------------------------------- settings

describe('settings page', () => {
  it('loads every card, asks before deleting, and follows punctuation and updates', async () => {
    const { page } = await open(
      {
        settings_get: { ok: { ...prefs, microphone: 'Old Headset', history_days: 14 } },
        autostart_set: { err: 'Could not change starting at login: the entry is locked' },
        history_settings: { ok: null },
        update_check: { ok: null },
      },
      { hash: '#settings' },
    );
    await page.locator('#set-mic option').nth(3).waitFor({ state: 'attached' });
    assert.deepEqual(await page.$$eval('#set-mic option', (o) => o.map((x) => x.textContent)), ['System default', 'Built-in Microphone', 'USB Headset', 'Old Headset (not connected)']);
    assert.equal(await page.inputValue('#set-history-days'), '14');
    assert.equal(await page.$eval('#set-history-days option:last-child', (o) => o.textContent), '14 days');
    assert.equal(await text(page, '#about-version'), 'Quillmarsh for Linux 0.1.1');
    assert.equal(await text(page, '#punct-status'), 'Ready.');
    await page.selectOption('#set-mic', '');
    assert.deepEqual(await sent(page, 'settings_set_microphone'), [{ name: null }]);
    await reply(page, 'open_mic_settings', { err: 'The sound settings could not be opened: no display' });
    await page.click('#set-mic-settings');
    await page.locator('#set-mic-settings-error:not([hidden])', { hasText: 'The sound settings could not be opened: no display' }).waitFor();

    await page.click('#set-autostart');
    await page.locator('#ask-dialog[open]').waitFor();
    assert.equal(await text(page, '#ask-message'), 'Could not change starting at login: the entry is locked');
    await page.click('#ask-ok');
    assert.equal(await page.isChecked('#set-autostart'), true);

    await page.uncheck('#set-history');
    await page.click('#ask-cancel');
    // The dialog's close handler turns the switch back on, and only then
    // would a stray save go out.
    await page.waitForFunction(() => (document.getElementById('set-history') as HTMLInputElement).checked);
    assert.deepEqual(await sent(page, 'history_settings'), []);
    await page.uncheck('#set-history');
    await page.click('#ask-ok');
    await sentTimes(page, 'history_settings');
    assert.deepEqual(await sent(page, 'history_settings'), [{ settings: { enabled: false, days: 14 } }]);

    const punctuation: [object, string, boolean, boolean][] = [
      [{ state: 'downloading', done: 1_400_000, total: 52_000_000 }, 'Downloading the punctuation model: 1 MB of 52 MB. Dictation works meanwhile, without punctuation.', true, false],
      [{ state: 'downloading', done: 1_500_000, total: 52_000_000 }, 'Downloading the punctuation model: 2 MB of 52 MB. Dictation works meanwhile, without punctuation.', true, false],
      [{ state: 'downloading', done: 300_400, total: 800_000 }, 'Downloading the punctuation model: 300 KB of 800 KB. Dictation works meanwhile, without punctuation.', true, false],
      [{ state: 'downloading', done: 1, total: 499 }, 'Downloading the punctuation model: 1 byte of 499 bytes. Dictation works meanwhile, without punctuation.', true, false],
      [{ state: 'downloading', done: 499, total: 500 }, 'Downloading the punctuation model: 499 bytes of 1 KB. Dictation works meanwhile, without punctuation.', true, false],
      [{ state: 'downloading', done: 999_600, total: 52_000_000, attempt: 3, wait: 0 }, 'Downloading the punctuation model: 1 MB of 52 MB (attempt 3 of 6). Dictation works meanwhile, without punctuation.', true, false],
      [{ state: 'downloading', done: 1_400_000, total: 52_000_000, attempt: 2, wait: 2, reason: 'the download was interrupted' }, 'Downloading the punctuation model: 1 MB of 52 MB. The download was interrupted; trying again in 2 s (attempt 2 of 6).', true, false],
      // A retry says what happened to the attempt before it.
      [{ state: 'downloading', done: 1_400_000, total: 52_000_000, attempt: 3, wait: 4, reason: 'the model server answered 500 Internal Server Error' }, 'Downloading the punctuation model: 1 MB of 52 MB. The model server answered 500 Internal Server Error; trying again in 4 s (attempt 3 of 6).', true, false],
      [{ state: 'downloading', done: 0, total: 0, attempt: 2, wait: 2, reason: 'the model server sent another part of the file than asked for' }, 'The model server sent another part of the file than asked for; trying again in 2 s (attempt 2 of 6).', true, false],
      [{ state: 'unsupported' }, 'Punctuation isn’t available: a part of the installation is missing (libonnxruntime.so.1). Reinstalling Quillmarsh fixes it.', true, true],
      [{ state: 'failed', message: 'The download was interrupted.' }, 'The punctuation model isn’t available: The download was interrupted.', true, false],
      [{ state: 'off' }, '', false, false],
    ];
    for (const [status, line, checked, disabled] of punctuation) {
      await emit(page, 'punctuation', status);
      assert.deepEqual([await text(page, '#punct-status'), await page.isChecked('#set-punctuation'), await page.isDisabled('#set-punctuation')], [line, checked, disabled]);
    }
    await emit(page, 'punctuation', { state: 'failed', message: 'The download was interrupted.' });
    assert.equal(await hidden(page, 'punct-retry'), false);

    await emit(page, 'update', { state: 'downloading', done: 5, total: null });
    assert.equal(await page.$eval('#update-bar-fill', (e) => (e as HTMLElement).style.width), '30%');
    await emit(page, 'update', { state: 'available', version: '0.2.0', notes: 'Faster start.' });
    assert.equal(await text(page, '#update-status'), 'Version 0.2.0 is ready to install. Faster start.');
    await shot(page, 'settings');
    await emit(page, 'update', { state: 'up_to_date' });
    assert.equal(await text(page, '#update-status'), 'Quillmarsh checks for updates by itself.');
    await page.click('#update-check');
    await page.locator('#update-status', { hasText: 'You have the newest version.' }).waitFor();

    // A check that could not be made says why, also after the "update" event
    // that settles the state; the button is held while it runs.
    const cannot = 'Only a copy installed with cmake --install can update itself; this one runs from its build folder.';
    await reply(page, 'update_check', { hold: true });
    await page.click('#update-check');
    assert.deepEqual([await text(page, '#update-status'), await page.isDisabled('#update-check')], ['Checking…', true]);
    await emit(page, 'update', { state: 'up_to_date' });
    assert.equal(await text(page, '#update-status'), 'Checking…');
    await release(page, 'update_check', { ok: cannot });
    await page.locator('#update-status', { hasText: cannot }).waitFor();
    await emit(page, 'update', { state: 'up_to_date' });
    assert.equal(await text(page, '#update-status'), cannot);
    await page.locator('#update-check:enabled').waitFor();
    await page.close();
  });

  it('says in a line beside the help controls why nothing opened', async () => {
    const logs = 'Could not open the log folder (/home/sam/.local/state/logs): no program is set to open it.';
    const mail = 'Could not start a message to support@quillmarsh.app: no mail program is set.';
    const { page, errors } = await open(
      { open_logs: { err: logs }, open_notices: { ok: null }, open_support_mail: { err: mail } },
      { hash: '#settings' },
    );
    const lines = () => page.$$eval('#open-support-error, #open-help-error', (l) => l.map((e) => ((e as HTMLElement).hidden ? null : e.textContent)));
    await page.click('#open-logs');
    await page.locator('#open-help-error:not([hidden])', { hasText: logs }).waitFor();
    // The support address is a link the core opens: the page stays.
    const address = page.url();
    await page.click('#open-support');
    await page.locator('#open-support-error:not([hidden])', { hasText: mail }).waitFor();
    assert.equal(page.url(), address);
    assert.deepEqual(await lines(), [mail, logs]);
    await page.locator('#open-help-error').scrollIntoViewIfNeeded();
    await shot(page, 'settings-help-nothing-opened', false);
    await page.click('#open-notices');
    await sentTimes(page, 'open_notices');
    await settle(page);
    assert.deepEqual(await lines(), [mail, null]);
    assert.deepEqual([(await sent(page, 'open_logs')).length, (await sent(page, 'open_support_mail')).length], [1, 1]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('scrolls beside the sidebar, which stays in view, at the smallest window size', async () => {
    const { page } = await open({}, { hash: '#settings', size: { width: 680, height: 480 } });
    await page.locator('#set-mic option', { hasText: 'USB Headset' }).waitFor({ state: 'attached' });
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const seen = await page.evaluate(() => {
      const inView = (e: Element) => {
        const r = e.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight;
      };
      const cards = document.querySelectorAll('#page-settings .card');
      return {
        scrolled: window.scrollY > 0,
        buttons: [...document.querySelectorAll('nav.side button')].filter(inView).length,
        lastCard: inView(cards[cards.length - 1]),
      };
    });
    assert.deepEqual(seen, { scrolled: true, buttons: 7, lastCard: true });
    await shot(page, 'settings-smallest-window-scrolled', false);
    await page.close();
  });

  it('says from the start why a copy never checks for updates', async () => {
    const cannot = 'Only a copy installed with cmake --install can update itself; this one runs from its build folder.';
    const { page } = await open({ update_unavailable: { hold: true }, update_check: { ok: cannot } }, { hash: '#settings' });
    await sentTimes(page, 'update_unavailable');
    assert.equal(await text(page, '#update-status'), '', 'no claim before the answer');
    await release(page, 'update_unavailable', { ok: cannot });
    await page.locator('#update-status', { hasText: cannot }).waitFor();
    await emit(page, 'update', { state: 'up_to_date' });
    assert.equal(await text(page, '#update-status'), cannot);
    await page.click('#update-check');
    await page.locator('#update-check:enabled').waitFor();
    assert.equal(await text(page, '#update-status'), cannot);
    await page.close();
  });

  it('counts down the wait before the model download’s next attempt', async () => {
    const { page } = await open({}, { hash: '#settings', time: new Date('2026-03-02T09:00:00Z') });
    await page.locator('#punct-status', { hasText: 'Ready.' }).waitFor();
    await page.clock.pauseAt(new Date('2026-03-02T09:01:00Z'));
    await emit(page, 'punctuation', { state: 'downloading', done: 0, total: 0, attempt: 5, wait: 16, reason: 'the download was interrupted' });
    assert.equal(await text(page, '#punct-status'), 'The download was interrupted; trying again in 16 s (attempt 5 of 6).');
    await page.clock.runFor(5_000);
    assert.equal(await text(page, '#punct-status'), 'The download was interrupted; trying again in 11 s (attempt 5 of 6).');
    await page.clock.runFor(11_000);
    assert.equal(await text(page, '#punct-status'), 'The download was interrupted; trying again now (attempt 5 of 6).');
    await emit(page, 'punctuation', { state: 'downloading', done: 20_000, total: 52_000_000, attempt: 5, wait: 0 });
    await page.clock.runFor(3_000); // the countdown has stopped
    assert.equal(await text(page, '#punct-status'), 'Downloading the punctuation model: 20 KB of 52 MB (attempt 5 of 6). Dictation works meanwhile, without punctuation.');
    await page.close();
  });

  it('keeps the start switch as the user flipped it while its state was still being read', async () => {
    const { page } = await open({ autostart_get: { hold: true }, autostart_set: { ok: null } }, { hash: '#settings' });
    await page.locator('#set-mic option').nth(2).waitFor({ state: 'attached' });
    await page.click('#set-autostart');
    assert.deepEqual(await sent(page, 'autostart_set'), [{ on: true }]);
    // The state read before the flip answers only now, for each load.
    for (const _ of await sent(page, 'autostart_get')) await release(page, 'autostart_get', { ok: false });
    await settle(page);
    assert.equal(await page.isChecked('#set-autostart'), true);
    // A later visit reads the state anew.
    await reply(page, 'autostart_get', { ok: false });
    await page.click('nav.side button[data-page="home"]');
    await page.click('nav.side button[data-page="settings"]');
    await page.waitForFunction(() => !(document.getElementById('set-autostart') as HTMLInputElement).checked);
    await page.close();
  });
});

// ---------------------------------------------------------------- onboarding

describe('onboarding', () => {
  it('opens on a first start and leads through the six steps', async () => {
    const { page, errors } = await open({
      settings_get: { ok: { ...prefs, onboarded: false } },
      account_email: { ok: null },
      settings_set_key: { ok: null },
      autostart_set: { err: 'Could not change starting at login: no autostart folder' },
      onboarding_done: { err: 'could not save settings.json: disk full' },
    });
    await page.locator('#onboarding:not([hidden])').waitFor();
    assert.equal(await page.locator('.ob-steps span.on').count(), 0);
    assert.equal(await page.$eval('.ob-sentence', (e) => e.textContent!.includes('جمله\u200cی')), true);
    await page.evaluate(() => document.fonts.ready);
    await shot(page, 'onboarding-welcome');
    await page.click('[data-step="welcome"] [data-next]');
    assert.equal(await page.isDisabled('#ob-signin-next'), true);
    await page.fill('#ob-email', ' sam@example.com ');
    await page.click('#ob-email-send');
    await page.locator('#ob-signin-status', { hasText: 'We sent a link to sam@example.com. Open it on this computer.' }).waitFor();
    await emit(page, 'account', { kind: 'state', signed_in: true, email: 'sam@example.com' });
    assert.equal(await text(page, '#ob-signed-in'), 'Signed in as sam@example.com.');
    await page.click('#ob-signin-next');
    await page.locator('#ob-mic option').nth(2).waitFor({ state: 'attached' });
    // A desktop without sound settings: the link says why nothing opened.
    const noSettings = 'No sound settings program is installed: install PulseAudio Volume Control (pavucontrol) or your desktop’s sound settings.';
    await reply(page, 'open_mic_settings', { err: noSettings });
    await page.click('#ob-mic-settings');
    await page.locator('#ob-mic-settings-error:not([hidden])', { hasText: noSettings }).waitFor();
    await reply(page, 'open_mic_settings', { ok: null });
    await page.click('#ob-mic-settings');
    await page.locator('#ob-mic-settings-error[hidden]').waitFor({ state: 'attached' });
    await emit(page, 'hotkey', { kind: 'pressed', at_ms: 1 });
    await page.click('[data-step="mic"] [data-next]');
    assert.equal(await text(page, '#ob-key-check'), 'Press the key now…');
    await emit(page, 'hotkey', { kind: 'released', at_ms: 2 });
    assert.equal(await text(page, '#ob-key-check'), '✓ Got it.');
    await page.check('#ob-key input[value="caps_lock"]');
    await page.locator('#ob-key-check', { hasText: 'Press the key now…' }).waitFor();
    await page.click('[data-step="key"] [data-next]');
    assert.equal(await page.locator('[data-step="try"] .key-name').innerText(), 'Caps Lock');
    await page.fill('#ob-practice', '   ');
    assert.equal(await page.isDisabled('#ob-try-next'), true);
    await page.fill('#ob-practice', 'سلام، این اولین جمله‌ی من با Quillmarsh روی Linux هست.');
    assert.equal(await text(page, '#ob-try-result'), '✓ Quillmarsh, Linux stayed in Latin letters, in the middle of Persian.');
    await emit(page, 'stream', { id: 1, kind: 'done', text: null, code: 'connect', message: 'The speech server can’t be reached.' });
    assert.equal(await text(page, '#ob-try-result'), 'Something went wrong: The speech server can’t be reached.');
    await shot(page, 'onboarding-try');
    await page.click('#ob-try-next');
    assert.equal(await page.locator('.ob-steps span.on').count(), 5);
    await page.uncheck('#ob-autostart');
    await page.click('#ob-finish');
    await page.locator('#ask-message', { hasText: 'no autostart folder' }).waitFor();
    await page.click('#ask-ok');
    await page.locator('#ask-message', { hasText: 'could not save settings.json: disk full' }).waitFor();
    await page.click('#ask-ok');
    assert.equal(await hidden(page, 'onboarding'), false);
    await reply(page, 'onboarding_done', { ok: null });
    await reply(page, 'autostart_set', { ok: null });
    await page.click('#ob-finish');
    await page.locator('#onboarding[hidden]').waitFor({ state: 'attached' });
    assert.deepEqual((await sent(page, 'autostart_set')).at(-1), { on: false });

    // Opening again from the tray starts at welcome and keeps the practice text.
    await emit(page, 'show-setup', null);
    await page.locator('#onboarding:not([hidden])').waitFor();
    assert.equal(await page.isVisible('#ob-practice'), false);
    assert.notEqual(await page.inputValue('#ob-practice'), '');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('follows the account both ways on the sign-in step: signed out after a sign-out or a deletion', async () => {
    const { page, errors } = await open({ account_state: { ok: { signed_in: true, email: 'sam@example.com' } }, account_email: { ok: null } });
    const step = () =>
      page.evaluate(() => [
        document.getElementById('ob-signed-in')!.hidden ? null : document.getElementById('ob-signed-in')!.textContent,
        document.getElementById('ob-signin-buttons')!.hidden,
        (document.getElementById('ob-signin-next') as HTMLButtonElement).disabled,
        document.getElementById('ob-signin-status')!.textContent,
      ]);
    await page.locator('#ob-signed-in:not([hidden])').waitFor({ state: 'attached' });
    await emit(page, 'account', { kind: 'state', signed_in: false, email: null });
    await emit(page, 'show-setup', null);
    await page.locator('#onboarding:not([hidden])').waitFor();
    await page.click('[data-step="welcome"] [data-next]');
    assert.deepEqual(await step(), [null, false, true, '']);
    assert.equal(await text(page, '#home-signin'), 'Not signed in. Open Account to sign in.');
    await shot(page, 'onboarding-signin-after-sign-out');
    await page.click('#ob-signin-next', { force: true });
    assert.equal(await page.isVisible('[data-step="signin"]'), true, 'a disabled Continue stays put');

    // A link sent survives the same signed-out state again, not a sign-in and out.
    await page.fill('#ob-email', 'sam@example.com');
    await page.click('#ob-email-send');
    const sentLine = 'We sent a link to sam@example.com. Open it on this computer.';
    await page.locator('#ob-signin-status', { hasText: sentLine }).waitFor();
    await emit(page, 'account', { kind: 'state', signed_in: false, email: null });
    assert.deepEqual(await step(), [null, false, true, sentLine]);
    await emit(page, 'account', { kind: 'state', signed_in: true, email: null });
    assert.deepEqual(await step(), ['Signed in as your account.', true, false, sentLine]);
    await emit(page, 'account', { kind: 'state', signed_in: false, email: null });
    assert.deepEqual(await step(), [null, false, true, '']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows a refused or failed sign-in on the sign-in step, as the Account page does', async () => {
    const { page, errors } = await open({
      settings_get: { ok: { ...prefs, onboarded: false } },
      account_google: { ok: null },
      account_email: { ok: null },
    });
    await page.locator('#onboarding:not([hidden])').waitFor();
    await page.click('[data-step="welcome"] [data-next]');
    const status = () =>
      page.$eval('#ob-signin-status', (e) => [e.textContent, e.className, getComputedStyle(e).display !== 'none']);
    await page.click('#ob-google');
    await page.locator('#ob-signin-status', { hasText: 'Finish signing in in your browser' }).waitFor();
    const refused = 'The user cancelled the sign-in.';
    await emit(page, 'account', { kind: 'message', ok: false, text: refused });
    assert.deepEqual(await status(), [refused, 'notice bad', true]);
    assert.equal(await text(page, '#account-notice'), refused);
    assert.equal(await page.$eval('#account-notice', (e) => e.className), 'notice bad');
    await shot(page, 'onboarding-signin-refused');
    // The next try says what it does in the plain status line again.
    await page.fill('#ob-email', 'sam@example.com');
    await page.click('#ob-email-send');
    await page.locator('#ob-signin-status', { hasText: 'We sent a link to sam@example.com.' }).waitFor();
    assert.equal(await page.$eval('#ob-signin-status', (e) => e.className), 'muted small');
    const stale = 'This sign-in link wasn’t started on this computer, or it has expired. Please try again.';
    await emit(page, 'account', { kind: 'message', ok: false, text: stale });
    assert.deepEqual(await status(), [stale, 'notice bad', true]);
    assert.equal(await page.isDisabled('#ob-signin-next'), true, 'no way past the step without a sign-in');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('draws the welcome orb at its slow idle pace, only while the welcome step is shown', async () => {
    const start = new Date('2026-03-02T09:00:00Z');
    const { page, errors } = await open({ settings_get: { ok: { ...prefs, onboarded: false } } }, { time: start });
    await page.locator('#onboarding:not([hidden])').waitFor();
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
    // Counts the orb's frames and the display frames the page asks for.
    await page.evaluate(() => {
      const w = window as unknown as { drawn: number; requested: number };
      w.drawn = 0;
      w.requested = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        if (this.canvas.id === 'ob-orb') w.drawn++;
        clear.apply(this, args);
      };
      const request = window.requestAnimationFrame;
      window.requestAnimationFrame = (run) => (w.requested++, request(run));
    });
    const over = async (ms: number) => {
      const counts = () =>
        page.evaluate(() => {
          const w = window as unknown as { drawn: number; requested: number };
          return { drawn: w.drawn, requested: w.requested };
        });
      const before = await counts();
      await page.clock.runFor(ms);
      const after = await counts();
      return { drawn: after.drawn - before.drawn, requested: after.requested - before.requested };
    };

    const shown = await over(2_000);
    assert.ok(shown.drawn >= 18 && shown.drawn <= 32, `${shown.drawn} frames in 2 s`);
    assert.ok(shown.requested <= 2 * shown.drawn + 2, `${shown.requested} display frames asked for`);

    await page.click('[data-step="welcome"] [data-next]');
    assert.deepEqual(await over(2_000), { drawn: 0, requested: 0 });
    await page.click('[data-step="signin"] [data-back]');
    assert.ok((await over(1_000)).drawn >= 9);
    await page.evaluate(() => (document.getElementById('onboarding')!.hidden = true));
    assert.deepEqual(await over(2_000), { drawn: 0, requested: 0 });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
