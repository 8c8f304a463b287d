// The main window's page. Its sections start in a fixed order, each issuing
// its own commands and listening to its own events without waiting for the
// others.
import './main.css';

import { getVersion } from './core';
import { byId, startFrame } from './frame';
import { startAccount } from './pages/account';
import { startHistory } from './pages/history';
import { startHome } from './pages/home';
import { startOnboarding } from './pages/onboarding';
import { installUpdate, startSettings } from './pages/settings';
import { startSnippets } from './pages/snippets';
import { startStyles } from './pages/styles';
import { startVocabulary } from './pages/vocabulary';

// 1. The frame: sidebar and the start page.
startFrame();

// The version in the sidebar.
getVersion().then(
  (version) => (byId('version').textContent = `v${version}`),
  () => {},
);

startAccount();
startHome(() => void installUpdate());
startVocabulary();
startSettings(); // with the update state and the version of the help card
startStyles();
startSnippets();
startHistory(); // with the home page's week
startOnboarding();
