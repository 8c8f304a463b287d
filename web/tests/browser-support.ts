// The built pages served from a local server to Debian's Chromium, for the
// page tests. Run from the repository's root, where the build puts dist/.
import { mkdir, readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';

import { chromium, type Browser } from 'playwright-core';

export const root = process.cwd();
export const build = process.env.QM_BUILD_DIR ?? 'build';
export const screenshots = `${root}/${build}/screenshots`;

const types: Record<string, string> = {
  html: 'text/html',
  js: 'text/javascript',
  css: 'text/css',
  ttf: 'font/ttf',
  woff2: 'font/woff2',
};

export const distFile = (path: string): string => `${root}/dist/${path === '/' ? 'index.html' : path.slice(1)}`;

export interface ServedPages {
  origin: string;
  browser: Browser;
  close: () => Promise<void>;
}

// Serves the file `fileFor` names for each path, and launches the browser.
export async function servePages(fileFor: (path: string) => string = distFile): Promise<ServedPages> {
  await mkdir(screenshots, { recursive: true });
  const server = createServer(async (request, response) => {
    const file = fileFor(new URL(request.url ?? '/', 'http://x').pathname);
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': types[file.split('.').pop() ?? ''] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const browser = await chromium.launch({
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
  return {
    origin,
    browser,
    close: async () => {
      await browser.close();
      server.close();
    },
  };
}
