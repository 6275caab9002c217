// The shared page localisation (frontend/i18n.js) in headless Chromium, against the real English
// table and a small German fixture table that lacks most keys.
import { test, describe, before, after } from './lib/limited.mjs';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startServer, launchBrowser, openPage, frontendRoot } from './lib/harness.mjs';

const PAGE = `<!doctype html><html lang="xx"><head><meta charset="utf-8"><script src="i18n.js"></script></head>
<body><span id="known" data-i18n="common.copy">markup copy</span><span id="unknown" data-i18n="no.such.key">markup kept</span>
<input id="field" data-i18n-placeholder="dashboard.dictionary.placeholder" placeholder="markup placeholder"></body></html>`;

// German fixture: a few real keys, the rest must come from English.
const DE = {
  'tray.quit': 'voxlane beenden',
  'common.copy': 'Kopieren',
  'error.server_error': 'Serverfehler ({0})',
  'fixture.repeat': '{key} / {key} / {{key}} / {{other}} / {missing}',
};

let server, browser, root;
const EN = JSON.parse(await fs.readFile(path.join(frontendRoot, 'locales/en.json'), 'utf8'));

before(async () => {
  root = await fs.mkdtemp(path.join(os.tmpdir(), 'voxlane-i18n-'));
  await fs.mkdir(path.join(root, 'locales'));
  await fs.copyFile(path.join(frontendRoot, 'i18n.js'), path.join(root, 'i18n.js'));
  await fs.copyFile(path.join(frontendRoot, 'locales/en.json'), path.join(root, 'locales/en.json'));
  await fs.writeFile(path.join(root, 'locales/de.json'), JSON.stringify(DE));
  // The shell answers a file it does not have with the pill page.
  await fs.writeFile(path.join(root, 'locales/zh.json'), '<!doctype html><html><body>pill</body></html>');
  await fs.writeFile(path.join(root, 'locales/pt.json'), '{"common.copy": "Copiar",');
  await fs.writeFile(path.join(root, 'locales/ro.json'), '["not", "a", "table"]');
  await fs.writeFile(path.join(root, 'i18n.html'), PAGE);
  server = await startServer(root);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await fs.rm(root, { recursive: true, force: true });
});

// Opens the fixture page with `cmd_get_config` answering `config` (or rejecting), optionally
// blocking the English table, runs loadI18n and reports what the page fetched and logged.
async function loaded(config, { blockEnglish = false, quiet = false } = {}) {
  const responses = { cmd_get_config: config };
  const opened = await openPage(browser, server.url, 'i18n.html', { responses });
  const { page } = opened;
  const fetched = [];
  const consoleErrors = [];
  page.on('request', (r) => { if (r.url().includes('/locales/')) fetched.push(new URL(r.url()).pathname); });
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  if (blockEnglish) await page.route('**/locales/en.json', (r) => r.abort());
  await page.evaluate((q) => loadI18n(q ? { quiet: true } : undefined), quiet);
  return { ...opened, fetched, consoleErrors };
}

const withLang = (language) => ({ behavior: { language } });

describe('loadI18n', () => {
  const cases = [
    { name: 'English fetches only the English table', config: withLang('en'), lang: 'en', fetched: ['/locales/en.json'], copy: 'Copy' },
    { name: 'an empty language means English', config: withLang(''), lang: 'en', fetched: ['/locales/en.json'], copy: 'Copy' },
    { name: 'a failing cmd_get_config means English', config: { reject: 'boom' }, lang: 'en', fetched: ['/locales/en.json'], copy: 'Copy' },
    { name: 'a language with a table uses it', config: withLang('de'), lang: 'de', fetched: ['/locales/en.json', '/locales/de.json'], copy: 'Kopieren' },
    { name: 'a missing table (404) falls back to English', config: withLang('ja'), lang: 'en', copy: 'Copy' },
    { name: 'the shell answering with a page falls back to English', config: withLang('zh'), lang: 'en', copy: 'Copy' },
    { name: 'a table that does not parse falls back to English', config: withLang('pt'), lang: 'en', copy: 'Copy' },
    { name: 'a JSON value that is not a table falls back to English', config: withLang('ro'), lang: 'en', copy: 'Copy' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page, context, fetched, errors } = await loaded(c.config);
      try {
        const state = await page.evaluate(() => ({
          lang: document.documentElement.lang, copy: t('common.copy'), quit: t('tray.quit'),
          sameAsEnglish: _i18n === _i18nFallback,
        }));
        assert.equal(state.lang, c.lang);
        assert.equal(state.copy, c.copy);
        assert.equal(state.sameAsEnglish, c.lang === 'en');
        if (c.fetched) assert.deepEqual(fetched, c.fetched);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test('keeps the settings snapshot and the configured code', async () => {
    const { page, context } = await loaded({ behavior: { language: 'ja', activation_key: 'right-alt' } });
    try {
      assert.deepEqual(await page.evaluate(() => [_i18nLang, _cfg.behavior.activation_key]), ['ja', 'right-alt']);
    } finally {
      await context.close();
    }
  });

  test('without the English table every lookup gives the key and marked elements keep their markup', async () => {
    for (const quiet of [false, true]) {
      const { page, context, consoleErrors } = await loaded(withLang('ja'), { blockEnglish: true, quiet });
      try {
        const got = await page.evaluate(() => {
          applyI18n();
          return [t('common.copy'), tErr('err:error.timeout'), document.getElementById('known').textContent,
            document.getElementById('field').placeholder];
        });
        assert.deepEqual(got, ['common.copy', 'error.timeout', 'markup copy', 'markup placeholder']);
        assert.equal(consoleErrors.some((e) => e.startsWith('i18n en fallback load failed:')), !quiet);
      } finally {
        await context.close();
      }
    }
  });
});

describe('t, tErr and applyI18n', () => {
  let opened;
  before(async () => { opened = await loaded(withLang('de')); });
  after(async () => { await opened.context.close(); });
  const run = (fn, arg) => opened.page.evaluate(fn, arg);

  test('t falls back per key and fills placeholders', async () => {
    const cases = [
      [['tray.quit'], 'voxlane beenden'],
      [['tray.tooltip'], EN['tray.tooltip']],
      [['setup.trial.success', { key: 'Right Alt' }], 'Great! Right Alt key is working.'],
      [['no.such.key', { key: 'x' }], 'no.such.key'],
      [['fixture.repeat', { key: 'K' }], 'K / K / K / {{other}} / {missing}'],
      [['fixture.repeat', { key: '$& $1 $$', other: '{key}' }], "$& $1 $$ / $& $1 $$ / $& $1 $$ / {key} / {missing}"],
      [['fixture.repeat'], DE['fixture.repeat']],
      [['dashboard.changelog.version_available', { version: '1.2.3', unused: 'x' }], 'v1.2.3 available'],
    ];
    for (const [args, want] of cases) {
      assert.equal(await run(([k, p]) => t(k, p), args), want, JSON.stringify(args));
    }
  });

  test('tErr decodes coded failures', async () => {
    const cases = [
      ['err:error.server_error|503', 'Serverfehler (503)'],
      ['err:error.recording_failed', "Recording couldn't be started ({0})"],
      ['err:error.paste_failed|$& and $\'|x', "The text couldn't be pasted ($& and $')"],
      ['err:error.paste_failed|{1}|second', "The text couldn't be pasted ({1})"],
      ['err:error.no_audio_captured', 'No audio was captured.'],
      ['err:no.such.key', 'no.such.key'],
      ['err:no.such.key|a|b', 'no.such.key'],
      ['Worker API error (500): upstream', 'Worker API error (500): upstream'],
      ['', ''],
      [null, ''],
      [undefined, ''],
    ];
    for (const [raw, want] of cases) {
      assert.equal(await run((r) => tErr(r), raw), want, String(raw));
    }
  });

  test('tErr passes each argument through formatArg', async () => {
    const got = await run(() => tErr('err:error.activation_key_invalid|left-control+f5', (a) => a.toUpperCase()));
    assert.equal(got, EN['error.activation_key_invalid'].replace('{0}', 'LEFT-CONTROL+F5'));
  });

  test('applyI18n writes texts and placeholders and keeps markup for unknown keys', async () => {
    const got = await run(() => {
      applyI18n();
      return ['known', 'unknown'].map((id) => document.getElementById(id).textContent)
        .concat(document.getElementById('field').placeholder);
    });
    assert.deepEqual(got, ['Kopieren', 'markup kept', EN['dashboard.dictionary.placeholder']]);
  });
});
