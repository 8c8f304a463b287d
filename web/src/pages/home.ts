// The home page: how to dictate with the current key, the key and sign-in
// checks, the update notice, and this week's numbers with their bars.
import './home.css';

import { invoke } from '../core';
import { listen } from '../event';
import { byId, keyChoices, pageState } from '../frame';
import { newestReplyOnly } from '../loader';
import { followTray, pickTrayMenuItem } from '../tray';
import { lastSevenDays, weekdayLetter } from './week';

const inTray = 'Closing this window keeps Quillmarsh running in the tray (the icon near the clock). Quit is in the tray menu.';
const inBackground = 'Closing this window keeps Quillmarsh running in the background; starting Quillmarsh again shows this window.';

const markup = `
  <div class="hero">
    <div class="hero-title">Hold <kbd class="key-name">Right Ctrl</kbd> and talk</div>
    <p>Let go and the text appears where your cursor is. A small pill at the bottom of the screen shows what it hears. For something long, tap the key twice to keep listening without holding it: tap once to insert, Esc to cancel.</p>
  </div>
  <dl class="checks">
    <div><dt>Hold-to-talk key</dt><dd id="home-key">Checking…</dd></div>
    <div><dt>Sign-in</dt><dd id="home-signin">Checking…</dd></div>
  </dl>
  <p id="home-update" class="notice ok" hidden><span id="home-update-text"></span><button id="home-update-install" type="button">Install and restart</button><span id="home-update-bar" class="bar" hidden><span id="home-update-bar-fill"></span></span></p>
  <section id="week" class="card week" hidden>
    <div class="muted">This week</div>
    <div class="week-numbers">
      <div><span id="week-words" class="big">0</span> <span class="muted">words</span></div>
      <div><span id="week-dictations" class="big">0</span> <span class="muted">dictations</span></div>
      <div id="week-wpm-box" hidden><span id="week-wpm" class="big">0</span> <span class="muted">words a minute</span></div>
    </div>
    <div id="week-bars" class="week-bars" aria-hidden="true"></div>
  </section>
  <p id="home-tray" class="muted">${inTray}</p>
  <div id="home-tray-menu" class="row" hidden><button id="home-show-setup" type="button">Show setup again…</button><button id="home-quit" type="button">Quit</button></div>`;

// Unlike the labels elsewhere, a key outside the table is shown as it is.
const keyName = (key: string) => keyChoices.find((choice) => choice.key === key)?.label ?? key;

function showCheck(id: string, text: string, ok: boolean): void {
  const line = byId(id);
  line.textContent = text;
  line.className = ok ? 'ok' : 'problem';
}

const keyState = newestReplyOnly(async () => {
  const status = await invoke<string | null>('hotkey_status');
  const prefs = await invoke<{ key: string }>('settings_get');
  return { status, key: prefs.key };
});

export function renderHomeKey(): void {
  keyState().then(
    ({ status, key }) => (status ? showCheck('home-key', status, false) : showCheck('home-key', `${keyName(key)} is ready`, true)),
    () => {}, // keeps what it showed
  );
}

export function renderHomeSignIn(): void {
  const account = pageState.currentAccount;
  if (account.signed_in) showCheck('home-signin', `Signed in as ${account.email ?? 'your account'}`, true);
  else if (pageState.testToken) showCheck('home-signin', 'Not signed in. A test token is set, so dictation works for now.', true);
  else showCheck('home-signin', 'Not signed in. Open Account to sign in.', false);
}

export interface UpdateStatus {
  state: 'up_to_date' | 'available' | 'downloading' | 'installing' | 'failed';
  version?: string;
  notes?: string | null;
  done?: number;
  total?: number | null;
  message?: string;
}

export const downloadingUpdate = 'Downloading the update…';
export const installingUpdate = 'Installing; Quillmarsh opens again in a moment.';

// The part of the progress bar that a download fills: 30 % while its size
// is unknown.
export function downloadedWidth(status: UpdateStatus): string {
  const total = status.total ?? 0;
  return total ? `${((status.done ?? 0) / total) * 100}%` : '30%';
}

function showUpdateNotice(text: string, kind: 'ok' | 'bad', status?: UpdateStatus): void {
  byId('home-update-text').textContent = text;
  byId('home-update').className = `notice ${kind}`;
  byId('home-update-install').hidden = status?.state !== 'available';
  byId('home-update-bar').hidden = status?.state !== 'downloading';
  if (status?.state === 'downloading') byId('home-update-bar-fill').style.width = downloadedWidth(status);
  byId('home-update').hidden = false;
}

// An offer, and once the user installs it, its progress: the notice stays
// until the program restarts, as the settings page's update line does.
export function renderUpdateNotice(status: UpdateStatus): void {
  const { state } = status;
  if (state === 'failed') showUpdateFailure(status.message ?? '');
  else if (state === 'available') showUpdateNotice(`Quillmarsh ${status.version ?? ''} is ready. `, 'ok', status);
  else if (state === 'downloading') showUpdateNotice(downloadingUpdate, 'ok', status);
  else if (state === 'installing') showUpdateNotice(installingUpdate, 'ok', status);
  else byId('home-update').hidden = true;
}

// A failed installation is told here too, not only in Settings: the user
// pressed the button on this page.
export function showUpdateFailure(message: string): void {
  showUpdateNotice(message, 'bad');
}

interface Day {
  words: number;
}
interface WeekSummary {
  days: [string, Day][];
  words: number;
  dictations: number;
  words_per_minute: number | null;
}

const weekStats = newestReplyOnly((dates: string[]) => invoke<WeekSummary>('stats_week', { dates }));

export async function loadWeek(): Promise<void> {
  let week: WeekSummary;
  try {
    week = await weekStats(lastSevenDays());
  } catch {
    return; // the card keeps its content and visibility
  }
  byId('week').hidden = week.dictations === 0;
  const number = new Intl.NumberFormat();
  byId('week-words').textContent = number.format(week.words);
  byId('week-dictations').textContent = number.format(week.dictations);
  byId('week-wpm-box').hidden = week.words_per_minute === null;
  if (week.words_per_minute !== null) byId('week-wpm').textContent = String(week.words_per_minute);
  const scale = Math.max(1, ...week.days.map(([, day]) => day.words));
  byId('week-bars').replaceChildren(
    ...week.days.map(([key, day]) => {
      const column = document.createElement('div');
      column.className = 'week-bar';
      column.title = `${key}: ${day.words} words`;
      const bar = document.createElement('div');
      bar.className = 'week-day';
      bar.style.height = `${Math.round((day.words / scale) * 100)}%`;
      const label = document.createElement('span');
      label.textContent = weekdayLetter(key);
      column.append(bar, label);
      return column;
    }),
  );
}

export function startHome(installUpdate: () => void): void {
  byId('page-home').insertAdjacentHTML('beforeend', markup);
  byId('home-update-install').addEventListener('click', installUpdate);
  // With no tray to show the icon, its menu's items are here.
  byId('home-show-setup').addEventListener('click', () => pickTrayMenuItem('setup'));
  byId('home-quit').addEventListener('click', () => pickTrayMenuItem('quit'));
  followTray((shown) => {
    byId('home-tray').textContent = shown ? inTray : inBackground;
    byId('home-tray-menu').hidden = shown;
  });
  renderHomeKey();
  invoke<{ has_token: boolean }>('server_settings').then(
    (server) => {
      pageState.testToken = server.has_token;
      renderHomeSignIn();
    },
    () => {}, // the line is still drawn from the account view
  );
  void listen('settings', () => renderHomeKey());
}
