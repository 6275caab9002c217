// The sign-in window: one button that starts the browser sign-in, and a status line.
'use strict';

const bridge = window.__VOXLANE__;
const statusLine = document.getElementById('status');
const loginBtn = document.getElementById('login-btn');
const addressBox = document.getElementById('address');

function setStatus(text, look) {
  statusLine.classList.remove('failed', 'done');
  if (look) statusLine.classList.add(look);
  statusLine.textContent = text;
}

// The sign-in address to open by hand (no browser took it), or none.
function showAddress(address) {
  addressBox.value = address || '';
  addressBox.classList.toggle('hidden', !address);
}

async function doLogin() {
  setStatus(t('dashboard.account.opening_browser'));
  showAddress('');
  try {
    const started = await bridge.invoke('cmd_login');
    if (started && started.opened === false) {
      // The sign-in is pending all the same: the page opened by hand completes it.
      setStatus(t('login_overlay.browser_failed', { error: String(started.reason || '') }), 'failed');
      showAddress(String(started.address || ''));
      return;
    }
    setStatus(t('dashboard.account.complete_login'));
  } catch (e) {
    setStatus(t('common.error') + ': ' + tErr(e), 'failed');
  }
}

addressBox.addEventListener('focus', () => addressBox.select());

loginBtn.addEventListener('click', doLogin);

// The core usually closes this window before it announces the sign-in; if the page is still
// there it shows the success mark.
bridge.listen('auth-login-success', () => setStatus('\u2713', 'done')).catch(() => {});

loadI18n({ quiet: true }).then(() => {
  document.getElementById('subtitle').textContent = t('login_overlay.subtitle');
  loginBtn.textContent = t('login_overlay.login_button');
});

lucide.createIcons();
