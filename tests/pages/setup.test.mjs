// The setup wizard: step list, resume, polling of the microphone step, navigation rules, finishing,
// and the key trial with its key choice.
import { test, describe } from './lib/limited.mjs';
import assert from 'node:assert/strict';
import { usePages, openPage, keepScreenshot, until, commandNames, LEFT_CTRL_ALONE_REFUSAL } from './lib/harness.mjs';

const shared = usePages({ csp: true });

const VIEW = { width: 480, height: 560 };
const MIC_OK = { status: 'ok', detail: null };
const MIC_NONE = { status: 'not_granted', detail: null };
const config = (key = 'right-alt', usesAltgr = false) => ({
  behavior: { language: 'en', activation_key: key }, keyboard: { uses_altgr: usesAltgr, default_activation_key: 'right-alt' },
});

// Opens the wizard under a fixed clock and waits for its start checks to show a step.
async function openSetup(responses = {}, opts = {}) {
  const o = await openPage(shared.browser, shared.server.url, 'setup.html', {
    viewport: VIEW, label: 'setup', clock: true,
    responses: { cmd_get_config: config(), cmd_get_platform: 'linux', cmd_check_microphone_detail: MIC_OK, cmd_get_onboarding_step: 0, ...responses },
    ...opts,
  });
  await until(o.page, () => currentStep !== 1);
  return o;
}
const emit = (page, event) => page.evaluate((e) => window.__stub.emit(e, null), event);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const visible = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !!el && !el.closest('.hidden');
}, id);
const look = (page) => page.evaluate(() => document.getElementById('fn-tutorial').dataset.look);
const nextState = (page) => page.evaluate(() => {
  const b = document.getElementById('btn-next');
  return `${b.textContent}:${b.disabled ? 'off' : 'on'}`;
});
const count = async (page, cmd) => (await commandNames(page)).filter((c) => c === cmd).length;
const argsOf = (page, cmd) => page.evaluate((c) => window.__stub.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const pass = async (page) => { await emit(page, 'fn-key-down'); await emit(page, 'fn-key-up'); };

describe('setup: step list, resume and navigation', () => {
  test('a working microphone gives the trial alone: no progress row, no Back, Finish gated by the trial', async () => {
    const { page, context, errors } = await openSetup();
    assert.equal(await page.evaluate(() => JSON.stringify(stepFlow)), '[6]');
    assert.ok(await visible(page, 'step-6'));
    assert.equal(await visible(page, 'progress'), false);
    assert.equal(await visible(page, 'btn-back'), false);
    assert.equal(await nextState(page), 'Finish:off');
    assert.equal(await text(page, 'trial-key-visual'), 'Right Alt');
    assert.equal(await text(page, 'fn-instruction'), 'Press and hold Right Alt key...');
    assert.deepEqual((await commandNames(page)).slice(0, 5),
      ['cmd_get_config', 'cmd_get_platform', 'cmd_check_microphone_detail', 'cmd_request_microphone', 'cmd_get_onboarding_step']);
    assert.equal(await count(page, 'cmd_arm_auto_finish'), 1);
    assert.equal(await count(page, 'cmd_start_fn_trial'), 1);
    await keepScreenshot(page, 'setup-trial');
    await pass(page);
    assert.equal(await nextState(page), 'Finish:on');
    assert.equal(await look(page), 'ok');
    assert.equal(await text(page, 'fn-instruction'), 'Great! Right Alt key is working.');
    await keepScreenshot(page, 'setup-trial-passed');
    assert.deepEqual(await page.evaluate(() => window.__stub.violations), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failing check or a microphone that fails to open gives [2, 6]', async () => {
    for (const [responses, next] of [
      [{ cmd_check_microphone_detail: MIC_NONE }, 'Next:off'],
      [{ cmd_check_microphone_detail: { reject: 'boom' } }, 'Next:off'],
      [{ cmd_request_microphone: { reject: 'busy' } }, 'Next:on'], // its first poll grants at once
    ]) {
      const { page, context } = await openSetup(responses);
      assert.equal(await page.evaluate(() => JSON.stringify(stepFlow)), '[2,6]', JSON.stringify(responses));
      assert.ok(await visible(page, 'step-2'));
      assert.equal(await page.evaluate(() => document.querySelectorAll('#progress .setup-dot').length), 2);
      assert.equal(await nextState(page), next);
      await context.close();
    }
  });

  test('resume: a stored step in the list is shown, anything else starts at the first step', async () => {
    const cases = [
      [{ cmd_get_onboarding_step: 6, cmd_check_microphone_detail: MIC_NONE }, 6, true],
      [{ cmd_get_onboarding_step: 2, cmd_check_microphone_detail: MIC_NONE }, 2, false],
      [{ cmd_get_onboarding_step: 3, cmd_check_microphone_detail: MIC_NONE }, 2, false],
      [{ cmd_get_onboarding_step: 0, cmd_check_microphone_detail: MIC_NONE }, 2, false],
      [{ cmd_get_onboarding_step: { reject: 'x' }, cmd_check_microphone_detail: MIC_NONE }, 2, false],
      [{ cmd_get_onboarding_step: 2 }, 6, false],
    ];
    for (const [responses, step, back] of cases) {
      const { page, context } = await openSetup(responses);
      assert.equal(await page.evaluate(() => currentStep), step, JSON.stringify(responses));
      assert.equal(await visible(page, 'btn-back'), back, JSON.stringify(responses));
      await context.close();
    }
  });

  test('[2, 6]: Next after the grant saves step 6; Back returns without saving and the trial starts over', async () => {
    const { page, context } = await openSetup({ cmd_check_microphone_detail: MIC_NONE });
    await keepScreenshot(page, 'setup-mic');
    await page.evaluate(() => window.__stub.set('cmd_check_microphone_detail', { status: 'ok', detail: null }));
    await page.clock.runFor(1000);
    assert.equal(await nextState(page), 'Next:on');
    assert.equal(await text(page, 'status-2'), 'Permission granted');
    await keepScreenshot(page, 'setup-mic-granted');
    await page.click('#btn-next');
    assert.equal(await page.evaluate(() => currentStep), 6);
    assert.deepEqual(await argsOf(page, 'cmd_save_onboarding_step'), [{ step: 6 }]);
    assert.equal(await nextState(page), 'Finish:off');
    assert.ok(await visible(page, 'btn-back'));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#progress .setup-dot')].map((d) => d.className)),
      ['setup-dot done', 'setup-dot current']);
    await pass(page);
    assert.equal(await nextState(page), 'Finish:on');

    const disarmsBefore = await count(page, 'cmd_disarm_auto_finish');
    await page.click('#btn-back');
    assert.equal(await page.evaluate(() => currentStep), 2);
    assert.equal(await count(page, 'cmd_disarm_auto_finish'), disarmsBefore + 1);
    assert.equal(await count(page, 'cmd_save_onboarding_step'), 1);
    // Trial events on step 2 change nothing.
    await pass(page);
    await page.clock.runFor(1000);
    await page.click('#btn-next');
    assert.equal(await nextState(page), 'Finish:off');
    assert.equal(await look(page), 'idle');
    assert.equal(await count(page, 'cmd_start_fn_trial'), 1);
    await context.close();
  });

  test('Finish saves the system language, null device and launch at sign-in, then finishes; failures keep the wizard', async () => {
    const cases = [
      [{ cmd_get_default_language: 'de' }, 'de', true],
      [{ cmd_get_default_language: { reject: 'no' } }, 'en', true],
      [{ cmd_get_default_language: null }, 'en', true],
      [{ cmd_get_default_language: 'fr', cmd_save_onboarding_config: { reject: 'disk full' } }, 'fr', false],
    ];
    for (const [responses, language, finished] of cases) {
      const { page, context } = await openSetup(responses);
      await pass(page);
      await page.click('#btn-next');
      await until(page, () => window.__stub.calls.some((c) => c.cmd === 'cmd_save_onboarding_config'));
      await page.waitForTimeout(50);
      assert.deepEqual(await argsOf(page, 'cmd_save_onboarding_config'),
        [{ cfg: { language, input_device: null, autostart: true } }]);
      assert.equal(await count(page, 'cmd_finish_onboarding'), finished ? 1 : 0, JSON.stringify(responses));
      assert.equal(await nextState(page), 'Finish:on');
      await context.close();
    }
  });
});

describe('setup: guarded finish', () => {
  test('a double click on Finish saves and finishes once; Finish is off while it runs', async () => {
    const { page, context } = await openSetup();
    await pass(page);
    await page.evaluate(() => window.__stub.hold('cmd_save_onboarding_config'));
    await page.dblclick('#btn-next');
    await until(page, () => window.__stub.held('cmd_save_onboarding_config') === 1);
    assert.equal(await nextState(page), 'Finish:off');
    await page.evaluate(() => window.__stub.settle('cmd_save_onboarding_config', 0, null));
    await until(page, () => !document.getElementById('btn-next').disabled);
    assert.equal(await count(page, 'cmd_save_onboarding_config'), 1);
    assert.equal(await count(page, 'cmd_finish_onboarding'), 1);
    assert.equal(await count(page, 'cmd_get_default_language'), 1);
    await context.close();
  });
});

describe('setup: microphone polling', () => {
  test('the grant follows each poll: taken back with the specific text, given again', async () => {
    const { page, context } = await openSetup({ cmd_check_microphone_detail: MIC_OK, cmd_request_microphone: { reject: 'x' } });
    const setMic = (status) => page.evaluate((s) => window.__stub.set('cmd_check_microphone_detail', { status: s, detail: 'd' }), status);
    assert.equal(await text(page, 'status-2'), 'Permission granted'); // the first poll grants at once
    await setMic('no_device');
    await page.clock.runFor(1000);
    assert.equal(await nextState(page), 'Next:off');
    assert.equal(await text(page, 'mic-status-text'), 'No microphone found. Connect one to continue.');
    assert.ok(await page.evaluate(() => !!document.querySelector('#status-2 .spinner-small')));
    await setMic('ok');
    await page.clock.runFor(1000);
    assert.equal(await nextState(page), 'Next:on');
    // A failing Allow leaves the green line alone.
    await page.click('#btn-request-mic');
    await page.waitForTimeout(30);
    assert.equal(await text(page, 'status-2'), 'Permission granted');
    await context.close();
  });

  test('a failed Allow stays readable through not_granted polls; other statuses replace it', async () => {
    const { page, context } = await openSetup({ cmd_check_microphone_detail: MIC_NONE, cmd_request_microphone: { reject: 'busy' } });
    const setMic = (status) => page.evaluate((s) => window.__stub.set('cmd_check_microphone_detail', { status: s }), status);
    assert.equal(await text(page, 'mic-status-text'), 'Waiting for microphone access...');
    await page.click('#btn-request-mic');
    await until(page, () => !document.getElementById('btn-request-mic').disabled);
    const failed = 'The microphone couldn\'t be opened. Close other apps that may be using it and try again.';
    assert.equal(await text(page, 'mic-status-text'), failed);
    assert.equal(await text(page, 'btn-request-mic'), 'Allow Microphone');
    await page.clock.runFor(3000);
    assert.equal(await text(page, 'mic-status-text'), failed);
    await setMic('denied');
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'mic-status-text'), 'Microphone access was denied. Allow it in your system settings.');
    await setMic('not_granted');
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'mic-status-text'), 'Waiting for microphone access...');
    await setMic('config_error');
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'mic-status-text'), 'The microphone couldn\'t be set up. Check its settings or connect another one.');
    // Leaving the step stops the poll.
    await setMic('ok');
    await page.clock.runFor(1000);
    await page.click('#btn-next');
    const polls = await count(page, 'cmd_check_microphone_detail');
    await page.clock.runFor(5000);
    assert.equal(await count(page, 'cmd_check_microphone_detail'), polls);
    await context.close();
  });
});

describe('setup: key trial', () => {
  test('down then up passes; an up without a down passes nothing', async () => {
    const { page, context } = await openSetup();
    await emit(page, 'fn-key-up');
    assert.equal(await nextState(page), 'Finish:off');
    await emit(page, 'fn-key-down');
    assert.equal(await look(page), 'armed');
    assert.equal(await text(page, 'fn-instruction'), 'Listening... release to stop.');
    await emit(page, 'fn-key-up');
    assert.equal(await nextState(page), 'Finish:on');
    await context.close();
  });

  test('wrong Alt coaches only while the key uses the right Alt and the trial is not passed', async () => {
    const hint = 'That\'s the left Alt — press the Alt on the right side of the space bar. No right Alt on this keyboard? Use “Choose a different key” below.';
    const cases = [['right-alt', 'warn', hint], ['left-control+right-alt', 'warn', hint], ['right-control', 'idle', null]];
    for (const [key, cardLook, shown] of cases) {
      const { page, context } = await openSetup({ cmd_get_config: config(key) });
      const before = await text(page, 'fn-instruction');
      await emit(page, 'fn-trial-wrong-alt');
      assert.equal(await look(page), cardLook, key);
      assert.equal(await text(page, 'fn-instruction'), shown ?? before, key);
      await pass(page);
      await emit(page, 'fn-trial-wrong-alt');
      assert.equal(await look(page), 'ok', key);
      await context.close();
    }
  });

  test('an AltGr collision shows the warning and never arms; the hint still coaches; passing only enables Finish', async () => {
    const { page, context } = await openSetup({ cmd_get_config: config('right-alt', true) });
    assert.ok(await visible(page, 'altgr-warning'));
    assert.equal(await count(page, 'cmd_arm_auto_finish'), 0);
    assert.ok(await count(page, 'cmd_disarm_auto_finish') >= 1);
    await emit(page, 'fn-trial-wrong-alt');
    assert.equal(await look(page), 'warn');
    await pass(page);
    assert.equal(await nextState(page), 'Finish:on');
    assert.equal(await count(page, 'cmd_arm_auto_finish'), 0);
    await keepScreenshot(page, 'setup-altgr');
    await context.close();
  });

  test('choosing another key: saved and re-armed, refusals named, time-outs back to idle', async () => {
    // The capture's answer (a key, or its refusal), the save's refusal, and what the trial shows.
    const cases = [
      ['right-control', null, 'ok', 'Great! Right Ctrl key is working.'],
      [{ reject: LEFT_CTRL_ALONE_REFUSAL }, null, 'idle',
        '"Left Ctrl" can\'t be used. voxlane pastes transcripts with Ctrl+V, and that paste sends the left Ctrl, so this shortcut would start a recording every time it pastes. The right Ctrl is safe to use, or combine Ctrl with another key.'],
      ['a', 'err:error.activation_key_invalid|a', 'idle',
        'That key can\'t be used. Choose a modifier key such as Ctrl, Alt or Shift, or F1–F20.'],
      // A key that is fine but could not be written is not called unusable.
      ['right-control', 'err:error.activation_key_save_failed', 'idle', 'The activation shortcut couldn\'t be saved.'],
    ];
    for (const [key, refusal, cardLook, shown] of cases) {
      const captured = typeof key === 'string';
      const { page, context } = await openSetup({
        cmd_get_config: config('right-alt', true), cmd_start_key_capture: key,
        cmd_save_activation_key: refusal ? { reject: refusal } : null,
      });
      await page.click('#trial-change-key');
      await until(page, () => !picking);
      assert.equal(await look(page), cardLook, shown);
      assert.equal(await text(page, 'fn-instruction'), shown);
      assert.deepEqual(await argsOf(page, 'cmd_save_activation_key'), captured ? [{ key }] : []);
      assert.equal(await count(page, 'cmd_stop_key_capture'), 1);
      if (refusal || !captured) {
        assert.equal(await nextState(page), 'Finish:off');
        assert.equal(await text(page, 'trial-key-visual'), 'Right Alt');
        assert.ok(await visible(page, 'altgr-warning'));
      } else {
        assert.equal(await nextState(page), 'Finish:on');
        assert.equal(await text(page, 'trial-key-visual'), 'Right Ctrl');
        assert.equal(await text(page, 'trial-description'), 'Hold the Right Ctrl key to start recording, then release to stop.');
        assert.equal(await visible(page, 'altgr-warning'), false);
        assert.equal(await count(page, 'cmd_arm_auto_finish'), 1);
        // With the new key a left-Alt press no longer coaches.
        await emit(page, 'fn-trial-wrong-alt');
        assert.equal(await look(page), 'ok');
      }
      await context.close();
    }
    const { page, context } = await openSetup({ cmd_start_key_capture: { reject: 'Key capture timed out' } });
    await page.click('#trial-change-key');
    await until(page, () => !picking);
    assert.equal(await look(page), 'idle');
    assert.equal(await text(page, 'fn-instruction'), 'Press and hold Right Alt key...');
    assert.equal(await count(page, 'cmd_save_activation_key'), 0);
    await context.close();
  });

  test('a key saved after Back was pressed arms nothing and passes nothing on the microphone step', async () => {
    const { page, context } = await openSetup({
      cmd_check_microphone_detail: MIC_NONE, cmd_get_onboarding_step: 6, cmd_start_key_capture: 'right-control',
    });
    const arms = await count(page, 'cmd_arm_auto_finish');
    await page.evaluate(() => window.__stub.hold('cmd_save_activation_key'));
    await page.click('#trial-change-key');
    await until(page, () => window.__stub.held('cmd_save_activation_key') === 1);
    await page.click('#btn-back');
    assert.equal(await page.evaluate(() => currentStep), 2);
    await page.evaluate(() => window.__stub.settle('cmd_save_activation_key', 0, null));
    await page.clock.runFor(100);
    assert.equal(await count(page, 'cmd_arm_auto_finish'), arms);
    assert.equal(await page.evaluate(() => fnTrialDone), false);
    assert.equal(await nextState(page), 'Next:off');
    assert.equal(await page.evaluate(() => document.getElementById('trial-change-key').disabled), false);
    // Back on the trial the saved key is the one to try, and the trial is not passed.
    await page.evaluate(() => window.__stub.set('cmd_check_microphone_detail', { status: 'ok', detail: null }));
    await page.clock.runFor(1000);
    await page.click('#btn-next');
    assert.equal(await text(page, 'trial-key-visual'), 'Right Ctrl');
    assert.equal(await nextState(page), 'Finish:off');
    await context.close();
  });

  test('while a key is picked trial events do nothing; Back during the choice stops the capture', async () => {
    const { page, context } = await openSetup({ cmd_check_microphone_detail: MIC_NONE, cmd_get_onboarding_step: 6 });
    await page.evaluate(() => window.__stub.hold('cmd_start_key_capture'));
    await page.click('#trial-change-key');
    assert.equal(await text(page, 'trial-key-visual'), '…');
    assert.equal(await text(page, 'fn-instruction'), 'Press the key you want to use...');
    assert.ok(await count(page, 'cmd_disarm_auto_finish') >= 1);
    await pass(page);
    assert.equal(await nextState(page), 'Finish:off');
    await page.click('#btn-back');
    assert.equal(await page.evaluate(() => picking), false);
    assert.equal(await count(page, 'cmd_stop_key_capture'), 1);
    await page.evaluate(() => window.__stub.settle('cmd_start_key_capture', 0, 'Key capture stopped', true));
    await page.waitForTimeout(30);
    assert.equal(await look(page), 'idle');
    assert.equal(await count(page, 'cmd_save_activation_key'), 0);
    await context.close();
  });
});
