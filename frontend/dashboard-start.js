// The dashboard's start-up, loaded after its other scripts: wires the controls and the core's
// events, then loads the translations, the settings and the session.
'use strict';

function wire() {
  document.querySelectorAll('.nav-btn').forEach((b) => b.addEventListener('click', () => switchPage(b.dataset.page)));
  document.querySelectorAll('.sidebar-link').forEach((b) => b.addEventListener('click', () => openUrl(voxlaneUrl(b.dataset.path))));
  $('support-link').addEventListener('click', () => openUrl('mailto:' + SUPPORT_EMAIL));
  $('overlay-login-btn').addEventListener('click', overlayLogin);
  $('overlay-login-address').addEventListener('focus', (e) => e.target.select());
  $('keyring-unlock-btn').addEventListener('click', loadAccount);
  $('open-failed-banner').addEventListener('click', (e) => { if (!window.getSelection().toString()) show(e.currentTarget, false); });
  $('check-update-btn').addEventListener('click', onUpdateButton);
  wireSettingsPage();
  wireActivationKey();
  wireTestClip();
  wireAccountPage();
  wireLogsPage();
  wireDictionaryPage();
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
