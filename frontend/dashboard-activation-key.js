// The Settings page's activation key: the names keys are shown by, the key badge, the capture
// dialog that records a new key, and the reset to the default key.
'use strict';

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

function wireActivationKey() {
  $('btn-change-key').addEventListener('click', openKeyCaptureModal);
  $('btn-reset-key').addEventListener('click', resetActivationKey);
  $('key-capture-cancel').addEventListener('click', closeKeyCaptureModal);
  $('key-capture-save').addEventListener('click', saveActivationKey);
  $('key-capture-modal').addEventListener('click', (e) => { if (e.target === e.currentTarget) closeKeyCaptureModal(); });
}
