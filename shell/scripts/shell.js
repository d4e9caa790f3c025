// The shell's global page script: defines window.__SHELL__ with command calls, events, the current
// webview and window, and the drag region. Runs at document start in the top frame.
(function () {
  'use strict';
  if (window.__SHELL__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;

  // Page callbacks that the native side calls by number (event handlers).
  const callbacks = new Map();
  let nextCallback = 1;
  function registerCallback(fn) {
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  // One command call: the native side answers once with {"ok": value} or {"err": text}.
  function invoke(cmd, args = {}) {
    if (!port) return Promise.reject('shell bridge unavailable');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return port.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    });
  }

  async function listen(event, handler, target) {
    const handlerId = registerCallback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: target || { kind: 'Any' }, handler: handlerId });
    } catch (e) {
      callbacks.delete(handlerId);
      throw e;
    }
    return async () => {
      callbacks.delete(handlerId);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  async function once(event, handler, target) {
    let unlisten;
    unlisten = await listen(event, (e) => {
      unlisten();
      handler(e);
    }, target);
    return unlisten;
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload });
  }

  const DRAG = {
    enter: 'shell://drag-enter',
    over: 'shell://drag-over',
    drop: 'shell://drag-drop',
    leave: 'shell://drag-leave',
  };

  // The drag-and-drop reports of a webview, as one handler with a `type`.
  async function onDragDropEvent(handler) {
    const unlisteners = [];
    try {
      for (const [type, name] of Object.entries(DRAG)) {
        unlisteners.push(await listen(name, (e) => {
          const payload = { type };
          if (e.payload && Array.isArray(e.payload.paths)) payload.paths = e.payload.paths;
          if (type !== 'leave' && e.payload && e.payload.position) payload.position = e.payload.position;
          handler({ event: e.event, id: e.id, payload });
        }));
      }
    } catch (e) {
      for (const u of unlisteners) u();
      throw e;
    }
    return async () => {
      for (const u of unlisteners) await u();
    };
  }

  const label = 'main';
  const currentWebview = Object.freeze({
    label,
    onDragDropEvent,
    position: () => invoke('plugin:webview|webview_position', { label }),
    size: () => invoke('plugin:webview|webview_size', { label }),
  });
  const currentWindow = Object.freeze({
    label,
    startDragging: () => invoke('plugin:window|start_dragging', { label }),
    internalToggleMaximize: () => invoke('plugin:window|internal_toggle_maximize', { label }),
    isMaximized: () => invoke('plugin:window|is_maximized', { label }),
    innerSize: () => invoke('plugin:window|inner_size', { label }),
    title: () => invoke('plugin:window|title', { label }),
    theme: () => invoke('plugin:window|theme', { label }),
    scaleFactor: () => invoke('plugin:window|scale_factor', { label }),
  });

  const shell = {
    core: { invoke },
    event: { listen, once, emit, emitTo },
    webview: { getCurrentWebview: () => currentWebview },
    window: { getCurrentWindow: () => currentWindow },
  };
  Object.defineProperty(window, '__SHELL__', { value: shell, enumerable: false, configurable: false, writable: false });

  // Called by the native side with JSON it produced itself.
  Object.defineProperty(window, '__SHELL_INTERNALS__', {
    value: Object.freeze({
      callback(id, data) {
        const fn = callbacks.get(id);
        if (fn) {
          try {
            fn(data);
          } catch (e) {
            console.error(e);
          }
        }
      },
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });

  // Drag region: a primary press directly on an element with the attribute moves the window,
  // a double click maximises or restores it.
  const isRegion = (e) => e.target instanceof Element && e.target.hasAttribute('data-shell-drag-region');
  document.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail === 1 && isRegion(e)) {
      e.preventDefault();
      invoke('plugin:window|start_dragging', { label }).catch(() => {});
    }
  }, true);
  document.addEventListener('dblclick', (e) => {
    if (e.button === 0 && isRegion(e)) {
      e.preventDefault();
      invoke('plugin:window|internal_toggle_maximize', { label }).catch(() => {});
    }
  }, true);
})();
