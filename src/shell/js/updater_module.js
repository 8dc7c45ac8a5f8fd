// Updater module of the page bridge: asks the shell's updater for a newer release.
(function () {
  "use strict";
  const bridge = window.__zorvaBridge;
  if (!bridge || bridge.updater) return;
  bridge.updater = Object.freeze({
    check: function () { return bridge.invoke("updater:check", {}); },
    install: function () { return bridge.invoke("updater:install", {}); },
  });
})();
