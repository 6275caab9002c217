// The dashboard: sidebar and page switching, signed-in and signed-out layouts, session events,
// update offer and notices, and its four pages (settings, account, logs, dictionary).
'use strict';

const bridge = window.__VOXLANE__;
const $ = (id) => document.getElementById(id);

const VOXLANE_WWW = 'https://voxlane.app';
const SUPPORT_EMAIL = 'support@voxlane.app';
const VOXLANE_WWW_LOCALES = ['ja', 'de', 'fr', 'es', 'vi', 'it', 'nl', 'pt', 'ru', 'tr', 'pl', 'sv', 'no', 'da', 'fi',
  'cs', 'sk', 'hu', 'ro', 'el', 'bg', 'hr', 'uk', 'id', 'ms', 'be', 'bs', 'et', 'gl', 'is', 'lv', 'mk', 'ml', 'kn', 'ca'];
const PAGES = ['settings', 'account', 'logs', 'dictionary'];

let currentPage = 'settings';
let _authState = 'checking';
let _authPollSeq = 0;
let _sessionExpiredReason = false;
// A session kept for another server than the settings name ({ server }: its origin, '' when unknown),
// as the last session check said; null otherwise.
let _keptSession = null;
// Whether the checking overlay has told the user that their account appears once the keyring is
// open: the answer that brings it then shows the Account page, whatever page lay behind.
let _accountPromised = false;
let _pendingUpdate = null;
let platformWord = null;
let _dictEntries = [];
let _logEntries = [];
// Each reload of a list takes a number; an answer whose number is no longer the latest is dropped.
let _logsLoadSeq = 0;
let _dictLoadSeq = 0;
let _usageLoadSeq = 0;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function invoke(cmd, args) {
  return bridge.invoke(cmd, args);
}

// Runs a window operation; refusals and failures are ignored.
function windowOp(fn) {
  try {
    Promise.resolve(fn()).catch(() => {});
  } catch (e) {
    // not available in this window
  }
}

function show(el, visible) {
  el.classList.toggle('hidden', !visible);
}

// --- shared page functions --------------------------------------------------------------------
function formatBytes(n) {
  if (n >= 1e9) return (Math.round(n / 1e8) / 10).toFixed(1) + ' GB';
  return Math.round(n / 1e6) + ' MB';
}

function voxlaneUrl(path) {
  const lang = String(_i18nLang || 'en').toLowerCase();
  if (lang === 'en' || !VOXLANE_WWW_LOCALES.includes(lang)) return VOXLANE_WWW + path;
  return VOXLANE_WWW + '/' + lang + path;
}

// A failure is shown above the page with the address (selectable, to open by hand); the next link
// that opens hides it.
async function openUrl(url) {
  const banner = $('open-failed-banner');
  try {
    await invoke('cmd_open_url', { url });
    show(banner, false);
  } catch (e) {
    console.error('Open URL failed:', e);
    const target = url.startsWith('mailto:') ? url.slice('mailto:'.length) : url;
    banner.textContent = t('dashboard.open_failed', { target, error: tErr(e) });
    show(banner, true);
  }
}

// Shows the page `name` and marks its sidebar button, loading nothing.
function showPage(name) {
  currentPage = name;
  for (const p of PAGES) {
    const el = $('page-' + p);
    el.classList.toggle('active', p === name);
    el.classList.toggle('hidden', p !== name);
  }
  document.querySelectorAll('.nav-btn').forEach((b) => b.classList.toggle('active', b.dataset.page === name));
}

function switchPage(name) {
  if (!PAGES.includes(name)) return;
  showPage(name);
  if (name === 'account') loadAccount();
  else if (name === 'logs') loadLogs();
  else if (name === 'dictionary') loadDictionary(true);
}

// Empties the per-user lists and usage figures and makes any answer still on its way stale.
function forgetUserLists() {
  _logsLoadSeq++;
  _dictLoadSeq++;
  _usageLoadSeq++;
  _logEntries = [];
  _dictEntries = [];
  $('logs-container').replaceChildren();
  $('dict-entries-container').replaceChildren();
  for (const id of ['usage-requests', 'usage-audio']) $(id).replaceChildren(el('span', 'shimmer-bar'));
}

// Sign-out and account deletion: every account check and per-user request still on its way is
// stale from now on, whatever it answers.
function forgetAccount() {
  _authPollSeq++;
  _keptSession = null;
  forgetUserLists();
}

// --- session layouts --------------------------------------------------------------------------
function showLoggedIn(email, role, banned, planLabel, usageStarted) {
  _sessionExpiredReason = false;
  _keptSession = null;
  setKeyringNotice(null);
  show($('login-overlay'), false);
  hideCheckingOverlay();
  windowOp(() => bridge.window.setSize(820, 608));
  windowOp(() => bridge.window.center());
  windowOp(() => bridge.window.setFocus());
  fillAccountCard(email, role, banned, planLabel, usageStarted);
}

function showLoggedOut(reason) {
  if (reason) _sessionExpiredReason = true;
  setKeyringNotice(null);
  hideCheckingOverlay();
  show($('login-overlay'), true);
  // Why the session is not used says more than that it ended.
  show($('overlay-reason'), _sessionExpiredReason && !_keptSession);
  show($('overlay-other-server'), !!_keptSession);
  $('overlay-other-server-url').textContent = _keptSession ? _keptSession.server : '';
  show($('overlay-other-server-url'), !!(_keptSession && _keptSession.server));
  windowOp(() => bridge.window.setSize(380, 480));
  show($('account-info'), false);
  show($('usage-section'), false);
  setOverlayStatus('', false);
  forgetUserLists();
}

function setOverlayStatus(text, failed, address) {
  const line = $('overlay-login-status');
  line.textContent = text;
  line.classList.toggle('error', !!failed);
  const box = $('overlay-login-address');
  box.value = address || '';
  show(box, !!address);
}

// What a signed-out session check says of a session kept for another server.
function keptSessionOf(status) {
  if (!status || status.reason !== 'other_server') return null;
  return { server: typeof status.server === 'string' ? status.server : '' };
}

function onSessionExpired() {
  const run = ++_authPollSeq;
  const wasSignedIn = _authState === 'authenticated';
  _authState = 'unauthenticated';
  showLoggedOut(true);
  if (wasSignedIn) explainSignedOut(run);
}

// A session that this page last saw signed in may be kept for another server now (the settings
// changed): one quiet check says so.
async function explainSignedOut(run) {
  let status;
  try {
    status = await invoke('cmd_get_session_status', { repeat: true });
  } catch (e) {
    return;
  }
  if (_authPollSeq !== run || _authState !== 'unauthenticated' || !status || status.state !== 'unauthenticated') return;
  _keptSession = keptSessionOf(status);
  showLoggedOut(false);
}

function onLoginSuccess(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  _authPollSeq++;
  _authState = 'authenticated';
  const plan = typeof p.plan === 'string' && p.plan !== '' ? p.plan : 'free';
  forgetUserLists();
  showLoggedIn(p.email, 'user', false, plan, false);
  loadLogs();
  switchPage('account');
}

async function overlayLogin() {
  setOverlayStatus(t('dashboard.account.opening_browser'), false);
  try {
    const started = await invoke('cmd_login');
    if (started && started.opened === false) {
      // Still pending: the page opened by hand completes the sign-in.
      setOverlayStatus(t('login_overlay.browser_failed', { error: String(started.reason || '') }), true,
        String(started.address || ''));
      return;
    }
    setOverlayStatus(t('dashboard.account.complete_login'), false);
  } catch (e) {
    setOverlayStatus(t('dashboard.account.login_failed', { error: tErr(e) }), true);
  }
}

// --- update offer -----------------------------------------------------------------------------
let updateBusy = false;

function offerUpdate(update) {
  _pendingUpdate = update;
  $('update-status-label').textContent = t('dashboard.changelog.version_available', { version: update.version });
  if (!updateBusy) $('check-update-btn').textContent = t('dashboard.changelog.install_restart');
}

function setUpdateButtonIdle() {
  const btn = $('check-update-btn');
  btn.textContent = t(_pendingUpdate ? 'dashboard.changelog.install_restart' : 'dashboard.changelog.check_for_updates');
}

async function onUpdateButton() {
  const btn = $('check-update-btn');
  if (updateBusy) return;
  updateBusy = true;
  btn.disabled = true;
  if (!_pendingUpdate) {
    $('update-status-label').textContent = t('dashboard.changelog.checking');
    try {
      const result = await invoke('cmd_check_update');
      if (result && typeof result === 'object') offerUpdate(result);
      else $('update-status-label').textContent = t('dashboard.changelog.latest');
    } catch (e) {
      console.error('Update check failed:', e);
      $('update-status-label').textContent = t('dashboard.changelog.check_failed');
    }
    updateBusy = false;
    btn.disabled = false;
    setUpdateButtonIdle();
    return;
  }
  btn.textContent = t('dashboard.changelog.installing');
  show($('update-progress'), true);
  try {
    await invoke('cmd_install_update');
  } catch (e) {
    $('update-progress-label').textContent = t('dashboard.changelog.update_failed', { error: tErr(e) });
    updateBusy = false;
    btn.disabled = false;
    btn.textContent = t('common.retry');
  }
}

function onUpdateProgress(payload) {
  if (!payload || typeof payload !== 'object') return;
  const { downloaded, total } = payload;
  if (!(typeof total === 'number' && total > 0)) return;
  const done = typeof downloaded === 'number' ? downloaded : 0;
  $('update-progress-fill').style.width = Math.round((done / total) * 100) + '%';
  $('update-progress-label').textContent = formatBytes(done) + ' / ' + formatBytes(total);
}

// --- setup-complete notice --------------------------------------------------------------------
async function showSetupCompleteNotice() {
  let take;
  try {
    take = await invoke('cmd_take_setup_completed_notice');
  } catch (e) {
    return;
  }
  if (take !== true) return;
  let key = '';
  try {
    const cfg = await invoke('cmd_get_config');
    key = formatKeyDisplay(cfg && cfg.behavior && cfg.behavior.activation_key);
  } catch (e) {
    key = '';
  }
  const banner = $('setup-complete-banner');
  banner.textContent = '\u{1F389}  ' + t('dashboard.setup_complete', { key });
  show(banner, true);
  setTimeout(() => {
    banner.classList.add('fading');
    setTimeout(() => show(banner, false), 300);
  }, 6000);
}

// === settings page ============================================================================
const _keyDisplayMapWin = {
  'left-alt': 'Left Alt', 'right-alt': 'Right Alt',
  'left-control': 'Left Ctrl', 'right-control': 'Right Ctrl',
  'left-shift': 'Left Shift', 'right-shift': 'Right Shift',
  'left-meta': 'Left Win', 'right-meta': 'Right Win',
};
const _keyDisplayCommon = (() => {
  const m = {
    'space': 'Space', 'tab': 'Tab', 'enter': 'Enter', 'escape': 'Esc', 'backspace': '\u232B',
    'forward-delete': 'Del', 'capslock': 'CapsLock',
    'up': '\u2191', 'down': '\u2193', 'left': '\u2190', 'right': '\u2192', 'home': 'Home', 'end': 'End',
    'pageup': 'Page Up', 'pagedown': 'Page Down', 'help': 'Insert/Help',
    'minus': '-', 'equal': '=', 'leftbracket': '[', 'rightbracket': ']', 'backslash': '\\', 'semicolon': ';',
    'quote': "'", 'comma': ',', 'period': '.', 'slash': '/', 'grave': '`',
    'kp-decimal': 'KP .', 'kp-multiply': 'KP *', 'kp-plus': 'KP +', 'kp-minus': 'KP -', 'kp-divide': 'KP /',
    'kp-enter': 'KP Enter', 'kp-equals': 'KP =', 'kp-clear': 'KP Clear', 'kp-comma': 'KP ,',
    'volume-up': 'Volume Up', 'volume-down': 'Volume Down', 'mute': 'Mute',
    'printscreen': 'Print Screen', 'scrolllock': 'Scroll Lock', 'pause': 'Pause', 'numlock': 'Num Lock',
    'section': '\u00A7', 'yen': '\u00A5', 'jis-underscore': '_', 'eisu': '\u82F1\u6570', 'kana': '\u304B\u306A',
  };
  for (let i = 1; i <= 20; i++) m['f' + i] = 'F' + i;
  for (let i = 0; i <= 9; i++) m['kp' + i] = 'KP ' + i;
  return m;
})();

function formatKeyDisplay(keyString) {
  if (keyString === undefined || keyString === null || keyString === '') return '';
  const has = (table, k) => Object.prototype.hasOwnProperty.call(table, k);
  return String(keyString).split('+').map((part) => {
    const k = part.trim();
    if (has(_keyDisplayMapWin, k)) return _keyDisplayMapWin[k];
    if (has(_keyDisplayCommon, k)) return _keyDisplayCommon[k];
    return k.toUpperCase();
  }).join(' + ');
}

function updateActivationKeyBadge(key) {
  $('activation-key-badge').textContent = formatKeyDisplay(key);
}

function setToggle(el, on) {
  el.classList.toggle('on', !!on);
  el.setAttribute('aria-checked', on ? 'true' : 'false');
}

function addOption(select, value, label) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = label;
  select.appendChild(o);
  return o;
}

// What the settings hold for each control, as loaded and after each accepted save: a rejected
// save puts its control back to this.
const _stored = {};

// A failure in a page's notice line `id`, in place of any earlier one. A coded failure is
// localised; any other text is named as the reason through the locale key `fallbackKey`.
function showFailureNotice(id, fallbackKey, e) {
  const raw = e === undefined || e === null ? '' : String(e);
  const el = $(id);
  el.textContent = raw.startsWith('err:') ? tErr(raw) : t(fallbackKey, { 0: raw });
  show(el, true);
}

// A rejected save: the reason in the settings page's notice line.
function showSaveFailure(e) {
  showFailureNotice('settings-save-error', 'error.settings_save_failed', e);
}

function clearSaveFailure() {
  show($('settings-save-error'), false);
}

// Sends one save; on success remembers `value` as stored, else restores the control through
// `restore` with the stored value and shows why. Resolves to whether the save was accepted.
async function saveSetting(name, cmd, args, value, restore) {
  try {
    await invoke(cmd, args);
  } catch (e) {
    console.error('Save ' + name + ' failed:', e);
    if (restore && Object.prototype.hasOwnProperty.call(_stored, name)) restore(_stored[name]);
    showSaveFailure(e);
    return false;
  }
  if (value !== undefined) _stored[name] = value;
  clearSaveFailure();
  return true;
}

async function loadSettings() {
  try {
    const cfg = await invoke('cmd_get_config');
    const behavior = (cfg && cfg.behavior) || {};
    const devices = await invoke('cmd_list_input_devices');
    const deviceSelect = $('device-select');
    deviceSelect.replaceChildren();
    addOption(deviceSelect, '', t('common.system_default'));
    for (const name of Array.isArray(devices) ? devices : []) addOption(deviceSelect, name, name);
    const device = behavior.input_device;
    deviceSelect.value = typeof device === 'string' && [...deviceSelect.options].some((o) => o.value === device) ? device : '';

    const languages = await invoke('cmd_get_languages');
    const langSelect = $('lang-select');
    langSelect.replaceChildren();
    for (const pair of Array.isArray(languages) ? languages : []) {
      if (Array.isArray(pair)) addOption(langSelect, String(pair[0]), String(pair[1]));
    }
    if ([...langSelect.options].some((o) => o.value === behavior.language)) langSelect.value = behavior.language;
    else langSelect.selectedIndex = langSelect.options.length ? 0 : -1;

    const model = cfg && cfg.api && cfg.api.model;
    const modelSelect = $('stt-model-select');
    modelSelect.value = typeof model === 'string' && [...modelSelect.options].some((o) => o.value === model) ? model : '';

    setToggle($('mute-toggle'), behavior.mute_on_recording);
    _stored.device = deviceSelect.value;
    _stored.lang = langSelect.value;
    _stored.model = modelSelect.value;
    _stored.mute = !!behavior.mute_on_recording;
    if (typeof behavior.activation_key === 'string' && behavior.activation_key !== '') {
      updateActivationKeyBadge(behavior.activation_key);
    }
  } catch (e) {
    console.error('Load settings failed:', e);
    return;
  }
  try {
    _stored.autostart = (await invoke('cmd_get_autostart')) === true;
    setToggle($('autostart-toggle'), _stored.autostart);
  } catch (e) {
    console.error('Autostart state failed:', e);
  }
}

function saveDevice() {
  const v = $('device-select').value;
  saveSetting('device', 'cmd_save_device', { device: v === '' ? null : v }, v, (stored) => { $('device-select').value = stored; });
}

async function saveLang() {
  const lang = $('lang-select').value;
  const saved = await saveSetting('lang', 'cmd_save_lang', { lang }, lang, (stored) => { $('lang-select').value = stored; });
  if (saved) window.location.reload();
}

function saveSttModel() {
  const model = $('stt-model-select').value;
  saveSetting('model', 'cmd_save_stt_model', { model }, model, (stored) => { $('stt-model-select').value = stored; });
}

function toggleMute() {
  const el = $('mute-toggle');
  const on = !el.classList.contains('on');
  if (!('mute' in _stored)) _stored.mute = !on; // not loaded: the switch showed its built-in state
  setToggle(el, on);
  saveSetting('mute', 'cmd_save_mute', { mute: on }, on, (stored) => setToggle(el, stored));
}

function toggleAutostart() {
  const el = $('autostart-toggle');
  const on = !el.classList.contains('on');
  if (!('autostart' in _stored)) _stored.autostart = !on;
  setToggle(el, on);
  saveSetting('autostart', 'cmd_toggle_autostart', undefined, on, (stored) => setToggle(el, stored));
}

function resetPillPosition() {
  saveSetting('pill position', 'cmd_reset_pill_position');
}

// --- activation key capture -------------------------------------------------------------------
let _capturedKeyRaw = null;
let _captureAborted = false;
let _captureLoop = 0;

function setCaptureArea(state, text) {
  const area = $('key-capture-area');
  area.dataset.state = state;
  area.textContent = text;
}

async function openKeyCaptureModal() {
  _captureAborted = true;
  await invoke('cmd_stop_key_capture').catch(() => {});
  await sleep(100);
  _capturedKeyRaw = null;
  setCaptureArea('waiting', t('dashboard.settings.activation_key_recording'));
  $('key-capture-save').disabled = true;
  show($('key-capture-modal'), true);
  listenForKeys();
}

// Shows each combination the user holds until the loop flag is set or a newer loop starts. A key
// the capture refuses (its answer is a coded error) is named as refused at once and never offered
// for saving, while the user may still add a key to it; any other failure ends the capture.
async function listenForKeys() {
  _captureAborted = false;
  const loop = ++_captureLoop;
  while (!_captureAborted && loop === _captureLoop) {
    let key;
    try {
      key = await invoke('cmd_start_key_capture');
    } catch (e) {
      if (_captureAborted || loop !== _captureLoop) return;
      if (String(e ?? '').startsWith('err:')) {
        showKeyRefusal(e);
        continue;
      }
      console.warn('Key capture ended:', e);
      return;
    }
    if (_captureAborted || loop !== _captureLoop) return;
    showCapturedKey(key);
  }
}

function showCapturedKey(key) {
  _capturedKeyRaw = key;
  setCaptureArea('captured', formatKeyDisplay(key));
  $('key-capture-save').disabled = false;
}

function showKeyRefusal(e) {
  setCaptureArea('refused', tErr(e, formatKeyDisplay));
  $('key-capture-save').disabled = true;
  _capturedKeyRaw = null;
}

function closeKeyCaptureModal() {
  _captureAborted = true;
  show($('key-capture-modal'), false);
  invoke('cmd_stop_key_capture').catch(() => {});
}

async function saveActivationKey() {
  const key = _capturedKeyRaw;
  if (!key) return;
  const loop = _captureLoop;
  _captureAborted = true;
  $('key-capture-save').disabled = true; // one save at a time
  invoke('cmd_stop_key_capture').catch(() => {});
  try {
    await invoke('cmd_save_activation_key', { key });
  } catch (e) {
    // Shown in the capture area, where the user looks; the badge keeps the stored key. The dialog
    // listens again at once, so the next key pressed replaces the refusal.
    showKeyRefusal(e);
    const stillOpen = loop === _captureLoop && !$('key-capture-modal').classList.contains('hidden');
    if (stillOpen) listenForKeys();
    return;
  }
  updateActivationKeyBadge(key);
  show($('key-capture-modal'), false);
}

async function resetActivationKey() {
  let key = 'right-alt';
  try {
    const cfg = await invoke('cmd_get_config');
    const d = cfg && cfg.keyboard && cfg.keyboard.default_activation_key;
    if (typeof d === 'string' && d !== '') key = d;
  } catch (e) {
    // keep the fallback
  }
  try {
    await invoke('cmd_save_activation_key', { key });
  } catch (e) {
    console.error('Reset activation key failed:', e);
    showSaveFailure(e);
    return;
  }
  updateActivationKeyBadge(key);
  clearSaveFailure();
}

// --- test clip --------------------------------------------------------------------------------
let micCaptureActive = false;
let micLevelSubscribed = false;

function setMicLevel(v) {
  $('mic-capture-level').style.width = Math.max(0, Math.min(1, Number(v) || 0)) * 100 + '%';
}

function resetMicCaptureUI() {
  const btn = $('btn-mic-capture');
  btn.textContent = t('dashboard.settings.test');
  btn.disabled = false;
  btn.classList.remove('recording', 'playing');
  $('mic-capture-status').textContent = '';
  show($('mic-capture-area'), false);
}

function base64ToBytes(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// How much longer than the clip itself its playback may take before the page gives up on it.
const PLAYBACK_MARGIN_MS = 2000;

// The audio element the clip will play through, made in the Test button's click and asked to play
// there with nothing to play yet: the web view lets an element play sound only after a user's
// gesture started it, and the clip exists only 3 s later.
function audioStartedByGesture() {
  const audio = new Audio();
  const started = audio.play();
  if (started) started.catch(() => {});
  return audio;
}

// Plays a WAV clip of `seconds` through `audio`. Resolves once it has played; rejects when it
// cannot be played, or when it has not ended within its length plus the margin (a sound output
// that never starts would otherwise keep the page waiting for good).
function playWav(audio, bytes, seconds) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
  let timer;
  return new Promise((resolve, reject) => {
    audio.onended = () => resolve();
    audio.onerror = () => reject(new Error('the clip cannot be played' + (audio.error ? ` (media error ${audio.error.code})` : '')));
    const limit = Math.ceil(Math.max(0, seconds) * 1000) + PLAYBACK_MARGIN_MS;
    timer = setTimeout(() => reject(new Error(`playback did not end within ${limit} ms`)), limit);
    audio.src = url;
    const started = audio.play();
    if (started) started.catch(reject);
  }).finally(() => {
    clearTimeout(timer);
    audio.onended = null;
    audio.onerror = null;
    audio.pause();
    audio.removeAttribute('src');
    URL.revokeObjectURL(url);
  });
}

async function toggleMicCapture() {
  if (micCaptureActive) return;
  micCaptureActive = true;
  const audio = audioStartedByGesture();
  const btn = $('btn-mic-capture');
  btn.disabled = true;
  btn.textContent = t('dashboard.settings.recording');
  btn.classList.add('recording');
  $('mic-capture-status').textContent = t('dashboard.settings.recording_for_seconds');
  show($('mic-capture-area'), true);
  if (!micLevelSubscribed) {
    micLevelSubscribed = true;
    bridge.listen('mic-test-level', (e) => { if (micCaptureActive) setMicLevel(e.payload); });
  }
  const fail = (e) => {
    micCaptureActive = false;
    setMicLevel(0);
    $('mic-capture-status').textContent = t('common.error') + ': ' + tErr(e);
    setTimeout(resetMicCaptureUI, 2000);
  };
  const device = $('device-select').value;
  try {
    await invoke('cmd_start_mic_capture', { device: device === '' ? null : device });
  } catch (e) {
    fail(e);
    return;
  }
  await sleep(3000);
  $('mic-capture-status').textContent = t('dashboard.settings.processing');
  let clip;
  try {
    clip = await invoke('cmd_stop_mic_capture');
  } catch (e) {
    fail(e);
    return;
  }
  setMicLevel(0);
  try {
    const bytes = base64ToBytes(String(clip));
    const rate = bytes.length >= 28 ? new DataView(bytes.buffer).getUint32(24, true) : 0;
    const seconds = rate ? (bytes.length - 44) / (rate * 2) : 0;
    console.log(`Test clip: ${bytes.length} bytes, ${rate} Hz, ${seconds.toFixed(2)} s`);
    $('mic-capture-status').textContent = t('dashboard.settings.playing_back');
    btn.textContent = t('dashboard.settings.playing');
    btn.classList.remove('recording');
    btn.classList.add('playing');
    await playWav(audio, bytes, seconds);
    micCaptureActive = false;
    resetMicCaptureUI();
  } catch (e) {
    console.error('Test clip playback failed:', e);
    micCaptureActive = false;
    $('mic-capture-status').textContent = t('common.error') + ': ' + t('dashboard.settings.playback_failed');
    setTimeout(resetMicCaptureUI, 1500);
  }
}

// === account page =============================================================================
// The reasons of an unknown session status whose token lies in a locked keyring: locked (a check
// that asked for no unlock), declined (this check's prompt was dismissed or had no answer in
// time), not shown (its prompt could not be shown at all), or locked with an unlock prompt of ours
// on screen (one a dictation opened, or one still there after the check stopped waiting for it).
// The server is not the matter then: the check repeats at a short pace, so that a keyring unlocked
// elsewhere (a dictation's prompt, the desktop's keyring tool) brings the account back within
// seconds.
const KEYRING_LOCKED = 'keyring locked';
const KEYRING_DECLINED = 'keyring declined';
const KEYRING_NOT_SHOWN = 'keyring prompt not shown';
const KEYRING_PROMPT_OPEN = 'keyring prompt open';
const KEYRING_POLL_MS = 2000;

// `keyring`: the reason of a locked keyring, or nothing.
function showChecking(attempt, keyring) {
  show($('login-overlay'), false);
  show($('checking-overlay'), true);
  show($('account-info'), false);
  show($('usage-section'), false);
  setKeyringNotice(null);
  let text = '';
  if (keyring === KEYRING_PROMPT_OPEN) text = t('dashboard.account.keyring_prompt');
  else if (keyring === KEYRING_NOT_SHOWN) text = t('dashboard.account.keyring_prompt_failed');
  else if (keyring) text = t('dashboard.account.keyring_locked');
  else if (attempt >= 4) text = t('dashboard.account.checking_persistent');
  else if (attempt >= 1) text = t('dashboard.account.connecting');
  if (keyring) _accountPromised = true;
  $('checking-status').textContent = text;
}

// The notice of the Account page while the keyring stays locked (a locale key), or none.
function setKeyringNotice(key) {
  show($('keyring-notice'), !!key);
  $('keyring-notice-text').textContent = key ? t(key) : '';
}

// The keyring stays locked after our prompt: declined, unanswered in time, or not shown twice. That
// decides the check: the dashboard opens (Settings, Logs and Dictionary work), and the Account page
// says the keyring is locked and how to unlock it. The check goes on in the background.
function showKeyringLocked(reason) {
  const first = _authState !== 'keyring-locked';
  _authState = 'keyring-locked';
  show($('login-overlay'), false);
  hideCheckingOverlay();
  show($('account-info'), false);
  show($('usage-section'), false);
  setKeyringNotice(reason === KEYRING_NOT_SHOWN ? 'dashboard.account.keyring_prompt_failed'
    : 'dashboard.account.keyring_declined');
  if (first) {
    windowOp(() => bridge.window.setSize(820, 608));
    windowOp(() => bridge.window.center());
  }
}

// The check waits for the keyring's unlock prompt (the core's "session-check-keyring-prompt"): the
// checking overlay, or the Account page's notice once the keyring was found to stay locked, says
// what it waits for until the check answers. A check while signed in stays silent, as does a late
// word after the overlay has gone.
function onKeyringPrompt() {
  if (_authState === 'keyring-locked') {
    setKeyringNotice('dashboard.account.keyring_prompt');
    return;
  }
  if (_authState === 'authenticated' || $('checking-overlay').classList.contains('hidden')) return;
  _accountPromised = true;
  $('checking-status').textContent = t('dashboard.account.keyring_prompt');
}

function hideCheckingOverlay() {
  show($('checking-overlay'), false);
  $('checking-status').textContent = '';
  _accountPromised = false;
}

// The first check of a run asks the keyring for its unlock (the user opened the dashboard or the
// Account page, or pressed Unlock keyring); its repeats never do, except after a prompt that could
// not be shown: the next check asks again. While the keyring stays locked after the user's answer
// the dashboard is open and the check repeats quietly.
async function loadAccount() {
  const run = ++_authPollSeq;
  const wasSignedIn = _authState === 'authenticated';
  const quiet = wasSignedIn || _authState === 'keyring-locked';
  if (!quiet) showChecking(0);
  let notShown = 0;
  for (let n = 0, ask = true; ;) {
    if (_authPollSeq !== run) return;
    let status;
    try {
      status = await invoke('cmd_get_session_status', ask ? undefined : { repeat: true });
    } catch (e) {
      console.warn('Session status failed:', e);
      status = { state: 'unknown', reason: String(e) };
    }
    const asked = ask;
    ask = false;
    if (_authPollSeq !== run) return;
    const state = status && status.state;
    if (state === 'authenticated') {
      _authState = 'authenticated';
      const promised = _accountPromised;
      hideCheckingOverlay();
      const info = (status && status.info) || {};
      loadUsage();
      showLoggedIn(info.email, info.role, info.banned === true, info.planLabel ?? info.plan, true);
      if (promised) showPage('account');
      return;
    }
    if (state === 'unauthenticated') {
      _authState = 'unauthenticated';
      _keptSession = keptSessionOf(status);
      hideCheckingOverlay();
      showLoggedOut(false);
      return;
    }
    const reason = status && status.reason;
    if (reason === KEYRING_PROMPT_OPEN) {
      // Our prompt is on screen: the overlay says so while the check waits for it. Once the check
      // has stopped waiting (its time ran out) that is a decision too: the dashboard opens, and the
      // Account page says the prompt is there to answer.
      if (!wasSignedIn && asked) showKeyringLocked(reason);
      if (_authState === 'keyring-locked') setKeyringNotice('dashboard.account.keyring_prompt');
      else if (!wasSignedIn) showChecking(n + 1, reason);
      await sleep(KEYRING_POLL_MS);
      continue;
    }
    if (reason === KEYRING_NOT_SHOWN) {
      // No answer of the user's: the overlay says so once, and the next check asks again.
      notShown++;
      if (!wasSignedIn) {
        if (notShown === 1 && _authState !== 'keyring-locked') showChecking(n + 1, reason);
        else showKeyringLocked(reason);
      }
      await sleep(Math.min(2000 * 2 ** n, 30000) * (0.5 + Math.random()));
      n++;
      ask = true;
      continue;
    }
    if (reason === KEYRING_DECLINED || reason === KEYRING_LOCKED) {
      // The user's answer (or none in time), or a prompt of ours that has gone: the keyring stays
      // locked, and the dashboard opens.
      if (!wasSignedIn) showKeyringLocked(reason);
      await sleep(KEYRING_POLL_MS);
      continue;
    }
    if (!wasSignedIn && _authState !== 'keyring-locked') showChecking(n + 1);
    await sleep(Math.min(2000 * 2 ** n, 30000) * (0.5 + Math.random()));
    n++;
  }
}

function fillAccountCard(email, role, banned, planLabel, usageStarted) {
  show($('account-info'), true);
  show($('usage-section'), true);
  const shown = typeof email === 'string' && email !== '' ? email : '-';
  $('user-email').textContent = shown;
  $('avatar-letter').textContent = shown === '-' ? '' : (Array.from(shown)[0] || '').toUpperCase();
  const named = typeof planLabel === 'string' && planLabel !== '';
  const badge = $('user-plan-badge');
  badge.textContent = named ? planLabel : t('dashboard.account.plan_free');
  if (!named || planLabel.toLowerCase() === 'free') badge.dataset.look = 'free';
  else if (role === 'internal' || role === 'product_admin') badge.dataset.look = 'staff';
  else badge.dataset.look = 'accent';
  show($('banned-notice'), banned === true);
  if (!usageStarted) loadUsage();
}

async function loadUsage() {
  const seq = ++_usageLoadSeq;
  let usage;
  try {
    usage = await invoke('cmd_get_usage');
  } catch (e) {
    console.error('Usage failed:', e);
    return;
  }
  if (seq !== _usageLoadSeq) return;
  const u = usage && typeof usage === 'object' ? usage : {};
  $('usage-requests').textContent = String(u.total_requests ?? 0);
  const minutes = Math.round((Number(u.total_audio_duration_ms) / 60000) * 10) / 10;
  $('usage-audio').textContent = !minutes || Number.isNaN(minutes) ? '0' : String(minutes);
}

async function doLogout() {
  const btn = $('logout-btn');
  btn.disabled = true;
  $('logout-status').textContent = '';
  forgetAccount();
  try {
    await invoke('cmd_logout');
  } catch (e) {
    console.error('Logout failed:', e);
  }
  _authState = 'unauthenticated';
  showLoggedOut(false);
  btn.disabled = false;
}

function shownEmail() {
  return $('user-email').textContent.trim();
}

function doDeleteAccount() {
  const email = shownEmail();
  if (email === '' || email === '-') return;
  $('delete-modal-email').textContent = email;
  $('delete-modal-input').value = '';
  $('delete-modal-confirm').disabled = true;
  show($('delete-account-modal'), true);
  setTimeout(() => $('delete-modal-input').focus(), 50);
}

function onDeleteModalInputChange() {
  const typed = $('delete-modal-input').value.trim();
  $('delete-modal-confirm').disabled = !(typed !== '' && typed.toLowerCase() === shownEmail().toLowerCase());
}

function closeDeleteAccountModal() {
  show($('delete-account-modal'), false);
}

async function confirmDeleteAccount() {
  show($('delete-account-modal'), false);
  const btn = $('delete-account-btn');
  btn.disabled = true;
  const status = $('logout-status');
  status.textContent = '';
  status.classList.remove('error');
  show($('delete-progress-overlay'), true);
  try {
    await invoke('cmd_delete_account');
    forgetAccount();
    _authState = 'unauthenticated';
    showLoggedOut(false);
  } catch (e) {
    status.textContent = t('dashboard.account.delete_failed', { error: tErr(e) });
    status.classList.add('error');
  }
  show($('delete-progress-overlay'), false);
  btn.disabled = false;
}

// === logs page ================================================================================
function timeLabel(ts) {
  return new Date(ts).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

const seconds = (ms) => (ms / 1000).toFixed(1) + 's';
const present = (v) => v !== undefined && v !== null;

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function icon(name, className) {
  const i = el('i', className);
  i.setAttribute('data-lucide', name);
  return i;
}

function renderLogEntry(entry, index) {
  const latency = entry.latency && typeof entry.latency === 'object' ? entry.latency : null;
  const card = el('div', 'log-entry');
  const time = timeLabel(entry.timestamp);
  if (entry.level === 'error') {
    card.classList.add('log-error');
    card.appendChild(el('div', 'log-message', tErr(entry.message)));
    const meta = el('div', 'log-meta');
    meta.appendChild(el('div', 'grow'));
    meta.appendChild(el('span', 'log-time', time));
    card.appendChild(meta);
    return card;
  }
  card.appendChild(el('div', 'log-message', String(entry.message ?? '')));
  const meta = el('div', 'log-meta');
  const diag = latency && latency.diagnostics && typeof latency.diagnostics === 'object' ? latency.diagnostics : null;
  if (diag && present(diag.stt_model)) {
    let text = String(diag.stt_model);
    if (present(diag.stt_latency_ms)) text += ' \u00B7 ' + seconds(diag.stt_latency_ms);
    meta.appendChild(el('span', 'log-badge', text));
  } else if (latency && present(latency.model)) {
    meta.appendChild(el('span', 'log-badge', String(latency.model)));
  }
  meta.appendChild(el('div', 'grow'));
  let timeText = time;
  if (latency && present(latency.total_ms)) timeText += ' \u00B7 ' + seconds(latency.total_ms);
  meta.appendChild(el('span', 'log-time', timeText));
  const copy = el('button', 'copy-btn');
  copy.type = 'button';
  copy.title = t('common.copy');
  copy.dataset.index = String(index);
  copy.appendChild(icon('copy', 'icon-copy'));
  copy.appendChild(icon('check', 'icon-check'));
  meta.appendChild(copy);
  card.appendChild(meta);
  return card;
}

function drawIcons() {
  if (window.lucide) window.lucide.createIcons();
}

async function loadLogs() {
  const seq = ++_logsLoadSeq;
  const container = $('logs-container');
  container.replaceChildren();
  _logEntries = [];
  let list;
  try {
    list = await invoke('cmd_get_activity_log');
  } catch (e) {
    console.error('Activity log failed:', e);
    return;
  }
  if (seq !== _logsLoadSeq) return;
  const entries = Array.isArray(list) ? list.filter((x) => x && typeof x === 'object') : [];
  _logEntries = entries;
  if (entries.length === 0) {
    container.appendChild(el('div', 'logs-empty', t('dashboard.logs.no_activity')));
    return;
  }
  container.replaceChildren(...entries.map(renderLogEntry));
  drawIcons();
}

async function copyLog(button) {
  const entry = _logEntries[Number(button.dataset.index)];
  if (!entry) return;
  try {
    await navigator.clipboard.writeText(String(entry.message ?? ''));
  } catch (e) {
    console.error('Copy failed:', e);
    return;
  }
  button.classList.add('copied');
  setTimeout(() => button.classList.remove('copied'), 1500);
}

async function clearLogs() {
  const failure = $('logs-clear-error');
  show(failure, false);
  try {
    await invoke('cmd_clear_transcript_log');
  } catch (e) {
    // Nothing was cleared: the list stays as it is, and the user is told why.
    console.error('Clear log failed:', e);
    failure.textContent = t('common.error') + ': ' + tErr(e);
    show(failure, true);
    return;
  }
  loadLogs();
}

function refreshLogsIfShown() {
  if (currentPage === 'logs') loadLogs();
}

// === dictionary page ==========================================================================
let imeComposing = false;
let imeJustEnded = false;
let imeTimer = null;

async function loadDictionary(pull) {
  const seq = ++_dictLoadSeq;
  const container = $('dict-entries-container');
  if (pull) {
    container.replaceChildren();
    _dictEntries = [];
    clearDictFailure();
    await invoke('cmd_sync_dictionary_pull').catch((e) => console.warn('Dictionary pull failed:', e));
    if (seq !== _dictLoadSeq) return;
  }
  let dict;
  try {
    dict = await invoke('cmd_get_dictionary');
  } catch (e) {
    console.error('Dictionary failed:', e);
    return;
  }
  if (seq !== _dictLoadSeq) return;
  const entries = dict && Array.isArray(dict.entries) ? dict.entries.filter((x) => x && typeof x === 'object') : [];
  _dictEntries = entries;
  if (entries.length === 0) {
    container.replaceChildren(el('div', 'dict-empty', t('dashboard.dictionary.no_entries')));
    return;
  }
  container.replaceChildren(...entries.map((entry, i) => {
    const chip = el('span', 'dict-pill');
    chip.appendChild(el('span', 'dict-term', String(entry.term ?? '')));
    const remove = el('button', 'dict-remove', '\u00D7');
    remove.type = 'button';
    remove.title = t('common.remove');
    remove.dataset.index = String(i);
    chip.appendChild(remove);
    return chip;
  }));
}

function handleDictKeydown(e) {
  if (e.key !== 'Enter') return;
  if (e.isComposing || imeComposing || imeJustEnded || e.keyCode === 229) return;
  e.preventDefault();
  addDictEntry();
}

// An add or remove the core could not make (the file cannot be read, or the write failed): the
// reason in the dictionary page's notice line.
function showDictFailure(e) {
  showFailureNotice('dict-error', 'error.dictionary_save_failed', e);
}

function clearDictFailure() {
  show($('dict-error'), false);
}

// A failed add keeps the typed term in the input, so nothing the user typed is lost.
async function addDictEntry() {
  const input = $('dict-input');
  const term = input.value.trim();
  if (term === '') return;
  try {
    await invoke('cmd_add_dictionary_entry', { term });
  } catch (e) {
    console.error('Add dictionary entry failed:', e);
    showDictFailure(e);
    return;
  }
  clearDictFailure();
  input.value = '';
  loadDictionary(false);
}

async function removeDictByIdx(index) {
  const entry = _dictEntries[index];
  if (!entry) return;
  try {
    await invoke('cmd_remove_dictionary_entry', { term: entry.term });
  } catch (e) {
    console.error('Remove dictionary entry failed:', e);
    showDictFailure(e);
    return;
  }
  clearDictFailure();
  loadDictionary(false);
}

// === wiring and start-up ======================================================================
function wire() {
  document.querySelectorAll('.nav-btn').forEach((b) => b.addEventListener('click', () => switchPage(b.dataset.page)));
  document.querySelectorAll('.sidebar-link').forEach((b) => b.addEventListener('click', () => openUrl(voxlaneUrl(b.dataset.path))));
  $('support-link').addEventListener('click', () => openUrl('mailto:' + SUPPORT_EMAIL));
  $('overlay-login-btn').addEventListener('click', overlayLogin);
  $('overlay-login-address').addEventListener('focus', (e) => e.target.select());
  $('keyring-unlock-btn').addEventListener('click', loadAccount);
  $('open-failed-banner').addEventListener('click', (e) => { if (!window.getSelection().toString()) show(e.currentTarget, false); });
  $('check-update-btn').addEventListener('click', onUpdateButton);

  $('device-select').addEventListener('change', saveDevice);
  $('lang-select').addEventListener('change', saveLang);
  $('stt-model-select').addEventListener('change', saveSttModel);
  $('mute-toggle').addEventListener('click', toggleMute);
  $('autostart-toggle').addEventListener('click', toggleAutostart);
  $('btn-reset-pill').addEventListener('click', resetPillPosition);
  $('btn-mic-capture').addEventListener('click', toggleMicCapture);
  $('btn-change-key').addEventListener('click', openKeyCaptureModal);
  $('btn-reset-key').addEventListener('click', resetActivationKey);
  $('key-capture-cancel').addEventListener('click', closeKeyCaptureModal);
  $('key-capture-save').addEventListener('click', saveActivationKey);
  $('key-capture-modal').addEventListener('click', (e) => { if (e.target === e.currentTarget) closeKeyCaptureModal(); });

  $('logout-btn').addEventListener('click', doLogout);
  $('delete-account-btn').addEventListener('click', doDeleteAccount);
  $('delete-modal-input').addEventListener('input', onDeleteModalInputChange);
  $('delete-modal-cancel').addEventListener('click', closeDeleteAccountModal);
  $('delete-modal-confirm').addEventListener('click', confirmDeleteAccount);

  $('btn-clear-logs').addEventListener('click', clearLogs);
  $('logs-container').addEventListener('click', (e) => {
    const btn = e.target.closest('.copy-btn');
    if (btn) copyLog(btn);
  });

  const input = $('dict-input');
  input.addEventListener('keydown', handleDictKeydown);
  input.addEventListener('compositionstart', () => { imeComposing = true; });
  input.addEventListener('compositionend', () => {
    imeComposing = false;
    imeJustEnded = true;
    clearTimeout(imeTimer);
    imeTimer = setTimeout(() => { imeJustEnded = false; }, 300);
  });
  $('btn-dict-add').addEventListener('click', addDictEntry);
  $('dict-entries-container').addEventListener('click', (e) => {
    const btn = e.target.closest('.dict-remove');
    if (btn) removeDictByIdx(Number(btn.dataset.index));
  });
}

function subscribe() {
  const on = (event, handler) => bridge.listen(event, (e) => handler(e.payload));
  on('switch-page', switchPage);
  on('processing-error', refreshLogsIfShown);
  on('clipboard-set', refreshLogsIfShown);
  on('state-change', (s) => { if (s === 'idle') refreshLogsIfShown(); });
  window.addEventListener('focus', () => {
    if (currentPage === 'logs') loadLogs();
    else if (currentPage === 'dictionary') loadDictionary(true);
    // Back from correcting the settings: the kept session may be this server's again.
    if (_keptSession && _authState === 'unauthenticated') loadAccount();
  });
  on('update-available', (p) => { if (p && typeof p === 'object') offerUpdate(p); });
  on('update-download-progress', onUpdateProgress);
  on('session-expired', onSessionExpired);
  on('auth-login-success', onLoginSuccess);
  on('session-check-keyring-prompt', onKeyringPrompt);
}

function showVersions() {
  const label = (id) => bridge.app.getVersion().then((v) => { $(id).textContent = 'v' + v; }).catch(() => {});
  label('version-label');
  label('settings-version-label');
}

function watchOnline() {
  const update = () => show($('offline-banner'), navigator.onLine === false);
  update();
  window.addEventListener('online', update);
  window.addEventListener('offline', update);
}

drawIcons();
wire();
subscribe();
showVersions();
watchOnline();
(async () => {
  await loadI18n();
  try {
    platformWord = await invoke('cmd_get_platform');
  } catch (e) {
    platformWord = null;
  }
  applyI18n();
  if (!updateBusy) setUpdateButtonIdle();
  loadSettings();
  loadAccount();
  showSetupCompleteNotice();
})();
