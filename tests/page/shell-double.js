// A stand-in for the shell's global script object `window.__SHELL__`, injected before the page's
// own script. It records every call in `__double.calls` (as {cmd, args}, with the bridge names the
// real shell uses) and answers each command the way the test asks:
//   __double.answer(cmd, value)   resolve `cmd` with a copy of value (default: null)
//   __double.fail(cmd, text)      reject `cmd` with the text
//   __double.hold(cmd)            keep calls of `cmd` pending in `__double.held` until released
//   __double.release(k, text?)    resolve the k-th held call still pending with its command's
//                                 answer, or with a text reject it
//   __double.emit(name, payload)  fire a core event to its listeners
//   __double.drag(type, paths)    fire a drag-and-drop report
// The initial set-up comes from `window.__doubleSetup` ({answers, failures, holds}) when present.
(() => {
  const setup = window.__doubleSetup || {};
  const answers = Object.assign({}, setup.answers || {});
  const failures = Object.assign({}, setup.failures || {});
  const holds = new Set(setup.holds || []);
  const listeners = new Map();
  const calls = [];
  const held = [];
  let nextId = 1;

  function respond(cmd, args) {
    calls.push({ cmd, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)) });
    if (holds.has(cmd)) {
      return new Promise((resolve, reject) => held.push({ cmd, args, resolve, reject, open: true }));
    }
    if (Object.hasOwn(failures, cmd)) return Promise.reject(failures[cmd]);
    const v = Object.hasOwn(answers, cmd) ? answers[cmd] : null;
    return Promise.resolve(v === undefined ? null : JSON.parse(JSON.stringify(v)));
  }

  function listen(name, handler) {
    const id = nextId++;
    respond('plugin:event|listen', { event: name, handler: id });
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push({ id, handler });
    return Promise.resolve(() => {
      const l = listeners.get(name);
      const k = l.findIndex((x) => x.id === id);
      if (k >= 0) l.splice(k, 1);
    });
  }

  function fire(name, payload) {
    for (const { id, handler } of (listeners.get(name) || []).slice()) {
      handler({ event: name, id, payload: JSON.parse(JSON.stringify(payload)) });
    }
  }

  const dragNames = ['enter', 'over', 'drop', 'leave'];

  window.__SHELL__ = {
    core: { invoke: (cmd, args = {}) => respond(cmd, args) },
    event: { listen },
    webview: {
      getCurrentWebview: () => ({
        onDragDropEvent: (handler) =>
          Promise.all(dragNames.map((n) => listen('shell://drag-' + n, handler))).then((uns) => () =>
            uns.forEach((u) => u())
          ),
      }),
    },
    dialog: { open: (options) => respond('plugin:dialog|open', { options }) },
    opener: { openUrl: (url) => respond('plugin:opener|open_url', { url }) },
  };

  window.__double = {
    calls,
    held,
    answer(cmd, value) {
      delete failures[cmd];
      answers[cmd] = value;
    },
    fail(cmd, text) {
      failures[cmd] = text;
    },
    hold(cmd) {
      holds.add(cmd);
    },
    release(k = 0, errorText) {
      const pending = held.filter((h) => h.open);
      const h = pending[k];
      if (!h) throw new Error('no held call ' + k);
      h.open = false;
      if (errorText !== undefined) return h.reject(errorText);
      const v = Object.hasOwn(answers, h.cmd) ? answers[h.cmd] : null;
      h.resolve(v === undefined ? null : JSON.parse(JSON.stringify(v)));
    },
    pending(cmd) {
      return held.filter((h) => h.open && (!cmd || h.cmd === cmd)).length;
    },
    emit: fire,
    drag(type, paths) {
      const payload = { type };
      if (type === 'enter' || type === 'drop') payload.paths = paths || [];
      if (type !== 'leave') payload.position = { x: 10, y: 10 };
      fire('shell://drag-' + type, payload);
    },
    of(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
})();
