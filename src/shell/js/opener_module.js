// Opener module of the page bridge: opens an address with the desktop's default handler.
(function () {
  "use strict";
  const bridge = window.__zorvaBridge;
  if (!bridge || bridge.opener) return;
  bridge.opener = Object.freeze({
    openUrl: function (url) { return bridge.invoke("opener:open_url", { url: String(url) }); },
  });
})();
