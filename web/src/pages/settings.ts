// The settings page: key, microphone, start at login, punctuation,
// History and recordings, updates and help. It also follows the punctuation
// model and the update state as the core reports them.

import { getVersion, invoke } from '../core';
import { listen } from '../event';
import { askDialog, byId, fillMicrophones, infoDialog, relabelKeys, renderKeyChoices, wireOpener } from '../frame';
import { newestReplyOnly } from '../loader';
import { followTray } from '../tray';
import { whileRunning } from './busy';
import {
  downloadedWidth,
  downloadingUpdate,
  installingUpdate,
  renderUpdateNotice,
  showUpdateFailure,
  type UpdateStatus,
} from './home';

const markup = `
  <section class="card setting">
    <strong>Hold to talk</strong>
    <div id="set-key" class="choices" role="radiogroup" aria-label="Key to hold"></div>
    <p class="muted small">Hands-free: tap the key twice, quickly, and Quillmarsh keeps listening without the key. Tap it once to insert, or press Esc to cancel.</p>
  </section>
  <section class="card setting">
    <label for="set-mic"><strong>Microphone</strong></label>
    <select id="set-mic"></select>
    <p class="muted small">“System default” follows the input chosen in the <button id="set-mic-settings" type="button" class="link">sound settings</button> (a headset you plug in later, for example).</p>
    <p id="set-mic-settings-error" class="notice bad" hidden></p>
  </section>
  <section class="card setting">
    <strong>Speech</strong>
    <p class="muted">Where it runs: our server. Your voice is recognized there while you hold the key; nothing is kept. There is no model to download or choose on Linux. Only punctuation (below) runs on this computer.</p>
    <p class="muted">Languages: Persian and English, switching by itself while you talk.</p>
  </section>
  <section class="card setting">
    <label class="switch"><input id="set-autostart" type="checkbox" /><span><strong>Start at login</strong><span id="set-autostart-note" class="muted">Quillmarsh waits in the tray, ready when you hold the key.</span></span></label>
  </section>
  <section class="card setting">
    <label class="switch"><input id="set-punctuation" type="checkbox" /><span><strong>Add punctuation</strong><span class="muted">Periods, commas and question marks, added on this computer. Changes no words.</span></span></label>
    <p id="punct-status" class="muted small"></p>
    <div id="punct-bar" class="bar" hidden><div id="punct-bar-fill"></div></div>
    <button id="punct-retry" type="button" hidden>Try again</button>
  </section>
  <section class="card setting">
    <label class="switch"><input id="set-history" type="checkbox" /><span><strong>Keep History</strong><span class="muted">Recent dictations as text, on this computer only. Turning it off deletes what was kept.</span></span></label>
    <div class="row">
      <label for="set-history-days">Keep for</label>
      <select id="set-history-days">
        <option value="1">1 day</option>
        <option value="7">7 days</option>
        <option value="30">30 days</option>
        <option value="90">90 days</option>
        <option value="365">1 year</option>
      </select>
    </div>
  </section>
  <section class="card setting">
    <label class="switch"><input id="set-share-clips" type="checkbox" /><span><strong>Help improve Persian speech</strong><span class="muted">Keep each recording on this computer for 7 days so you can choose to share some. Nothing is ever sent on its own. Turning this off deletes the recordings. Needs History to be on.</span></span></label>
  </section>
  <section class="card setting">
    <strong>Updates</strong>
    <p id="update-status" class="muted"></p>
    <div id="update-bar" class="bar" hidden><div id="update-bar-fill"></div></div>
    <div class="row">
      <button id="update-check" type="button">Check now</button>
      <button id="update-install" type="button" class="primary" hidden>Install and restart</button>
    </div>
  </section>
  <section class="card setting">
    <strong>Help</strong>
    <p class="muted">Something went wrong? The log has times and outcomes only, never what you said. Send it with your report to <a id="open-support" href="mailto:support@quillmarsh.app">support@quillmarsh.app</a>.</p>
    <p id="open-support-error" class="notice bad" hidden></p>
    <div class="row">
      <button id="open-logs" type="button">Open the log folder</button>
      <button id="open-notices" type="button">Acknowledgements</button>
    </div>
    <p id="open-help-error" class="notice bad" hidden></p>
    <p id="about-version" class="muted small"></p>
  </section>`;

interface Prefs {
  key: string;
  microphone: string | null;
  history: boolean;
  history_days: number;
  share_clips: boolean;
}

interface PunctuationStatus {
  state: 'off' | 'unsupported' | 'downloading' | 'loading' | 'ready' | 'failed';
  done?: number;
  total?: number;
  // Past a file's first attempt: its number, and the seconds until it
  // starts while it waits.
  attempt?: number;
  wait?: number;
  // Past a file's first attempt: why the attempt before failed ("the
  // download was interrupted", "the model server answered 500 …").
  reason?: string;
  message?: string;
}

// The core's attempts at each model file.
const modelFileAttempts = 6;

// What the user's last "Check now" found, shown while nothing newer is
// offered: none before the first, "Checking…" while one runs, the newest
// version, or the sentence that says why the check could not be made.
let userCheck: string | null = null;
// Why this copy never checks for updates (it runs from its build folder,
// for one), shown in place of the claim that it does; none when it checks.
let cannotUpdate: string | null = null;

// Halves round upwards: 1.5 million bytes are 2 MB. Sizes under a megabyte
// are given in kilobytes and those under half a kilobyte in bytes, so a
// small file does not read "0 MB" or "0 KB".
export function formatSize(bytes: number): string {
  if (bytes < 500) return bytes === 1 ? '1 byte' : `${bytes} bytes`;
  const kilobytes = Math.round(bytes / 1_000);
  return kilobytes < 1_000 ? `${kilobytes} KB` : `${Math.round(bytes / 1_000_000)} MB`;
}

const checkbox = (id: string) => byId<HTMLInputElement>(id);
const settings = () => invoke<Prefs>('settings_get');

const pageSettings = newestReplyOnly(settings);
const autostart = newestReplyOnly(() => invoke<boolean>('autostart_get'));
// Counts the user's flips of the start switch: a state read before a flip
// is older than the switch and would turn it back.
let autostartFlips = 0;

export async function loadSettingsPage(): Promise<void> {
  let prefs: Prefs;
  try {
    prefs = await pageSettings();
  } catch {
    return;
  }
  renderKeyChoices(byId('set-key'), prefs.key);
  relabelKeys(prefs.key);
  await fillMicrophones(byId<HTMLSelectElement>('set-mic'), prefs.microphone);
  const flips = autostartFlips;
  autostart().then((on) => {
    if (flips === autostartFlips) checkbox('set-autostart').checked = on;
  }, () => {});
}

const sentenceStart = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

// A retry's wait counts down each second until its attempt starts.
let retryCountdown = 0;

function downloadText(status: PunctuationStatus, now: number, startsAt: number): string {
  const done = status.done ?? 0;
  const total = status.total ?? 0;
  const attempt = status.attempt ?? 1;
  const progress = `Downloading the punctuation model: ${formatSize(done)} of ${formatSize(total)}`;
  const ofAll = `attempt ${attempt} of ${modelFileAttempts}`;
  if (status.wait) {
    const seconds = Math.max(0, Math.ceil((startsAt - now) / 1_000));
    const retry = `${sentenceStart(status.reason || 'the last attempt failed')}; trying again ${seconds ? `in ${seconds} s` : 'now'} (${ofAll}).`;
    return total ? `${progress}. ${retry}` : retry;
  }
  if (!total) return attempt > 1 ? `Starting the download (${ofAll})…` : 'Starting the download…';
  return `${progress}${attempt > 1 ? ` (${ofAll})` : ''}. Dictation works meanwhile, without punctuation.`;
}

export function renderPunctuationStatus(status: PunctuationStatus): void {
  const { state } = status;
  clearTimeout(retryCountdown);
  byId('punct-bar').hidden = state !== 'downloading';
  byId('punct-retry').hidden = state !== 'failed';
  const toggle = checkbox('set-punctuation');
  toggle.checked = state !== 'off';
  toggle.disabled = state === 'unsupported';
  let text = '';
  if (state === 'unsupported') {
    text = 'Punctuation isn’t available: a part of the installation is missing (libonnxruntime.so.1). Reinstalling Quillmarsh fixes it.';
  } else if (state === 'downloading') {
    const done = status.done ?? 0;
    const total = status.total ?? 0;
    const now = Date.now();
    const startsAt = now + (status.wait ?? 0) * 1_000;
    text = downloadText(status, now, startsAt);
    if (status.wait) {
      const tick = () => {
        byId('punct-status').textContent = downloadText(status, Date.now(), startsAt);
        if (Date.now() < startsAt) retryCountdown = window.setTimeout(tick, 1_000);
      };
      retryCountdown = window.setTimeout(tick, 1_000);
    }
    byId('punct-bar-fill').style.width = total ? `${(done / total) * 100}%` : '0';
  } else if (state === 'loading') {
    text = 'Getting the punctuation model ready…';
  } else if (state === 'ready') {
    text = 'Ready.';
  } else if (state === 'failed') {
    text = `The punctuation model isn’t available: ${status.message ?? ''}`;
  }
  byId('punct-status').textContent = text;
}

const historySettings = newestReplyOnly(settings);

export async function loadHistorySettings(): Promise<void> {
  let prefs: Prefs;
  try {
    prefs = await historySettings();
  } catch {
    return;
  }
  checkbox('set-history').checked = prefs.history;
  const days = byId<HTMLSelectElement>('set-history-days');
  const value = String(prefs.history_days);
  if (![...days.options].some((option) => option.value === value)) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = `${value} days`;
    days.append(option);
  }
  days.value = value;
  days.disabled = !prefs.history;
}

// A switch turned off that deletes what it kept asks first; declined, the
// switch goes back on. True when the change goes ahead.
async function confirmTurningOff(toggle: HTMLInputElement, ask: { title: string; message: string }): Promise<boolean> {
  if (toggle.checked || (await askDialog({ ...ask, confirm: 'Turn off and delete', danger: true }))) return true;
  toggle.checked = true;
  return false;
}

async function saveHistorySettings(): Promise<void> {
  const history = checkbox('set-history');
  const enabled = history.checked;
  const keep = await confirmTurningOff(history, {
    title: 'Turn off History?',
    message: 'Everything History kept (dictations and their recordings) will be deleted from this computer. This can’t be undone.',
  });
  if (!keep) return;
  const days = Number(byId<HTMLSelectElement>('set-history-days').value);
  try {
    await invoke('history_settings', { settings: { enabled, days } });
  } catch {
    return; // the controls stay as the user left them
  }
  await loadHistorySettings();
  window.dispatchEvent(new Event('history-settings'));
}

const shareClipsSetting = newestReplyOnly(settings);

export function loadShareClipsSetting(): void {
  shareClipsSetting().then((prefs) => (checkbox('set-share-clips').checked = prefs.share_clips), () => {});
}

async function saveShareClips(): Promise<void> {
  const toggle = checkbox('set-share-clips');
  const keep = await confirmTurningOff(toggle, {
    title: 'Stop keeping recordings?',
    message: 'The recordings kept on this computer will be deleted. Clips you already shared stay shared; you can delete them from History.',
  });
  if (!keep) return;
  try {
    await invoke('set_share_clips', { on: toggle.checked });
  } catch {
    return;
  }
  window.dispatchEvent(new Event('history-settings'));
}

export function renderUpdateStatus(status: UpdateStatus): void {
  const { state } = status;
  byId('update-install').hidden = state !== 'available';
  byId('update-bar').hidden = state !== 'downloading';
  renderUpdateNotice(status);
  let text = '';
  if (state === 'up_to_date') {
    text = userCheck ?? cannotUpdate ?? 'Quillmarsh checks for updates by itself.';
  } else if (state === 'available') {
    text = `Version ${status.version ?? ''} is ready to install.`;
    if (status.notes) text += ` ${status.notes}`;
  } else if (state === 'downloading') {
    byId('update-bar-fill').style.width = downloadedWidth(status);
    text = downloadingUpdate;
  } else if (state === 'installing') {
    text = installingUpdate;
  } else if (state === 'failed') {
    text = status.message ?? '';
  }
  byId('update-status').textContent = text;
}

const installButtons = () => [byId<HTMLButtonElement>('update-install'), byId<HTMLButtonElement>('home-update-install')];

// Both install buttons (here and on the home page) stay disabled while the
// installation request runs; its failure is shown in the update line.
export async function installUpdate(): Promise<void> {
  const buttons = installButtons();
  if (buttons.some((button) => button.disabled)) return;
  for (const button of buttons) button.disabled = true;
  try {
    await invoke('update_install');
  } catch (error) {
    byId('update-status').textContent = String(error);
    showUpdateFailure(String(error));
  } finally {
    for (const button of buttons) button.disabled = false;
  }
}

// A check that could not be made says why, not that this is the newest
// version; the button is held while the check runs.
async function checkNow(): Promise<void> {
  userCheck = 'Checking…';
  byId('update-status').textContent = userCheck;
  let failure: string | null;
  try {
    failure = await invoke<string | null>('update_check');
  } catch (error) {
    failure = String(error);
  }
  userCheck = failure || 'You have the newest version.';
  await invoke<UpdateStatus>('update_status').then(renderUpdateStatus, () => {});
}

export function startSettings(): void {
  byId('page-settings').insertAdjacentHTML('beforeend', markup);

  const mic = byId<HTMLSelectElement>('set-mic');
  mic.addEventListener('change', () => void invoke('settings_set_microphone', { name: mic.value || null }).catch(() => {}));
  wireOpener(byId('set-mic-settings'), 'open_mic_settings', byId('set-mic-settings-error'));

  const start = checkbox('set-autostart');
  start.addEventListener('change', () => {
    autostartFlips += 1;
    const on = start.checked;
    invoke('autostart_set', { on }).catch((error: unknown) => {
      start.checked = !on;
      return infoDialog('Couldn’t change that', String(error));
    });
  });
  followTray((shown) => {
    byId('set-autostart-note').textContent = `Quillmarsh waits in ${shown ? 'the tray' : 'the background'}, ready when you hold the key.`;
  });

  const punctuation = checkbox('set-punctuation');
  punctuation.addEventListener('change', () => {
    invoke('set_punctuation', { on: punctuation.checked }).catch(
      (error: unknown) => (byId('punct-status').textContent = `Could not save the setting: ${String(error)}`),
    );
  });
  byId('punct-retry').addEventListener('click', () => void invoke('punctuation_retry').catch(() => {}));

  checkbox('set-history').addEventListener('change', () => void saveHistorySettings());
  byId('set-history-days').addEventListener('change', () => void saveHistorySettings());
  checkbox('set-share-clips').addEventListener('change', () => void saveShareClips());

  whileRunning(byId<HTMLButtonElement>('update-check'), checkNow);
  byId('update-install').addEventListener('click', () => void installUpdate());
  wireOpener(byId('open-support'), 'open_support_mail', byId('open-support-error'));
  wireOpener(byId('open-logs'), 'open_logs', byId('open-help-error'));
  wireOpener(byId('open-notices'), 'open_notices', byId('open-help-error'));

  window.addEventListener('page', (event) => {
    if ((event as CustomEvent).detail !== 'settings') return;
    void loadSettingsPage();
    loadShareClipsSetting();
  });
  window.addEventListener('settings-changed', () => void loadSettingsPage());
  void listen<PunctuationStatus>('punctuation', ({ payload }) => renderPunctuationStatus(payload));
  void listen<UpdateStatus>('update', ({ payload }) => renderUpdateStatus(payload));

  invoke<PunctuationStatus>('punctuation_status').then(renderPunctuationStatus, () => {});
  void loadHistorySettings();
  void loadSettingsPage();
  loadShareClipsSetting();
  // The update line is filled once it is known whether this copy checks at
  // all; one that never does says why, and has nothing to check now.
  invoke<string | null>('update_unavailable')
    .then((reason) => {
      cannotUpdate = reason;
      if (reason !== null) byId<HTMLButtonElement>('update-check').disabled = true;
    }, () => {})
    .then(() => invoke<UpdateStatus>('update_status'))
    .then(renderUpdateStatus, () => {});
  getVersion().then((version) => (byId('about-version').textContent = `Quillmarsh for Linux ${version}`), () => {});
}
