// Inter draws every letter of the Latin-script interface languages; a page fetches a subset of
// the face only when it shows one of its characters.
import { test, describe } from './lib/limited.mjs';
import assert from 'node:assert/strict';
import { usePages, openPage, until } from './lib/harness.mjs';

const shared = usePages({ csp: true });

// Letters beyond Latin-1 of the interface languages, and Vietnamese.
const SAMPLES = {
  cs: 'Nastavení řeči: š č ž ě ů', pl: 'Łódź, źdźbło, ąę', hu: 'Hőmérő, űrlap', ro: 'Setări: ș ț ă', tr: 'Ayarlar: ğ ş ı İ',
  hr: 'Postavke: đ ć', lv: 'Iestatījumi: ā ē ķ ļ ņ', et: 'Seaded: õ š ž', vi: 'Cài đặt: Tiếng Việt, ngôn ngữ',
};

describe('fonts', () => {
  test('texts in every Latin script are drawn with Inter alone, in each weight; subsets load when shown', async () => {
    const { page, context } = await openPage(shared.browser, shared.server.url, 'dashboard.html', {
      label: 'dashboard', responses: { cmd_get_session_status: { state: 'unauthenticated' } },
    });
    const fetched = new Set();
    page.on('request', (r) => fetched.add(new URL(r.url()).pathname));
    await until(page, () => document.fonts.status === 'loaded' && document.querySelector('.page-heading'));
    assert.equal([...fetched].filter((p) => /latin-ext|vietnamese/.test(p)).length, 0, 'an English page needs no other subset');

    const cdp = await context.newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const families = async (selector) => {
      const { root } = await cdp.send('DOM.getDocument');
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      return fonts.map((f) => f.familyName);
    };
    for (const [lang, sample] of Object.entries(SAMPLES)) {
      for (const weight of [400, 500, 600]) {
        await page.evaluate(([s, w]) => {
          const h = document.querySelector('#page-settings .page-heading');
          h.textContent = s;
          h.style.fontWeight = String(w);
          return document.fonts.ready;
        }, [sample, weight]);
        await until(page, () => document.fonts.status === 'loaded');
        const used = await families('#page-settings .page-heading');
        assert.ok(used.length > 0 && used.every((f) => /^Inter\b/.test(f)), `${lang} ${weight}: ${used}`);
      }
    }
    for (const subset of ['latin-ext', 'vietnamese'])
      for (const weight of [400, 500, 600]) assert.ok(fetched.has(`/fonts/inter-${subset}-${weight}.woff2`), `${subset} ${weight}`);
    await context.close();
  });
});
