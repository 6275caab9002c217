// Shared pieces of the page tests: a loopback static server over frontend/, a headless Chromium,
// and a stub of the shell's page bridge (window.__VOXLANE__) that records every invoke and lets
// a test answer commands and emit events.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const frontendRoot = path.join(repoRoot, 'frontend');
export const artifactsDir = path.join(repoRoot, 'test-artifacts', 'pages');

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.json': 'application/json', '.woff2': 'font/woff2', '.svg': 'image/svg+xml', '.png': 'image/png',
};

// Serves `root` on 127.0.0.1 with an ephemeral port. Returns { url, close }.
export async function startServer(root = frontendRoot) {
  const server = http.createServer(async (req, res) => {
    try {
      const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
      const file = path.resolve(root, rel);
      if (!file.startsWith(path.resolve(root) + path.sep)) { res.writeHead(403).end(); return; }
      const body = await fs.readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
}

// Init script installing the bridge stub. `responses` maps a command name to a value (the
// answer), or to { reject: text }. Unlisted commands answer null. In the page:
//   window.__stub.calls        every invoke as { cmd, args }
//   window.__stub.emit(ev, p)  delivers an event to every listener of `ev`
//   window.__stub.set(cmd, v)  changes an answer
function bridgeStubSource(responses, label, version) {
  return `(() => {
    const responses = ${JSON.stringify(responses)};
    const listeners = new Map();
    const calls = [];
    const add = (ev, h) => {
      if (!listeners.has(ev)) listeners.set(ev, new Set());
      listeners.get(ev).add(h);
      return Promise.resolve(() => listeners.get(ev).delete(h));
    };
    window.__stub = {
      calls,
      set(cmd, v) { responses[cmd] = v; },
      emit(event, payload) { for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload }); },
    };
    window.__VOXLANE__ = {
      invoke(cmd, args) {
        calls.push({ cmd, args: args ?? null });
        const r = Object.prototype.hasOwnProperty.call(responses, cmd) ? responses[cmd] : null;
        if (r && typeof r === 'object' && 'reject' in r) return Promise.reject(r.reject);
        return Promise.resolve(r === undefined ? null : JSON.parse(JSON.stringify(r)));
      },
      listen: add,
      window: {
        label: ${JSON.stringify(label)},
        startDragging() { calls.push({ cmd: 'window.startDragging', args: null }); return Promise.resolve(); },
        toggleMaximize() { calls.push({ cmd: 'window.toggleMaximize', args: null }); return Promise.resolve(); },
        setSize(w, h) { calls.push({ cmd: 'window.setSize', args: { w, h } }); return Promise.resolve(); },
        center() { calls.push({ cmd: 'window.center', args: null }); return Promise.resolve(); },
        setFocus() { calls.push({ cmd: 'window.setFocus', args: null }); return Promise.resolve(); },
        onMoved(h) { return add('__moved', h); },
      },
      app: { getVersion() { return Promise.resolve(${JSON.stringify(version)}); } },
    };
  })();`;
}

// Opens `page` (e.g. "index.html") of the served front end with the bridge stub installed.
// Options: responses, label, version, viewport {width, height}, clock (install a fixed clock).
export async function openPage(browser, baseUrl, page, opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport ?? { width: 820, height: 608 } });
  if (opts.clock) await context.clock.install({ time: opts.clock === true ? 0 : opts.clock });
  await context.addInitScript({ content: bridgeStubSource(opts.responses ?? {}, opts.label ?? 'main', opts.version ?? '0.7.11') });
  const p = await context.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(e));
  await p.goto(`${baseUrl}/${page}`);
  return { page: p, context, errors, calls: () => p.evaluate(() => window.__stub.calls) };
}

// Keeps a screenshot under test-artifacts/pages/ (never committed).
export async function keepScreenshot(page, name) {
  await fs.mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}
