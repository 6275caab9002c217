// The dashboard's Account page: the session check (with the keyring's unlock prompt), the
// account card and usage, sign-out and account deletion.
'use strict';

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

function wireAccountPage() {
  $('logout-btn').addEventListener('click', doLogout);
  $('delete-account-btn').addEventListener('click', doDeleteAccount);
  $('delete-modal-input').addEventListener('input', onDeleteModalInputChange);
  $('delete-modal-cancel').addEventListener('click', closeDeleteAccountModal);
  $('delete-modal-confirm').addEventListener('click', confirmDeleteAccount);
}
