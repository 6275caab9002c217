// The Settings page's Test button: records a short clip from the chosen device, shows its level,
// and plays it back.
'use strict';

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

function wireTestClip() {
  $('btn-mic-capture').addEventListener('click', toggleMicCapture);
}
