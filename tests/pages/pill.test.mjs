// The pill page: states and sizes, waveform, processing animation, copied and error displays,
// hover, drag and the position save.
import { test, describe } from './lib/limited.mjs';
import assert from 'node:assert/strict';
import { usePages, openPage, keepScreenshot, until, commandNames } from './lib/harness.mjs';

const shared = usePages({ csp: true });

const EXPANDED = { width: 310, height: 120 };
const COMPACT = { width: 52, height: 22 };
const ready = (page) => until(page, () => typeof _i18nFallback === 'object' && Object.keys(_i18nFallback).length > 0);

// Opens the pill under a fixed clock, with its tables loaded and its first frame painted.
async function openPill(opts = {}) {
  const o = await openPage(shared.browser, shared.server.url, 'index.html', { viewport: EXPANDED, clock: true, label: 'pill', ...opts });
  await ready(o.page);
  await o.page.clock.runFor(50);
  return o;
}
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
const state = (page) => page.evaluate(() => document.getElementById('pill').dataset.state);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const count = async (page, cmd) => (await commandNames(page)).filter((c) => c === cmd).length;

describe('pill: start and look', () => {
  test('shows itself once after the first frame, under the strict policy, with no page error', async () => {
    const { page, errors, context } = await openPill();
    assert.equal(await count(page, 'cmd_show_pill'), 1);
    assert.equal(await count(page, 'cmd_get_config'), 1);
    assert.ok(await page.evaluate(() => document.getElementById('pill').classList.contains('shown')));
    assert.deepEqual(await page.evaluate(() => window.__stub.violations), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('capsule size per display state, and hover enlargement at rest', async () => {
    const { page, context } = await openPage(shared.browser, shared.server.url, 'index.html', { viewport: EXPANDED, label: 'pill' });
    await ready(page);
    const size = async () => {
      await page.waitForTimeout(450); // the 0.35 s size transition
      return page.evaluate(() => {
        const r = document.getElementById('pill').getBoundingClientRect();
        return `${Math.round(r.width)}x${Math.round(r.height)}`;
      });
    };
    assert.equal(await size(), '52x22');
    await keepScreenshot(page, 'pill-idle');
    // A hover at rest begins over the compact window, which the core then enlarges.
    await page.setViewportSize(COMPACT);
    await page.dispatchEvent('#pillWrapper', 'mouseenter');
    await page.setViewportSize(EXPANDED);
    assert.equal(await size(), '230x40');
    await page.dispatchEvent('#pillWrapper', 'mouseleave');
    for (const [s, shot] of [['push-to-talk', true], ['hands-free', true], ['processing', true]]) {
      await emit(page, 'state-change', s);
      assert.equal(await size(), '230x40', s);
      if (s === 'push-to-talk') await emit(page, 'waveform-data', [0.05, 0.1, 0.02]);
      if (shot) await keepScreenshot(page, `pill-${s}`);
    }
    await emit(page, 'clipboard-set', 'Hello from voxlane');
    assert.equal(await size(), '230x40');
    await keepScreenshot(page, 'pill-copied');
    await emit(page, 'processing-error', 'err:error.network');
    assert.equal(await size(), '230x40');
    await keepScreenshot(page, 'pill-error');
    await context.close();
  });

  test('compact window screenshot', async () => {
    const { page, context } = await openPage(shared.browser, shared.server.url, 'index.html', { viewport: { width: 52, height: 22 }, label: 'pill' });
    await ready(page);
    await page.waitForTimeout(300);
    await keepScreenshot(page, 'pill-compact');
    await context.close();
  });
});

describe('pill: waveform', () => {
  const samples = (page) => page.evaluate(() => waveSamples.map((s) => s.v));

  test('a recording starts with 41 flat bars; latching into hands-free keeps them; a new recording primes again', async () => {
    const { page, context } = await openPill();
    await emit(page, 'state-change', 'push-to-talk');
    assert.deepEqual(await samples(page), new Array(41).fill(0));
    await page.clock.runFor(100);
    await emit(page, 'waveform-data', [0.1]);
    const bars = await samples(page); // the oldest flat bar aged out, a 0.6 bar came in
    assert.equal(bars.length, 41);
    assert.ok(Math.abs(bars[40] - 0.6) < 1e-9);
    await emit(page, 'state-change', 'hands-free');
    assert.deepEqual(await samples(page), bars);
    await emit(page, 'state-change', 'processing');
    await emit(page, 'state-change', 'idle');
    await emit(page, 'state-change', 'push-to-talk');
    assert.deepEqual(await samples(page), new Array(41).fill(0));
    await context.close();
  });

  test('peak of the newest four levels, gain 6 capped at 1, at most one bar per 100 ms, peaks carried over', async () => {
    const { page, context } = await openPill();
    await emit(page, 'waveform-data', [1, 1, 1]); // not recording: ignored
    await emit(page, 'state-change', 'push-to-talk');
    await page.clock.runFor(100);
    const cases = [
      // [levels, ms to wait before, expected new bar or null]
      [[0.9, 0.01, 0.02, 0.03, 0.04], 0, 0.24], // only the newest four count
      [[0.5], 50, null], // within 100 ms: held back
      [[0.01], 50, 1], // the held-back 0.5 x 6, capped at 1
      [[0.05, 0.02], 100, 0.3], // fewer than four: all of them
      [[], 100, 0],
    ];
    for (const [levels, wait, bar] of cases) {
      await page.clock.runFor(wait);
      const before = (await samples(page)).length;
      await emit(page, 'waveform-data', levels);
      const after = await samples(page);
      if (bar === null) assert.equal(after.length, before, JSON.stringify(levels));
      else {
        assert.equal(after.length, before + 1, JSON.stringify(levels));
        assert.ok(Math.abs(after.at(-1) - bar) < 1e-9, `${JSON.stringify(levels)} gave ${after.at(-1)}`);
      }
    }
    // Samples older than 4000 ms are dropped by the drawing loop.
    await page.clock.runFor(4500);
    assert.equal((await samples(page)).length, 0);
    await context.close();
  });
});

describe('pill: processing animation', () => {
  test('symbols step every 300 ms through the six, the word comes from the list, and it stops', async () => {
    const { page, context } = await openPill();
    const VERBS = await page.evaluate(() => VERBS);
    await emit(page, 'state-change', 'processing');
    assert.equal(await text(page, 'symbolLeft'), '·');
    const seen = [];
    for (let i = 0; i < 6; i++) {
      await page.clock.runFor(300);
      seen.push(await text(page, 'symbolLeft'));
      assert.equal(await text(page, 'symbolRight'), seen.at(-1));
    }
    assert.deepEqual(seen, ['✢', '✳', '✶', '✻', '✽', '·']);
    assert.ok(VERBS.includes(await text(page, 'shimmerText')));
    await emit(page, 'state-change', 'idle');
    const frozen = await text(page, 'symbolLeft');
    await page.clock.runFor(900);
    assert.equal(await text(page, 'symbolLeft'), frozen);
    await context.close();
  });
});

describe('pill: copied and error', () => {
  test('copied shows the text literally; ignored when empty or while a newer recording runs', async () => {
    const { page, context } = await openPill();
    await emit(page, 'clipboard-set', '');
    assert.equal(await state(page), 'idle');
    await emit(page, 'state-change', 'push-to-talk');
    await emit(page, 'clipboard-set', 'late text');
    assert.equal(await state(page), 'push-to-talk');
    await emit(page, 'state-change', 'processing');
    await emit(page, 'clipboard-set', '<b>bold</b><img src=x>');
    assert.equal(await state(page), 'copied');
    assert.equal(await text(page, 'copiedText'), '<b>bold</b><img src=x>');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#copiedText *').length), 0);
    await context.close();
  });

  test('error text: localised, cut at 30 units without splitting a surrogate pair, markup kept as text', async () => {
    const { page, context } = await openPill();
    const a30 = 'a'.repeat(30);
    const cases = [
      ['err:error.server_error|503', 'Server error (503)'],
      [a30, a30],
      [a30 + 'b', a30 + '…'],
      ['a'.repeat(29) + '😀tail', 'a'.repeat(29) + '…'],
      ['a'.repeat(28) + '😀tail', 'a'.repeat(28) + '😀…'],
      ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
      ['err:error.no_such_key|x', 'error.no_such_key'],
      ['', ''],
    ];
    for (const [raw, shown] of cases) {
      await emit(page, 'processing-error', raw);
      assert.equal(await text(page, 'errorText'), shown, raw);
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll('#errorText *').length), 0);
    await context.close();
  });

  test('an error outlives the core\'s idle and returns to idle after 3000 ms with a compact window', async () => {
    const { page, context } = await openPill();
    await emit(page, 'processing-error', 'err:error.network');
    await emit(page, 'state-change', 'idle');
    assert.equal(await state(page), 'error');
    await page.clock.runFor(2990);
    assert.equal(await state(page), 'error');
    assert.equal(await count(page, 'cmd_resize_pill_idle'), 0);
    await page.clock.runFor(20);
    assert.equal(await state(page), 'idle');
    assert.equal(await count(page, 'cmd_resize_pill_idle'), 1);
    await context.close();
  });

  test('a recording, processing or copied display replacing an error is not ended by the error\'s timer', async () => {
    for (const replace of [['state-change', 'push-to-talk'], ['state-change', 'processing'], ['clipboard-set', 'pasted']]) {
      const { page, context } = await openPill();
      await emit(page, 'processing-error', 'boom');
      await page.clock.runFor(1000);
      await emit(page, ...replace);
      const s = await state(page);
      await page.clock.runFor(5000);
      assert.equal(await state(page), s, replace.join(' '));
      assert.equal(await count(page, 'cmd_resize_pill_idle'), 0, replace.join(' '));
      await context.close();
    }
  });

  test('the expired-session error stays until clicked and opens the dashboard; others open the logs', async () => {
    const { page, context } = await openPill();
    await emit(page, 'processing-error', 'err:error.session_expired');
    assert.equal(await text(page, 'errorText'), 'Session expired. Please log in…');
    await page.clock.runFor(10000);
    assert.equal(await state(page), 'error');
    await page.click('#pill');
    assert.equal(await state(page), 'idle');
    let names = await commandNames(page);
    assert.deepEqual(names.slice(-2), ['cmd_open_dashboard', 'cmd_resize_pill_idle']);

    await emit(page, 'processing-error', 'err:error.timeout');
    await page.click('#pill');
    names = await commandNames(page);
    assert.deepEqual(names.slice(-2), ['cmd_open_dashboard_logs', 'cmd_resize_pill_idle']);
    await page.clock.runFor(5000); // the dismissed error's timer is gone
    assert.equal(await count(page, 'cmd_resize_pill_idle'), 2);
    // A click at rest does nothing.
    await page.click('#pill');
    assert.equal(await count(page, 'cmd_resize_pill_idle'), 2);
    await context.close();
  });

  test('an error that arrives before the tables load is not overwritten by the placeholder', async () => {
    const { page, context } = await openPage(shared.browser, shared.server.url, 'index.html', {
      viewport: EXPANDED, label: 'pill', init: 'window.__stub.hold("cmd_get_config")',
    });
    await until(page, () => window.__stub.held('cmd_get_config') === 1);
    await emit(page, 'processing-error', 'server said no');
    await page.evaluate(() => window.__stub.settle('cmd_get_config', 0, { behavior: { language: 'en' } }));
    await ready(page);
    await page.waitForTimeout(50);
    assert.equal(await text(page, 'errorText'), 'server said no');
    await context.close();
  });
});

describe('pill: hover and drag', () => {
  test('hover asks for the enlarged window only at rest, and shrinks only if still at rest', async () => {
    // The window follows what the core was asked, as the core does.
    const { page, context } = await openPill({ viewport: COMPACT });
    const enter = () => page.dispatchEvent('#pillWrapper', 'mouseenter');
    const leave = () => page.dispatchEvent('#pillWrapper', 'mouseleave');
    await enter();
    assert.equal(await count(page, 'cmd_resize_pill_hover'), 1);
    assert.ok(await page.evaluate(() => document.getElementById('pill').classList.contains('hover-expand')));
    await page.setViewportSize(EXPANDED);
    await leave();
    assert.equal(await count(page, 'cmd_resize_pill_idle'), 1);
    await page.setViewportSize(COMPACT);

    await enter();
    await page.setViewportSize(EXPANDED);
    await emit(page, 'state-change', 'push-to-talk');
    await leave();
    assert.equal(await count(page, 'cmd_resize_pill_idle'), 1); // the recording owns the size
    await enter();
    assert.equal(await count(page, 'cmd_resize_pill_hover'), 2); // not while recording
    await leave();
    await emit(page, 'state-change', 'idle');
    await page.setViewportSize(COMPACT);

    // The core enlarged the window for a recording whose state has not reached the page yet, under
    // the pointer: that entry is no hover, which would reach the core after the recording's end.
    await page.setViewportSize(EXPANDED);
    await enter();
    assert.equal(await count(page, 'cmd_resize_pill_hover'), 2);
    // A window still enlarged at rest when the pointer leaves it is made compact; a compact one is left alone.
    await leave();
    assert.equal(await count(page, 'cmd_resize_pill_idle'), 2);
    await page.setViewportSize(COMPACT);
    await enter();
    await leave();
    await leave();
    assert.equal(await count(page, 'cmd_resize_pill_idle'), 3);
    await context.close();
  });

  test('a drag saves the position once, 200 ms after the last move; moves without a press never save', async () => {
    const { page, context } = await openPill();
    const moved = () => emit(page, '__moved', { x: 1, y: 2 });
    await moved();
    await page.clock.runFor(500);
    assert.equal(await count(page, 'cmd_save_pill_position'), 0);

    await page.mouse.move(155, 60);
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    assert.equal(await count(page, 'window.startDragging'), 0);

    await page.mouse.down();
    assert.equal(await count(page, 'window.startDragging'), 1);
    for (let i = 0; i < 5; i++) { await moved(); await page.clock.runFor(150); }
    assert.equal(await count(page, 'cmd_save_pill_position'), 0);
    await page.clock.runFor(60);
    assert.equal(await count(page, 'cmd_save_pill_position'), 1);
    await moved(); // the core placing the window afterwards
    await page.clock.runFor(500);
    assert.equal(await count(page, 'cmd_save_pill_position'), 1);
    await context.close();
  });

  test('the click that ends a drag of an error neither opens the dashboard nor dismisses it', async () => {
    const { page, context } = await openPill();
    await emit(page, 'processing-error', 'err:error.session_expired');
    await page.mouse.move(155, 60);
    await page.mouse.down();
    await emit(page, '__moved', {});
    await page.mouse.up(); // produces the click
    assert.equal(await state(page), 'error');
    assert.equal(await count(page, 'cmd_open_dashboard'), 0);
    await page.clock.runFor(300);
    assert.equal(await count(page, 'cmd_save_pill_position'), 1);
    await page.click('#pill');
    assert.equal(await count(page, 'cmd_open_dashboard'), 1);
    await context.close();
  });

  test('a press and release without movement is a click', async () => {
    const { page, context } = await openPill();
    await emit(page, 'processing-error', 'oops');
    await page.click('#pill');
    assert.equal(await count(page, 'cmd_open_dashboard_logs'), 1);
    await context.close();
  });
});
