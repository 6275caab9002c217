// The dashboard's Settings page: the input device, language, model, switches and pill position,
// each saved as it changes and put back when the save is refused.
'use strict';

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

function wireSettingsPage() {
  $('device-select').addEventListener('change', saveDevice);
  $('lang-select').addEventListener('change', saveLang);
  $('stt-model-select').addEventListener('change', saveSttModel);
  $('mute-toggle').addEventListener('click', toggleMute);
  $('autostart-toggle').addEventListener('click', toggleAutostart);
  $('btn-reset-pill').addEventListener('click', resetPillPosition);
}
