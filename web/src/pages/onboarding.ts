// The first-run setup: an overlay over the main window that leads through
// sign-in, microphone, key and a practice dictation, then records that
// setup is complete. It opens again on the core's "show-setup".
import './onboarding.css';

import { invoke } from '../core';
import { listen } from '../event';
import { byId, fillMicrophones, infoDialog, relabelKeys, renderKeyChoices, wireOpener, type AccountNotice, type AccountView } from '../frame';
import { followTray, pickTrayMenuItem } from '../tray';
import { createWelcomeOrb } from '../welcome-orb';

// U+200C (zero-width non-joiner) keeps the parts of a word unjoined.
export const welcomeLine = 'فارسی حرف بزنید، همه جا بنویسید.';
export const practiceSentence = 'سلام، این اولین جمله\u200cی من با Quillmarsh روی لینوکس هست.';

const back = '<button type="button" class="ob-back" data-back>Back</button>';

const markup = `
  <div class="ob-card">
    <div class="ob-steps" aria-hidden="true"><span></span><span></span><span></span><span></span><span></span></div>
    <section class="ob-step" data-step="welcome">
      <canvas id="ob-orb" width="72" height="72" aria-hidden="true"></canvas>
      <h1>Talk in Persian. Type anywhere.</h1>
      <p class="ob-fa" dir="rtl" lang="fa">${welcomeLine}</p>
      <p class="muted">Hold a key, speak, let go: your words appear wherever your cursor is, in any app. Persian and English, mixed the way you speak.</p>
      <div class="ob-actions"><button type="button" class="primary" data-next>Get started</button></div>
    </section>
    <section class="ob-step" data-step="signin" hidden>
      <h1>Sign in</h1>
      <p class="muted">A page opens in your browser and brings you back here.</p>
      <p id="ob-signed-in" class="notice ok" hidden></p>
      <div id="ob-signin-buttons">
        <button id="ob-google" type="button" class="primary">Continue with Google</button>
        <div class="row top-gap">
          <input id="ob-email" type="email" placeholder="or your email" autocomplete="email" spellcheck="false" />
          <button id="ob-email-send" type="button">Email me a link</button>
        </div>
        <p id="ob-signin-status" class="muted small"></p>
      </div>
      <div class="ob-actions">${back}<button id="ob-signin-next" type="button" class="primary" data-next disabled>Continue</button></div>
    </section>
    <section class="ob-step" data-step="mic" hidden>
      <h1>Your microphone</h1>
      <p class="muted">Quillmarsh listens only while you hold the key. Your voice goes to our speech server to become text and is not kept.</p>
      <label for="ob-mic" class="muted small">Microphone</label>
      <select id="ob-mic"></select>
      <p class="muted small">If it stays silent, make sure it is switched on and not muted in the <button id="ob-mic-settings" type="button" class="link">sound settings</button>.</p>
      <p id="ob-mic-settings-error" class="notice bad" hidden></p>
      <div class="ob-actions">${back}<button type="button" class="primary" data-next>Continue</button></div>
    </section>
    <section class="ob-step" data-step="key" hidden>
      <h1>Your key</h1>
      <p class="muted">Hold it while you talk, let go to finish. Pick one, then press it once to check.</p>
      <div id="ob-key" class="choices" role="radiogroup" aria-label="Key to hold"></div>
      <p id="ob-key-check" class="muted">Press the key now…</p>
      <div class="ob-actions">${back}<button type="button" class="primary" data-next>Continue</button></div>
    </section>
    <section class="ob-step" data-step="try" hidden>
      <h1>Try it</h1>
      <p class="muted">Click in the box, hold <span class="key-name">Right Ctrl</span>, read this out loud, then let go:</p>
      <p class="ob-sentence" dir="rtl" lang="fa">${practiceSentence}</p>
      <textarea id="ob-practice" rows="3" dir="auto" placeholder="Your words appear here"></textarea>
      <p id="ob-try-result" class="muted small"></p>
      <div class="ob-actions">${back}<button type="button" data-skip-try>Skip</button><button id="ob-try-next" type="button" class="primary" data-next disabled>Continue</button></div>
    </section>
    <section class="ob-step" data-step="done" hidden>
      <h1>You’re set</h1>
      <ul class="ob-tips">
        <li>Hold <span class="key-name">Right Ctrl</span> in any app: email, chat, documents, the browser.</li>
        <li>Add names and English terms you use in <b>Vocabulary</b>, so they come out right.</li>
        <li id="ob-tray-tip">Quillmarsh lives in the tray near the clock. Closing the window keeps it running.</li>
      </ul>
      <label class="switch"><input id="ob-autostart" type="checkbox" checked /><span><strong>Start at login</strong></span></label>
      <p id="ob-autostart-note" class="muted small" hidden></p>
      <div class="ob-actions">${back}<button id="ob-finish" type="button" class="primary">Start using Quillmarsh</button></div>
    </section>
    <p id="ob-quit-line" class="muted small" hidden><button id="ob-quit" type="button" class="link">Quit Quillmarsh</button></p>
  </div>`;

const steps = ['welcome', 'signin', 'mic', 'key', 'try', 'done'] as const;
let currentStep = 0;

const overlay = () => byId('onboarding');
const shownStep = () => (overlay().hidden ? null : steps[currentStep]);
const keyPressedNow = () => (byId('ob-key-check').textContent = 'Press the key now…');

interface Prefs {
  key: string;
  microphone: string | null;
  onboarded: boolean;
}

export function goToStep(index: number): void {
  currentStep = Math.min(5, Math.max(0, index));
  for (const section of overlay().querySelectorAll<HTMLElement>('.ob-step')) {
    section.hidden = section.dataset.step !== steps[currentStep];
  }
  overlay()
    .querySelectorAll('.ob-steps span')
    .forEach((mark, i) => mark.classList.toggle('on', i < currentStep));
  if (steps[currentStep] === 'mic') void loadOnboardingMicrophones();
  if (steps[currentStep] === 'try') setTimeout(() => byId('ob-practice').focus(), 50);
}

export async function openOnboarding(): Promise<void> {
  let prefs: Prefs;
  try {
    prefs = await invoke<Prefs>('settings_get');
  } catch {
    return;
  }
  void offerAutostart();
  renderKeyChoices(byId('ob-key'), prefs.key, keyPressedNow);
  relabelKeys(prefs.key);
  overlay().hidden = false;
  goToStep(0);
}

// A copy that should not start at login says why and leaves the switch off.
async function offerAutostart(): Promise<void> {
  const why = await invoke<string | null>('autostart_off_reason').catch(() => null);
  if (why === null) return;
  const note = byId('ob-autostart-note');
  note.textContent = why;
  note.hidden = false;
  byId<HTMLInputElement>('ob-autostart').checked = false;
}

export function markSignedIn(email: string | null): void {
  const line = byId('ob-signed-in');
  line.textContent = `Signed in as ${email ?? 'your account'}.`;
  line.hidden = false;
  byId('ob-signin-buttons').hidden = true;
  byId<HTMLButtonElement>('ob-signin-next').disabled = false;
}

// After a sign-out or a deleted account the step asks for a sign-in again;
// what its status said belonged to the sign-in before.
export function markSignedOut(): void {
  const line = byId('ob-signed-in');
  if (!line.hidden) showSignInStatus('');
  line.hidden = true;
  byId('ob-signin-buttons').hidden = false;
  byId<HTMLButtonElement>('ob-signin-next').disabled = true;
}

const showAccount = (view: AccountView) => (view.signed_in ? markSignedIn(view.email) : markSignedOut());

export async function loadOnboardingMicrophones(): Promise<void> {
  try {
    const prefs = await invoke<Prefs>('settings_get');
    await fillMicrophones(byId<HTMLSelectElement>('ob-mic'), prefs.microphone);
  } catch {
    // the list stays as it was
  }
}

// The Latin words of the practice text, or the plain check mark line.
export function practiceResult(text: string): string {
  if (text === '') return '';
  const latin = text.match(/[A-Za-z]+/g);
  return latin ? `✓ ${latin.join(', ')} stayed in Latin letters, in the middle of Persian.` : '✓ That’s your sentence.';
}

async function finish(): Promise<void> {
  const on = byId<HTMLInputElement>('ob-autostart').checked;
  try {
    await invoke('autostart_set', { on });
  } catch (error) {
    // Setup still finishes; the user learns the choice was not kept.
    console.warn(error);
    await infoDialog('Couldn’t change that', String(error));
  }
  try {
    await invoke('onboarding_done');
  } catch (error) {
    await infoDialog('Couldn’t finish the setup', String(error));
    return; // the overlay stays on the done step
  }
  overlay().hidden = true;
  window.dispatchEvent(new Event('settings-changed'));
}

const noBrowserHint = 'Enter your email and use “Email me a link” instead.';

// The opener's reason, ended as a sentence, then what to do instead.
const browserFailure = (error: unknown): string => {
  const reason = String(error);
  return `${reason}${/[.!?…]$/.test(reason) ? '' : '.'} ${noBrowserHint}`;
};

// The sign-in step's status line; a message from the core about a sign-in
// (a refused or failed callback) stands out as the Account page shows it.
function showSignInStatus(text: string, notice?: { ok: boolean }): void {
  const status = byId('ob-signin-status');
  status.textContent = text;
  status.className = notice ? `notice ${notice.ok ? 'ok' : 'bad'}` : 'muted small';
}

function wireSignIn(): void {
  const google = byId<HTMLButtonElement>('ob-google');
  google.addEventListener('click', () => {
    google.disabled = true;
    invoke('account_google')
      .then(
        () => showSignInStatus('Finish signing in in your browser; this page updates when you come back.'),
        (error: unknown) => showSignInStatus(browserFailure(error)),
      )
      .finally(() => (google.disabled = false));
  });
  const send = byId<HTMLButtonElement>('ob-email-send');
  send.addEventListener('click', () => {
    const email = byId<HTMLInputElement>('ob-email').value.trim();
    send.disabled = true;
    invoke('account_email', { email })
      .then(
        () => showSignInStatus(`We sent a link to ${email}. Open it on this computer.`),
        (error: unknown) => showSignInStatus(String(error)),
      )
      .finally(() => (send.disabled = false));
  });
}

export function startOnboarding(): void {
  overlay().insertAdjacentHTML('beforeend', markup);
  createWelcomeOrb();
  for (const button of overlay().querySelectorAll<HTMLButtonElement>('[data-next], [data-skip-try]')) {
    button.addEventListener('click', () => {
      if (!button.disabled) goToStep(currentStep + 1);
    });
  }
  for (const button of overlay().querySelectorAll('[data-back]')) {
    button.addEventListener('click', () => goToStep(currentStep - 1));
  }
  wireSignIn();
  const mic = byId<HTMLSelectElement>('ob-mic');
  mic.addEventListener('change', () => void invoke('settings_set_microphone', { name: mic.value || null }).catch(() => {}));
  wireOpener(byId('ob-mic-settings'), 'open_mic_settings', byId('ob-mic-settings-error'));
  // With no tray menu to quit from, the setup offers its Quit: home lies
  // under the setup until it is finished.
  byId('ob-quit').addEventListener('click', () => pickTrayMenuItem('quit'));
  followTray((shown) => {
    byId('ob-quit-line').hidden = shown;
    byId('ob-tray-tip').textContent = shown
      ? 'Quillmarsh lives in the tray near the clock. Closing the window keeps it running.'
      : 'Closing the window keeps Quillmarsh running in the background; starting Quillmarsh again shows the window.';
  });
  const practice = byId<HTMLTextAreaElement>('ob-practice');
  practice.addEventListener('input', () => {
    const text = practice.value.trim();
    byId<HTMLButtonElement>('ob-try-next').disabled = text === '';
    byId('ob-try-result').textContent = practiceResult(text);
  });
  const finishButton = byId<HTMLButtonElement>('ob-finish');
  finishButton.addEventListener('click', () => {
    finishButton.disabled = true;
    void finish().finally(() => (finishButton.disabled = false));
  });

  void listen<AccountNotice>('account', ({ payload }) => {
    if (payload.kind === 'state') showAccount(payload);
    else showSignInStatus(payload.text, payload);
  });
  void listen<{ kind: string }>('hotkey', ({ payload }) => {
    if (shownStep() === 'key' && (payload.kind === 'pressed' || payload.kind === 'released')) {
      byId('ob-key-check').textContent = '✓ Got it.';
    }
  });
  void listen<{ kind: string; code: string | null; message: string | null }>('stream', ({ payload }) => {
    if (shownStep() === 'try' && payload.kind === 'done' && payload.code) {
      byId('ob-try-result').textContent = `Something went wrong: ${payload.message || payload.code}`;
    }
  });
  void listen('show-setup', () => void openOnboarding());

  invoke<AccountView>('account_state').then(showAccount, () => {});
  invoke<Prefs>('settings_get').then(
    (prefs) => {
      relabelKeys(prefs.key);
      renderKeyChoices(byId('ob-key'), prefs.key, keyPressedNow);
      if (!prefs.onboarded) void openOnboarding();
    },
    () => {},
  );
}
