// The account page: signing in through the browser or an e-mail link, and
// once signed in, the data download, account deletion and signing out. The
// core's "account" messages bring this page to the front.
import './account.css';

import { invoke } from '../core';
import { listen } from '../event';
import { askDialog, byId, infoDialog, pageState, showPage, type AccountNotice, type AccountView } from '../frame';
import { renderHomeSignIn } from './home';
import { whileRunning } from './busy';

const markup = `
  <p id="account-notice" class="notice" hidden></p>
  <div id="account-out" hidden>
    <p class="muted">Sign in to dictate with your Quillmarsh account. A page opens in your browser and brings you back here.</p>
    <button id="account-google" type="button" class="primary">Continue with Google</button>
    <div class="or">or</div>
    <div class="row">
      <input id="account-email" type="email" autocomplete="email" spellcheck="false" placeholder="you@example.com" />
      <button id="account-email-send" type="button">Email me a link</button>
    </div>
    <p id="account-email-status" class="muted"></p>
  </div>
  <div id="account-in" hidden>
    <div class="card">
      <div class="muted">Signed in as</div>
      <div id="account-who" class="big" dir="ltr"></div>
    </div>
    <div class="card setting">
      <strong>Your data</strong>
      <p class="muted">Everything we hold about your account as a file in your Downloads folder. Your dictations, vocabulary and snippets live on this computer only, so they aren’t in it.</p>
      <div class="row">
        <button id="account-export" type="button">Download my data</button>
        <button id="account-delete" type="button" class="danger-text">Delete my account…</button>
      </div>
      <p id="account-data-status" class="muted small"></p>
    </div>
    <button id="account-sign-out" type="button">Sign out</button>
  </div>`;

export function renderAccount(view: AccountView): void {
  const current = pageState.currentAccount;
  const changed = view.signed_in !== current.signed_in || view.email !== current.email;
  pageState.currentAccount = { signed_in: view.signed_in, email: view.email ?? null };
  byId('account-out').hidden = view.signed_in;
  byId('account-in').hidden = !view.signed_in;
  byId('account-who').textContent = view.email ?? 'your account';
  renderHomeSignIn();
  if (!changed) return;
  // What the status lines said belongs to the account that was: a sign-in
  // waiting in the browser, a link sent, a download saved.
  byId('account-email-status').textContent = '';
  byId('account-data-status').textContent = '';
  if (!view.signed_in) byId('account-notice').hidden = true;
}

export function showAccountNotice(text: string, ok: boolean): void {
  const notice = byId('account-notice');
  notice.textContent = text;
  notice.className = ok ? 'notice ok' : 'notice bad';
  notice.hidden = false;
}

function signInWithGoogle(): Promise<void> {
  byId('account-notice').hidden = true;
  return invoke('account_google').then(
    () => void (byId('account-email-status').textContent = 'Finish signing in in your browser. This page updates when you come back.'),
    (error: unknown) => showAccountNotice(String(error), false),
  );
}

function sendEmailLink(): Promise<void> {
  const email = byId<HTMLInputElement>('account-email').value.trim();
  const status = byId('account-email-status');
  byId('account-notice').hidden = true;
  status.textContent = 'Sending…';
  return invoke('account_email', { email }).then(
    () => void (status.textContent = `We sent a link to ${email}. Open it on this computer.`),
    (error: unknown) => {
      status.textContent = '';
      showAccountNotice(String(error), false);
    },
  );
}

function exportData(): Promise<void> {
  const status = byId('account-data-status');
  status.textContent = 'Preparing…';
  return invoke<string>('account_export').then(
    (path) => void (status.textContent = `Saved to ${path}`),
    (error: unknown) => {
      status.textContent = '';
      return infoDialog('Couldn’t download your data', String(error));
    },
  );
}

async function deleteAccount(): Promise<void> {
  const confirmed = await askDialog({
    title: 'Delete your account?',
    message:
      'Your account and the usage we hold are deleted from our servers. You will be signed out. What is saved on this computer (History, vocabulary, snippets) stays here until you delete it. This can’t be undone.',
    confirm: 'Delete my account',
    danger: true,
  });
  if (!confirmed) return;
  // Signing out afterwards comes with the core's "account" event.
  await invoke('account_delete').catch((error: unknown) => infoDialog('Couldn’t delete the account', String(error)));
}

export function startAccount(): void {
  byId('page-account').insertAdjacentHTML('beforeend', markup);
  whileRunning(byId<HTMLButtonElement>('account-google'), signInWithGoogle);
  whileRunning(byId<HTMLButtonElement>('account-email-send'), sendEmailLink);
  whileRunning(byId<HTMLButtonElement>('account-export'), exportData);
  whileRunning(byId<HTMLButtonElement>('account-delete'), deleteAccount);
  // The signed-out block comes with the core's "account" event.
  byId('account-sign-out').addEventListener('click', () => void invoke('account_sign_out').catch(() => {}));
  invoke<AccountView>('account_state').then(renderAccount, () => {});
  void listen<AccountNotice>('account', ({ payload }) => {
    if (payload.kind === 'state') {
      renderAccount(payload);
    } else {
      showAccountNotice(payload.text, payload.ok);
      showPage('account');
    }
  });
}
