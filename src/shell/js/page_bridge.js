// The page bridge. Runs at the start of every page load, in the main frame only.
// Defines:
//   window.__zorvaBridge     the page bridge: invoke(cmd, args) -> Promise, Channel
//   window.__zorvaInternals  the bridge's internal object: invoke(cmd, args) -> Promise,
//                            and deliver(id, message), which the native side calls to
//                            hand a page channel its messages
// Calls travel as WebKit script messages with a reply. Each carries this page's invoke
// key, which stays inside this closure: frames of other origins never see it, so their
// messages are dropped by the native side.
(function (invokeKey) {
  "use strict";
  if (window.__zorvaInternals) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.zorvaInvoke;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);

  const CHANNEL_PREFIX = "__ZORVA_CHANNEL__:";
  const channels = new Map();
  let nextChannel = 1;
  // Channel numbers start at 1 on every page. Deliveries carry this page's token,
  // so a message still on its way to the page before a reload never lands in a
  // channel of the next page that happens to have the same number.
  const pageToken = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                               function (b) { return b.toString(16).padStart(2, "0"); }).join("");

  function encodeArgs(args) {
    if (args instanceof ArrayBuffer) return { bytes: Array.from(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { bytes: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    // toJSON (channels) and undefined members are settled here, as JSON.stringify does.
    return { json: JSON.stringify(args === undefined ? {} : args) };
  }

  function invoke(cmd, args) {
    let payload;
    try {
      payload = encodeArgs(args);
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    payload.cmd = String(cmd);
    payload.key = invokeKey;
    payload.page = pageToken;
    return post(payload).then(function (reply) {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
      return answer.ok;
    });
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
      channels.set(this.id, this);
    }
    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
  }

  function deliver(token, id, message) {
    if (token !== pageToken) return;
    const ch = channels.get(id);
    if (ch) ch.onmessage(message);
  }

  // Drag regions: a press in a marked element moves the window, a double press
  // toggles maximize. Both go through commands, so the access check applies.
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[data-zorva-drag-region]")) return;
    if (e.target.closest("input, textarea, select, button, a, [contenteditable]")) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "window:toggle_maximize" : "window:start_dragging";
    invoke(cmd, {}).catch(function () {});
  }, true);

  Object.defineProperty(window, "__zorvaInternals", {
    value: Object.freeze({ invoke: invoke, deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "__zorvaBridge", {
    value: { invoke: invoke, Channel: Channel, channelPrefix: CHANNEL_PREFIX },
    writable: false, configurable: false, enumerable: false,
  });
})(__ZORVA_INVOKE_KEY__);
