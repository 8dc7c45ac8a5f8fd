// The frame script: makes a companion-server page look like a page of the desktop
// application. It marks the page's root, adds the application's own CSS and reports
// the page's colour scheme to the native side, so that the window's title bar follows
// the page.
//
// The application injects this file's text right after the line
// "window.__zorvaFramePlain = true;" as one script, at the start of every page load in
// the main frame.
//
// Page globals:
//   window.__zorvaFrame       defined here: true once this script has run in the page;
//                             a second run in the same page does nothing
//   window.__zorvaFramePlain  read here (set by the injected first line): the window
//                             keeps the system's title bar
// Root classes: zorva-app, and zorva-plain beside it.
// Native side: zorva_window_scheme through window.__zorvaInternals.invoke; every
// failure is swallowed, a page that may not call it stays as it is.
(function () {
  "use strict";
  if (window.__zorvaFrame) return;
  window.__zorvaFrame = true;

  const root = document.documentElement;
  const plain = window.__zorvaFramePlain === true;
  root.classList.add("zorva-app");
  if (plain) root.classList.add("zorva-plain");

  // The arranging card and its veil make no sense where a conversation in a window
  // is a real window; with the system's title bar the conversation head needs no
  // room on the left for window buttons.
  const style = document.createElement("style");
  style.textContent =
    ":root.zorva-app :is(.arrange-pop, .arrange-veil) { display: none !important; }\n" +
    ":root.zorva-plain.zorva-chat-window .zorva-chat-head { padding-left: 16px !important; }\n";
  if (document.head) {
    document.head.appendChild(style);
  } else {
    document.addEventListener("DOMContentLoaded", function () {
      (document.head || document.documentElement).appendChild(style);
    }, { once: true });
  }

  function call(cmd, args) {
    try {
      const internals = window.__zorvaInternals;
      if (!internals) return;
      const answer = internals.invoke(cmd, args);
      if (answer && typeof answer.catch === "function") answer.catch(function () {});
    } catch (e) {
      // A refused or failed call leaves the page as it was.
    }
  }

  // The page follows a colour scheme only while its root carries data-scheme; its
  // data-theme then says which one ("light", "dark", anything else: the system's).
  let reported = "";
  function follow() {
    if (!root.getAttribute("data-scheme")) return;
    const theme = root.getAttribute("data-theme");
    const scheme = theme === "light" || theme === "dark" ? theme : "auto";
    if (scheme === reported) return;
    reported = scheme;
    call("zorva_window_scheme", { scheme: scheme });
  }
  try {
    new MutationObserver(follow).observe(root, {
      attributes: true,
      attributeFilter: ["data-scheme", "data-theme"],
    });
  } catch (e) {
    // Without an observer only the first report is made.
  }
  setTimeout(follow, 0);
})();
