// The sign-in page: its texts, the sign-in flow with its status line and error colour.
import { test, describe } from './lib/limited.mjs';
import assert from 'node:assert/strict';
import { usePages, openPage, keepScreenshot, until } from './lib/harness.mjs';

const shared = usePages({ csp: true });

const VIEW = { width: 380, height: 480 };
const GREY = 'rgba(255, 255, 255, 0.3)';
const RED = 'rgba(248, 113, 113, 0.8)';

async function openLogin(responses = {}) {
  const o = await openPage(shared.browser, shared.server.url, 'login.html', {
    viewport: VIEW, label: 'login', responses: { cmd_get_config: { behavior: { language: 'en' } }, ...responses },
  });
  await until(o.page, () => document.getElementById('login-btn').textContent === 'Log in' && document.getElementById('subtitle').textContent === 'voice-to-text');
  return o;
}
const status = (page) => page.evaluate(() => {
  const el = document.getElementById('status');
  return { text: el.textContent, color: getComputedStyle(el).color, children: el.children.length };
});

describe('sign-in page', () => {
  test('texts come from the tables, a missing table gives English, icons and fonts load under the strict policy', async () => {
    for (const language of ['en', 'zz']) {
      const { page, context, errors } = await openLogin({ cmd_get_config: { behavior: { language } } });
      assert.equal(await page.evaluate(() => document.title), 'voxlane');
      assert.ok(await page.evaluate(() => document.querySelector('svg.lucide-mic, svg.login-mark')), 'mic icon drawn');
      assert.deepEqual(await page.evaluate(() => window.__stub.violations), []);
      assert.deepEqual(errors, []);
      if (language === 'en') await keepScreenshot(page, 'login');
      await context.close();
    }
  });

  test('a press shows the opening text, then the browser hint; a failure shows the error in red', async () => {
    const cases = [
      [null, 'Complete login in your browser.', GREY],
      [{ reject: 'server_url not configured' }, 'Error: server_url not configured', RED],
      [{ reject: 'err:error.network' }, 'Error: Network error. Check your connection and try again.', RED],
      [{ reject: '<b>nope</b>' }, 'Error: <b>nope</b>', RED],
    ];
    for (const [answer, shown, color] of cases) {
      const { page, context } = await openLogin({ cmd_login: answer });
      await page.click('#login-btn');
      await until(page, (s) => document.getElementById('status').textContent === s, shown);
      assert.deepEqual(await status(page), { text: shown, color, children: 0 });
      await context.close();
    }
  });

  test('no browser takes the sign-in page: the window says why in red and shows the address, selectable, to open by hand', async () => {
    const address = 'https://api.voxlane.app/auth/login?nonce=0123456789abcdef0123456789abcdef';
    for (const reason of ['xdg-open ended with exit status 4', 'xdg-open was not found']) {
      const { page, context } = await openLogin({ cmd_login: { opened: false, address, reason } });
      assert.equal(await page.evaluate(() => document.getElementById('address').classList.contains('hidden')), true);
      await page.click('#login-btn');
      await until(page, () => !document.getElementById('address').classList.contains('hidden'));
      const shown = `No browser opened the sign-in page (${reason}). Open this address in your browser:`;
      assert.deepEqual(await status(page), { text: shown, color: RED, children: 0 });
      assert.equal(await page.evaluate(() => document.getElementById('address').value), address);
      await page.click('#address');
      assert.equal(await page.evaluate(() => {
        const el = document.getElementById('address');
        return el.value.slice(el.selectionStart, el.selectionEnd);
      }), address);
      if (reason.endsWith('4')) await keepScreenshot(page, 'login-no-browser');
      // Pressed again with a browser that takes it: the address goes away.
      await page.evaluate(() => window.__stub.set('cmd_login', null));
      await page.click('#login-btn');
      await until(page, () => document.getElementById('status').textContent === 'Complete login in your browser.');
      assert.equal(await page.evaluate(() => document.getElementById('address').classList.contains('hidden')), true);
      await context.close();
    }
  });

  test('pressing again after a failure resets the colour and shows the opening text', async () => {
    const { page, context } = await openLogin({ cmd_login: { reject: 'server_url not configured' } });
    await page.click('#login-btn');
    await until(page, () => document.getElementById('status').textContent.startsWith('Error'));
    await page.evaluate(() => window.__stub.hold('cmd_login'));
    await page.click('#login-btn');
    assert.deepEqual(await status(page), { text: 'Opening browser...', color: GREY, children: 0 });
    await page.evaluate(() => window.__stub.settle('cmd_login', 0, null));
    await until(page, () => document.getElementById('status').textContent === 'Complete login in your browser.');
    const n = await page.evaluate(() => window.__stub.calls.filter((c) => c.cmd === 'cmd_login').length);
    assert.equal(n, 2);
    await page.evaluate(() => window.__stub.emit('auth-login-success', { email: 'a@b.c', plan: 'free' }));
    assert.deepEqual(await status(page), { text: '✓', color: 'rgba(134, 239, 172, 0.8)', children: 0 });
    await context.close();
  });
});
