#!/usr/bin/env node
// Checks the locale tables in frontend/locales/: each is a flat JSON object written sorted, one
// key per line; it has exactly the keys of the English table, no empty text, no text equal to its
// key, the same placeholders as the English text of that key, and keeps "voxlane" wherever the
// English text has it. Usage: check-locales.mjs [--write] [dir]. --write rewrites every table that
// parses into the sorted one-key-per-line form before checking.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The interface languages, in display order.
export const LANGUAGES = [
  'id', 'ms', 'bs', 'ca', 'cs', 'da', 'de', 'et', 'en', 'es', 'fr', 'gl', 'hr', 'is', 'it', 'lv', 'hu', 'nl',
  'no', 'pl', 'pt', 'ro', 'sk', 'fi', 'sv', 'vi', 'tr', 'el', 'be', 'bg', 'mk', 'ru', 'uk', 'kn', 'ml', 'ja',
];

const PLACEHOLDER = /\{\{[^{}]*\}\}|\{[^{}]*\}/g;

export const defaultDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../frontend/locales');

export function canonical(table) {
  const sorted = {};
  for (const k of Object.keys(table).sort()) sorted[k] = table[k];
  return JSON.stringify(sorted, null, 2) + '\n';
}

function placeholders(text) {
  return (text.match(PLACEHOLDER) ?? []).sort();
}

// Parses one table file. Returns { table } or { error }.
function readTable(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    return { error: `cannot read: ${e.message}` };
  }
  let table;
  try {
    table = JSON.parse(text);
  } catch (e) {
    return { error: `not valid JSON: ${e.message}` };
  }
  if (table === null || typeof table !== 'object' || Array.isArray(table)) return { error: 'not a JSON object' };
  return { table, text };
}

// Checks every table in `dir` against its English table. Returns a list of problem lines, each
// starting with the file name; an empty list means every table passed.
export function checkLocales(dir = defaultDir, { write = false } = {}) {
  const problems = [];
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort();
  const tables = new Map();
  for (const f of files) {
    const code = f.slice(0, -'.json'.length);
    if (!LANGUAGES.includes(code)) problems.push(`${f}: not one of the interface languages`);
    const r = readTable(path.join(dir, f));
    if (r.error) {
      problems.push(`${f}: ${r.error}`);
      continue;
    }
    if (write && r.text !== canonical(r.table)) {
      fs.writeFileSync(path.join(dir, f), canonical(r.table));
      r.text = canonical(r.table);
    }
    // Duplicate keys and unsorted order both show as a difference from the canonical text.
    if (r.text !== canonical(r.table)) problems.push(`${f}: keys not sorted one per line (or a key repeated)`);
    tables.set(code, r.table);
  }
  const en = tables.get('en');
  if (!en) {
    problems.push('en.json: missing or unreadable; nothing to check against');
    return problems;
  }
  for (const [code, table] of tables) {
    const f = `${code}.json`;
    for (const [key, text] of Object.entries(table)) {
      if (!Object.hasOwn(en, key)) problems.push(`${f}: extra key ${key}`);
      if (typeof text !== 'string') {
        problems.push(`${f}: ${key} is not a text`);
        continue;
      }
      if (text.trim() === '') problems.push(`${f}: ${key} is empty`);
      if (text === key) problems.push(`${f}: ${key} has its own key as text`);
      if (!Object.hasOwn(en, key) || typeof en[key] !== 'string') continue;
      const want = placeholders(en[key]).join(' ');
      const got = placeholders(text).join(' ');
      if (want !== got) problems.push(`${f}: ${key} has placeholders [${got}], English has [${want}]`);
      if (en[key].includes('voxlane') && !text.includes('voxlane')) problems.push(`${f}: ${key} lost "voxlane"`);
    }
    for (const key of Object.keys(en)) {
      if (!Object.hasOwn(table, key)) problems.push(`${f}: missing key ${key}`);
    }
  }
  return problems;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const write = args.includes('--write');
  const dir = args.find((a) => !a.startsWith('--')) ?? defaultDir;
  const problems = checkLocales(dir, { write });
  for (const p of problems) console.error(p);
  const n = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).length;
  console.log(problems.length ? `${problems.length} problem(s) in ${n} table(s)` : `${n} table(s) ok`);
  process.exit(problems.length ? 1 : 0);
}
