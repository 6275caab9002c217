// Exercises the page bridge and reports every outcome to the test through invoke('report').
(async () => {
  const b = window.__VOXLANE__;
  const out = { label: b.window.label };
  document.getElementById('label').textContent = 'window ' + b.window.label;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: typeof e === 'string' ? e : String(e), type: typeof e }));
  out.echo = await settle(b.invoke('echo', { n: 1, s: 'x', list: [true, null], nested: { k: 'é</script>' } }));
  out.noArgs = await settle(b.invoke('echo'));
  out.bytes = await settle(b.invoke('bytes', new Uint8Array([1, 2, 255])));
  out.fail = await settle(b.invoke('fail'));
  out.unknown = await settle(b.invoke('nope'));
  out.forbidden = await settle(b.invoke('forbidden'));
  out.async = await settle(b.invoke('slow', { ms: 50 }));
  out.version = await settle(b.app.getVersion());
  out.inline = document.getElementById('inline-ran').textContent;
  out.bridgeFrozen = Object.isFrozen(b);
  out.sameOrigin = await settle(fetch('style.css').then((r) => r.text()).then((t) => t.includes('.pill')));
  out.fallback = await settle(fetch('missing/file.png').then((r) => r.headers.get('content-type')));
  out.remote = await settle(fetch('http://127.0.0.1:9/').then(() => 'fetched'));
  await b.listen('ping', (e) => b.invoke('report', { kind: 'event', label: b.window.label, event: e.event, payload: e.payload }));
  const unlisten = await b.listen('gone', () => b.invoke('report', { kind: 'event', label: b.window.label, event: 'gone' }));
  unlisten();
  await b.invoke('report', { kind: 'bridge', ...out });
})().catch((e) => window.__VOXLANE__.invoke('report', { kind: 'error', message: String(e) }));
