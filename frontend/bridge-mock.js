// Preview bridge: lets dashboard.html open in an ordinary browser for layout work. Inside the
// program the shell's bridge is already there and this does nothing.
(function () {
  'use strict';
  if (window.__VOXLANE__) return;
  const canned = {
    cmd_get_config: {
      behavior: { language: 'en', input_device: null, mute_on_recording: true, activation_key: 'right-alt' },
      api: { model: '' }, keyboard: { default_activation_key: 'right-alt', uses_altgr: false },
    },
    cmd_get_platform: 'linux',
    cmd_list_input_devices: ['Preview Microphone'],
    cmd_get_languages: [['en', 'English'], ['de', 'Deutsch']],
    cmd_get_autostart: true,
    cmd_get_session_status: {
      state: 'authenticated',
      info: { email: 'preview@example.com', role: 'user', logged_in: true, banned: false, plan: 'pro', source: null, planLabel: 'Pro' },
    },
    cmd_get_usage: { total_requests: 42, total_audio_duration_ms: 754000 },
    cmd_get_activity_log: [
      { timestamp: Date.now(), level: 'info', message: 'Preview transcript.', latency: { total_ms: 1200, encode_ms: 40, api_ms: 900, inject_ms: 110, model: 'preview' } },
      { timestamp: Date.now() - 60000, level: 'error', message: 'err:error.network' },
    ],
    cmd_get_dictionary: { entries: [{ term: 'voxlane', enabled: true, source: 'manual' }] },
    cmd_take_setup_completed_notice: false,
  };
  const noop = () => Promise.resolve();
  window.__VOXLANE__ = {
    invoke(cmd) {
      if (Object.prototype.hasOwnProperty.call(canned, cmd)) return Promise.resolve(JSON.parse(JSON.stringify(canned[cmd])));
      console.warn('preview bridge: no answer for', cmd);
      return Promise.resolve(null);
    },
    listen() { return Promise.resolve(() => {}); },
    window: {
      label: 'dashboard', startDragging: noop, toggleMaximize: noop, setSize: noop, center: noop, setFocus: noop,
      onMoved() { return Promise.resolve(() => {}); },
    },
    app: { getVersion: () => Promise.resolve('0.0.0-preview') },
  };
})();
