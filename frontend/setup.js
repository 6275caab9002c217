// The setup wizard: the microphone step when the microphone does not work yet, then the key trial.
'use strict';

const bridge = window.__VOXLANE__;

// --- frame state ------------------------------------------------------------------------------
let platform = 'linux';
let stepFlow = [6];
let flowIndex = 0;
let currentStep = 1;
const stepGranted = {};
const pollTimers = {};
const pollCache = {};
let lastMicStatus = null;
const autostartEnabled = true;

// --- key trial state --------------------------------------------------------------------------
let fnTrialDone = false;
let fnListening = false;
let fnTrialStarted = false;
let picking = false;
// Counts key choices; a choice whose number is no longer current was left (its step changed) and
// its late answers change nothing.
let pickRun = 0;
// True while Finish runs: a second click does nothing.
let finishing = false;

const btnBack = document.getElementById('btn-back');
const btnNext = document.getElementById('btn-next');
const btnRequestMic = document.getElementById('btn-request-mic');
const trialCard = document.getElementById('fn-tutorial');
const trialKeyVisual = document.getElementById('trial-key-visual');
const trialDescription = document.getElementById('trial-description');
const fnInstruction = document.getElementById('fn-instruction');
const altgrWarning = document.getElementById('altgr-warning');
const btnChangeKey = document.getElementById('trial-change-key');

function logged(label) {
  return (e) => console.error(label, e);
}

// --- start checks -----------------------------------------------------------------------------
async function initPlatform() {
  try {
    platform = await bridge.invoke('cmd_get_platform');
  } catch (e) {
    console.error('Platform detection error:', e);
  }
  let micWorks = false;
  try {
    const r = await bridge.invoke('cmd_check_microphone_detail');
    micWorks = !!r && r.status === 'ok';
  } catch (e) {
    console.error('Silent mic check error:', e);
  }
  if (micWorks) {
    try {
      await bridge.invoke('cmd_request_microphone');
    } catch (e) {
      console.error('Silent mic open failed:', e);
      micWorks = false;
    }
  }
  stepFlow = micWorks ? [6] : [2, 6];
  setUpTrialLabels();
  buildProgress();
  let stored = 0;
  try {
    stored = await bridge.invoke('cmd_get_onboarding_step');
  } catch (e) {
    console.error('Get onboarding step error:', e);
  }
  const at = stepFlow.indexOf(stored);
  flowIndex = typeof stored === 'number' && stored > 0 && at >= 0 ? at : 0;
  showStep(stepFlow[flowIndex]);
}

function buildProgress() {
  const row = document.getElementById('progress');
  row.replaceChildren();
  row.classList.toggle('hidden', stepFlow.length < 2);
  for (let i = 0; i < stepFlow.length; i++) {
    const dot = document.createElement('span');
    dot.className = 'setup-dot';
    row.appendChild(dot);
  }
}

function updateProgress() {
  document.querySelectorAll('#progress .setup-dot').forEach((dot, i) => {
    dot.classList.toggle('done', i < flowIndex);
    dot.classList.toggle('current', i === flowIndex);
  });
}

// --- navigation -------------------------------------------------------------------------------
function showStep(n) {
  document.querySelectorAll('.setup-step').forEach((el) => el.classList.add('hidden'));
  document.getElementById('step-' + n)?.classList.remove('hidden');
  currentStep = n;
  updateProgress();
  updateButtons();
  if (n === 2) {
    startPolling(2, 'cmd_check_microphone_detail', (r) => {
      if (r && r.status === 'ok') {
        lastMicStatus = 'ok';
        return true;
      }
      return false;
    }, applyMicStatus);
  }
  if (n !== 6 && picking) {
    picking = false;
    pickRun++;
    btnChangeKey.disabled = false;
    trialKeyVisual.textContent = keyName();
    setCard('idle');
    bridge.invoke('cmd_stop_key_capture').catch(() => {});
  }
  if (n === 6) startFnTrial();
}

function isStepComplete(n) {
  if (n === 2) return stepGranted[2] === true;
  if (n === 6) return fnTrialDone;
  return false;
}

function isLastStep() {
  return flowIndex === stepFlow.length - 1;
}

function updateButtons() {
  btnBack.classList.toggle('hidden', !(flowIndex > 0));
  btnNext.textContent = t(isLastStep() ? 'setup.nav.finish' : 'setup.nav.next');
  btnNext.disabled = finishing || !isStepComplete(currentStep);
}

function goNext() {
  if (finishing) return;
  disarmAutoFinish();
  if (isLastStep()) {
    finishOnboarding();
    return;
  }
  stopPolling(currentStep);
  flowIndex += 1;
  const step = stepFlow[flowIndex];
  showStep(step);
  bridge.invoke('cmd_save_onboarding_step', { step }).catch(logged('Save onboarding step error:'));
}

function goBack() {
  if (flowIndex === 0) return;
  disarmAutoFinish();
  stopPolling(currentStep);
  flowIndex -= 1;
  showStep(stepFlow[flowIndex]);
}

// --- permission polling -----------------------------------------------------------------------
function stopPolling(step) {
  if (pollTimers[step] !== undefined) clearInterval(pollTimers[step]);
  delete pollTimers[step];
}

function startPolling(step, cmd, isDone, render) {
  stopPolling(step);
  const line = document.getElementById('status-' + step);
  if (!pollCache[step]) {
    pollCache[step] = { className: line.className, nodes: [...line.childNodes].map((n) => n.cloneNode(true)) };
  }
  const check = async () => {
    let r;
    try {
      r = await bridge.invoke(cmd);
    } catch (e) {
      console.error('Poll error step ' + step + ':', e);
      return;
    }
    if (isDone(r)) {
      if (!stepGranted[step]) markGranted(step);
    } else {
      regressStep(step);
      if (render) render(r);
    }
  };
  pollTimers[step] = setInterval(check, 1000);
  check();
}

function markGranted(step) {
  stepGranted[step] = true;
  const line = document.getElementById('status-' + step);
  const mark = document.createElement('span');
  mark.className = 'checkmark';
  const text = document.createElement('span');
  text.textContent = t('setup.permission_granted');
  line.className = pollCache[step].className + ' granted';
  line.replaceChildren(mark, text);
  updateButtons();
}

function regressStep(step) {
  if (!stepGranted[step]) return;
  stepGranted[step] = false;
  const line = document.getElementById('status-' + step);
  line.className = pollCache[step].className;
  line.replaceChildren(...pollCache[step].nodes.map((n) => n.cloneNode(true)));
  if (step === 2) lastMicStatus = null;
  updateButtons();
}

// --- microphone step --------------------------------------------------------------------------
function micStatusText(status) {
  switch (status) {
    case 'no_device': return t('setup.mic.no_device');
    case 'config_error': return t('setup.mic.config_error');
    case 'denied': return t('setup.mic.denied');
    case 'request_failed': return t('setup.mic.request_failed');
    default: return t('setup.mic.waiting');
  }
}

function applyMicStatus(r) {
  const status = (r && r.status) || 'not_granted';
  if (status === lastMicStatus) return;
  if (status === 'not_granted' && lastMicStatus === 'request_failed') return;
  lastMicStatus = status;
  if (r && r.detail) console.log('Mic check detail:', r.detail);
  document.getElementById('mic-status-text').textContent = micStatusText(status);
}

async function requestMicrophone() {
  btnRequestMic.disabled = true;
  btnRequestMic.textContent = t('setup.mic.requesting');
  try {
    await bridge.invoke('cmd_request_microphone');
  } catch (e) {
    console.error('Request mic error:', e);
    if (lastMicStatus === null || lastMicStatus === 'not_granted') applyMicStatus({ status: 'request_failed' });
  }
  btnRequestMic.textContent = t('setup.mic.allow_button');
  btnRequestMic.disabled = false;
}

// --- finishing --------------------------------------------------------------------------------
async function finishOnboarding() {
  finishing = true;
  updateButtons();
  try {
    await saveAndFinish();
  } finally {
    finishing = false;
    updateButtons();
  }
}

async function saveAndFinish() {
  let language = 'en';
  try {
    const lang = await bridge.invoke('cmd_get_default_language');
    if (typeof lang === 'string' && lang !== '') language = lang;
  } catch (e) {
    console.error('Default language error:', e);
  }
  try {
    await bridge.invoke('cmd_save_onboarding_config', {
      cfg: { language, input_device: null, autostart: autostartEnabled },
    });
    await bridge.invoke('cmd_finish_onboarding');
  } catch (e) {
    console.error('Finish onboarding error:', e);
  }
}

// --- key trial --------------------------------------------------------------------------------
const _keyLegend = {
  'fn': 'Fn', 'capslock': 'CapsLock',
  'right-alt': 'Right Alt', 'left-alt': 'Left Alt',
  'right-control': 'Right Ctrl', 'left-control': 'Left Ctrl',
  'right-shift': 'Right Shift', 'left-shift': 'Left Shift',
  'right-meta': 'Right Win', 'left-meta': 'Left Win',
  'right-command': 'Right \u2318', 'left-command': 'Left \u2318',
  'right-option': 'Right \u2325', 'left-option': 'Left \u2325',
};

function activationKey() {
  const key = _cfg && _cfg.behavior && _cfg.behavior.activation_key;
  return typeof key === 'string' && key !== '' ? key : 'right-alt';
}

function keyParts(text) {
  return String(text).split('+').map((p) => p.trim());
}

function keyLegendFor(text) {
  return keyParts(text)
    .map((p) => (Object.prototype.hasOwnProperty.call(_keyLegend, p) ? _keyLegend[p] : p.toUpperCase()))
    .join(' + ');
}

function keyName() {
  return keyLegendFor(activationKey());
}

function usesRightAlt() {
  return keyParts(activationKey()).includes('right-alt');
}

function activationKeyCollidesWithAltGr() {
  return !!(_cfg && _cfg.keyboard && _cfg.keyboard.uses_altgr === true) && usesRightAlt();
}

function setCard(look) {
  trialCard.dataset.look = look;
}

// tone: "wait" (grey), "accent", "passed", "chosen" or "warn".
function setInstruction(text, tone) {
  fnInstruction.textContent = text;
  fnInstruction.dataset.tone = tone;
}

function setUpTrialLabels() {
  trialKeyVisual.textContent = keyName();
  trialDescription.textContent = t('setup.trial.description', { key: keyName() });
  if (activationKeyCollidesWithAltGr()) altgrWarning.classList.remove('hidden');
}

function armAutoFinish() {
  if (stepFlow[stepFlow.length - 1] === 6 && !activationKeyCollidesWithAltGr()) {
    bridge.invoke('cmd_arm_auto_finish').catch(logged('Auto-finish arm error:'));
  } else {
    disarmAutoFinish();
  }
}

function disarmAutoFinish() {
  bridge.invoke('cmd_disarm_auto_finish').catch(logged('Auto-finish disarm error:'));
}

function startFnTrial() {
  armAutoFinish();
  fnTrialDone = false;
  fnListening = false;
  trialKeyVisual.textContent = keyName();
  trialDescription.textContent = t('setup.trial.description', { key: keyName() });
  setCard('idle');
  setInstruction(t('setup.trial.press_hold', { key: keyName() }), 'wait');
  updateButtons();
  if (!fnTrialStarted) {
    fnTrialStarted = true;
    bridge.invoke('cmd_start_fn_trial').catch(logged('Key trial start error:'));
  }
}

function trialActive() {
  return currentStep === 6 && !picking;
}

function onFnKeyDown() {
  if (!trialActive()) return;
  fnListening = true;
  setCard('armed');
  setInstruction(t('setup.trial.listening'), 'accent');
}

function onFnKeyUp() {
  if (!trialActive() || !fnListening) return;
  fnListening = false;
  fnTrialDone = true;
  setCard('ok');
  setInstruction(t('setup.trial.success', { key: keyName() }), 'passed');
  updateButtons();
}

function onWrongAlt() {
  if (!trialActive() || fnListening || fnTrialDone || !usesRightAlt()) return;
  setCard('warn');
  setInstruction(t('setup.trial.wrong_alt_hint', { button: t('setup.trial.change_key') }), 'warn');
}

function restore(message) {
  picking = false;
  btnChangeKey.disabled = false;
  trialKeyVisual.textContent = keyName();
  setCard('idle');
  setInstruction(message ?? t('setup.trial.press_hold', { key: keyName() }), 'wait');
  updateButtons();
}

// What the trial says of a key refused as it was captured or saved, or that could not be written;
// the trial keeps the stored key. A key that is no modifier or function key gets the trial's own
// words.
function keyRefusalText(refusal) {
  if (!refusal.startsWith('err:') || refusal.startsWith('err:error.activation_key_invalid')) {
    return t('setup.trial.key_rejected');
  }
  return tErr(refusal, keyLegendFor);
}

async function chooseActivationKey() {
  if (picking) return;
  picking = true;
  disarmAutoFinish();
  btnChangeKey.disabled = true;
  setCard('armed');
  trialKeyVisual.textContent = '\u2026';
  setInstruction(t('setup.trial.press_any_key'), 'accent');

  const run = ++pickRun;
  let key;
  try {
    key = await bridge.invoke('cmd_start_key_capture');
  } catch (e) {
    console.error('Key capture error:', e);
    if (run !== pickRun) return;
    const refusal = String(e ?? '');
    // A coded error is a key the capture refused; capture mode is still on.
    if (refusal.startsWith('err:')) {
      await bridge.invoke('cmd_stop_key_capture').catch(() => {});
      if (run === pickRun) restore(keyRefusalText(refusal));
      return;
    }
    restore();
    return;
  }
  if (run !== pickRun) return;
  await bridge.invoke('cmd_stop_key_capture').catch(() => {});
  if (run !== pickRun) return;
  try {
    await bridge.invoke('cmd_save_activation_key', { key });
  } catch (e) {
    console.error('Save activation key error:', e);
    if (run !== pickRun) return;
    restore(keyRefusalText(String(e ?? '')));
    return;
  }
  if (!_cfg || typeof _cfg !== 'object') _cfg = {};
  if (!_cfg.behavior || typeof _cfg.behavior !== 'object') _cfg.behavior = {};
  _cfg.behavior.activation_key = key;  // saved: the trial uses it whenever it is shown again
  if (run !== pickRun) return;
  if (!activationKeyCollidesWithAltGr()) altgrWarning.classList.add('hidden');
  picking = false;
  btnChangeKey.disabled = false;
  fnTrialDone = true;
  fnListening = false;
  trialKeyVisual.textContent = keyName();
  trialDescription.textContent = t('setup.trial.description', { key: keyName() });
  setCard('ok');
  setInstruction(t('setup.trial.success', { key: keyName() }), 'chosen');
  updateButtons();
  armAutoFinish();
}

// --- start ------------------------------------------------------------------------------------
btnNext.addEventListener('click', goNext);
btnBack.addEventListener('click', goBack);
btnRequestMic.addEventListener('click', requestMicrophone);
btnChangeKey.addEventListener('click', chooseActivationKey);
bridge.listen('fn-key-down', onFnKeyDown);
bridge.listen('fn-key-up', onFnKeyUp);
bridge.listen('fn-trial-wrong-alt', onWrongAlt);

(async () => {
  await loadI18n();
  applyI18n();
  await initPlatform();
})();

lucide.createIcons();
