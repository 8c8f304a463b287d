// The styles page: the writing style of each kind of app, and the switch
// that turns the rewrite after inserting off altogether.
import './styles.css';

import { invoke } from '../core';
import { byId, infoDialog } from '../frame';
import { newestReplyOnly } from '../loader';

const markup = `
  <p class="muted">How your text is written in each kind of app. <b>Clean</b> removes fillers and repeats and keeps your words; <b>Formal</b> writes proper written Persian, as in an email; <b>As spoken</b> leaves it as you said it. The text goes in at once, and the better version replaces it a moment later if you haven’t typed or clicked since (Ctrl+Z then takes it out and doesn’t bring back what you said; History keeps both while it is on).</p>
  <div id="styles-list" class="card styles"></div>
  <label class="switch top-gap">
    <input id="set-improve" type="checkbox" />
    <span><strong>Improve after inserting</strong><span class="muted">Off: everything goes in as spoken.</span></span>
  </label>`;

// The programs named are those the core's category rules put in each kind
// on this desktop.
const categories: Record<string, { label: string; apps: string }> = {
  email: { label: 'Email', apps: 'Thunderbird, Evolution, Geary, KMail, Gmail and Outlook in a browser' },
  messaging: { label: 'Messaging', apps: 'WhatsApp, Telegram, Slack, Teams, Discord' },
  documents: { label: 'Documents and notes', apps: 'LibreOffice, gedit, Kate, Mousepad, Obsidian, Notion, Google Docs' },
  code: { label: 'Code and terminals', apps: 'VS Code, Cursor, Zed, JetBrains, GNOME Terminal, Konsole' },
  other: { label: 'Everything else', apps: 'Any app that isn’t in a group above' },
};

const styleChoices = [
  ['as_spoken', 'As spoken'],
  ['clean', 'Clean'],
  ['formal', 'Formal'],
] as const;

interface CategoryStyle {
  category: string;
  style: string;
}

// A refused save is shown with the core's sentence: the user would
// otherwise believe the choice was kept.
const showSaveFailure = (error: unknown) => infoDialog('Couldn’t save that', String(error));

function styleRow({ category, style }: CategoryStyle): HTMLElement {
  const texts = categories[category] ?? { label: category, apps: '' };
  const row = document.createElement('div');
  row.className = 'style-row';
  const left = document.createElement('div');
  const label = document.createElement('strong');
  label.textContent = texts.label;
  const apps = document.createElement('div');
  apps.className = 'muted small';
  apps.textContent = texts.apps;
  left.append(label, apps);
  const select = document.createElement('select');
  select.setAttribute('aria-label', `Style for ${texts.label}`);
  for (const [value, text] of styleChoices) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = text;
    select.append(option);
  }
  select.value = style;
  select.addEventListener('change', () => {
    invoke('styles_set', { category, style: select.value }).catch(showSaveFailure);
  });
  row.append(left, select);
  return row;
}

const listStyles = newestReplyOnly(() => invoke<CategoryStyle[]>('styles_get'));
const improveSetting = newestReplyOnly(() => invoke<{ improve: boolean }>('settings_get'));

export async function loadStyles(): Promise<void> {
  try {
    byId('styles-list').replaceChildren(...(await listStyles()).map(styleRow));
    byId<HTMLInputElement>('set-improve').checked = (await improveSetting()).improve;
  } catch {
    // the rows and the switch keep what they showed
  }
}

export function startStyles(): void {
  byId('page-styles').insertAdjacentHTML('beforeend', markup);
  const improve = byId<HTMLInputElement>('set-improve');
  improve.addEventListener('change', () => {
    invoke('set_improve', { on: improve.checked }).catch(showSaveFailure);
  });
  window.addEventListener('page', (event) => {
    if ((event as CustomEvent).detail === 'styles') void loadStyles();
  });
  void loadStyles();
}
