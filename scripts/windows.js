// The windows script: decides where pages opened from a companion-server page go, and
// draws the head of a conversation shown in a window of its own.
//
// It runs at the start of every page load in the main frame, after the frame script,
// and acts only on pages served from 127.0.0.1 (pages reached through localhost may
// not call the application's commands).
//
// Page globals:
//   window.__zorvaApp   defined here: { openConversation(chat) }, which opens a
//                       conversation of this page's room in a window of its own; also
//                       this script's run-once mark
//   window.open         replaced: local pages go to the native side, others to the
//                       original function
// Root class: zorva-chat-window on a conversation's own page (query pane=split).
// Native side: zorva_open, zorva_open_conversation and zorva_conversation_beside
// through window.__zorvaInternals.invoke. A refusal of what the user asked for (a
// conversation's window, a link's or a clicked button's opening) shows its text in
// a short notice at the foot of the page (class zorva-notice); other failures are
// swallowed.
(function () {
  "use strict";
  if (window.__zorvaApp !== undefined) return;
  if (location.hostname !== "127.0.0.1") return;
  const internals = window.__zorvaInternals;
  if (!internals || typeof internals.invoke !== "function") return;

  // One notice at a time, at the foot of the page, gone after a few seconds.
  const NOTICE_MS = 6000;
  let notice = null;
  let noticeTimer = 0;
  function tell(text) {
    if (typeof text !== "string" || text === "") return;
    const parent = document.body || document.documentElement;
    if (!parent) return;
    if (!notice) {
      notice = document.createElement("div");
      notice.className = "zorva-notice";
      notice.setAttribute("role", "status");
      notice.setAttribute("aria-live", "polite");
      notice.style.cssText =
        "position:fixed;left:50%;bottom:24px;transform:translateX(-50%);z-index:2147483647;" +
        "max-width:min(560px,calc(100vw - 32px));box-sizing:border-box;padding:10px 16px;" +
        "border-radius:10px;background:rgba(32,32,36,.94);color:#fff;" +
        "font:500 13px/1.4 system-ui,sans-serif;box-shadow:0 6px 24px rgba(0,0,0,.28);" +
        "pointer-events:none;";
    }
    notice.textContent = text;
    if (notice.parentNode !== parent) parent.appendChild(notice);
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(function () {
      if (notice && notice.parentNode) notice.parentNode.removeChild(notice);
    }, NOTICE_MS);
  }

  // Whether the user's own input is behind what the page does now.
  function byTheUser() {
    const activation = navigator.userActivation;
    return Boolean(activation && activation.isActive);
  }

  // A refused or failed call leaves the page as it was; when the user asked for it,
  // the page says why.
  function call(cmd, args, userAsked) {
    try {
      const answer = internals.invoke(cmd, args);
      if (answer && typeof answer.catch === "function") {
        answer.catch(function (error) {
          if (userAsked) tell(error);
        });
      }
    } catch (e) {
      // Nothing answered: nothing to tell.
    }
  }

  // A window of its own is asked for with a modified or middle-button press. The
  // opening that follows may come a little later (a page's handler, a timer), so the
  // wish holds for a second.
  const FRESH_MS = 1000;
  let asked = 0;
  function note(e) {
    if (e.metaKey || e.ctrlKey || e.shiftKey || e.button === 1) asked = Date.now();
  }
  for (const type of ["pointerdown", "click", "auxclick"]) {
    window.addEventListener(type, note, true);
  }
  function freshPending() {
    return Date.now() - asked < FRESH_MS;
  }

  // The absolute form of an address when it is a page of a local server, else null.
  function localForm(address) {
    try {
      const url = new URL(String(address), location.href);
      if (url.protocol === "http:" && (url.hostname === "127.0.0.1" || url.hostname === "localhost")) {
        return url.href;
      }
    } catch (e) {
      // An address that cannot be resolved is not ours to open.
    }
    return null;
  }

  function openLocal(url, fresh, userAsked) {
    call("zorva_open", { url: url, fresh: Boolean(fresh) }, userAsked);
  }

  const fallback = window.open.bind(window);
  window.open = function (address, target, features) {
    if (address === undefined || address === null) return null;
    const text = String(address);
    if (text === "" || text.startsWith("about:")) return null;
    const local = localForm(text);
    if (local !== null) {
      openLocal(local, freshPending(), byTheUser());
      return null;
    }
    // Outside addresses meet the native new-window policy, which hands them to the
    // user's browser.
    return fallback(address, target, features);
  };

  // Links that ask for another window. Listening in the bubbling phase on the window
  // lets the page's own handlers run first and cancel the click if they want it.
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    const start = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    const link = start && start.closest("a[href]");
    if (!link) return;
    const target = link.getAttribute("target") || "";
    if (target === "" || target === "_self" || link.hasAttribute("download")) return;
    const href = typeof link.href === "string" ? link.href : link.getAttribute("href");
    const local = localForm(href);
    if (local === null) return;
    e.preventDefault();
    openLocal(local, e.metaKey || e.ctrlKey || e.shiftKey, e.isTrusted);
  }, false);

  window.__zorvaApp = {
    openConversation: function (chat) {
      // The page asks for it when its user does: a refusal is shown.
      call("zorva_open_conversation", { chat: String(chat) }, true);
    },
  };

  // A conversation shown in a window of its own gets a head with its name and a
  // button that puts it back beside the room.
  if (new URLSearchParams(location.search).get("pane") !== "split") return;
  const root = document.documentElement;
  root.classList.add("zorva-chat-window");

  const HEAD_CSS = `
:root.zorva-chat-window .zorva-chat-head {
  position: fixed; top: 0; left: 0; right: 0; z-index: 60;
  height: 48px; display: flex; align-items: center;
  padding: 0 16px 0 96px; box-sizing: border-box;
  background: var(--cs-canvas, var(--bg));
  box-shadow: inset 0 -1px 0 var(--cs-line, var(--line));
  font: 600 14px/1.2 var(--read, -apple-system, system-ui, sans-serif);
  color: var(--text);
  white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
  -webkit-user-select: none; user-select: none;
}
:root.zorva-chat-window .zorva-chat-name {
  flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis;
}
:root.zorva-chat-window .zorva-chat-key {
  flex-shrink: 0; width: 30px; height: 30px;
  display: flex; align-items: center; justify-content: center;
  padding: 0; border: 0; border-radius: 8px; background: none;
  color: var(--text-3); cursor: pointer;
}
:root.zorva-chat-window .zorva-chat-key:hover,
:root.zorva-chat-window .zorva-chat-key:focus-visible {
  background: var(--cs-hover, rgba(127,127,127,.12)); color: var(--text);
}
:root.zorva-chat-window .zorva-chat-key svg { width: 16px; height: 16px; }
:root.zorva-chat-window .zorva-chat-key .ic-k {
  transition: transform calc(220ms * var(--motion-scale, 1)) var(--ease-out, ease-out);
  transform-box: fill-box; transform-origin: center;
}
:root.zorva-chat-window .zorva-chat-key:hover .ic-k { transform: translateX(-2px); }
:root.zorva-chat-window .shell { margin-top: 48px; height: calc(100dvh - 48px) !important; }
/* The panel's height as laid out, which a short window bounds below the stored one. */
:root.zorva-chat-window.zorva-term-open .shell {
  height: calc(100dvh - 48px - var(--zorva-term-laid, var(--zorva-term-h))) !important;
}
`;

  // The page's title reads "ZORVA · <name>"; the window's head shows the name alone.
  // document.title drops trailing blanks, so a bare prefix arrives as "ZORVA ·".
  const PREFIX = "ZORVA \u00b7 ";
  function chatName() {
    let title = document.title;
    if (title.startsWith(PREFIX)) title = title.slice(PREFIX.length);
    else if (title === PREFIX.trimEnd()) title = "";
    return title || "ZORVA";
  }

  function button() {
    const lang = root.getAttribute("lang") || "es";
    const label = lang.startsWith("en")
      ? "Beside the conversation in the room"
      : "Al lado de la conversaci\u00f3n en la sala";
    const key = document.createElement("button");
    key.className = "zorva-chat-key";
    key.type = "button";
    key.title = label;
    key.setAttribute("aria-label", label);

    // A window split in two halves.
    const NS = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(NS, "svg");
    const attrs = {
      viewBox: "0 0 20 20", fill: "none", stroke: "currentColor", "stroke-width": "1.6",
      "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true",
    };
    for (const name in attrs) svg.setAttribute(name, attrs[name]);
    const frame = document.createElementNS(NS, "rect");
    const rect = { class: "ic-f", x: "2.8", y: "3.8", width: "14.4", height: "12.4", rx: "3" };
    for (const name in rect) frame.setAttribute(name, rect[name]);
    const line = document.createElementNS(NS, "path");
    line.setAttribute("class", "ic-k");
    line.setAttribute("d", "M10 6.4v7.2");
    svg.appendChild(frame);
    svg.appendChild(line);
    key.appendChild(svg);

    key.addEventListener("click", function () {
      const chat = new URLSearchParams(location.search).get("chat");
      call("zorva_conversation_beside", { chat: chat === null ? "" : chat });
    });
    return key;
  }

  function place() {
    if (!document.body) return;
    const style = document.createElement("style");
    style.textContent = HEAD_CSS;
    (document.head || root).appendChild(style);

    const head = document.createElement("div");
    head.className = "zorva-chat-head";
    const name = document.createElement("span");
    name.className = "zorva-chat-name";
    head.appendChild(name);
    head.appendChild(button());
    document.body.insertBefore(head, document.body.firstChild);

    name.textContent = chatName();
    const title = document.querySelector("title");
    if (title) {
      new MutationObserver(function () {
        name.textContent = chatName();
      }).observe(title, { childList: true, characterData: true, subtree: true });
    }
  }

  if (document.body) place();
  else document.addEventListener("DOMContentLoaded", place, { once: true });
})();
