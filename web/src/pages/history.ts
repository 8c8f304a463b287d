// The history page: recent dictations, newest first, searchable, with the
// words a rewrite changed, Copy and Delete, and the clip offer that opens
// the share dialog. `refreshHistory` also reloads the home page's week.
import './history.css';

import { invoke } from '../core';
import { listen } from '../event';
import { askDialog, byId } from '../frame';
import { newestReplyOnly } from '../loader';
import { loadWeek } from './home';
import { diffWords } from './words';
import { openShareDialog, startShareDialog } from './share';

const shownAtMost = 300;

const markup = `
  <p class="muted">Your recent dictations, kept on this computer as text, so a lost one can be copied again. Recordings are kept only if you turn on “Help improve Persian speech” in Settings.</p>
  <div class="row">
    <input id="history-search" type="search" placeholder="Search" dir="auto" />
    <button id="history-clear" type="button">Clear all</button>
  </div>
  <p id="history-error" class="notice bad" hidden></p>
  <div id="clips-hint" class="card clips-hint" hidden>
    <span class="muted small">Want to share clips to improve Persian speech? Turn on recordings; new dictations are then kept here for 7 days.</span>
    <button id="clips-turn-on" type="button">Turn on</button>
  </div>
  <ul id="history-list" class="list history"></ul>
  <p id="history-empty" class="empty" hidden>Nothing yet. Your dictations will appear here.</p>
  <p id="history-off" class="empty" hidden>History is off. Turn it on in Settings.</p>`;

export interface HistoryItem {
  id: string;
  date: number;
  raw: string;
  text: string;
  app: string | null;
  category: string | null;
  style: string | null;
  clip_code: string | null;
  has_clip: boolean;
}

// An entry as the page keeps it: the lower-cased texts that the search
// looks through, and its list item with the rewrite's marks, built when the
// entry is first shown and reused while searching, once per reply.
interface KeptEntry {
  item: HistoryItem;
  searchable: string[];
  node?: HTMLLIElement;
}

let historyEntries: KeptEntry[] = [];
let recordingsKept = false;

const keep = (item: HistoryItem): KeptEntry => ({
  item,
  searchable: [item.text.toLowerCase(), item.raw.toLowerCase(), (item.app ?? '').toLowerCase()],
});

const dateFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className = '', text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(label: string, onClick: (button: HTMLButtonElement) => void): HTMLButtonElement {
  const node = element('button', '', label);
  node.type = 'button';
  node.addEventListener('click', () => onClick(node));
  return node;
}

function metaLine(item: HistoryItem): HTMLElement {
  const parts = [dateFormat.format(new Date(item.date * 1000))];
  if (item.app) parts.push(item.app);
  if (item.style) parts.push(item.style === 'formal' ? 'Formal' : 'Clean');
  return element('div', 'muted small', parts.join(' · '));
}

function textBlock(item: HistoryItem): HTMLElement[] {
  const text = element('div', 'text');
  text.dir = 'auto';
  if (item.text === item.raw) {
    text.textContent = item.text;
    return [text];
  }
  diffWords(item.raw, item.text).forEach(({ word, changed }, index) => {
    if (index > 0) text.append(' ');
    text.append(changed ? element('mark', '', word) : word);
  });
  const said = element('div', 'muted small said');
  const raw = element('div', '', item.raw);
  raw.dir = 'auto';
  said.append(element('div', '', 'You said:'), raw);
  return [text, said];
}

export function clipBox(item: HistoryItem): HTMLElement | null {
  if (item.clip_code) {
    const box = element('div', 'clip-shared');
    const failure = element('span', 'muted small');
    const remove = button('Delete from Quillmarsh', (self) => {
      self.disabled = true;
      self.textContent = 'Deleting…';
      failure.textContent = '';
      invoke('clip_delete_shared', { id: item.id }).then(
        () => void refreshHistory(),
        (error: unknown) => {
          failure.textContent = String(error);
          self.disabled = false;
          self.textContent = 'Delete from Quillmarsh';
        },
      );
    });
    box.append(element('span', '', 'Shared, thank you'), element('b', '', item.clip_code), remove, failure);
    return box;
  }
  if (item.has_clip) {
    const box = element('div', 'clip-offer');
    box.append(
      element('span', 'muted small', 'Was a word wrong? Send this clip to help improve Persian speech.'),
      button('Share clip…', () => void openShareDialog(item, refreshHistory)),
    );
    return box;
  }
  return null;
}

function copyButton(text: string): HTMLButtonElement {
  let revert = 0;
  return button('Copy', (self) => {
    navigator.clipboard.writeText(text).then(
      () => {
        self.textContent = 'Copied';
        clearTimeout(revert);
        revert = window.setTimeout(() => (self.textContent = 'Copy'), 1200);
      },
      () => {}, // the clipboard refused: the button keeps reading "Copy"
    );
  });
}

// A failed change is shown with the core's sentence, else the user would
// believe it was saved. The line stays until the next change succeeds.
export function showHistoryError(message?: string): void {
  const line = byId('history-error');
  line.textContent = message ?? '';
  line.hidden = !message;
}

const historyChanged = () => {
  showHistoryError();
  void refreshHistory();
};
const historyChangeFailed = (error: unknown) => showHistoryError(String(error));

function historyItem({ item }: KeptEntry): HTMLLIElement {
  const row = element('li');
  const word = element('div', 'word');
  word.append(metaLine(item), ...textBlock(item));
  const clip = clipBox(item);
  if (clip) word.append(clip);
  const remove = button('Delete', () => {
    invoke('history_remove', { id: item.id }).then(historyChanged, historyChangeFailed);
  });
  row.append(word, copyButton(item.text), remove);
  return row;
}

// Leading and trailing Unicode white space, as in the word split.
const trimmed = (text: string) => text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');

export function renderHistoryList(): void {
  const query = trimmed(byId<HTMLInputElement>('history-search').value).toLowerCase();
  const shown: HTMLLIElement[] = [];
  for (const entry of historyEntries) {
    if (shown.length === shownAtMost) break;
    if (query === '' || entry.searchable.some((text) => text.includes(query))) shown.push((entry.node ??= historyItem(entry)));
  }
  byId('history-list').replaceChildren(...shown);
}

interface Prefs {
  history: boolean;
  share_clips: boolean;
}

const historySettings = newestReplyOnly(() => invoke<Prefs>('settings_get'));
const historyList = newestReplyOnly(() => invoke<HistoryItem[]>('history_list'));

export async function refreshHistory(): Promise<void> {
  let prefs: Prefs;
  try {
    prefs = await historySettings();
  } catch {
    return;
  }
  recordingsKept = prefs.share_clips;
  byId('clips-hint').hidden = !prefs.history || recordingsKept;
  let entries: KeptEntry[] = [];
  if (prefs.history) {
    try {
      entries = (await historyList()).map(keep);
    } catch {
      return; // the list, the notes and the week keep their state
    }
  }
  historyEntries = entries;
  byId('history-off').hidden = prefs.history;
  byId('history-empty').hidden = !prefs.history || entries.length > 0;
  renderHistoryList();
  await loadWeek();
}

async function clearAll(): Promise<void> {
  const count = historyEntries.length;
  if (count === 0) return;
  const confirmed = await askDialog({
    title: 'Delete all of History?',
    message: `All ${count} dictation${count === 1 ? '' : 's'} in History will be deleted from this computer, with their recordings. This can’t be undone.`,
    confirm: 'Delete all',
    danger: true,
  });
  if (!confirmed) return;
  invoke('history_clear').then(historyChanged, historyChangeFailed);
}

export function startHistory(): void {
  byId('page-history').insertAdjacentHTML('beforeend', markup);
  startShareDialog();
  byId('history-search').addEventListener('input', renderHistoryList);
  byId('history-clear').addEventListener('click', () => void clearAll());
  byId('clips-turn-on').addEventListener('click', () => {
    invoke('set_share_clips', { on: true }).then(historyChanged, historyChangeFailed);
  });
  window.addEventListener('page', (event) => {
    const name = (event as CustomEvent).detail;
    if (name === 'history' || name === 'home') void refreshHistory();
  });
  window.addEventListener('history-settings', () => void refreshHistory());
  // The core reports the insertion before it records the entry.
  const later = () => window.setTimeout(() => void refreshHistory(), 300);
  void listen<{ outcome: { kind: string } }>('insert', ({ payload }) => {
    if (payload.outcome?.kind === 'inserted') later();
  });
  void listen<{ kind: string }>('improve', ({ payload }) => {
    if (payload.kind === 'improved') later();
  });
  void refreshHistory();
}
