// Page localisation shared by the pill, sign-in, setup and dashboard pages. A plain script: it
// defines the globals below and runs nothing on its own; each page calls loadI18n() itself.
//
//   _i18n          the active locale table (the chosen language's, else English)
//   _i18nFallback  the English table, the per-key fallback
//   _i18nLang      the configured language code ("en" when none)
//   _cfg           the settings snapshot read by loadI18n (null when it could not be read)
//   loadI18n(opts) -> Promise       t(key, params) -> text
//   tErr(raw, formatArg) -> text    applyI18n()

var _i18n = {};
var _i18nFallback = {};
var _i18nLang = 'en';
var _cfg = null;

// The text of `key` in `table` when the table holds a text for it, else undefined.
function _i18nText(table, key) {
  if (table && Object.prototype.hasOwnProperty.call(table, key) && typeof table[key] === 'string') {
    return table[key];
  }
  return undefined;
}

function _i18nLookup(key) {
  const own = _i18nText(_i18n, key);
  return own !== undefined ? own : _i18nText(_i18nFallback, key);
}

// Fetches "locales/<code>.json"; rejects unless the answer is a JSON object.
async function _i18nFetchTable(code) {
  const res = await fetch('locales/' + encodeURIComponent(code) + '.json');
  if (!res.ok) throw new Error('HTTP ' + res.status + ' for locales/' + code + '.json');
  const table = JSON.parse(await res.text());
  if (table === null || typeof table !== 'object' || Array.isArray(table)) {
    throw new Error('locales/' + code + '.json is not a table');
  }
  return table;
}

// Loads the active and the English table. Never rejects. Options: `quiet` leaves the console
// alone when the English table fails (the sign-in page).
async function loadI18n(opts) {
  const quiet = !!(opts && opts.quiet);
  let lang = 'en';
  try {
    _cfg = await window.__VOXLANE__.invoke('cmd_get_config');
    const configured = _cfg && _cfg.behavior && _cfg.behavior.language;
    if (typeof configured === 'string' && configured !== '') lang = configured;
  } catch (e) {
    _cfg = null;
  }
  _i18nLang = lang;

  let english = {};
  try {
    english = await _i18nFetchTable('en');
  } catch (e) {
    if (!quiet) console.error('i18n en fallback load failed:', e);
  }
  _i18nFallback = english;

  let active = english;
  let shown = 'en';
  if (lang !== 'en') {
    try {
      active = await _i18nFetchTable(lang);
      shown = lang;
    } catch (e) {
      active = english;
    }
  }
  _i18n = active;
  // The document says which language its texts are in.
  document.documentElement.lang = shown;
}

// Fills every "{{name}}" and "{name}" whose name is a member of `params`. The template is read
// once, so a value is never scanned again: a value holding "{1}" or "$&" shows as it is.
function _i18nFill(text, params) {
  if (!params || typeof params !== 'object') return text;
  const has = (name) => Object.prototype.hasOwnProperty.call(params, name);
  return text.replace(/\{\{([^{}]*)\}\}|\{([^{}]*)\}/g, (whole, doubled, single) => {
    const name = doubled !== undefined ? doubled : single;
    return has(name) ? String(params[name]) : whole;
  });
}

// The text of `key` in the active language, else English, else the key itself (unfilled).
function t(key, params) {
  const text = _i18nLookup(key);
  if (text === undefined) return key;
  return _i18nFill(text, params);
}

// Display text of a failure value: "err:<key>|<arg>|..." is localised with its arguments (each
// passed through `formatArg` when given); any other value is shown as it is; nothing gives "".
function tErr(raw, formatArg) {
  const text = raw === undefined || raw === null ? '' : String(raw);
  if (!text.startsWith('err:')) return text;
  const parts = text.slice(4).split('|');
  const key = parts[0];
  const params = {};
  for (let i = 1; i < parts.length; i++) {
    params[String(i - 1)] = typeof formatArg === 'function' ? formatArg(parts[i]) : parts[i];
  }
  const out = t(key, params);
  return out === key ? key : out;
}

// Writes the texts of the marked elements; an element whose key no table has keeps its markup text.
function applyI18n() {
  document.querySelectorAll('[data-i18n]').forEach((el) => {
    const text = _i18nLookup(el.getAttribute('data-i18n'));
    if (text !== undefined) el.textContent = text;
  });
  document.querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
    const text = _i18nLookup(el.getAttribute('data-i18n-placeholder'));
    if (text !== undefined) el.placeholder = text;
  });
}
