// The built pages in Debian's Chromium, against a stand-in for the program's
// page bridge.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { after, before, describe, it } from 'node:test';

import { chromium, type Browser, type Page } from 'playwright-core';

// Run from the repository's root, where the build puts dist/.
const dist = `${process.cwd()}/dist/`;
const types: Record<string, string> = {
  html: 'text/html',
  js: 'text/javascript',
  css: 'text/css',
  ttf: 'font/ttf',
  woff2: 'font/woff2',
};

let server: Server;
let origin: string;
let browser: Browser;

before(async () => {
  server = createServer(async (request, response) => {
    const path = new URL(request.url ?? '/', 'http://x').pathname.replace(/^\/$/, '/index.html');
    try {
      const body = await readFile(dist + path.slice(1));
      response.writeHead(200, { 'content-type': types[path.split('.').pop() ?? ''] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// A page whose bridge answers like the program: settings_get with a record,
// anything else with the core's "not found" rejection.
async function openWithBridge(path: string): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(() => {
    const sent: unknown[] = [];
    (window as unknown as { sent: unknown[] }).sent = sent;
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        quillmarsh: {
          postMessage: async (message: { cmd?: string; service?: string }) => {
            sent.push(message);
            if (message.service === 'app_version') return '0.1.1';
            if (message.cmd === 'settings_get') return '{"punctuation":true,"key":"right_ctrl"}';
            throw new Error(`Command ${message.cmd} not found`);
          },
        },
      },
    };
  });
  await page.goto(origin + path);
  return { page, errors };
}

describe('main page', () => {
  it('shows the version and the reply of a command it calls', async () => {
    const { page, errors } = await openWithBridge('/index.html');
    await page.locator('#version', { hasText: 'Version 0.1.1' }).waitFor();
    await page.click('#show-settings');
    await page.locator('#reply', { hasText: '"key": "right_ctrl"' }).waitFor();
    assert.deepEqual(await page.evaluate(() => (window as unknown as { sent: unknown[] }).sent.at(-1)), {
      cmd: 'settings_get',
      args: '{}',
    });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows an event the core emits', async () => {
    const { page } = await openWithBridge('/index.html');
    await page.locator('#version', { hasText: '0.1.1' }).waitFor();
    await page.evaluate(() =>
      (window as unknown as { __quillmarshEvent: (e: string, p: string) => void }).__quillmarshEvent(
        'settings',
        '{"key":"caps_lock"}',
      ),
    );
    await page.locator('#reply', { hasText: '"key": "caps_lock"' }).waitFor();
    await page.close();
  });

  it('declares both fonts, which load from our own files', async () => {
    const { page } = await openWithBridge('/index.html');
    // Each family is in the page's font set and has loaded (document.fonts.check()
    // is true even for a family the page never declared).
    const loaded = await page.evaluate(async () => {
      await document.fonts.load('16px Vazirmatn', 'سلام');
      await document.fonts.load('16px Commissioner', 'Hello');
      const loadedFamilies = new Set<string>();
      document.fonts.forEach((face) => {
        if (face.status === 'loaded') loadedFamilies.add(face.family.replace(/"/g, ''));
      });
      return ['Vazirmatn', 'Commissioner'].map((family) => loadedFamilies.has(family));
    });
    assert.deepEqual(loaded, [true, true]);
    await page.close();
  });
});

describe('pill page', () => {
  it('follows the stream inside the program', async () => {
    const { page, errors } = await openWithBridge('/pill.html');
    // The pill listens once its bridge modules have loaded: emit until it shows.
    await page.waitForFunction(() => {
      const deliver = (window as unknown as { __quillmarshEvent?: (e: string, p: string) => void }).__quillmarshEvent;
      deliver?.('stream', '{"id":1,"kind":"partial","text":"سلام دنیا"}');
      return document.getElementById('text')?.textContent === 'سلام دنیا';
    });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('plays the demo in a plain browser, without loading the bridge', async () => {
    const page = await browser.newPage();
    await page.goto(origin + '/pill.html');
    await page.locator('#text', { hasText: 'سلام' }).waitFor();
    const loaded = await page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name));
    assert.ok(loaded.some((name) => name.includes('/pill-demo-')));
    assert.ok(!loaded.some((name) => name.includes('/core-') || name.includes('/event-')));
    await page.close();
  });
});
