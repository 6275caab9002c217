// The page bridge: injected at document start into every page of the program's own origin.
// Pages reach native code only through window.__VOXLANE__; native code answers every call with
// { ok: value } or { err: text } and delivers events as JSON text that is parsed here.
(() => {
  'use strict';
  if (window.__VOXLANE__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.voxlane) return;
  const channel = window.webkit.messageHandlers.voxlane;
  const label = __VOXLANE_LABEL__;
  const MOVED = 'shell://window-moved';

  const call = (cmd, args) => {
    let sent;
    try {
      // Bytes travel as a list of numbers and reach native code as a bytes payload.
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : ArrayBuffer.isView(args)
        ? new Uint8Array(args.buffer, args.byteOffset, args.byteLength) : null;
      sent = channel.postMessage(bytes ? { cmd: String(cmd), bytes: Array.from(bytes) }
        : { cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return Promise.resolve(sent).then((reply) => {
      if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) throw String(reply.err);
      return reply && Object.prototype.hasOwnProperty.call(reply, 'ok') ? reply.ok : null;
    });
  };

  const handlers = new Map();  // event -> Map(id -> handler)
  let nextId = 1;
  const listen = (event, handler) => {
    event = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return call('event.listen', { event }).then(() => {
      const id = nextId++;
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      return () => {
        const byId = handlers.get(event);
        if (!byId || !byId.delete(id) || byId.size) return;
        handlers.delete(event);
        call('event.unlisten', { event }).catch(() => {});
      };
    });
  };

  const dispatch = (event, payloadJson) => {
    const byId = handlers.get(event);
    if (!byId) return;
    const payload = JSON.parse(payloadJson);
    for (const handler of [...byId.values()]) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error('voxlane: event handler failed', event, e);
      }
    }
  };

  const bridge = {
    invoke: (cmd, args) => call(cmd, args),
    listen,
    window: Object.freeze({
      label,
      startDragging: () => call('window.start_dragging'),
      toggleMaximize: () => call('window.toggle_maximize'),
      setSize: (width, height) => call('window.set_size', { width, height }),
      center: () => call('window.center'),
      setFocus: () => call('window.set_focus'),
      onMoved: (handler) => listen(MOVED, handler),
    }),
    app: Object.freeze({ getVersion: () => call('app.version') }),
  };
  Object.defineProperty(bridge, '__dispatch', { value: dispatch });
  Object.defineProperty(window, '__VOXLANE__', { value: Object.freeze(bridge), enumerable: true });
})();
