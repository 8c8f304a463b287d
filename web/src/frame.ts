// The main window's frame: the seven pages and the sidebar that switches
// between them, the confirm dialog, and the routines that several pages
// share (key names and choices, the microphone list).

import { invoke } from './core';
import { newestReplyPerKey } from './loader';

export const pageNames = ['home', 'styles', 'vocabulary', 'snippets', 'history', 'account', 'settings'] as const;
export type PageName = (typeof pageNames)[number];

export const isPageName = (name: string): name is PageName => (pageNames as readonly string[]).includes(name);

export interface AccountView {
  signed_in: boolean;
  email: string | null;
}

// The payload of the core's "account" event.
export type AccountNotice = ({ kind: 'state' } & AccountView) | { kind: 'message'; ok: boolean; text: string };

// Page-wide state, shared by the sections of the page.
export const pageState: { currentAccount: AccountView; testToken: boolean } = {
  currentAccount: { signed_in: false, email: null },
  testToken: false,
};

export const keyChoices = [
  { key: 'right_ctrl', label: 'Right Ctrl', note: 'Still works as Ctrl in shortcuts.' },
  { key: 'right_shift', label: 'Right Shift', note: 'Still works as Shift for capitals.' },
  { key: 'caps_lock', label: 'Caps Lock', note: 'Caps Lock then no longer switches capitals.' },
] as const;

export const keyLabel = (key: unknown): string => keyChoices.find((choice) => choice.key === key)?.label ?? 'Right Ctrl';

export const byId = <T extends HTMLElement = HTMLElement>(id: string): T => document.getElementById(id) as T;

// Makes the named page the visible one and remembers it in the address.
export function showPage(name: PageName): void {
  for (const page of pageNames) byId(`page-${page}`).hidden = page !== name;
  for (const button of document.querySelectorAll<HTMLElement>('button[data-page]')) {
    button.classList.toggle('active', button.dataset.page === name);
  }
  location.hash = name;
  window.dispatchEvent(new CustomEvent('page', { detail: name }));
}

// The page that the address names, else home.
export function startPage(hash = location.hash): PageName {
  const name = hash.replace(/^#/, '');
  return isPageName(name) ? name : 'home';
}

export interface AskOptions {
  title: string;
  message: string;
  confirm?: string;
  info?: boolean;
  danger?: boolean;
}

// Shows the confirm dialog; true when the user confirmed. Never rejects.
export function askDialog({ title, message, confirm = 'OK', info = false, danger = false }: AskOptions): Promise<boolean> {
  const dialog = byId<HTMLDialogElement>('ask-dialog');
  const ok = byId<HTMLButtonElement>('ask-ok');
  const cancel = byId<HTMLButtonElement>('ask-cancel');
  // A question still open is answered no before the next one is asked.
  if (dialog.open) dialog.close();
  byId('ask-title').textContent = title;
  byId('ask-message').textContent = message;
  ok.textContent = confirm;
  ok.classList.toggle('danger', danger);
  cancel.hidden = info;
  return new Promise((resolve) => {
    let answer = false;
    const onOk = () => (answer = true);
    const onCancel = () => dialog.close();
    // A click on the dialog element itself is a click on its backdrop or
    // its bare spacing, not on its content.
    const onBackdrop = (event: MouseEvent) => {
      if (event.target === dialog) dialog.close();
    };
    const onClose = () => {
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      dialog.removeEventListener('click', onBackdrop);
      dialog.removeEventListener('close', onClose);
      resolve(answer);
    };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    dialog.addEventListener('click', onBackdrop);
    dialog.addEventListener('close', onClose);
    dialog.showModal();
    (info ? ok : cancel).focus();
  });
}

// A message with only an OK button, such as a failure's sentence.
export async function infoDialog(title: string, message: string): Promise<void> {
  await askDialog({ title, message, info: true });
}

export function relabelKeys(key: unknown): void {
  const label = keyLabel(key);
  for (const element of document.querySelectorAll('.key-name')) element.textContent = label;
}

const saveKey = newestReplyPerKey<HTMLElement, [string], unknown>((key) => invoke('settings_set_key', { key }));

// Fills `container` with the three keys as a radio group; a new choice is
// saved at once. A failed save shows nothing and leaves the labels alone.
export function renderKeyChoices(container: HTMLElement, current: unknown, onChange?: (key: string) => void): void {
  const group = `${container.id}-key`;
  container.replaceChildren(
    ...keyChoices.map(({ key, label, note }) => {
      const choice = document.createElement('label');
      choice.className = 'choice';
      const radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = group;
      radio.value = key;
      radio.checked = key === current;
      radio.addEventListener('change', () => {
        if (!radio.checked) return;
        saveKey(container, key).then(
          () => {
            relabelKeys(key);
            onChange?.(key);
          },
          () => {},
        );
      });
      const text = document.createElement('span');
      const title = document.createElement('strong');
      title.textContent = label;
      const line = document.createElement('span');
      line.className = 'muted small';
      line.textContent = note;
      text.append(title, line);
      choice.append(radio, text);
      return choice;
    }),
  );
}

const listMicrophones = newestReplyPerKey<HTMLSelectElement, [], string[]>(() => invoke<string[]>('microphones'));

// Fills a selection list with the system default, every microphone, and the
// saved one when it is not connected; selects the saved one.
export async function fillMicrophones(select: HTMLSelectElement, saved: string | null | undefined): Promise<void> {
  let names: string[];
  try {
    names = await listMicrophones(select);
  } catch {
    return; // the list stays as it was
  }
  const option = (text: string, value: string) => {
    const element = document.createElement('option');
    element.textContent = text;
    element.value = value;
    return element;
  };
  const options = [option('System default', ''), ...names.map((name) => option(name, name))];
  if (saved && !names.includes(saved)) options.push(option(`${saved} (not connected)`, saved));
  select.replaceChildren(...options);
  select.value = saved ?? '';
}

// A control that opens something on the desktop (the sound settings, the
// log folder, a message to support): the core's sentence shows in `line`
// when nothing could open it (until the next click). A link is opened by
// the core too, which is how its failure can be told.
export function wireOpener(control: HTMLElement, command: string, line: HTMLElement): void {
  control.addEventListener('click', (event) => {
    event.preventDefault();
    line.hidden = true;
    invoke(command).catch((error: unknown) => {
      line.textContent = String(error);
      line.hidden = false;
    });
  });
}

// Sidebar clicks switch pages; the page of the address (kept across a
// reload of the document) is shown first.
export function startFrame(): void {
  for (const button of document.querySelectorAll<HTMLElement>('button[data-page]')) {
    button.addEventListener('click', () => {
      const name = button.dataset.page ?? '';
      if (isPageName(name)) showPage(name);
    });
  }
  showPage(startPage());
}
