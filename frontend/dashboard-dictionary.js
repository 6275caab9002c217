// The dashboard's Dictionary page: the custom words, added and removed one at a time, and the
// input that adds one on Enter except while an input method composes.
'use strict';

let imeComposing = false;
let imeJustEnded = false;
let imeTimer = null;

async function loadDictionary(pull) {
  const seq = ++_dictLoadSeq;
  const container = $('dict-entries-container');
  if (pull) {
    container.replaceChildren();
    _dictEntries = [];
    clearDictFailure();
    await invoke('cmd_sync_dictionary_pull').catch((e) => console.warn('Dictionary pull failed:', e));
    if (seq !== _dictLoadSeq) return;
  }
  let dict;
  try {
    dict = await invoke('cmd_get_dictionary');
  } catch (e) {
    console.error('Dictionary failed:', e);
    return;
  }
  if (seq !== _dictLoadSeq) return;
  const entries = dict && Array.isArray(dict.entries) ? dict.entries.filter((x) => x && typeof x === 'object') : [];
  _dictEntries = entries;
  if (entries.length === 0) {
    container.replaceChildren(el('div', 'dict-empty', t('dashboard.dictionary.no_entries')));
    return;
  }
  container.replaceChildren(...entries.map((entry, i) => {
    const chip = el('span', 'dict-pill');
    chip.appendChild(el('span', 'dict-term', String(entry.term ?? '')));
    const remove = el('button', 'dict-remove', '\u00D7');
    remove.type = 'button';
    remove.title = t('common.remove');
    remove.dataset.index = String(i);
    chip.appendChild(remove);
    return chip;
  }));
}

function handleDictKeydown(e) {
  if (e.key !== 'Enter') return;
  if (e.isComposing || imeComposing || imeJustEnded || e.keyCode === 229) return;
  e.preventDefault();
  addDictEntry();
}

// An add or remove the core could not make (the file cannot be read, or the write failed): the
// reason in the dictionary page's notice line.
function showDictFailure(e) {
  showFailureNotice('dict-error', 'error.dictionary_save_failed', e);
}

function clearDictFailure() {
  show($('dict-error'), false);
}

// A failed add keeps the typed term in the input, so nothing the user typed is lost.
async function addDictEntry() {
  const input = $('dict-input');
  const term = input.value.trim();
  if (term === '') return;
  try {
    await invoke('cmd_add_dictionary_entry', { term });
  } catch (e) {
    console.error('Add dictionary entry failed:', e);
    showDictFailure(e);
    return;
  }
  clearDictFailure();
  input.value = '';
  loadDictionary(false);
}

async function removeDictByIdx(index) {
  const entry = _dictEntries[index];
  if (!entry) return;
  try {
    await invoke('cmd_remove_dictionary_entry', { term: entry.term });
  } catch (e) {
    console.error('Remove dictionary entry failed:', e);
    showDictFailure(e);
    return;
  }
  clearDictFailure();
  loadDictionary(false);
}

function wireDictionaryPage() {
  const input = $('dict-input');
  input.addEventListener('keydown', handleDictKeydown);
  input.addEventListener('compositionstart', () => { imeComposing = true; });
  input.addEventListener('compositionend', () => {
    imeComposing = false;
    imeJustEnded = true;
    clearTimeout(imeTimer);
    imeTimer = setTimeout(() => { imeJustEnded = false; }, 300);
  });
  $('btn-dict-add').addEventListener('click', addDictEntry);
  $('dict-entries-container').addEventListener('click', (e) => {
    const btn = e.target.closest('.dict-remove');
    if (btn) removeDictByIdx(Number(btn.dataset.index));
  });
}
