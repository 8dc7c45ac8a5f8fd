// Dialog module of the page bridge: message and question dialogs through the shell's
// dialog commands. alert() sends and returns at once; confirm() answers a promise.
(function () {
  "use strict";
  const bridge = window.__zorvaBridge;
  if (!bridge || bridge.dialog) return;
  // kind "confirm" asks a question and answers true or false; the message
  // command serves both, so alert and confirm stand or fall together.
  function message(text, options) {
    return bridge.invoke("dialog:message", {
      message: String(text),
      title: options && options.title,
      kind: options && options.kind,
    });
  }
  function ask(text, options) {
    return bridge.invoke("dialog:ask", { message: String(text), title: options && options.title });
  }
  bridge.dialog = Object.freeze({ message: message, ask: ask });
  window.alert = function (text) {
    message(text === undefined ? "" : text).catch(function () {});
  };
  window.confirm = function (text) {
    return message(text === undefined ? "" : text, { kind: "confirm" });
  };
})();
