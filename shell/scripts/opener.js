// The URL-opening plug-in's global page script: window.__SHELL__.opener.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.opener) return;
  const invoke = shell.core.invoke;
  shell.opener = Object.freeze({
    openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url: String(url), with: openWith }),
    openPath: (path, openWith) => invoke('plugin:opener|open_path', { path: String(path), with: openWith }),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path.map(String) : [String(path)] }),
  });
})();
