// The dashboard: its frame (layouts, session events, account check, update offer, notices, links)
// and its settings, account, logs and dictionary pages.
import { test, describe } from './lib/limited.mjs';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePages, openPage, keepScreenshot, until, commandNames, frontendRoot, LEFT_CTRL_ALONE_REFUSAL } from './lib/harness.mjs';

const shared = usePages({ csp: true });

const VIEW = { width: 820, height: 608 };
const SIGNED_IN = {
  state: 'authenticated',
  info: { email: 'ada@example.com', role: 'user', logged_in: true, banned: false, plan: 'pro', source: null, planLabel: 'Pro' },
};
const BASE = {
  cmd_get_config: {
    behavior: { language: 'en', input_device: null, mute_on_recording: false, activation_key: 'right-control' },
    api: { model: '' }, keyboard: { default_activation_key: 'right-control', uses_altgr: true },
  },
  cmd_get_platform: 'linux',
  cmd_list_input_devices: ['USB Mic', 'Webcam <Mic>'],
  cmd_get_languages: [['id', 'Bahasa Indonesia'], ['de', 'Deutsch'], ['en', 'English'], ['ja', '日本語']],
  cmd_get_autostart: true,
  cmd_get_session_status: SIGNED_IN,
  cmd_get_usage: { total_requests: 12, total_audio_duration_ms: 90000 },
  cmd_take_setup_completed_notice: false,
  cmd_get_activity_log: [],
  cmd_get_dictionary: { entries: [] },
};

// Opens the dashboard and waits until its start-up has settled the session (or `settled` holds).
async function openDash(responses = {}, opts = {}) {
  const o = await openPage(shared.browser, shared.server.url, 'dashboard.html', {
    viewport: VIEW, label: 'dashboard', responses: { ...BASE, ...responses },
    context: { locale: 'en-GB', timezoneId: 'UTC', permissions: ['clipboard-read', 'clipboard-write'] }, ...opts,
  });
  if (opts.settled !== false) {
    await until(o.page, opts.ready ?? (() => _authState !== 'checking' && document.querySelector('#lang-select option')));
  }
  return o;
}
// A mono 16-bit WAV of `samples` samples of silence at 8 kHz.
function wavOf(samples) {
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0); wav.writeUInt32LE(36 + samples * 2, 4); wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16); wav.writeUInt16LE(1, 20); wav.writeUInt16LE(1, 22); wav.writeUInt32LE(8000, 24);
  wav.writeUInt32LE(16000, 28); wav.writeUInt16LE(2, 32); wav.writeUInt16LE(16, 34); wav.write('data', 36); wav.writeUInt32LE(samples * 2, 40);
  return wav;
}
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const visible = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !!el && !el.closest('.hidden');
}, id);
const count = async (page, cmd) => (await commandNames(page)).filter((c) => c === cmd).length;
const argsOf = (page, cmd) => page.evaluate((c) => window.__stub.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const set = (page, cmd, value) => page.evaluate(([c, v]) => window.__stub.set(c, v), [cmd, value]);
const settle = (page, cmd, i, value, rejected = false) =>
  page.evaluate(([c, n, v, r]) => window.__stub.settle(c, n, v, r), [cmd, i, value, rejected]);
const windowCalls = async (page) => (await page.evaluate(() => window.__stub.calls))
  .filter((c) => c.cmd.startsWith('window.')).map((c) => (c.args ? `${c.cmd}(${c.args.w}x${c.args.h})` : c.cmd));

describe('dashboard: frame', () => {
  test('signed in: overlays gone, 820x608 centred and focused, versions, lang, no policy violation', async () => {
    const { page, context, errors } = await openDash();
    assert.equal(await visible(page, 'checking-overlay'), false);
    assert.equal(await visible(page, 'login-overlay'), false);
    assert.deepEqual(await windowCalls(page), ['window.setSize(820x608)', 'window.center', 'window.setFocus']);
    assert.equal(await text(page, 'version-label'), 'v0.7.11');
    assert.equal(await text(page, 'settings-version-label'), 'v0.7.11');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.ok(await visible(page, 'page-settings'));
    assert.ok(await page.evaluate(() => document.querySelectorAll('svg.lucide').length >= 10), 'icons drawn');
    const names = await commandNames(page);
    for (const [a, b] of [['cmd_get_config', 'cmd_get_platform'], ['cmd_get_platform', 'cmd_list_input_devices'], ['cmd_get_platform', 'cmd_get_session_status']]) {
      assert.ok(names.indexOf(a) < names.indexOf(b), `${a} before ${b}`);
    }
    await keepScreenshot(page, 'dashboard-settings');
    assert.deepEqual(await page.evaluate(() => window.__stub.violations), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the document language follows the language shown; a failed version query keeps the built-in labels', async () => {
    const cfg = structuredClone(BASE.cmd_get_config);
    cfg.behavior.language = 'de';
    const { page, context } = await openDash({ cmd_get_config: cfg }, { version: false });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
    assert.equal(await text(page, 'version-label'), 'v0.1.0');
    assert.equal(await text(page, 'settings-version-label'), 'v0.0.0');
    await context.close();
  });

  test('signed out: the sign-in overlay at 380x480; its sign-in shows progress and a localised failure', async () => {
    const { page, context } = await openDash({ cmd_get_session_status: { state: 'unauthenticated' }, cmd_login: { reject: 'err:error.network' } });
    assert.ok(await visible(page, 'login-overlay'));
    assert.equal(await visible(page, 'overlay-reason'), false);
    assert.deepEqual(await windowCalls(page), ['window.setSize(380x480)']);
    await page.setViewportSize({ width: 380, height: 480 });
    await keepScreenshot(page, 'dashboard-signed-out');
    await page.click('#overlay-login-btn');
    await until(page, () => document.getElementById('overlay-login-status').textContent.startsWith('Login failed'));
    assert.equal(await text(page, 'overlay-login-status'), 'Login failed: Network error. Check your connection and try again.');
    assert.ok(await page.evaluate(() => document.getElementById('overlay-login-status').classList.contains('error')));
    await context.close();
  });

  test('signed out, no browser takes the sign-in page: the overlay says why in red and shows the address to open by hand', async () => {
    const address = 'https://api.voxlane.app/auth/login?nonce=0123456789abcdef0123456789abcdef';
    const { page, context } = await openDash({
      cmd_get_session_status: { state: 'unauthenticated' },
      cmd_login: { opened: false, address, reason: 'xdg-open ended with exit status 4' },
    });
    assert.equal(await visible(page, 'overlay-login-address'), false);
    await page.click('#overlay-login-btn');
    await until(page, () => !document.getElementById('overlay-login-address').classList.contains('hidden'));
    assert.equal(await text(page, 'overlay-login-status'),
      'No browser opened the sign-in page (xdg-open ended with exit status 4). Open this address in your browser:');
    assert.ok(await page.evaluate(() => document.getElementById('overlay-login-status').classList.contains('error')));
    assert.equal(await page.evaluate(() => document.getElementById('overlay-login-address').value), address);
    await page.click('#overlay-login-address');
    assert.equal(await page.evaluate(() => {
      const el = document.getElementById('overlay-login-address');
      return el.value.slice(el.selectionStart, el.selectionEnd);
    }), address, 'selected to copy');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('overlay-login-address')).userSelect), 'text');
    await page.setViewportSize({ width: 380, height: 480 });
    await keepScreenshot(page, 'dashboard-sign-in-by-hand');
    // A browser that opens it next time: the address goes away.
    await set(page, 'cmd_login', null);
    await page.click('#overlay-login-btn');
    await until(page, () => document.getElementById('overlay-login-status').textContent === 'Complete login in your browser.');
    assert.equal(await visible(page, 'overlay-login-address'), false);
    await context.close();
  });

  test('five session-expired copies end signed out with the reason; each copy empties the status line', async () => {
    const { page, context } = await openDash({ cmd_login: null });
    await emit(page, 'session-expired');
    await page.click('#overlay-login-btn');
    await until(page, () => document.getElementById('overlay-login-status').textContent !== 'Opening browser...');
    assert.equal(await text(page, 'overlay-login-status'), 'Complete login in your browser.');
    for (let i = 0; i < 4; i++) await emit(page, 'session-expired');
    assert.ok(await visible(page, 'login-overlay'));
    assert.ok(await visible(page, 'overlay-reason'));
    assert.equal(await text(page, 'overlay-login-status'), '');
    assert.equal(await visible(page, 'account-info'), false);
    await page.setViewportSize({ width: 380, height: 480 });
    await keepScreenshot(page, 'dashboard-session-expired');
    await context.close();
  });

  test('a session kept for another server: the overlay says why and names that server (when the session does), until the settings are right', async () => {
    const KEPT = { state: 'unauthenticated', reason: 'other_server', server: 'http://127.0.0.1:4321' };
    const { page, context } = await openDash({ cmd_get_session_status: KEPT });
    assert.ok(await visible(page, 'login-overlay'));
    assert.ok(await visible(page, 'overlay-other-server'));
    assert.equal(await visible(page, 'overlay-reason'), false);
    assert.match(await text(page, 'overlay-other-server'), /another server than the one your settings name/);
    assert.equal(await text(page, 'overlay-other-server-url'), 'http://127.0.0.1:4321');
    await page.setViewportSize({ width: 380, height: 480 });
    await keepScreenshot(page, 'dashboard-other-server');
    // Not named: the reason without an address.
    await set(page, 'cmd_get_session_status', { ...KEPT, server: null });
    await page.evaluate(() => { loadAccount(); }); // the check that opening the Account page makes
    await until(page, () => document.getElementById('overlay-other-server-url').classList.contains('hidden'));
    assert.ok(await visible(page, 'overlay-other-server'));
    assert.equal(await visible(page, 'overlay-reason'), false);
    // Back to the window after correcting the settings: the session is this server's again.
    await page.setViewportSize(VIEW);
    await set(page, 'cmd_get_session_status', SIGNED_IN);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(page, () => _authState === 'authenticated');
    assert.equal(await visible(page, 'login-overlay'), false);
    assert.equal(await text(page, 'user-email'), 'ada@example.com');
    await page.click('.nav-btn[data-page="account"]');
    await page.click('#logout-btn');
    await until(page, () => !document.getElementById('login-overlay').classList.contains('hidden'));
    assert.equal(await visible(page, 'overlay-other-server'), false);
    await context.close();
  });

  test('a dictation refused while signed in: the quiet check finds the session kept for another server', async () => {
    const { page, context } = await openDash();
    await set(page, 'cmd_get_session_status', { state: 'unauthenticated', reason: 'other_server', server: 'https://voxlane.example' });
    await emit(page, 'session-expired');
    await until(page, () => !document.getElementById('overlay-other-server').classList.contains('hidden'));
    assert.equal(await text(page, 'overlay-other-server-url'), 'https://voxlane.example');
    assert.equal(await visible(page, 'overlay-reason'), false);
    await context.close();
  });

  test('auth-login-success: signed in on the Account page, lists emptied and reloaded; the reason line is gone after', async () => {
    const { page, context } = await openDash({ cmd_get_dictionary: { entries: [{ term: 'old', enabled: true, source: 'manual' }] } });
    await page.click('.nav-btn[data-page="dictionary"]');
    await until(page, () => document.querySelectorAll('.dict-pill').length === 1);
    await emit(page, 'session-expired');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.dict-pill').length), 0);
    const logsBefore = await count(page, 'cmd_get_activity_log');
    await page.evaluate(() => window.__stub.hold('cmd_get_session_status')); // the silent check waits
    await emit(page, 'auth-login-success', { email: '<b>eve</b>@example.com', plan: '' });
    assert.equal(await visible(page, 'login-overlay'), false);
    assert.ok(await visible(page, 'page-account'));
    assert.equal(await text(page, 'user-email'), '<b>eve</b>@example.com');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#user-email *').length), 0);
    assert.equal(await text(page, 'avatar-letter'), '<');
    assert.equal(await text(page, 'user-plan-badge'), 'free');
    assert.equal(await count(page, 'cmd_get_activity_log'), logsBefore + 1);
    assert.equal(await page.evaluate(() => window.__stub.held('cmd_get_session_status')), 1);
    // A sign-out without expiry afterwards shows the overlay without the reason.
    await page.click('#logout-btn');
    await until(page, () => !document.getElementById('login-overlay').classList.contains('hidden'));
    assert.equal(await visible(page, 'overlay-reason'), false);
    await context.close();
  });

  test('switch-page, sidebar links by language, and the support link', async () => {
    for (const [language, guide] of [['en', 'https://voxlane.app/guide/'], ['ja', 'https://voxlane.app/ja/guide/'], ['zz', 'https://voxlane.app/guide/']]) {
      const cfg = structuredClone(BASE.cmd_get_config);
      cfg.behavior.language = language;
      const { page, context } = await openDash({ cmd_get_config: cfg });
      await page.click('.sidebar-link[data-path="/guide/"]');
      await page.click('.sidebar-link[data-path="/licenses/"]');
      await page.click('#support-link');
      const urls = (await argsOf(page, 'cmd_open_url')).map((a) => a.url);
      assert.deepEqual(urls, [guide, guide.replace('guide', 'licenses'), 'mailto:support@voxlane.app'], language);
      if (language === 'en') {
        await emit(page, 'switch-page', 'logs');
        assert.ok(await visible(page, 'page-logs'));
        assert.ok(await page.evaluate(() => document.querySelector('.nav-btn[data-page="logs"]').classList.contains('active')));
      }
      await context.close();
    }
  });
});

describe('dashboard: links that cannot be opened', () => {
  test('a link or the support mail that no program opens says so with its address, until one opens', async () => {
    const { page, context } = await openDash({ cmd_open_url: { reject: 'xdg-open ended with exit status 4' } });
    assert.equal(await visible(page, 'open-failed-banner'), false);
    await page.click('#support-link');
    await until(page, () => !document.getElementById('open-failed-banner').classList.contains('hidden'));
    assert.equal(await text(page, 'open-failed-banner'), 'Could not open support@voxlane.app (xdg-open ended with exit status 4)');
    await page.click('.sidebar-link[data-path="/guide/"]');
    await until(page, () => document.getElementById('open-failed-banner').textContent.includes('/guide/'));
    assert.equal(await text(page, 'open-failed-banner'), 'Could not open https://voxlane.app/guide/ (xdg-open ended with exit status 4)');
    await keepScreenshot(page, 'dashboard-link-not-opened');
    await set(page, 'cmd_open_url', null);
    await page.click('.sidebar-link[data-path="/terms/"]');
    await until(page, () => document.getElementById('open-failed-banner').classList.contains('hidden'));
    await context.close();
  });
});

describe('dashboard: account check back-off', () => {
  test('unknown answers retry with growing waits and texts; a decisive answer ends it', async () => {
    const { page, context } = await openDash({ cmd_get_session_status: { state: 'unknown', reason: 'offline' } }, {
      clock: true, settled: false, init: 'Math.random = () => 0',
    });
    const attempts = () => count(page, 'cmd_get_session_status');
    await until(page, () => window.__stub.calls.filter((c) => c.cmd === 'cmd_get_session_status').length === 1);
    assert.equal(await text(page, 'checking-status'), 'Connecting…');
    // Random 0 gives half of min(2000 x 2^n, 30000): 1000, 2000, 4000, 8000, 15000, 15000 ms.
    const waits = [1000, 2000, 4000, 8000, 15000, 15000];
    for (const [i, ms] of waits.entries()) {
      await page.clock.runFor(ms - 10);
      assert.equal(await attempts(), i + 1, `before wait ${i}`);
      await page.clock.runFor(10);
      await until(page, (n) => window.__stub.calls.filter((c) => c.cmd === 'cmd_get_session_status').length === n, i + 2);
    }
    assert.equal(await text(page, 'checking-status'), 'Still trying to connect — close and reopen this window if it persists.');
    assert.ok(await visible(page, 'checking-overlay'));
    await keepScreenshot(page, 'dashboard-checking');
    await set(page, 'cmd_get_session_status', SIGNED_IN);
    await page.clock.runFor(15000);
    await until(page, () => _authState === 'authenticated');
    assert.equal(await visible(page, 'checking-overlay'), false);
    assert.equal(await text(page, 'checking-status'), '');
    await context.close();
  });

  test('a declined prompt opens the dashboard: the Account page says the keyring is locked and how to unlock it, Settings, Logs and Dictionary work, and the check repeats quietly', async () => {
    const { page, context } = await openDash({ cmd_get_session_status: { state: 'unknown', reason: 'keyring declined' } }, {
      clock: true, settled: false, init: 'Math.random = () => 0.999',
    });
    const calls = (n) => until(page, (k) => window.__stub.calls.filter((c) => c.cmd === 'cmd_get_session_status').length === k, n);
    await calls(1);
    await until(page, () => _authState === 'keyring-locked');
    assert.equal(await visible(page, 'checking-overlay'), false);
    assert.equal(await visible(page, 'login-overlay'), false);
    assert.deepEqual(await windowCalls(page), ['window.setSize(820x608)', 'window.center']);
    // Settings is the page shown, and it works.
    assert.ok(await visible(page, 'page-settings'));
    await page.click('#mute-toggle');
    await until(page, () => window.__stub.calls.some((c) => c.cmd === 'cmd_save_mute'));
    await page.click('.nav-btn[data-page="logs"]');
    assert.ok(await visible(page, 'page-logs'));
    await until(page, () => window.__stub.calls.some((c) => c.cmd === 'cmd_get_activity_log'));
    await page.click('.nav-btn[data-page="dictionary"]');
    assert.ok(await visible(page, 'page-dictionary'));
    await until(page, () => window.__stub.calls.some((c) => c.cmd === 'cmd_get_dictionary'));
    // The repeats every 2 s ask for no prompt and bring no overlay back.
    await set(page, 'cmd_get_session_status', { state: 'unknown', reason: 'keyring locked' });
    for (let i = 2; i <= 4; i++) {
      await page.clock.runFor(2000);
      await calls(i);
    }
    assert.deepEqual(await argsOf(page, 'cmd_get_session_status'), [null, { repeat: true }, { repeat: true }, { repeat: true }]);
    assert.equal(await visible(page, 'checking-overlay'), false);
    // The Account page: the keyring is locked, and how to unlock it. Entering it asks once more.
    await page.click('.nav-btn[data-page="account"]');
    await calls(5);
    assert.equal((await argsOf(page, 'cmd_get_session_status'))[4], null);
    assert.ok(await visible(page, 'keyring-notice'));
    assert.equal(await visible(page, 'account-info'), false);
    assert.equal(await text(page, 'keyring-notice-text'),
      'The keyring is locked, so voxlane can\'t use your sign-in. Press Unlock keyring and enter its password, or unlock it with your desktop\'s keyring tool.');
    assert.equal(await visible(page, 'checking-overlay'), false, 'a check while the keyring stays locked is quiet');
    await keepScreenshot(page, 'dashboard-keyring-locked');
    // Unlock keyring asks again; its prompt on screen is named in the notice.
    await page.evaluate(() => window.__stub.hold('cmd_get_session_status'));
    await page.click('#keyring-unlock-btn');
    await until(page, () => window.__stub.held('cmd_get_session_status') === 1);
    assert.equal((await argsOf(page, 'cmd_get_session_status')).at(-1), null);
    await emit(page, 'session-check-keyring-prompt');
    assert.equal(await text(page, 'keyring-notice-text'),
      'The keyring is locked: answer its prompt or unlock it, and your voxlane account appears here');
    // Unlocked: the account shows.
    await set(page, 'cmd_get_session_status', SIGNED_IN);
    await settle(page, 'cmd_get_session_status', 0, SIGNED_IN);
    await page.evaluate(() => window.__stub.unhold('cmd_get_session_status'));
    await until(page, () => _authState === 'authenticated');
    assert.equal(await visible(page, 'keyring-notice'), false);
    assert.equal(await text(page, 'user-email'), 'ada@example.com');
    await context.close();
  });

  test('a prompt that could not be shown: the overlay says so, the next check asks again; not shown again, the dashboard opens and keeps asking at the back-off\'s pace', async () => {
    const NOT_SHOWN = { state: 'unknown', reason: 'keyring prompt not shown' };
    const { page, context } = await openDash({ cmd_get_session_status: NOT_SHOWN }, {
      clock: true, settled: false, init: 'Math.random = () => 0',
    });
    const calls = (n) => until(page, (k) => window.__stub.calls.filter((c) => c.cmd === 'cmd_get_session_status').length === k, n);
    const failed = 'The keyring\'s unlock prompt could not be shown. voxlane asks again shortly, or unlock the keyring with your desktop\'s keyring tool.';
    await calls(1);
    await until(page, (w) => document.getElementById('checking-status').textContent === w, failed);
    assert.ok(await visible(page, 'checking-overlay'));
    await keepScreenshot(page, 'dashboard-keyring-prompt-not-shown');
    // Half of min(2000 x 2^n, 30000): 1000, then 2000 ms; each next check asks again.
    await page.clock.runFor(1000);
    await calls(2);
    await until(page, () => _authState === 'keyring-locked');
    assert.equal(await visible(page, 'checking-overlay'), false);
    assert.equal(await text(page, 'keyring-notice-text'), failed);
    await page.clock.runFor(2000);
    await calls(3);
    assert.deepEqual(await argsOf(page, 'cmd_get_session_status'), [null, null, null]);
    await set(page, 'cmd_get_session_status', SIGNED_IN);
    await page.clock.runFor(4000);
    await until(page, () => _authState === 'authenticated');
    assert.equal(await visible(page, 'keyring-notice'), false);
    await context.close();
  });

  test('while the first check waits on the keyring\'s prompt the overlay says so, until the check answers', async () => {
    const { page, context } = await openDash({}, {
      clock: true, settled: false, init: 'window.__stub.hold("cmd_get_session_status")',
    });
    await until(page, () => window.__stub.held('cmd_get_session_status') === 1);
    assert.equal(await text(page, 'checking-status'), '');
    await emit(page, 'session-check-keyring-prompt');
    assert.ok(await visible(page, 'checking-overlay'));
    assert.equal(await text(page, 'checking-status'),
      'The keyring is locked: answer its prompt or unlock it, and your voxlane account appears here');
    await keepScreenshot(page, 'dashboard-keyring-prompt');
    // Declined: the overlay gives way and the Account page names the locked keyring; then unlocked
    // elsewhere, the account shows and a late word of the prompt changes nothing.
    await settle(page, 'cmd_get_session_status', 0, { state: 'unknown', reason: 'keyring declined' });
    await until(page, () => _authState === 'keyring-locked');
    assert.equal(await visible(page, 'checking-overlay'), false);
    assert.ok(await visible(page, 'page-settings'), 'the page the user is on stays');
    assert.ok(await page.evaluate(() => document.getElementById('keyring-notice-text').textContent.startsWith('The keyring is locked, so')));
    await page.evaluate(() => window.__stub.unhold('cmd_get_session_status'));
    await set(page, 'cmd_get_session_status', SIGNED_IN);
    await page.clock.runFor(2000);
    await until(page, () => _authState === 'authenticated');
    await emit(page, 'session-check-keyring-prompt');
    assert.equal(await visible(page, 'checking-overlay'), false);
    assert.equal(await text(page, 'checking-status'), '');
    await context.close();
  });

  test('a check that stopped waiting for a prompt still on screen opens the dashboard; every repeat says so, in the interface language', async () => {
    for (const lang of ['en', 'de']) {
      const table = JSON.parse(fs.readFileSync(path.join(frontendRoot, 'locales', `${lang}.json`), 'utf8'));
      const config = { ...BASE.cmd_get_config, behavior: { ...BASE.cmd_get_config.behavior, language: lang } };
      const { page, context } = await openDash({ cmd_get_config: config, cmd_get_session_status: { state: 'unknown', reason: 'keyring prompt open' } }, {
        clock: true, settled: false,
      });
      const calls = (n) => until(page, (k) => window.__stub.calls.filter((c) => c.cmd === 'cmd_get_session_status').length === k, n);
      const notice = (key) => until(page, (w) => document.getElementById('keyring-notice-text').textContent === w, table[key]);
      // The first check stopped waiting for the prompt (its time ran out) with the prompt still on
      // screen: the dashboard opens, and the Account page says the prompt is there to answer.
      await calls(1);
      await until(page, () => _authState === 'keyring-locked');
      assert.equal(await visible(page, 'checking-overlay'), false);
      await notice('dashboard.account.keyring_prompt');
      // Each repeat, two seconds apart, says so while the prompt is there; then declined, the
      // locked keyring and how to unlock it.
      for (const i of [2, 3]) {
        await page.clock.runFor(2000);
        await calls(i);
        await notice('dashboard.account.keyring_prompt');
      }
      await set(page, 'cmd_get_session_status', { state: 'unknown', reason: 'keyring locked' });
      await page.clock.runFor(2000);
      await calls(4);
      await notice('dashboard.account.keyring_declined');
      assert.equal(await visible(page, 'checking-overlay'), false);
      await context.close();
    }
  });

  test('every interface language tells a prompt on screen, a locked keyring, a declined prompt and one not shown apart', () => {
    const dir = path.join(frontendRoot, 'locales');
    const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json'));
    assert.equal(files.length, 36);
    for (const f of files) {
      const table = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'));
      const texts = ['keyring_prompt', 'keyring_locked', 'keyring_declined', 'keyring_prompt_failed'].map((k) => table[`dashboard.account.${k}`]);
      assert.equal(new Set(texts).size, texts.length, f);
    }
  });

  test('a session-expired during the back-off ends the check', async () => {
    const { page, context } = await openDash({ cmd_get_session_status: { state: 'unknown', reason: 'x' } }, {
      clock: true, settled: false, init: 'Math.random = () => 0.999',
    });
    await until(page, () => window.__stub.calls.some((c) => c.cmd === 'cmd_get_session_status'));
    await emit(page, 'session-expired');
    await set(page, 'cmd_get_session_status', SIGNED_IN);
    await page.clock.runFor(60000);
    assert.equal(await count(page, 'cmd_get_session_status'), 1);
    assert.ok(await visible(page, 'login-overlay'));
    await context.close();
  });

  test('entering the Account page twice quickly leaves one effective check; signed in it stays silent', async () => {
    const { page, context } = await openDash();
    await page.evaluate(() => window.__stub.hold('cmd_get_session_status'));
    await page.click('.nav-btn[data-page="account"]');
    await page.click('.nav-btn[data-page="account"]');
    assert.equal(await visible(page, 'checking-overlay'), false);
    await settle(page, 'cmd_get_session_status', 1, { state: 'unauthenticated' });
    await until(page, () => _authState === 'unauthenticated');
    await settle(page, 'cmd_get_session_status', 0, SIGNED_IN); // the older run's late answer
    await page.waitForTimeout(50);
    assert.ok(await visible(page, 'login-overlay'));
    await context.close();
  });
});

describe('dashboard: update offer and notices', () => {
  test('check, offer, install with progress, failure offers Retry which installs again', async () => {
    const { page, context } = await openDash({ cmd_check_update: null });
    const btn = () => text(page, 'check-update-btn');
    assert.equal(await btn(), 'Check for Updates');
    await page.click('#check-update-btn');
    await until(page, () => document.getElementById('update-status-label').textContent === 'Latest');
    await set(page, 'cmd_check_update', { reject: 'Update check failed: dns' });
    await page.click('#check-update-btn');
    await until(page, () => document.getElementById('update-status-label').textContent === 'Check failed');
    await emit(page, 'update-available', { version: '0.8.0', body: '<script>notes</script>' });
    assert.equal(await text(page, 'update-status-label'), 'v0.8.0 available');
    assert.equal(await btn(), 'Install & Restart');

    await page.evaluate(() => window.__stub.hold('cmd_install_update'));
    await page.click('#check-update-btn');
    assert.equal(await btn(), 'Installing...');
    assert.ok(await visible(page, 'update-progress'));
    const progress = () => page.evaluate(() => [document.getElementById('update-progress-fill').style.width, document.getElementById('update-progress-label').textContent]);
    const cases = [
      [{ downloaded: 500000, total: 999999999 }, ['0%', '1 MB / 1000 MB']],
      [{ downloaded: 1500000000, total: 3000000000 }, ['50%', '1.5 GB / 3.0 GB']],
      [{ downloaded: 10, total: null }, ['50%', '1.5 GB / 3.0 GB']],
      [{ downloaded: 10, total: 0 }, ['50%', '1.5 GB / 3.0 GB']],
      [{ downloaded: 1049999999, total: 1050000000 }, ['100%', '1.0 GB / 1.1 GB']],
    ];
    for (const [payload, shown] of cases) {
      await emit(page, 'update-download-progress', payload);
      assert.deepEqual(await progress(), shown, JSON.stringify(payload));
    }
    await keepScreenshot(page, 'dashboard-update');
    await settle(page, 'cmd_install_update', 0, 'err:error.network', true);
    await until(page, () => document.getElementById('check-update-btn').textContent === 'Retry');
    assert.equal(await text(page, 'update-progress-label'), 'Update failed: Network error. Check your connection and try again.');
    await page.click('#check-update-btn');
    assert.equal(await page.evaluate(() => window.__stub.held('cmd_install_update')), 2);
    assert.equal(await count(page, 'cmd_check_update'), 2);
    await context.close();
  });

  test('the setup-complete banner names the key, shows only when handed out, fades after 6 s', async () => {
    for (const notice of [true, false, { reject: 'x' }]) {
      const { page, context } = await openDash({ cmd_take_setup_completed_notice: notice }, { clock: true });
      await page.waitForTimeout(50);
      const shown = await visible(page, 'setup-complete-banner');
      assert.equal(shown, notice === true, JSON.stringify(notice));
      if (notice === true) {
        assert.equal(await text(page, 'setup-complete-banner'), '🎉  Setup complete — voxlane is ready. Hold Right Ctrl anywhere to dictate.');
        await keepScreenshot(page, 'dashboard-setup-complete');
        await page.clock.runFor(6000);
        assert.ok(await page.evaluate(() => document.getElementById('setup-complete-banner').classList.contains('fading')));
        await page.clock.runFor(300);
        assert.equal(await visible(page, 'setup-complete-banner'), false);
      }
      await context.close();
    }
  });

  test('the offline banner follows the web view\'s online state', async () => {
    const { page, context } = await openDash();
    assert.equal(await visible(page, 'offline-banner'), false);
    await context.setOffline(true);
    await until(page, () => !document.getElementById('offline-banner').classList.contains('hidden'));
    await context.setOffline(false);
    await until(page, () => document.getElementById('offline-banner').classList.contains('hidden'));
    await context.close();
  });
});

describe('dashboard: settings page', () => {
  test('loading fills the controls; unknown device, model and language fall back without saving', async () => {
    const cfg = {
      behavior: { language: 'xx', input_device: 'Gone Mic', mute_on_recording: true, activation_key: 'left-control+f5' },
      api: { model: 'whisper-9' }, keyboard: { default_activation_key: 'right-alt' },
    };
    const { page, context } = await openDash({ cmd_get_config: cfg });
    const state = await page.evaluate(() => ({
      devices: [...document.querySelectorAll('#device-select option')].map((o) => `${o.value}=${o.textContent}`),
      device: document.getElementById('device-select').value,
      lang: document.getElementById('lang-select').selectedOptions[0].textContent,
      model: document.getElementById('stt-model-select').selectedOptions[0].textContent,
      mute: document.getElementById('mute-toggle').getAttribute('aria-checked'),
      autostart: document.getElementById('autostart-toggle').classList.contains('on'),
      badge: document.getElementById('activation-key-badge').textContent,
    }));
    assert.deepEqual(state, {
      devices: ['=System Default', 'USB Mic=USB Mic', 'Webcam <Mic>=Webcam <Mic>'], device: '',
      lang: 'Bahasa Indonesia', model: 'ElevenLabs Scribe v3', mute: 'true', autostart: true, badge: 'Left Ctrl + F5',
    });
    for (const cmd of ['cmd_save_device', 'cmd_save_lang', 'cmd_save_stt_model', 'cmd_save_mute']) assert.equal(await count(page, cmd), 0, cmd);
    await context.close();
  });

  test('a failure while loading stops there and keeps the built-in states', async () => {
    const { page, context } = await openDash({ cmd_list_input_devices: { reject: 'no audio' } }, { ready: () => _authState !== 'checking' });
    await page.waitForTimeout(50);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#device-select option').length), 0);
    assert.equal(await text(page, 'activation-key-badge'), 'Fn');
    assert.equal(await count(page, 'cmd_get_languages'), 0);
    assert.equal(await count(page, 'cmd_get_autostart'), 0);
    await context.close();
  });

  test('a line separates the settings groups, none is drawn under the last', async () => {
    const { page, context } = await openDash();
    const borders = await page.evaluate(() => [...document.querySelectorAll('#page-settings .settings-group')]
      .map((g) => [parseFloat(getComputedStyle(g).borderTopWidth), parseFloat(getComputedStyle(g).borderBottomWidth)]));
    assert.ok(borders.length > 2);
    for (let i = 0; i + 1 < borders.length; i++) assert.ok(borders[i][1] > 0 || borders[i + 1][0] > 0, `after group ${i}`);
    assert.equal(borders[0][0], 0);
    assert.equal(borders.at(-1)[1], 0);
    await context.close();
  });

  test('key display names', async () => {
    const { page, context } = await openDash();
    const cases = [
      ['right-control', 'Right Ctrl'], ['left-control+f5', 'Left Ctrl + F5'], ['a', 'A'], ['left-meta + space', 'Left Win + Space'],
      ['kp7+kp-enter', 'KP 7 + KP Enter'], ['f20', 'F20'], ['backslash+quote+grave', '\\ + \' + `'], ['eisu', '英数'], [null, ''], ['', ''],
    ];
    for (const [key, shown] of cases) assert.equal(await page.evaluate((k) => formatKeyDisplay(k), key), shown, String(key));
    await context.close();
  });

  test('each choice saves at once; the language reloads the page only when saved', async () => {
    const { page, context } = await openDash({ cmd_save_lang: { reject: 'disk' } });
    await page.evaluate(() => { window.notReloaded = true; });
    await page.selectOption('#device-select', 'Webcam <Mic>');
    await page.selectOption('#device-select', '');
    await page.selectOption('#stt-model-select', 'mai-transcribe-2');
    await page.click('#mute-toggle');
    await page.click('#autostart-toggle');
    await page.click('#btn-reset-pill');
    await page.selectOption('#lang-select', 'de');
    await page.waitForTimeout(50);
    assert.deepEqual(await argsOf(page, 'cmd_save_device'), [{ device: 'Webcam <Mic>' }, { device: null }]);
    assert.deepEqual(await argsOf(page, 'cmd_save_stt_model'), [{ model: 'mai-transcribe-2' }]);
    assert.deepEqual(await argsOf(page, 'cmd_save_mute'), [{ mute: true }]);
    assert.equal(await count(page, 'cmd_toggle_autostart'), 1);
    assert.equal(await page.evaluate(() => document.getElementById('autostart-toggle').getAttribute('aria-checked')), 'false');
    assert.equal(await count(page, 'cmd_reset_pill_position'), 1);
    assert.deepEqual(await argsOf(page, 'cmd_save_lang'), [{ lang: 'de' }]);
    assert.equal(await page.evaluate(() => window.notReloaded), true, 'no reload');

    await set(page, 'cmd_save_lang', null);
    await page.selectOption('#lang-select', 'ja');
    await until(page, () => window.notReloaded === undefined && document.querySelector('#lang-select option'));
    await context.close();
  });

  test('key capture: each press replaces the shown key; Left Ctrl alone is refused at once; after a refusal the dialog listens again', async () => {
    const { page, context } = await openDash({ cmd_save_activation_key: { reject: 'err:error.activation_key_invalid|a' } });
    const area = () => page.evaluate(() => {
      const el = document.getElementById('key-capture-area');
      return { state: el.dataset.state, text: el.textContent, save: !document.getElementById('key-capture-save').disabled };
    });
    const captures = () => page.evaluate(() => window.__stub.held('cmd_start_key_capture'));
    await page.evaluate(() => window.__stub.hold('cmd_start_key_capture'));
    await page.evaluate(() => window.__stub.hold('cmd_save_activation_key'));
    await page.click('#btn-change-key');
    await until(page, () => window.__stub.held('cmd_start_key_capture') === 1);
    assert.deepEqual((await commandNames(page)).filter((c) => c.includes('key_capture')), ['cmd_stop_key_capture', 'cmd_start_key_capture']);
    assert.deepEqual(await area(), { state: 'waiting', text: 'Waiting for input...', save: false });

    // Left Ctrl alone, refused by the capture: named as refused before any Save, Save stays off,
    // and capture goes on.
    await settle(page, 'cmd_start_key_capture', 0, LEFT_CTRL_ALONE_REFUSAL, true);
    await until(page, () => window.__stub.held('cmd_start_key_capture') === 2);
    const ctrl = await area();
    assert.equal(ctrl.state, 'refused');
    assert.match(ctrl.text, /^"Left Ctrl" can't be used\./);
    assert.equal(ctrl.save, false);
    await keepScreenshot(page, 'dashboard-key-capture-ctrl');
    await settle(page, 'cmd_start_key_capture', 1, 'left-control+f5');
    await until(page, () => window.__stub.held('cmd_start_key_capture') === 3);
    assert.deepEqual(await area(), { state: 'captured', text: 'Left Ctrl + F5', save: true });

    // A key the native side refuses: Save is off while the answer is awaited, then the refusal
    // is named and the dialog is listening again.
    await settle(page, 'cmd_start_key_capture', 2, 'a');
    await until(page, () => window.__stub.held('cmd_start_key_capture') === 4);
    await page.click('#key-capture-save');
    await until(page, () => window.__stub.held('cmd_save_activation_key') === 1);
    assert.equal((await area()).save, false);
    await settle(page, 'cmd_save_activation_key', 0, 'err:error.activation_key_invalid|a', true);
    await until(page, () => document.getElementById('key-capture-area').dataset.state === 'refused');
    assert.match(await text(page, 'key-capture-area'), /^"A" can't be used\. Only modifier keys/);
    assert.equal((await area()).save, false);
    assert.equal(await text(page, 'activation-key-badge'), 'Right Ctrl');
    await until(page, () => window.__stub.held('cmd_start_key_capture') === 5);
    // The capture that was waiting when Save was pressed is dropped; the new one is shown.
    await settle(page, 'cmd_start_key_capture', 3, 'right-shift');
    await page.waitForTimeout(30);
    assert.equal((await area()).state, 'refused');
    await settle(page, 'cmd_start_key_capture', 4, 'f9');
    await until(page, () => window.__stub.held('cmd_start_key_capture') === 6);
    assert.deepEqual(await area(), { state: 'captured', text: 'F9', save: true });
    await page.click('#key-capture-save');
    await until(page, () => window.__stub.held('cmd_save_activation_key') === 2);
    assert.deepEqual(await argsOf(page, 'cmd_save_activation_key'), [{ key: 'a' }, { key: 'f9' }]);
    await settle(page, 'cmd_save_activation_key', 1, null);
    await until(page, () => document.getElementById('key-capture-modal').classList.contains('hidden'));
    assert.equal(await text(page, 'activation-key-badge'), 'F9');
    assert.equal(await captures(), 6, 'no capture after a successful save');
    await context.close();
  });

  test('key capture: Save with nothing captured does nothing; a refusal after Cancel starts no capture', async () => {
    const { page, context } = await openDash({ cmd_save_activation_key: { reject: 'err:error.activation_key_invalid|a' } });
    await page.evaluate(() => window.__stub.hold('cmd_start_key_capture'));
    await page.evaluate(() => window.__stub.hold('cmd_save_activation_key'));
    await page.click('#btn-change-key');
    await until(page, () => window.__stub.held('cmd_start_key_capture') === 1);
    await page.evaluate(() => document.getElementById('key-capture-save').click());
    assert.equal(await count(page, 'cmd_save_activation_key'), 0);
    await settle(page, 'cmd_start_key_capture', 0, 'a');
    await until(page, () => !document.getElementById('key-capture-save').disabled);
    await page.click('#key-capture-save');
    await until(page, () => window.__stub.held('cmd_save_activation_key') === 1);
    // Cancel by a click beside the box while the answer is awaited.
    await page.mouse.click(5, 5);
    assert.equal(await visible(page, 'key-capture-modal'), false);
    await settle(page, 'cmd_save_activation_key', 0, 'err:error.activation_key_invalid|a', true);
    await page.waitForTimeout(30);
    assert.equal(await page.evaluate(() => window.__stub.held('cmd_start_key_capture')), 2);

    await page.evaluate(() => window.__stub.unhold('cmd_save_activation_key'));
    await set(page, 'cmd_save_activation_key', null);
    await page.click('#btn-change-key');
    await until(page, () => window.__stub.held('cmd_start_key_capture') === 3);
    await settle(page, 'cmd_start_key_capture', 2, 'right-shift+f2');
    await until(page, () => !document.getElementById('key-capture-save').disabled);
    await page.click('#key-capture-save');
    await until(page, () => document.getElementById('key-capture-modal').classList.contains('hidden'));
    assert.equal(await text(page, 'activation-key-badge'), 'Right Shift + F2');
    await context.close();
  });

  test('a rejected save puts the control back to the stored value and shows why, once', async () => {
    const full = 'err:error.settings_save_failed|No space left on device';
    const { page, context } = await openDash({
      cmd_save_mute: { reject: full }, cmd_toggle_autostart: { reject: 'autostart entry not written' },
      cmd_save_device: { reject: full }, cmd_save_stt_model: { reject: full }, cmd_save_lang: { reject: full },
      cmd_reset_pill_position: { reject: full }, cmd_save_activation_key: { reject: 'err:error.activation_key_save_failed' },
    });
    await page.evaluate(() => { window.notReloaded = true; });
    const diskFull = "The setting couldn't be saved (No space left on device)";
    const state = () => page.evaluate(() => ({
      mute: document.getElementById('mute-toggle').getAttribute('aria-checked'),
      autostart: document.getElementById('autostart-toggle').getAttribute('aria-checked'),
      device: document.getElementById('device-select').value,
      model: document.getElementById('stt-model-select').value,
      lang: document.getElementById('lang-select').value,
      badge: document.getElementById('activation-key-badge').textContent,
      notices: [...document.querySelectorAll('[role="alert"]')].filter((el) => !el.closest('.hidden')).map((el) => el.textContent),
    }));
    const stored = { mute: 'false', autostart: 'true', device: '', model: '', lang: 'en', badge: 'Right Ctrl' };
    const rejected = async (act, cmd, notice) => {
      const before = await count(page, cmd);
      await act();
      await until(page, ([c, n]) => window.__stub.calls.filter((x) => x.cmd === c).length > n
        && !document.getElementById('settings-save-error').classList.contains('hidden'), [cmd, before]);
      await page.waitForTimeout(20);
      assert.deepEqual(await state(), { ...stored, notices: [notice] }, cmd);
      await page.evaluate(() => document.getElementById('settings-save-error').classList.add('hidden'));
    };
    await rejected(() => page.click('#mute-toggle'), 'cmd_save_mute', diskFull);
    await rejected(() => page.click('#autostart-toggle'), 'cmd_toggle_autostart', "The setting couldn't be saved (autostart entry not written)");
    await rejected(() => page.selectOption('#device-select', 'USB Mic'), 'cmd_save_device', diskFull);
    await rejected(() => page.selectOption('#stt-model-select', 'mai-transcribe-2'), 'cmd_save_stt_model', diskFull);
    await rejected(() => page.selectOption('#lang-select', 'de'), 'cmd_save_lang', diskFull);
    await rejected(() => page.click('#btn-reset-pill'), 'cmd_reset_pill_position', diskFull);
    await rejected(() => page.click('#btn-reset-key'), 'cmd_save_activation_key', "The activation shortcut couldn't be saved.");
    assert.equal(await page.evaluate(() => window.notReloaded), true, 'no reload');

    // Two rejections in a row show one notice; an accepted save takes it away and is the new stored value.
    await page.click('#mute-toggle');
    await page.click('#mute-toggle');
    await until(page, () => window.__stub.calls.filter((x) => x.cmd === 'cmd_save_mute').length === 3);
    await page.waitForTimeout(20);
    assert.deepEqual((await state()).notices, [diskFull]);
    await set(page, 'cmd_save_mute', null);
    await page.click('#mute-toggle');
    await until(page, () => document.getElementById('settings-save-error').classList.contains('hidden'));
    await set(page, 'cmd_save_mute', { reject: full });
    await page.click('#mute-toggle');
    await until(page, () => !document.getElementById('settings-save-error').classList.contains('hidden'));
    assert.equal((await state()).mute, 'true');
    await context.close();
  });

  test('reset to default saves the configured default, else right-alt', async () => {
    for (const [config, key] of [[BASE.cmd_get_config, 'right-control'], [{ reject: 'x' }, 'right-alt']]) {
      const { page, context } = await openDash();
      await set(page, 'cmd_get_config', config);
      await page.click('#btn-reset-key');
      await until(page, () => window.__stub.calls.some((c) => c.cmd === 'cmd_save_activation_key'));
      assert.deepEqual(await argsOf(page, 'cmd_save_activation_key'), [{ key }]);
      await context.close();
    }
  });

  test('test clip: 3 s recording with its level bar, then playback; an empty clip shows the error and restores', async () => {
    const wav = wavOf(400); // 0.05 s
    const { page, context } = await openDash({ cmd_stop_mic_capture: wav.toString('base64') }, { clock: true });
    await page.selectOption('#device-select', 'USB Mic');
    await page.click('#btn-mic-capture');
    assert.equal(await text(page, 'btn-mic-capture'), 'Recording...');
    assert.equal(await text(page, 'mic-capture-status'), 'Recording for 3 seconds...');
    assert.deepEqual(await argsOf(page, 'cmd_start_mic_capture'), [{ device: 'USB Mic' }]);
    await emit(page, 'mic-test-level', 0.42);
    assert.equal(await page.evaluate(() => document.getElementById('mic-capture-level').style.width), '42%');
    await keepScreenshot(page, 'dashboard-test-clip');
    await page.click('#btn-mic-capture', { force: true }); // ignored while running
    await page.clock.runFor(2990);
    assert.equal(await count(page, 'cmd_stop_mic_capture'), 0);
    await page.clock.runFor(10);
    await until(page, () => document.getElementById('btn-mic-capture').textContent === 'Test', undefined, 8000);
    assert.equal(await count(page, 'cmd_start_mic_capture'), 1);
    assert.equal(await visible(page, 'mic-capture-area'), false);

    await set(page, 'cmd_stop_mic_capture', { reject: 'err:error.no_audio_captured' });
    await page.click('#btn-mic-capture');
    await page.clock.runFor(3000);
    await until(page, () => document.getElementById('mic-capture-status').textContent.startsWith('Error'));
    assert.equal(await text(page, 'mic-capture-status'), 'Error: No audio was captured.');
    await emit(page, 'mic-test-level', 0.9); // no test running: ignored
    assert.equal(await page.evaluate(() => document.getElementById('mic-capture-level').style.width), '0%');
    await page.clock.runFor(2000);
    assert.equal(await text(page, 'btn-mic-capture'), 'Test');
    await context.close();
  });
});

describe('dashboard: test clip playback that fails', () => {
  const ERROR = "Error: The recording couldn't be played back.";
  const status = (page) => text(page, 'mic-capture-status');

  test('a clip the audio element refuses ends the playing state with the error, then restores', async () => {
    const junk = Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(60, 0x5a)]);
    const { page, context } = await openDash({ cmd_stop_mic_capture: junk.toString('base64') }, { clock: true });
    await page.click('#btn-mic-capture');
    await page.clock.runFor(3000);
    await until(page, () => document.getElementById('mic-capture-status').textContent.startsWith('Error'));
    assert.equal(await status(page), ERROR);
    assert.equal(await text(page, 'btn-mic-capture'), 'Playing...');
    await page.clock.runFor(1500);
    assert.equal(await text(page, 'btn-mic-capture'), 'Test');
    assert.equal(await page.evaluate(() => document.getElementById('btn-mic-capture').disabled), false);
    await context.close();
  });

  test('a playback that never ends gives up after the clip length plus its margin', async () => {
    // 2 s of clip; an audio output that takes the clip and never plays it.
    const init = 'HTMLMediaElement.prototype.play = function () { if (this.src) window.__played = (window.__played || 0) + 1; return new Promise(() => {}); };';
    const { page, context } = await openDash({ cmd_stop_mic_capture: wavOf(16000).toString('base64') }, { clock: true, init });
    await page.click('#btn-mic-capture');
    await page.clock.runFor(3000);
    await until(page, () => window.__played === 1);
    await page.clock.runFor(2000 + 2000 - 1);
    assert.equal(await status(page), 'Playing back...');
    await page.clock.runFor(1);
    await until(page, () => document.getElementById('mic-capture-status').textContent.startsWith('Error'));
    assert.equal(await status(page), ERROR);
    await page.clock.runFor(1500);
    assert.equal(await text(page, 'btn-mic-capture'), 'Test');
    // A second test runs as the first.
    await page.click('#btn-mic-capture');
    assert.equal(await text(page, 'btn-mic-capture'), 'Recording...');
    await context.close();
  });
});

describe('dashboard: account page', () => {
  test('card, badge looks, suspension and usage figures', async () => {
    const cases = [
      [{ ...SIGNED_IN.info }, { total_requests: 12, total_audio_duration_ms: 90000 }, ['accent', false, '12', '1.5']],
      [{ ...SIGNED_IN.info, planLabel: 'Free' }, { total_requests: 0, total_audio_duration_ms: 0 }, ['free', false, '0', '0']],
      [{ ...SIGNED_IN.info, role: 'internal', banned: true }, { total_requests: 3, total_audio_duration_ms: 1234567 }, ['staff', true, '3', '20.6']],
    ];
    for (const [info, usage, [look, banned, requests, minutes]] of cases) {
      const { page, context } = await openDash({ cmd_get_session_status: { state: 'authenticated', info }, cmd_get_usage: usage });
      await page.click('.nav-btn[data-page="account"]');
      await until(page, (r) => document.getElementById('usage-requests').textContent === r, requests);
      assert.equal(await text(page, 'usage-audio'), minutes);
      assert.equal(await page.evaluate(() => document.getElementById('user-plan-badge').dataset.look), look);
      assert.equal(await visible(page, 'banned-notice'), banned);
      assert.equal(await text(page, 'avatar-letter'), 'A');
      if (look === 'accent') await keepScreenshot(page, 'dashboard-account');
      await context.close();
    }
  });

  test('usage failure keeps the placeholders; the status check runs before the usage request', async () => {
    const { page, context } = await openDash({ cmd_get_usage: { reject: 'err:error.server_error|500' } });
    const names = await commandNames(page);
    assert.ok(names.indexOf('cmd_get_session_status') < names.indexOf('cmd_get_usage'));
    assert.ok(await page.evaluate(() => !!document.querySelector('#usage-requests .shimmer-bar')));
    await context.close();
  });

  test('deletion: typed e-mail in any case enables it; failure is shown literally; success signs out', async () => {
    const { page, context } = await openDash({ cmd_delete_account: { reject: '<i>server</i> says no' } });
    await page.click('.nav-btn[data-page="account"]');
    await page.click('#delete-account-btn');
    assert.ok(await visible(page, 'delete-account-modal'));
    assert.equal(await text(page, 'delete-modal-email'), 'ada@example.com');
    const confirmOff = () => page.evaluate(() => document.getElementById('delete-modal-confirm').disabled);
    for (const [typed, off] of [['', true], ['   ', true], ['ada@example.co', true], ['  ADA@Example.com ', false]]) {
      await page.fill('#delete-modal-input', typed);
      assert.equal(await confirmOff(), off, JSON.stringify(typed));
    }
    await page.press('#delete-modal-input', 'Enter');
    assert.equal(await count(page, 'cmd_delete_account'), 0);
    await keepScreenshot(page, 'dashboard-delete-modal');
    await page.click('#delete-modal-confirm');
    await until(page, () => document.getElementById('logout-status').textContent !== '');
    assert.equal(await text(page, 'logout-status'), 'Account deletion failed: <i>server</i> says no');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#logout-status *').length), 0);
    assert.equal(await visible(page, 'delete-progress-overlay'), false);
    assert.ok(await visible(page, 'account-info'));

    await set(page, 'cmd_delete_account', null);
    await page.click('#delete-account-btn');
    await page.fill('#delete-modal-input', 'ada@example.com');
    await page.click('#delete-modal-confirm');
    await until(page, () => !document.getElementById('login-overlay').classList.contains('hidden'));
    assert.equal(await visible(page, 'overlay-reason'), false);
    assert.equal(await text(page, 'logout-status'), '');
    await context.close();
  });

  test('a badge without a plan name reads the locale\'s free label', async () => {
    const config = { ...BASE.cmd_get_config, behavior: { ...BASE.cmd_get_config.behavior, language: 'de' } };
    const info = { ...SIGNED_IN.info, plan: null, planLabel: null };
    const { page, context } = await openDash({ cmd_get_config: config, cmd_get_session_status: { state: 'authenticated', info } });
    await page.click('.nav-btn[data-page="account"]');
    await until(page, () => document.getElementById('user-plan-badge').textContent === 'KOSTENLOS');
    assert.equal(await page.evaluate(() => document.getElementById('user-plan-badge').dataset.look), 'free');
    await context.close();
  });

  test('a check or usage answer arriving after sign-out or deletion shows nothing of the old account', async () => {
    for (const how of ['logout', 'delete']) {
      const { page, context } = await openDash();
      await page.click('.nav-btn[data-page="account"]');
      await until(page, () => document.getElementById('usage-requests').textContent === '12');
      await page.evaluate(() => { window.__stub.hold('cmd_get_session_status'); window.__stub.hold('cmd_get_usage'); });
      await page.click('.nav-btn[data-page="account"]');
      await until(page, () => window.__stub.held('cmd_get_session_status') === 1);
      await settle(page, 'cmd_get_session_status', 0, SIGNED_IN);
      await until(page, () => window.__stub.held('cmd_get_usage') === 1); // a usage request on its way
      await page.click('.nav-btn[data-page="account"]'); // and a second check
      await until(page, () => window.__stub.held('cmd_get_session_status') === 2);
      if (how === 'logout') {
        await page.click('#logout-btn');
      } else {
        await page.click('#delete-account-btn');
        await page.fill('#delete-modal-input', 'ada@example.com');
        await page.click('#delete-modal-confirm');
      }
      await until(page, () => !document.getElementById('login-overlay').classList.contains('hidden'));
      const before = (await windowCalls(page)).length;
      await settle(page, 'cmd_get_session_status', 1, SIGNED_IN);
      await settle(page, 'cmd_get_usage', 0, { total_requests: 99, total_audio_duration_ms: 60000 });
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.ok(await visible(page, 'login-overlay'), how);
      assert.equal(await visible(page, 'account-info'), false, how);
      assert.equal((await windowCalls(page)).length, before, how);
      for (const id of ['usage-requests', 'usage-audio']) {
        assert.equal(await text(page, id), '', `${how} ${id}`);
        assert.ok(await page.evaluate((i) => !!document.querySelector(`#${i} .shimmer-bar`), id), `${how} ${id}`);
      }
      await context.close();
    }
  });

  test('Delete Account before any account was loaded does nothing; Cancel closes the modal', async () => {
    const { page, context } = await openDash({ cmd_get_session_status: { state: 'unauthenticated' } });
    await page.evaluate(() => document.getElementById('delete-account-btn').click());
    assert.equal(await visible(page, 'delete-account-modal'), false);
    await context.close();
  });
});

describe('dashboard: logs page', () => {
  const NOW = Date.UTC(2026, 11, 16, 14, 5);
  const LOG = [
    { timestamp: NOW, level: 'info', message: '<img src=x onerror=alert(1)> hello', latency: { total_ms: 2345, encode_ms: 1, api_ms: 2, inject_ms: 3, model: 'm1', diagnostics: { stt_model: 'scribe_v3', stt_latency_ms: 812 } } },
    { timestamp: NOW - 60000, level: 'info', message: 'model only', latency: { total_ms: 1000, encode_ms: 1, api_ms: 2, inject_ms: 3, model: 'mai' } },
    { timestamp: NOW - 120000, level: 'info', message: 'no latency' },
    { timestamp: NOW - 180000, level: 'error', message: 'err:error.paste_failed|clipboard busy' },
    { timestamp: NOW - 240000, level: 'error', message: 'Quota <b>exceeded</b>' },
  ];

  test('cards: badges, times, durations, coded errors, literal markup, copy only for transcripts', async () => {
    const { page, context } = await openDash({ cmd_get_activity_log: LOG });
    await page.click('.nav-btn[data-page="logs"]');
    await until(page, () => document.querySelectorAll('.log-entry').length === 5);
    const cards = await page.evaluate(() => [...document.querySelectorAll('.log-entry')].map((c) => ({
      error: c.classList.contains('log-error'),
      message: c.querySelector('.log-message').textContent,
      markup: c.querySelector('.log-message').children.length,
      badge: c.querySelector('.log-badge')?.textContent ?? null,
      time: c.querySelector('.log-time').textContent,
      copy: !!c.querySelector('.copy-btn'),
    })));
    assert.deepEqual(cards, [
      { error: false, message: LOG[0].message, markup: 0, badge: 'scribe_v3 · 0.8s', time: '14:05 · 2.3s', copy: true },
      { error: false, message: 'model only', markup: 0, badge: 'mai', time: '14:04 · 1.0s', copy: true },
      { error: false, message: 'no latency', markup: 0, badge: null, time: '14:03', copy: true },
      { error: true, message: 'The text couldn\'t be pasted (clipboard busy)', markup: 0, badge: null, time: '14:02', copy: false },
      { error: true, message: 'Quota <b>exceeded</b>', markup: 0, badge: null, time: '14:01', copy: false },
    ]);
    await keepScreenshot(page, 'dashboard-logs');
    await page.click('.log-entry .copy-btn');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LOG[0].message);
    assert.ok(await page.evaluate(() => document.querySelector('.copy-btn').classList.contains('copied')));
    await context.close();
  });

  test('100 entries render 100 cards; an empty list shows the empty text', async () => {
    const many = Array.from({ length: 100 }, (_, i) => ({ timestamp: NOW - i * 1000, level: 'info', message: `t${i}` }));
    const { page, context } = await openDash({ cmd_get_activity_log: many });
    await page.click('.nav-btn[data-page="logs"]');
    await until(page, () => document.querySelectorAll('.log-entry').length === 100);
    assert.equal(await page.evaluate(() => document.querySelector('.log-entry .log-message').textContent), 't0');
    await set(page, 'cmd_get_activity_log', []);
    await page.click('#btn-clear-logs');
    await until(page, () => document.getElementById('logs-container').textContent === 'No activity yet.');
    assert.deepEqual((await commandNames(page)).slice(-2), ['cmd_clear_transcript_log', 'cmd_get_activity_log']);
    await context.close();
  });

  test('a failed Clear says why and keeps the list; a later Clear that works hides the failure', async () => {
    const { page, context } = await openDash({
      cmd_get_activity_log: LOG, cmd_clear_transcript_log: { reject: 'Could not delete the transcript log: Permission denied' },
    });
    await page.click('.nav-btn[data-page="logs"]');
    await until(page, () => document.querySelectorAll('.log-entry').length === 5);
    assert.equal(await visible(page, 'logs-clear-error'), false);
    await page.click('#btn-clear-logs');
    await until(page, () => !document.getElementById('logs-clear-error').classList.contains('hidden'));
    assert.equal(await text(page, 'logs-clear-error'), 'Error: Could not delete the transcript log: Permission denied');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.log-entry').length), 5);
    await keepScreenshot(page, 'dashboard-logs-clear-failed');

    await set(page, 'cmd_clear_transcript_log', null);
    await set(page, 'cmd_get_activity_log', []);
    await page.click('#btn-clear-logs');
    await until(page, () => document.getElementById('logs-container').textContent === 'No activity yet.');
    assert.equal(await visible(page, 'logs-clear-error'), false);
    await context.close();
  });

  test('a late answer of an older reload cannot bring back a cleared list', async () => {
    const { page, context } = await openDash({ cmd_get_activity_log: LOG });
    await page.evaluate(() => window.__stub.hold('cmd_get_activity_log'));
    await page.click('.nav-btn[data-page="logs"]'); // request 0
    await page.click('#btn-clear-logs'); // request 1, after the clear
    await until(page, () => window.__stub.held('cmd_get_activity_log') === 2);
    await settle(page, 'cmd_get_activity_log', 1, []);
    await until(page, () => document.getElementById('logs-container').textContent === 'No activity yet.');
    await settle(page, 'cmd_get_activity_log', 0, LOG);
    await page.waitForTimeout(50);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.log-entry').length), 0);
    assert.equal(await text(page, 'logs-container'), 'No activity yet.');
    await context.close();
  });

  test('live refresh only while the Logs page is shown', async () => {
    const { page, context } = await openDash();
    const loads = () => count(page, 'cmd_get_activity_log');
    await emit(page, 'clipboard-set', 'x');
    assert.equal(await loads(), 0);
    await page.click('.nav-btn[data-page="logs"]');
    await emit(page, 'processing-error', 'e');
    await emit(page, 'clipboard-set', 'x');
    await emit(page, 'state-change', 'processing');
    await emit(page, 'state-change', 'idle');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.equal(await loads(), 5);
    await context.close();
  });
});

describe('dashboard: dictionary page', () => {
  const DICT = { entries: [{ term: '<script>x</script>', enabled: true, source: 'manual' }, { term: 'Kubernetes', enabled: true, source: 'server' }] };

  test('entering pulls first and shows terms literally; add trims; remove sends the chip\'s term', async () => {
    const { page, context } = await openDash({ cmd_get_dictionary: DICT });
    await page.click('.nav-btn[data-page="dictionary"]');
    await until(page, () => document.querySelectorAll('.dict-pill').length === 2);
    const names = await commandNames(page);
    assert.ok(names.lastIndexOf('cmd_sync_dictionary_pull') < names.lastIndexOf('cmd_get_dictionary'));
    assert.equal(await page.evaluate(() => document.querySelector('.dict-term').textContent), '<script>x</script>');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.dict-term *').length), 0);
    await keepScreenshot(page, 'dashboard-dictionary');

    await page.fill('#dict-input', '   ');
    await page.press('#dict-input', 'Enter');
    assert.equal(await count(page, 'cmd_add_dictionary_entry'), 0);
    assert.equal(await page.inputValue('#dict-input'), '   ');
    await page.fill('#dict-input', '  voxlane  ');
    await page.press('#dict-input', 'Enter');
    await until(page, () => document.getElementById('dict-input').value === '');
    await page.fill('#dict-input', 'again');
    await page.click('#btn-dict-add');
    await until(page, () => document.getElementById('dict-input').value === '');
    assert.deepEqual(await argsOf(page, 'cmd_add_dictionary_entry'), [{ term: 'voxlane' }, { term: 'again' }]);
    const pulls = await count(page, 'cmd_sync_dictionary_pull');
    await page.click('.dict-pill:nth-child(2) .dict-remove');
    await until(page, () => window.__stub.calls.some((c) => c.cmd === 'cmd_remove_dictionary_entry'));
    assert.deepEqual(await argsOf(page, 'cmd_remove_dictionary_entry'), [{ term: 'Kubernetes' }]);
    assert.equal(await count(page, 'cmd_sync_dictionary_pull'), pulls, 'no pull after an edit');
    await context.close();
  });

  test('Enter confirming an IME composition, or within 300 ms of it, adds nothing', async () => {
    const { page, context } = await openDash({}, { clock: true });
    await page.click('.nav-btn[data-page="dictionary"]');
    await page.fill('#dict-input', '漢字');
    const key = (extra) => page.evaluate((x) => document.getElementById('dict-input')
      .dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...x })), extra);
    await page.evaluate(() => document.getElementById('dict-input').dispatchEvent(new CompositionEvent('compositionstart')));
    assert.equal(await key({ isComposing: true }), true); // not consumed
    await page.evaluate(() => document.getElementById('dict-input').dispatchEvent(new CompositionEvent('compositionend')));
    await key({});
    await page.clock.runFor(299);
    await key({});
    assert.equal(await count(page, 'cmd_add_dictionary_entry'), 0);
    await page.clock.runFor(1);
    assert.equal(await key({}), false); // consumed
    await until(page, () => window.__stub.calls.some((c) => c.cmd === 'cmd_add_dictionary_entry'));
    assert.deepEqual(await argsOf(page, 'cmd_add_dictionary_entry'), [{ term: '漢字' }]);
    await context.close();
  });

  test('an add or remove the core refuses keeps the input and the list, shows why, and clears once one succeeds', async () => {
    const unreadable = 'err:error.dictionary_unreadable|/home/ada/.config/voxlane/dictionary.toml: unterminated string at line 2 column 8';
    const { page, context } = await openDash({
      cmd_get_dictionary: DICT,
      cmd_add_dictionary_entry: { reject: 'err:error.dictionary_save_failed|Read-only file system' },
      cmd_remove_dictionary_entry: { reject: unreadable },
    });
    const notice = () => page.evaluate(() => {
      const n = document.getElementById('dict-error');
      return n.classList.contains('hidden') ? null : n.textContent;
    });
    await page.click('.nav-btn[data-page="dictionary"]');
    await until(page, () => document.querySelectorAll('.dict-pill').length === 2);
    await page.fill('#dict-input', 'Grafana');
    await page.press('#dict-input', 'Enter');
    await until(page, () => !document.getElementById('dict-error').classList.contains('hidden'));
    assert.equal(await notice(), "The dictionary couldn't be saved (Read-only file system)");
    assert.equal(await page.inputValue('#dict-input'), 'Grafana');

    await page.click('.dict-pill:nth-child(2) .dict-remove');
    await until(page, () => document.getElementById('dict-error').textContent.startsWith('The dictionary file'));
    assert.equal(await notice(), "The dictionary file couldn't be read, so nothing was changed "
      + '(/home/ada/.config/voxlane/dictionary.toml: unterminated string at line 2 column 8)');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.dict-pill').length), 2);
    assert.equal(await page.inputValue('#dict-input'), 'Grafana');

    await set(page, 'cmd_add_dictionary_entry', null);
    await page.click('#btn-dict-add');
    await until(page, () => document.getElementById('dict-input').value === '');
    assert.equal(await notice(), null);
    await context.close();
  });

  test('a failed pull still shows the local list; a late older answer is ignored; sign-out empties it', async () => {
    const { page, context } = await openDash({ cmd_get_dictionary: DICT, cmd_sync_dictionary_pull: { reject: 'offline' } });
    await page.click('.nav-btn[data-page="dictionary"]');
    await until(page, () => document.querySelectorAll('.dict-pill').length === 2);
    await page.evaluate(() => window.__stub.hold('cmd_get_dictionary'));
    await page.evaluate(() => window.dispatchEvent(new Event('focus'))); // load 0 (with a pull)
    await page.fill('#dict-input', 'new');
    await page.click('#btn-dict-add'); // load 1
    await until(page, () => window.__stub.held('cmd_get_dictionary') === 2);
    await settle(page, 'cmd_get_dictionary', 1, { entries: [...DICT.entries, { term: 'new', enabled: true, source: 'manual' }] });
    await until(page, () => document.querySelectorAll('.dict-pill').length === 3);
    await settle(page, 'cmd_get_dictionary', 0, DICT);
    await page.waitForTimeout(50);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.dict-pill').length), 3);
    await emit(page, 'session-expired');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.dict-pill').length), 0);
    await context.close();
  });
});

describe('dashboard: preview bridge', () => {
  test('without the shell\'s bridge the page renders from canned data; with it the preview stays out', async () => {
    const context = await shared.browser.newContext({ viewport: VIEW });
    const page = await context.newPage();
    await page.goto(`${shared.server.url}/dashboard.html`);
    await until(page, () => document.getElementById('user-email').textContent === 'preview@example.com');
    assert.equal(await text(page, 'version-label'), 'v0.0.0-preview');
    assert.equal(await visible(page, 'checking-overlay'), false);
    await context.close();

    const { page: real, context: ctx } = await openDash();
    assert.equal(await text(real, 'user-email'), 'ada@example.com');
    assert.equal(await real.evaluate(() => typeof window.__stub), 'object');
    await ctx.close();
  });
});
