// The page's side of the bridge: commands go to the ipc: endpoint, events
// come back through _emit. Installed before any page script runs.
(() => {
  if (window.__TESSARIX__) return;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (command, args = {}) =>
    fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify(args === undefined ? {} : args),
    }).then(async (r) => {
      const text = await r.text();
      const value = text ? JSON.parse(text) : null;
      if (r.ok) return value;
      throw value;
    });
  const unlisten = (event, id) => {
    const set = listeners.get(event);
    if (set) set.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  };
  const listen = async (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    await invoke('plugin:event|listen', { event, handler: id });
    return () => unlisten(event, id);
  };
  const emitToPage = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of set) {
      try { handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  };
  // The address of a local file for the asset protocol (only files inside
  // folders the backend allowed are served).
  const convertFileSrc = (path) => 'asset://localhost/' + encodeURIComponent(path);
  Object.defineProperty(window, '__TESSARIX__', {
    value: Object.freeze({ invoke, listen, unlisten, convertFileSrc, _emit: emitToPage }),
    writable: false,
    configurable: false,
  });
})();
