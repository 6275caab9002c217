// The pill: mirrors the recording state, draws the live waveform, shows the pasted text and errors,
// and can be hovered, dragged and clicked.
'use strict';

const bridge = window.__VOXLANE__;

const BAR_WIDTH = 2.5;
const BAR_RADIUS = 1.25;
const BAR_COLOR = '#a78bfa';
const BAR_MIN_H = 2;
const BAR_MAX_H = 22;
const PIXELS_PER_SECOND = 60;
const RETAIN_MS = 4000;
const SAMPLE_INTERVAL_MS = 100;
const LEVEL_GAIN = 6.0;
const LEVELS_EXAMINED = 4;
const SYMBOL_PERIOD_MS = 300;
const VERB_PERIOD_MS = 3000;
const ERROR_DISPLAY_MS = 3000;
const ERROR_TEXT_LIMIT = 30;
const SAVE_DELAY_MS = 200;
const COMPACT_LIMIT_WIDTH = 53; // a window up to 53x23 counts as compact, as the core counts it
const COMPACT_LIMIT_HEIGHT = 23;

const SYMBOLS = ['\u00B7', '\u2722', '\u2733', '\u2736', '\u273B', '\u273D'];
const VERBS = ['Absorbing', 'Capturing', 'Harvesting', 'Inhaling', 'Slurping', 'Snarfing', 'Gobbling',
  'Devouring', 'Gulping', 'Hoovering', 'Siphoning', 'Drinking', 'Chugging', 'Guzzling', 'Sniffing',
  'Snatching', 'Grabbing', 'Scooping', 'Fishing', 'Netting', 'Trapping', 'Lassoing', 'Wrangling',
  'Bottling', 'Steeping', 'Brewing', 'Distilling', 'Fermenting', 'Preserving', 'Hoarding', 'Stashing',
  'Squirreling', 'Transcribing'];

const wrapper = document.getElementById('pillWrapper');
const pill = document.getElementById('pill');
const canvas = document.getElementById('pillWave');
const ctx = canvas.getContext('2d');
const symbolLeft = document.getElementById('symbolLeft');
const symbolRight = document.getElementById('symbolRight');
const shimmerText = document.getElementById('shimmerText');
const copiedText = document.getElementById('copiedText');
const errorText = document.getElementById('errorText');

let isRecording = false;
let waveAnimId = null;
let waveSamples = [];
let lastSampleTime = 0;
let pendingPeak = 0;
let symbolIdx = 0;
let symbolTimer = null;
let verbTimer = null;
let errorTimer = null;
let pillErrorIsSessionExpired = false;
let isDragging = false;
let dragMoved = false;
let moveSaveTimer = null;
let isHovering = false;

function send(cmd) {
  bridge.invoke(cmd).catch((e) => console.warn(cmd + ' failed:', e));
}

function displayState() { return pill.dataset.state; }
function setDisplayState(s) { pill.dataset.state = s; }

// First `limit` UTF-16 units and "…", never ending on the first half of a surrogate pair.
function cutText(text, limit) {
  if (text.length <= limit) return text;
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end) + '\u2026';
}

// --- waveform ---------------------------------------------------------------------------------
function resizeWaveCanvas() {
  const dpr = window.devicePixelRatio || 1;
  const rect = canvas.getBoundingClientRect();
  canvas.width = Math.max(1, Math.round(rect.width * dpr));
  canvas.height = Math.max(1, Math.round(rect.height * dpr));
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
}

function primeWaveSamples() {
  const now = performance.now();
  waveSamples = [];
  for (let i = 40; i >= 0; i--) waveSamples.push({ t: now - i * SAMPLE_INTERVAL_MS, v: 0 });
  lastSampleTime = now;
  pendingPeak = 0;
}

function onWaveform(levels) {
  if (!isRecording) return;
  const list = Array.isArray(levels) ? levels : [];
  let peak = 0;
  for (const v of list.slice(-Math.min(LEVELS_EXAMINED, list.length))) {
    if (typeof v === 'number' && v > peak) peak = v;
  }
  pendingPeak = Math.max(pendingPeak, peak);
  const now = performance.now();
  if (now - lastSampleTime < SAMPLE_INTERVAL_MS) return;
  waveSamples.push({ t: now, v: Math.min(1.0, pendingPeak * LEVEL_GAIN) });
  lastSampleTime = now;
  pendingPeak = 0;
}

function animateWave() {
  waveAnimId = null;
  const now = performance.now();
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.width / dpr;
  const h = canvas.height / dpr;
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = BAR_COLOR;
  while (waveSamples.length && now - waveSamples[0].t > RETAIN_MS) waveSamples.shift();
  for (const s of waveSamples) {
    const x = w - BAR_WIDTH / 2 - ((now - s.t) / 1000) * PIXELS_PER_SECOND;
    if (x < -BAR_WIDTH || x > w + BAR_WIDTH) continue;
    const bh = Math.min(BAR_MAX_H, Math.max(BAR_MIN_H, s.v * BAR_MAX_H));
    ctx.beginPath();
    ctx.roundRect(x - BAR_WIDTH / 2, (h - bh) / 2, BAR_WIDTH, bh, BAR_RADIUS);
    ctx.fill();
  }
  if (isRecording) waveAnimId = requestAnimationFrame(animateWave);
}

function cancelWaveFrame() {
  if (waveAnimId !== null) cancelAnimationFrame(waveAnimId);
  waveAnimId = null;
}

// --- processing animation ---------------------------------------------------------------------
function pickRandomVerb() {
  shimmerText.textContent = VERBS[Math.floor(Math.random() * VERBS.length)];
}

function startSymbolCycle() {
  stopSymbolCycle();
  symbolIdx = 0;
  symbolLeft.textContent = SYMBOLS[0];
  symbolRight.textContent = SYMBOLS[0];
  pickRandomVerb();
  symbolTimer = setInterval(() => {
    symbolIdx = (symbolIdx + 1) % SYMBOLS.length;
    symbolLeft.textContent = SYMBOLS[symbolIdx];
    symbolRight.textContent = SYMBOLS[symbolIdx];
  }, SYMBOL_PERIOD_MS);
  verbTimer = setInterval(pickRandomVerb, VERB_PERIOD_MS);
}

function stopSymbolCycle() {
  clearInterval(symbolTimer);
  clearInterval(verbTimer);
  symbolTimer = null;
  verbTimer = null;
}

// --- states -----------------------------------------------------------------------------------
function clearErrorTimer() {
  if (errorTimer !== null) clearTimeout(errorTimer);
  errorTimer = null;
}

function dropHover() {
  isHovering = false;
  pill.classList.remove('hover-expand');
}

// Back to rest after an error, asking for the compact window.
function dismissError() {
  setDisplayState('idle');
  send('cmd_resize_pill_idle');
  pillErrorIsSessionExpired = false;
  dropHover();
}

function onStateChange(s) {
  if (s === 'idle' && displayState() === 'error') return;
  if (s !== 'idle' && displayState() === 'error') clearErrorTimer();
  setDisplayState(s);
  if (s === 'push-to-talk' || s === 'hands-free') {
    if (!isRecording) {
      isRecording = true;
      resizeWaveCanvas();
      primeWaveSamples();
      stopSymbolCycle();
      cancelWaveFrame();
      waveAnimId = requestAnimationFrame(animateWave);
    }
  } else if (s === 'processing') {
    isRecording = false;
    cancelWaveFrame();
    startSymbolCycle();
  } else if (s === 'idle') {
    isRecording = false;
    cancelWaveFrame();
    stopSymbolCycle();
    if (isHovering) dropHover();
  }
}

function onClipboardSet(text) {
  if (typeof text !== 'string' || text === '') return;
  const s = displayState();
  if (s === 'push-to-talk' || s === 'hands-free') return;
  // The copied line replaces an error, so the error's timer must not end it early.
  clearErrorTimer();
  pillErrorIsSessionExpired = false;
  copiedText.textContent = text;
  setDisplayState('copied');
  stopSymbolCycle();
}

function onProcessingError(raw) {
  const message = tErr(raw);
  errorText.textContent = cutText(String(message ?? ''), ERROR_TEXT_LIMIT);
  setDisplayState('error');
  isRecording = false;
  cancelWaveFrame();
  stopSymbolCycle();
  pillErrorIsSessionExpired = raw === 'err:error.session_expired';
  clearErrorTimer();
  if (!pillErrorIsSessionExpired) {
    errorTimer = setTimeout(() => {
      errorTimer = null;
      dismissError();
    }, ERROR_DISPLAY_MS);
  }
}

// --- pointer ----------------------------------------------------------------------------------
pill.addEventListener('click', () => {
  if (dragMoved) {
    dragMoved = false;
    return;
  }
  if (displayState() !== 'error') return;
  clearErrorTimer();
  send(pillErrorIsSessionExpired ? 'cmd_open_dashboard' : 'cmd_open_dashboard_logs');
  dismissError();
});

// The core placed the window compact (52x22): the pill at rest. Any larger window is one the core
// enlarged, for a hover, a recording, processing or an error.
function windowIsCompact() {
  return window.innerWidth <= COMPACT_LIMIT_WIDTH && window.innerHeight <= COMPACT_LIMIT_HEIGHT;
}

wrapper.addEventListener('mouseenter', () => {
  if (isDragging) return;
  if (displayState() !== 'idle') return;
  // Entering a window the core has enlarged is no hover at rest: a recording whose state has not
  // reached the page yet grew it under the pointer, and a hover asked now would reach the core
  // after that recording's end and enlarge the pill at rest.
  if (!windowIsCompact()) return;
  isHovering = true;
  pill.classList.add('hover-expand');
  send('cmd_resize_pill_hover');
});

wrapper.addEventListener('mouseleave', () => {
  if (isDragging) return;
  const wasHovering = isHovering;
  if (isHovering) dropHover();
  // At rest the window is compact: one still enlarged when the pointer leaves it (dragged while
  // hovered, or enlarged by a hover the core took after a return to rest) is made compact too.
  if (displayState() === 'idle' && (wasHovering || !windowIsCompact())) send('cmd_resize_pill_idle');
});

wrapper.addEventListener('mousedown', (e) => {
  if (e.button !== 0) return;
  isDragging = true;
  dragMoved = false;
  bridge.window.startDragging().catch((err) => console.warn('startDragging failed:', err));
});

document.addEventListener('mouseup', () => {
  if (isDragging && !dragMoved) isDragging = false;
});

function onWindowMoved() {
  if (!isDragging) return;
  if (moveSaveTimer !== null) clearTimeout(moveSaveTimer);
  dragMoved = true;
  moveSaveTimer = setTimeout(() => {
    send('cmd_save_pill_position');
    isDragging = false;
    dropHover();
    moveSaveTimer = null;
  }, SAVE_DELAY_MS);
}

// --- start ------------------------------------------------------------------------------------
loadI18n()
  .then(() => { if (displayState() !== 'error') applyI18n(); })
  .catch((e) => console.error('i18n init failed:', e));

const payloadOf = (handler) => (e) => handler(e.payload);
bridge.listen('state-change', payloadOf(onStateChange));
bridge.listen('waveform-data', payloadOf(onWaveform));
bridge.listen('processing-error', payloadOf(onProcessingError));
bridge.listen('clipboard-set', payloadOf(onClipboardSet));
bridge.window.onMoved(onWindowMoved);

resizeWaveCanvas();
window.addEventListener('resize', resizeWaveCanvas);
new ResizeObserver(resizeWaveCanvas).observe(canvas);

function reveal() {
  requestAnimationFrame(() => {
    pill.classList.add('shown');
    send('cmd_show_pill');
  });
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', reveal);
else reveal();
