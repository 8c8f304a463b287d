// The vocabulary page: names and terms the core listens for and writes as
// typed. Every check and the storage are the core's; its refusals are shown
// as they come, and every change reloads the list.
import './lists.css';

import { invoke } from '../core';
import { byId } from '../frame';
import { newestReplyOnly } from '../loader';

const capacity = 500;

const markup = `
  <p class="muted">Names and terms that must come out right: people, products, English words. Quillmarsh listens for them, and writes them exactly as you type them here (so “GitHub”, not “github”).</p>
  <form id="vocab-form" class="row add">
    <input id="vocab-input" type="text" placeholder="Add a word or phrase" maxlength="60" autocomplete="off" spellcheck="false" dir="auto" />
    <button type="submit" class="primary">Add</button>
  </form>
  <p id="vocab-error" class="notice bad" hidden></p>
  <ul id="vocab-list" class="list"></ul>
  <p id="vocab-empty" class="empty" hidden>No words yet. Add a name or term you use often.</p>
  <p id="vocab-count" class="muted small"></p>`;

interface VocabularyEntry {
  id: string;
  text: string;
  added: number;
}

export function showVocabularyError(text?: string): void {
  const line = byId('vocab-error');
  line.textContent = text ?? '';
  line.hidden = !text;
}

export function renderVocabulary(entries: VocabularyEntry[]): void {
  byId('vocab-list').replaceChildren(
    ...[...entries].reverse().map((entry) => {
      const item = document.createElement('li');
      const word = document.createElement('span');
      word.className = 'word';
      word.dir = 'auto';
      word.textContent = entry.text;
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.textContent = 'Remove';
      remove.setAttribute('aria-label', `Remove ${entry.text}`);
      remove.addEventListener('click', () => {
        invoke('vocabulary_remove', { id: entry.id }).then(
          () => {
            showVocabularyError();
            loadVocabulary();
          },
          (error: unknown) => showVocabularyError(String(error)),
        );
      });
      item.append(word, remove);
      return item;
    }),
  );
  byId('vocab-empty').hidden = entries.length > 0;
  byId('vocab-count').textContent = entries.length > 0 ? `${entries.length} of ${capacity}` : '';
}

const listVocabulary = newestReplyOnly(() => invoke<VocabularyEntry[]>('vocabulary_list'));

export function loadVocabulary(): void {
  listVocabulary().then(renderVocabulary, () => {});
}

export function startVocabulary(): void {
  byId('page-vocabulary').insertAdjacentHTML('beforeend', markup);
  const input = byId<HTMLInputElement>('vocab-input');
  byId('vocab-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const text = input.value;
    if (text.trim() === '') return;
    invoke('vocabulary_add', { text }).then(
      () => {
        input.value = '';
        showVocabularyError();
        loadVocabulary();
      },
      (error: unknown) => showVocabularyError(String(error)),
    ).finally(() => input.focus());
  });
  loadVocabulary();
}
