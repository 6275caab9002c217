// The shell's drag-region script (src/shell/drag.js): which presses start a window drag or toggle
// maximisation, checked against a stub bridge in headless Chromium.
import { test, before, after } from './lib/limited.mjs';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startServer, launchBrowser, openPage, repoRoot } from './lib/harness.mjs';

let server, browser, page, calls;
before(async () => {
  server = await startServer(path.join(repoRoot, 'tests/pages/fixtures'));
  browser = await launchBrowser();
  ({ page, calls } = await openPage(browser, server.url, 'drag-region.html', { label: 'dashboard' }));
  await page.addScriptTag({ path: path.join(repoRoot, 'src/shell/drag.js') });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Presses `id` with `button` and click count `detail`; returns the bridge calls it made and
// whether the browser's default action was prevented.
async function press(id, { button = 0, detail = 1 } = {}) {
  const before = (await calls()).length;
  const prevented = await page.evaluate(({ id, button, detail }) => {
    const ev = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button, detail });
    document.getElementById(id).dispatchEvent(ev);
    return ev.defaultPrevented;
  }, { id, button, detail });
  return { ops: (await calls()).slice(before).map((c) => c.cmd), prevented };
}

test('presses that drag the window and presses that keep their own meaning', async () => {
  const cases = [
    ['plain', true],          // empty mark: the element itself
    ['plain-child', false],   // ... but not its children
    ['plain-button', false],  // clickable
    ['true-mark', true],
    ['deep', true],
    ['deep-child', true],     // "deep": anywhere inside
    ['deep-link', false],
    ['deep-label', false],
    ['deep-input', false],
    ['deep-role', false],     // role "button", any case
    ['deep-tab', false],      // reachable by Tab
    ['deep-untab', true],     // tabindex -1 is not clickable
    ['deep-edit', false],
    ['deep-off', false],      // "false" ends the walk
    ['off-child', false],
    ['marked-tab', true],     // a mark on the element itself wins
    ['outside', false],
  ];
  for (const [id, drags] of cases) {
    const { ops, prevented } = await press(id);
    assert.deepEqual(ops, drags ? ['window.startDragging'] : [], id);
    assert.equal(prevented, drags, `${id} default prevented`);
  }
});

test('a double press toggles maximisation; other buttons and triple presses do nothing', async () => {
  assert.deepEqual((await press('deep', { detail: 2 })).ops, ['window.toggleMaximize']);
  assert.deepEqual((await press('deep', { button: 2 })).ops, []);
  assert.deepEqual((await press('deep', { detail: 3 })).ops, []);
});
