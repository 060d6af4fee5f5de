// The page's one road to the host: vorn.invoke(name, args) and vorn.invoke(name, bytes,
// headers) for commands, vorn.listen(event, handler) for the host's events.
'use strict';
(function () {
  const native = window.__vornNative;
  try { delete window.__vornNative; } catch (e) { /* not deletable: leave it */ }
  const handlers = new Map();

  function invoke(name, args, headers) {
    return new Promise((resolve, reject) => {
      if (!native) { reject('Vorn is not connected to this page.'); return; }
      let payload;
      const flat = [];
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        payload = args instanceof DataView
          ? new Uint8Array(args.buffer, args.byteOffset, args.byteLength) : args;
        for (const [key, value] of Object.entries(headers || {})) flat.push(String(key), String(value));
      } else {
        payload = JSON.stringify(args === undefined || args === null ? {} : args);
      }
      native.call(String(name), payload, flat, resolve, reject);
    });
  }

  if (native) {
    native.onEvent((event, payload) => {
      const set = handlers.get(event);
      if (!set) return;
      for (const handler of [...set]) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    });
  }

  async function listen(event, handler) {
    let set = handlers.get(event);
    if (!set) {
      set = new Set();
      handlers.set(event, set);
      await invoke('plugin:event|listen', { event });
    }
    set.add(handler);
    return () => {
      set.delete(handler);
      if (set.size === 0 && handlers.get(event) === set) {
        handlers.delete(event);
        invoke('plugin:event|unlisten', { event }).catch(() => {});
      }
    };
  }

  Object.defineProperty(window, 'vorn', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
