// The dashboard window: shared helpers and state, sidebar and page switching, signed-in and
// signed-out layouts, session events, the update offer and the setup-complete notice. Each page
// has its own script (dashboard-*.js); dashboard-start.js wires them and starts the window.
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

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function drawIcons() {
  if (window.lucide) window.lucide.createIcons();
}

// A failure in a page's notice line `id`, in place of any earlier one. A coded failure is
// localised; any other text is named as the reason through the locale key `fallbackKey`.
function showFailureNotice(id, fallbackKey, e) {
  const raw = e === undefined || e === null ? '' : String(e);
  const el = $(id);
  el.textContent = raw.startsWith('err:') ? tErr(raw) : t(fallbackKey, { 0: raw });
  show(el, true);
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
