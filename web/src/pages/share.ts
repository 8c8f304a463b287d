// The share dialog: plays an entry's recording, lets the user correct what
// was heard, asks for explicit consent and sends the clip.
import { invoke } from '../core';
import { byId } from '../frame';
import type { HistoryItem } from './history';

const markup = `
  <form id="share-form" method="dialog">
    <h2>Share this clip</h2>
    <p class="muted">Help Quillmarsh understand Persian better. You decide what goes, and you can see all of it first.</p>
    <audio id="share-audio" controls></audio>
    <div class="field-label">What Quillmarsh heard</div>
    <div id="share-heard" class="heard" dir="auto"></div>
    <div class="field-label">What you actually said <span class="muted">· fix anything that’s wrong</span></div>
    <textarea id="share-said" rows="3" dir="auto"></textarea>
    <div class="sent-lists">
      <div><strong>Sent</strong><ul><li>This recording</li><li>The text you confirmed above</li></ul></div>
      <div><strong>Not sent</strong><ul><li>Your name or email</li><li>The app you were in, or any other dictation</li></ul></div>
    </div>
    <label class="check-line top"><input id="share-agree" type="checkbox" /> <span id="share-summary"></span></label>
    <p id="share-details" class="muted small details" hidden></p>
    <p id="share-error" class="notice bad" hidden></p>
    <div class="row end">
      <button id="share-more" type="button" class="link">Read the details</button>
      <span class="grow"></span>
      <button id="share-cancel" type="button">Cancel</button>
      <button id="share-send" type="submit" class="primary" disabled>Send clip</button>
    </div>
  </form>`;

interface ClipConsent {
  version: string;
  summary: string;
  details: string;
}

let shareEntry: HistoryItem | null = null;
let consentLoaded = false;
let afterSend: () => unknown = () => {};

const dialog = () => byId<HTMLDialogElement>('share-dialog');
const audio = () => byId<HTMLAudioElement>('share-audio');
const said = () => byId<HTMLTextAreaElement>('share-said');
const agree = () => byId<HTMLInputElement>('share-agree');
const send = () => byId<HTMLButtonElement>('share-send');

export function showShareError(text?: string): void {
  const line = byId('share-error');
  line.textContent = text ?? '';
  line.hidden = !text;
}

export function updateSendButton(): void {
  send().disabled = !(agree().checked && said().value.trim() !== '');
}

function stopPlayer(): void {
  const player = audio();
  player.pause();
  player.removeAttribute('src');
  player.load();
}

export function closeShareDialog(): void {
  stopPlayer();
  if (dialog().open) dialog().close();
  shareEntry = null;
}

// Each opening of the dialog has its own number. A reply for an earlier
// opening that arrives late (its recording, or the answer to its send after
// the user closed it and opened it for another entry) does not touch the
// dialog that is open now.
let opening = 0;

export async function openShareDialog(entry: HistoryItem, onSent: () => unknown): Promise<void> {
  if (!consentLoaded) {
    let consent: ClipConsent;
    try {
      consent = await invoke<ClipConsent>('clip_consent');
    } catch {
      return; // the dialog does not open; the next attempt asks again
    }
    byId('share-summary').textContent = consent.summary;
    byId('share-details').textContent = consent.details;
    consentLoaded = true;
  }
  const mine = ++opening;
  shareEntry = entry;
  afterSend = onSent;
  byId('share-heard').textContent = entry.raw;
  said().value = entry.raw;
  agree().checked = false;
  byId('share-details').hidden = true;
  byId('share-more').textContent = 'Read the details';
  showShareError();
  send().textContent = 'Send clip';
  updateSendButton();
  stopPlayer();
  try {
    const source = await invoke<string>('clip_audio', { id: entry.id });
    if (mine === opening) audio().src = source;
  } catch (error) {
    if (mine === opening) showShareError(String(error));
  }
  if (mine === opening && !dialog().open) dialog().showModal();
}

async function sendClip(): Promise<void> {
  const entry = shareEntry;
  if (!entry) return;
  const mine = opening;
  const sent = afterSend;
  send().disabled = true;
  send().textContent = 'Sending…';
  showShareError();
  try {
    await invoke<string>('clip_share', { id: entry.id, said: said().value, agreed: agree().checked });
  } catch (error) {
    if (mine !== opening) return;
    showShareError(String(error));
    send().textContent = 'Send clip';
    updateSendButton();
    return;
  }
  if (mine === opening) {
    send().textContent = 'Send clip';
    closeShareDialog();
  }
  await sent(); // the entry's new code shows in the list in any case
}

export function startShareDialog(): void {
  dialog().insertAdjacentHTML('beforeend', markup);
  agree().addEventListener('change', updateSendButton);
  said().addEventListener('input', updateSendButton);
  byId('share-more').addEventListener('click', () => {
    const details = byId('share-details');
    details.hidden = !details.hidden;
    byId('share-more').textContent = details.hidden ? 'Read the details' : 'Hide the details';
  });
  byId('share-cancel').addEventListener('click', closeShareDialog);
  byId('share-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (send().disabled) return; // a send is running, or the Send rule holds it
    void sendClip();
  });
  // Escape closes the dialog by itself: it stops the player too.
  dialog().addEventListener('close', () => {
    stopPlayer();
    shareEntry = null;
  });
}
