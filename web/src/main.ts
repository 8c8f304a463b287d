import './main.css';

import { getVersion, invoke } from './core';
import { listen } from './event';
import { Orb } from './orb';

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

new Orb(byId<HTMLCanvasElement>('orb'));

getVersion().then(
  (version) => (byId('version').textContent = `Version ${version}`),
  () => (byId('version').textContent = ''),
);

const reply = byId('reply');
byId('show-settings').addEventListener('click', () => {
  invoke('settings_get').then(
    (settings) => (reply.textContent = JSON.stringify(settings, null, 2)),
    (sentence: string) => (reply.textContent = sentence),
  );
});

void listen('settings', ({ payload }) => (reply.textContent = JSON.stringify(payload, null, 2)));
