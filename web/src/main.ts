// The main window's page. Its sections start in a fixed order, each issuing
// its own commands and listening to its own events without waiting for the
// others.
import './main.css';

import { getVersion } from './core';
import { byId, startFrame } from './frame';
import { createWelcomeOrb } from './welcome-orb';

// 1. The frame: sidebar and the start page.
startFrame();

// The version in the sidebar.
getVersion().then(
  (version) => (byId('version').textContent = `v${version}`),
  () => {},
);

createWelcomeOrb();
