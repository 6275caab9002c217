// The loopback server's sign-in page in a real browser: opening it signs nobody in, pressing its
// button sends the browser on to voxlane with a token, and another web page gets nothing, neither
// with an image of the page's address nor by posting the page's own form.
import { test, before, after } from './lib/limited.mjs';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './lib/harness.mjs';

const root = path.resolve(import.meta.dirname, '../..');
const SERVER = process.env.VOXLANE_TEST_SERVER ?? path.join(root, 'build/asan/tools/test_server/voxlane-test-server');

let server;
let browser;

before(async () => {
  assert.ok(fs.existsSync(SERVER), `${SERVER} is not built (scripts/build asan voxlane-test-server)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voxlane-sign-in-'));
  const portFile = path.join(dir, 'port');
  const child = spawn(SERVER, ['--data-dir', path.join(dir, 'data'), '--port-file', portFile], {
    stdio: 'ignore', env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
  });
  let ended = null;
  child.on('exit', (code, signal) => { ended = signal ?? `status ${code}`; });
  for (let i = 0; i < 400 && ended === null && !fs.existsSync(portFile); i++) await new Promise((r) => setTimeout(r, 50));
  if (!fs.existsSync(portFile)) {
    child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
    assert.fail(ended === null
      ? `${SERVER} wrote no port file (${portFile}) within 20 s`
      : `${SERVER} ended (${ended}) before it wrote its port file (${portFile})`);
  }
  const url = `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;
  server = {
    url,
    tokens: () => Object.keys(JSON.parse(fs.readFileSync(path.join(dir, 'data/accounts.json'), 'utf8')).tokens ?? {}),
    stop: () => { child.kill(); fs.rmSync(dir, { recursive: true, force: true }); },
  };
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.stop();
});

// Whether `r` is the server's answer to a sign-in form.
const isSignIn = (r) => r.url().startsWith(server.url + '/auth/login') && r.request().method() === 'POST';

// The answers of `page` to the server's sign-in, as "STATUS LOCATION".
function answers(page) {
  const seen = [];
  page.on('response', (r) => {
    if (isSignIn(r)) seen.push(`${r.status()} ${r.headers().location ?? ''}`);
  });
  return seen;
}

test('the page signs in only when its button is pressed, shows who is signed in and sends the browser on to voxlane', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = answers(page);
  await page.goto(`${server.url}/auth/login?nonce=n-own`);
  assert.equal(await page.textContent('button'), 'Sign in');
  assert.deepEqual(server.tokens(), [], 'opening the page signs nobody in');
  await Promise.all([page.waitForResponse(isSignIn), page.click('button')]);
  assert.deepEqual(seen, ['200 ']);
  assert.equal(server.tokens().length, 1);
  // The tab shows that the sign-in worked, with the way back to voxlane; the page itself goes on to
  // voxlane at once (its refresh), so the hand-over needs no click.
  await page.waitForSelector('text=Signed in as');
  assert.equal((await page.textContent('body')).trim(), 'Signed in as newcomer@example.com. Return to voxlane');
  const link = /^voxlane:\/\/callback\?nonce=n-own&token=tok-[0-9a-f]{32}&email=newcomer%40example\.com&plan=free$/;
  assert.match(await page.getAttribute('a', 'href'), link);
  const refresh = await page.getAttribute('meta[http-equiv="refresh"]', 'content');
  assert.match(refresh.replace(/^0;url=/, ''), link);
  assert.ok(refresh.startsWith('0;url='));
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await page.title(), 'Signed in', 'the tab stays on the signed-in page');
  await context.close();
});

test("another web page gets nothing: not by an image of the page's address, not by posting the page's own form", async () => {
  const before = server.tokens().length;
  // The form as the page holds it, key included (more than another page can ever read).
  const form = await (await fetch(`${server.url}/auth/login?nonce=n-page`)).text();
  const key = form.match(/name="form_key" value="([0-9a-f]+)"/)[1];
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = answers(page);
  await page.route('http://evil.example/', (route) => route.fulfill({
    contentType: 'text/html',
    body: `<img src="${server.url}/auth/login?nonce=n-img">
      <form id="f" method="post" action="${server.url}/auth/login">
        <input name="nonce" value="n-page"><input name="form_key" value="${key}"></form>
      <script>setTimeout(() => f.submit(), 300)</script>`,
  }));
  await page.goto('http://evil.example/');
  await page.waitForURL(`${server.url}/auth/login`);
  assert.deepEqual(seen.map((s) => s.split(' ')[0]), ['403']);
  assert.match(await page.textContent('body'), /only from this server's own page, not from http:\/\/evil\.example/);
  assert.equal(server.tokens().length, before);
  await context.close();
});
