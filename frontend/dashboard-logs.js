// The dashboard's Logs page: the activity log, copying an entry, and clearing the log.
'use strict';

function timeLabel(ts) {
  return new Date(ts).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

const seconds = (ms) => (ms / 1000).toFixed(1) + 's';
const present = (v) => v !== undefined && v !== null;

function icon(name, className) {
  const i = el('i', className);
  i.setAttribute('data-lucide', name);
  return i;
}

function renderLogEntry(entry, index) {
  const latency = entry.latency && typeof entry.latency === 'object' ? entry.latency : null;
  const card = el('div', 'log-entry');
  const time = timeLabel(entry.timestamp);
  if (entry.level === 'error') {
    card.classList.add('log-error');
    card.appendChild(el('div', 'log-message', tErr(entry.message)));
    const meta = el('div', 'log-meta');
    meta.appendChild(el('div', 'grow'));
    meta.appendChild(el('span', 'log-time', time));
    card.appendChild(meta);
    return card;
  }
  card.appendChild(el('div', 'log-message', String(entry.message ?? '')));
  const meta = el('div', 'log-meta');
  const diag = latency && latency.diagnostics && typeof latency.diagnostics === 'object' ? latency.diagnostics : null;
  if (diag && present(diag.stt_model)) {
    let text = String(diag.stt_model);
    if (present(diag.stt_latency_ms)) text += ' \u00B7 ' + seconds(diag.stt_latency_ms);
    meta.appendChild(el('span', 'log-badge', text));
  } else if (latency && present(latency.model)) {
    meta.appendChild(el('span', 'log-badge', String(latency.model)));
  }
  meta.appendChild(el('div', 'grow'));
  let timeText = time;
  if (latency && present(latency.total_ms)) timeText += ' \u00B7 ' + seconds(latency.total_ms);
  meta.appendChild(el('span', 'log-time', timeText));
  const copy = el('button', 'copy-btn');
  copy.type = 'button';
  copy.title = t('common.copy');
  copy.dataset.index = String(index);
  copy.appendChild(icon('copy', 'icon-copy'));
  copy.appendChild(icon('check', 'icon-check'));
  meta.appendChild(copy);
  card.appendChild(meta);
  return card;
}

async function loadLogs() {
  const seq = ++_logsLoadSeq;
  const container = $('logs-container');
  container.replaceChildren();
  _logEntries = [];
  let list;
  try {
    list = await invoke('cmd_get_activity_log');
  } catch (e) {
    console.error('Activity log failed:', e);
    return;
  }
  if (seq !== _logsLoadSeq) return;
  const entries = Array.isArray(list) ? list.filter((x) => x && typeof x === 'object') : [];
  _logEntries = entries;
  if (entries.length === 0) {
    container.appendChild(el('div', 'logs-empty', t('dashboard.logs.no_activity')));
    return;
  }
  container.replaceChildren(...entries.map(renderLogEntry));
  drawIcons();
}

async function copyLog(button) {
  const entry = _logEntries[Number(button.dataset.index)];
  if (!entry) return;
  try {
    await navigator.clipboard.writeText(String(entry.message ?? ''));
  } catch (e) {
    console.error('Copy failed:', e);
    return;
  }
  button.classList.add('copied');
  setTimeout(() => button.classList.remove('copied'), 1500);
}

async function clearLogs() {
  const failure = $('logs-clear-error');
  show(failure, false);
  try {
    await invoke('cmd_clear_transcript_log');
  } catch (e) {
    // Nothing was cleared: the list stays as it is, and the user is told why.
    console.error('Clear log failed:', e);
    failure.textContent = t('common.error') + ': ' + tErr(e);
    show(failure, true);
    return;
  }
  loadLogs();
}

function refreshLogsIfShown() {
  if (currentPage === 'logs') loadLogs();
}

function wireLogsPage() {
  $('btn-clear-logs').addEventListener('click', clearLogs);
  $('logs-container').addEventListener('click', (e) => {
    const btn = e.target.closest('.copy-btn');
    if (btn) copyLog(btn);
  });
}
