// The snippets page: one form adds a snippet or edits the chosen one; the
// list below shows every snippet with Edit and Remove. The core checks and
// stores; its refusals are shown as they come.
import './lists.css';

import { invoke } from '../core';
import { byId } from '../frame';
import { newestReplyOnly } from '../loader';

const markup = `
  <p class="muted">Say a short phrase, get a longer text: your address, a signature, a template. The phrase is replaced wherever you say it, so pick one you wouldn’t say otherwise.</p>
  <form id="snippet-form" class="card snippet-form">
    <input id="snippet-trigger" type="text" placeholder="When I say… (for example: آدرس من)" maxlength="60" autocomplete="off" dir="auto" />
    <textarea id="snippet-text" rows="3" placeholder="Insert this text" maxlength="5000" dir="auto"></textarea>
    <label class="check-line"><input id="snippet-exact" type="checkbox" checked /> Keep exactly as written (no Clean or Formal)</label>
    <div class="row end">
      <button id="snippet-cancel" type="button" hidden>Cancel</button>
      <button id="snippet-save" type="submit" class="primary">Add snippet</button>
    </div>
  </form>
  <p id="snippet-error" class="notice bad" hidden></p>
  <ul id="snippet-list" class="list snippets"></ul>
  <p id="snippet-empty" class="empty" hidden>No snippets yet.</p>`;

export interface Snippet {
  id: string;
  trigger: string;
  text: string;
  exact: boolean;
}

let editingSnippet: Snippet | null = null;

const trigger = () => byId<HTMLInputElement>('snippet-trigger');
const text = () => byId<HTMLTextAreaElement>('snippet-text');
const exact = () => byId<HTMLInputElement>('snippet-exact');

export function showSnippetError(message?: string): void {
  const line = byId('snippet-error');
  line.textContent = message ?? '';
  line.hidden = !message;
}

export function resetSnippetForm(): void {
  editingSnippet = null;
  trigger().value = '';
  text().value = '';
  exact().checked = true;
  byId('snippet-save').textContent = 'Add snippet';
  byId('snippet-cancel').hidden = true;
}

function edit(snippet: Snippet): void {
  editingSnippet = snippet;
  trigger().value = snippet.trigger;
  text().value = snippet.text;
  exact().checked = snippet.exact;
  byId('snippet-save').textContent = 'Save';
  byId('snippet-cancel').hidden = false;
  trigger().focus();
}

function button(label: string, onClick: () => void): HTMLButtonElement {
  const element = document.createElement('button');
  element.type = 'button';
  element.textContent = label;
  element.addEventListener('click', onClick);
  return element;
}

export function renderSnippets(snippets: Snippet[]): void {
  byId('snippet-list').replaceChildren(
    ...snippets.map((snippet) => {
      const item = document.createElement('li');
      const word = document.createElement('div');
      word.className = 'word';
      const phrase = document.createElement('strong');
      phrase.dir = 'auto';
      phrase.textContent = snippet.trigger;
      const body = document.createElement('div');
      body.className = 'muted snippet-text';
      body.dir = 'auto';
      body.textContent = snippet.text;
      word.append(phrase, body);
      const remove = button('Remove', () => {
        invoke('snippets_remove', { id: snippet.id }).then(
          () => {
            if (editingSnippet?.id === snippet.id) resetSnippetForm();
            loadSnippets();
          },
          (error: unknown) => showSnippetError(String(error)),
        );
      });
      item.append(word, button('Edit', () => edit(snippet)), remove);
      return item;
    }),
  );
  byId('snippet-empty').hidden = snippets.length > 0;
}

const listSnippets = newestReplyOnly(() => invoke<Snippet[]>('snippets_list'));

export function loadSnippets(): void {
  listSnippets().then(renderSnippets, () => {});
}

export function startSnippets(): void {
  byId('page-snippets').insertAdjacentHTML('beforeend', markup);
  byId('snippet-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const fields = { trigger: trigger().value, text: text().value, exact: exact().checked };
    const saving = editingSnippet
      ? invoke('snippets_update', { snippet: { ...editingSnippet, ...fields } })
      : invoke('snippets_add', fields);
    saving.then(
      () => {
        showSnippetError();
        resetSnippetForm();
        loadSnippets();
      },
      (error: unknown) => showSnippetError(String(error)),
    );
  });
  byId('snippet-cancel').addEventListener('click', () => {
    resetSnippetForm();
    showSnippetError();
  });
  loadSnippets();
}
