// The dialog plug-in's global page script: window.__SHELL__.dialog.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.dialog) return;
  const invoke = shell.core.invoke;
  const options = (o) => (typeof o === 'string' ? { title: o } : o || {});
  function message(text, o) {
    const opts = options(o);
    return invoke('plugin:dialog|message', { message: String(text), title: opts.title, kind: opts.kind, okLabel: opts.okLabel, buttons: 'Ok' });
  }
  function ask(text, o) {
    const opts = options(o);
    return invoke('plugin:dialog|message', { message: String(text), title: opts.title, kind: opts.kind, okLabel: opts.okLabel, cancelLabel: opts.cancelLabel, buttons: 'YesNo' });
  }
  function confirm(text, o) {
    const opts = options(o);
    return invoke('plugin:dialog|message', { message: String(text), title: opts.title, kind: opts.kind, okLabel: opts.okLabel, cancelLabel: opts.cancelLabel, buttons: 'OkCancel' });
  }
  shell.dialog = Object.freeze({
    open: (o = {}) => invoke('plugin:dialog|open', { options: o }),
    save: (o = {}) => invoke('plugin:dialog|save', { options: o }),
    message,
    ask,
    confirm,
  });
})();
