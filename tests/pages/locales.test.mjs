// The shipped locale tables pass the checker, and the checker catches the faults it is for.
import { test } from './lib/limited.mjs';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checkLocales, canonical, defaultDir, LANGUAGES } from '../../tools/check-locales.mjs';

test('every interface language has a table and every shipped table passes', () => {
  const shipped = fs.readdirSync(defaultDir).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
  assert.deepEqual(shipped.sort(), [...LANGUAGES].sort());
  assert.deepEqual(checkLocales(), []);
});

test('the checker reports each kind of fault', () => {
  const en = {
    'a.plain': 'Plain',
    'a.placeholder': 'Hold {key} and {0}',
    'a.name': 'Quit voxlane',
  };
  const good = { 'a.plain': 'Schlicht', 'a.placeholder': '{0}: {key} halten', 'a.name': 'voxlane beenden' };
  const cases = [
    ['missing key', { 'a.plain': 'x', 'a.placeholder': '{0} {key}' }, /missing key a\.name/],
    ['extra key', { ...good, 'a.extra': 'x' }, /extra key a\.extra/],
    ['empty text', { ...good, 'a.plain': ' ' }, /a\.plain is empty/],
    ['text equal to key', { ...good, 'a.plain': 'a.plain' }, /a\.plain has its own key/],
    ['lost placeholder', { ...good, 'a.placeholder': 'halten {key}' }, /a\.placeholder has placeholders/],
    ['translated placeholder', { ...good, 'a.placeholder': '{0} {taste}' }, /a\.placeholder has placeholders/],
    ['translated product name', { ...good, 'a.name': 'Beenden' }, /a\.name lost "voxlane"/],
    ['not a text', { ...good, 'a.plain': 3 }, /a\.plain is not a text/],
    ['unsorted', null, /not sorted/],
    ['repeated key', null, /not sorted/],
    ['broken JSON', null, /not valid JSON/],
  ];
  for (const [name, table, want] of cases) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voxlane-locales-'));
    try {
      fs.writeFileSync(path.join(dir, 'en.json'), canonical(en));
      let text = table && canonical(table);
      if (name === 'unsorted') text = JSON.stringify(good, null, 2) + '\n';
      if (name === 'repeated key') text = canonical(good).replace('{\n', '{\n  "a.name": "voxlane beenden",\n');
      if (name === 'broken JSON') text = canonical(good).replace(/,\n/, '\n');
      fs.writeFileSync(path.join(dir, 'de.json'), text);
      const problems = checkLocales(dir);
      assert.ok(problems.some((p) => p.startsWith('de.json: ') && want.test(p)), `${name}: ${problems.join('; ')}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voxlane-locales-'));
  try {
    fs.writeFileSync(path.join(dir, 'en.json'), canonical(en));
    fs.writeFileSync(path.join(dir, 'de.json'), canonical(good));
    assert.deepEqual(checkLocales(dir), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
