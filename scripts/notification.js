// The notification script: lets companion-server pages announce events on the Linux
// desktop through the browser's notification interface.
//
// It runs first of the application's page scripts, at the start of every page load in
// the main frame, and acts only on pages served from 127.0.0.1 (pages reached through
// localhost may not call the application's commands, so they keep their own class).
//
// Page globals:
//   window.Notification   replaced by ZorvaNotification, reachable only there:
//                         permission ("default", then "granted" or "denied"),
//                         requestPermission(), openSettings(), and instances with
//                         title, body, onclick (never called), close(), addEventListener()
// Event on window: "zorva-notifications" (a plain Event) whenever the permission the
// native side reports differs from the one the page last saw. A notification the
// native side refuses (a text past its bound) is reported with console.error.
// Native side: zorva_notify, zorva_notify_permission, zorva_notify_request and
// zorva_notify_settings through window.__zorvaInternals.invoke. There is no prompt:
// "granted" only means that a notification service answers on the session bus; the
// user turns notifications on and off in the desktop's own settings.
(function () {
  "use strict";
  const internals = window.__zorvaInternals;
  if (!internals || typeof internals.invoke !== "function") return;
  if (location.hostname !== "127.0.0.1") return;

  // Every call as a promise, whether invoke throws or rejects.
  function call(cmd, args) {
    try {
      return Promise.resolve(internals.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  class ZorvaNotification {
    constructor(title, options) {
      const opts = options === undefined || options === null ? {} : options;
      this.title = title;
      this.body = opts.body === undefined || opts.body === null ? "" : opts.body;
      this.onclick = null;
      // A refusal (a text longer than the desktop is sent) is no failure of the
      // page's code, which goes on as with a shown notification, but its console
      // says why nothing appeared.
      call("zorva_notify", {
        title: title === undefined || title === null ? "ZORVA" : String(title),
        body: String(this.body),
      }).catch(function (reason) {
        console.error("Notification:", reason);
      });
    }

    close() {}

    addEventListener() {}

    static async requestPermission() {
      try {
        ZorvaNotification.permission = await call("zorva_notify_request", {});
      } catch (e) {
        ZorvaNotification.permission = "denied";
      }
      return ZorvaNotification.permission;
    }

    static openSettings() {
      return call("zorva_notify_settings", {}).catch(function () {});
    }
  }
  ZorvaNotification.permission = "default";

  // The desktop's answer may change while the page is open (the user may have turned
  // the service on or off), so it is read again whenever the window gets the focus.
  function read() {
    call("zorva_notify_permission", {}).then(
      function (answer) {
        const changed = answer !== ZorvaNotification.permission;
        ZorvaNotification.permission = answer;
        if (changed) window.dispatchEvent(new Event("zorva-notifications"));
      },
      function () {},
    );
  }
  read();
  window.addEventListener("focus", read);

  window.Notification = ZorvaNotification;
})();
