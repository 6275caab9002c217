// Shared pieces of the page tests: a loopback static server over frontend/, a headless Chromium,
// and a stub of the shell's page bridge (window.__VOXLANE__) that records every invoke and lets
// a test answer commands and emit events.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from './limited.mjs';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const frontendRoot = path.join(repoRoot, 'frontend');
export const artifactsDir = path.join(repoRoot, 'test-artifacts', 'pages');

// Files the shell's asset packer takes from npm packages under external/ rather than frontend/.
export const PACKED = {
  'lucide.js': 'lucide/dist/umd/lucide.min.js',
  'fonts/inter-400.woff2': 'inter/files/inter-latin-400-normal.woff2',
  'fonts/inter-500.woff2': 'inter/files/inter-latin-500-normal.woff2',
  'fonts/inter-600.woff2': 'inter/files/inter-latin-600-normal.woff2',
  ...Object.fromEntries(['latin-ext', 'vietnamese'].flatMap((subset) => [400, 500, 600].map((w) =>
    [`fonts/inter-${subset}-${w}.woff2`, `inter/files/inter-${subset}-${w}-normal.woff2`]))),
};
// The policy the shell sends with every page: nothing inline, nothing from elsewhere.
export const STRICT_CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; connect-src 'self'; media-src 'self' data: blob:";

// The key capture's answer to Left Ctrl pressed on its own, as the native side gives it: the
// settings refuse that key alone, and the pages only show the answer.
export const LEFT_CTRL_ALONE_REFUSAL = 'err:error.activation_key_ctrl_only|left-control';

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.json': 'application/json', '.woff2': 'font/woff2', '.svg': 'image/svg+xml', '.png': 'image/png',
};

// Serves `root` on 127.0.0.1 with an ephemeral port. Returns { url, close }. Files of PACKED that
// `root` lacks come from external/. Options: csp (a Content-Security-Policy header for every answer;
// true gives STRICT_CSP). Pages record the violations they meet in window.__stub.violations.
export async function startServer(root = frontendRoot, opts = {}) {
  const csp = opts.csp === true ? STRICT_CSP : opts.csp;
  const server = http.createServer(async (req, res) => {
    try {
      const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
      let file = path.resolve(root, rel);
      if (!file.startsWith(path.resolve(root) + path.sep)) { res.writeHead(403).end(); return; }
      if (PACKED[rel]) {
        try { await fs.access(file); } catch { file = path.join(repoRoot, 'external', PACKED[rel]); }
      }
      const body = await fs.readFile(file);
      const headers = { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' };
      if (csp) headers['content-security-policy'] = csp;
      res.writeHead(200, headers);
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
//   window.__stub.hold(cmd)    later invokes of cmd wait until settled (until unhold(cmd))
//   window.__stub.settle(cmd, i, value, rejected)  answers the i-th held invoke of cmd
//   window.__stub.violations   Content-Security-Policy violations seen (see startServer's csp)
function bridgeStubSource(responses, label, version) {
  return `(() => {
    const responses = ${JSON.stringify(responses)};
    const listeners = new Map();
    const calls = [];
    const violations = [];
    const held = new Map();
    document.addEventListener('securitypolicyviolation',
      (e) => violations.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sourceFile || '') + ':' + e.lineNumber));
    const add = (ev, h) => {
      if (!listeners.has(ev)) listeners.set(ev, new Set());
      listeners.get(ev).add(h);
      return Promise.resolve(() => listeners.get(ev).delete(h));
    };
    window.__stub = {
      calls,
      violations,
      set(cmd, v) { responses[cmd] = v; },
      hold(cmd) { if (!held.has(cmd)) held.set(cmd, []); },
      unhold(cmd) { held.delete(cmd); },
      held(cmd) { return (held.get(cmd) ?? []).length; },
      settle(cmd, i, value, rejected = false) {
        const p = held.get(cmd)[i];
        if (rejected) p.reject(value); else p.resolve(value === undefined ? null : value);
      },
      emit(event, payload) { for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload }); },
    };
    window.__VOXLANE__ = {
      invoke(cmd, args) {
        calls.push({ cmd, args: args ?? null });
        if (held.has(cmd)) return new Promise((resolve, reject) => held.get(cmd).push({ resolve, reject }));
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
      app: { getVersion() { return ${version === false ? "Promise.reject('no version')" : 'Promise.resolve(' + JSON.stringify(version) + ')'}; } },
    };
  })();`;
}

// Opens `page` (e.g. "index.html") of the served front end with the bridge stub installed.
// Options: responses, label, version (false: the query fails), viewport {width, height}, clock
// (install a fixed clock), init (a script run after the stub, before the page's own scripts),
// context (more options of the browser context, e.g. locale, timezoneId, permissions).
export async function openPage(browser, baseUrl, page, opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport ?? { width: 820, height: 608 }, ...opts.context });
  if (opts.clock) {
    // A fixed clock: time stands still (1 s after the given start) until the test advances it.
    const start = opts.clock === true ? 0 : opts.clock;
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 1000);
  }
  await context.addInitScript({ content: bridgeStubSource(opts.responses ?? {}, opts.label ?? 'main', opts.version ?? '0.7.11') });
  if (opts.init) await context.addInitScript({ content: opts.init });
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

// Polls `fn` in the page (from node, so it works under a fixed clock) until it returns a truthy
// value, which it returns; fails after `ms` of real time. A page reload in between is waited out.
export async function until(page, fn, arg, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    let v;
    try {
      v = await page.evaluate(fn, arg);
    } catch (e) {
      if (!/context was destroyed|navigat/i.test(String(e && e.message))) throw e; // a reload: ask again
    }
    if (v) return v;
    if (Date.now() > end) throw new Error(`until: still false after ${ms} ms: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The commands invoked so far, by name only.
export async function commandNames(page) {
  return page.evaluate(() => window.__stub.calls.map((c) => c.cmd));
}

// Registers one server and one browser for the calling test file; the returned object carries
// them (as .server and .browser) once the file's tests run. `serverOpts` as for startServer.
export function usePages(serverOpts) {
  const shared = {};
  before(async () => {
    shared.server = await startServer(undefined, serverOpts);
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}
