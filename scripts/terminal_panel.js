// The terminal panel: a band of terminal tabs at the bottom of a project's page of
// the companion server, one xterm.js emulator per tab, each following one terminal
// session of the project. Runs at the start of every page load, in the main frame.
// The native side puts the terminal library's texts in front of this script as
// window.__zorvaXtermSource ({css, fit, js, session, unicode11}) on pages of 127.0.0.1
// only; they are evaluated the first time the panel needs an emulator. `session` is
// the session view (scripts/terminal_session.js), which terminal.html loads as well:
// it follows a tab's session, and the panel keeps the strip, the tabs, the grip,
// opening and closing, and the look.
//
// Defines, on pages whose host is exactly 127.0.0.1:
//   window.__zorvaTerminal   {toggle, create, outside}: what the application menu calls
//
// The panel also dresses its emulators in the page's own colours and reports that
// look to the native side (zorva_term_look_set), so terminal windows can wear it.
//
// Page storage: zorva.app.terminalHeight (pixels), zorva.app.terminalOpen ("1"/"0").
(function () {
  "use strict";
  if (window.__zorvaTerminal || location.hostname !== "127.0.0.1") return;

  const HEIGHT_KEY = "zorva.app.terminalHeight";
  const OPEN_KEY = "zorva.app.terminalOpen";
  const REFRESH_MS = 1500;
  // How long a key's failure stays told in the panel.
  const NOTE_MS = 6000;
  const SVG_NS = "http://www.w3.org/2000/svg";
  const bridge = window.__zorvaBridge;
  const root = document.documentElement;

  const isMac = String(navigator.platform || "").startsWith("Mac");
  const outsideHint = isMac ? " (⌥⌘T)" : "";
  const toggleHint = isMac ? "⌘J" : "Ctrl+J";

  const state = { open: false, tabs: new Map(), front: null, height: 300, polling: null };
  // Bumped by every open and close of a tab: a list answer asked for before one of
  // them may predate it, and must neither bring back a closed tab nor drop a new one.
  let changes = 0;

  // ----------------------------------------------------------------- words
  function english() {
    const lang = root.getAttribute("lang") || "es";
    return lang.toLowerCase().startsWith("en");
  }

  function words() {
    const en = english();
    return {
      panel: "Terminal",
      outside: (en ? "Open in your terminal" : "Abrir en tu terminal") + outsideHint,
      outsideNamed: (name) => (en ? "Open in " : "Abrir en ") + name + outsideHint,
      window: en ? "Move to a window" : "Llevar a una ventana",
      fold: (en ? "Hide the terminal (" : "Ocultar la terminal (") + toggleHint + ")",
      add: en ? "New terminal" : "Nueva terminal",
      where: en ? "in a window" : "en ventana",
      close: en ? "Close this terminal" : "Cerrar esta terminal",
      away: en ? "This terminal is in its own window. Close it and it comes back here."
        : "Esta terminal está en su ventana. Ciérrala y vuelve aquí.",
      bar: "Terminal (" + toggleHint + ")",
    };
  }

  function failureText(e) {
    const detail = e !== null && e !== undefined && e.message !== undefined ? e.message : e;
    return "No se pudo abrir la terminal: " + String(detail);
  }

  // ----------------------------------------------------------------- commands
  function invoke(cmd, args) {
    try {
      return Promise.resolve(bridge.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function quietly(cmd, args) {
    invoke(cmd, args).catch(function () {});
  }

  // ----------------------------------------------------------------- storage
  function storedHeight() {
    let height = 300;
    try {
      const n = Number(localStorage.getItem(HEIGHT_KEY));
      if (n) height = n;
    } catch (e) { /* no storage: the default */ }
    return Math.max(140, height);
  }

  function storedOpen() {
    try {
      return localStorage.getItem(OPEN_KEY) === "1";
    } catch (e) {
      return false;
    }
  }

  function store(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) { /* storage refused: nothing is kept */ }
  }

  // ----------------------------------------------------------------- icons
  const ICON_SHAPES = {
    terminal: [["rect", { x: "2.8", y: "4", width: "14.4", height: "12", rx: "3.2" }],
      ["path", { class: "mt-chev", d: "M6.6 8 8.6 10l-2 2" }],
      ["path", { d: "M10.6 12h3" }]],
    plus: [["path", { d: "M10 4.6v10.8M4.6 10h10.8" }]],
    close: [["path", { d: "M6 6l8 8M14 6l-8 8" }]],
    open: [["path", { d: "M9 4.2H6.6a2.4 2.4 0 0 0-2.4 2.4v6.8a2.4 2.4 0 0 0 2.4 2.4h6.8a2.4 2.4 0 0 0 2.4-2.4V11" }],
      ["path", { d: "M12 4.2h3.8V8M15.6 4.4l-5.4 5.4" }]],
    window: [["path", { class: "ic-k", d: "M3.4 12.6V6a2.6 2.6 0 0 1 2.6-2.6h6.6" }],
      ["rect", { class: "ic-f", x: "6.4", y: "6.4", width: "10.2", height: "10.2", rx: "2.6" }]],
    chevron: [["path", { d: "M5.6 8 10 12.4 14.4 8" }]],
  };

  function icon(name, named) {
    const svg = document.createElementNS(SVG_NS, "svg");
    const attrs = {
      viewBox: "0 0 20 20", fill: "none", stroke: "currentColor", "stroke-width": "1.6",
      "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true",
    };
    for (const k in attrs) svg.setAttribute(k, attrs[k]);
    if (named) svg.setAttribute("data-icon", name);
    for (const [tag, shapeAttrs] of ICON_SHAPES[name]) {
      const shape = document.createElementNS(SVG_NS, tag);
      for (const k in shapeAttrs) shape.setAttribute(k, shapeAttrs[k]);
      svg.appendChild(shape);
    }
    return svg;
  }

  // The window group's keys are drawn by the page's own icon module once it has
  // loaded, so they match the page's other surfaces; until then by the copies.
  let trazo = null;
  const drawnKeys = [];

  function drawGroupIcon(key, name) {
    let drawn = false;
    if (trazo) {
      try {
        const text = trazo(name);
        if (typeof text === "string") {
          key.innerHTML = text;
          drawn = true;
        }
      } catch (e) { /* the copy below */ }
    }
    if (!drawn) key.replaceChildren(icon(name, true));
  }

  function groupKey(kind, iconName, label, onClick) {
    const key = button("surface-mode " + kind, label, onClick);
    drawnKeys.push([key, iconName]);
    drawGroupIcon(key, iconName);
    return key;
  }

  function readTrazo() {
    import(new URL("/icons.js", location.href).href).then(function (module) {
      if (!module || typeof module.trazo !== "function") return;
      trazo = module.trazo;
      for (const [key, name] of drawnKeys) drawGroupIcon(key, name);
    }, function () { /* the copies stay */ });
  }

  // ----------------------------------------------------------------- elements
  function element(tag, className) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    return node;
  }

  function button(className, label, onClick) {
    const key = element("button", className);
    key.type = "button";
    labelKey(key, label);
    key.addEventListener("click", onClick);
    return key;
  }

  function labelKey(key, label) {
    key.title = label;
    key.setAttribute("aria-label", label);
  }

  const STYLE = `
:root {
  /* The stored height is kept, but laid out within the window (as a drag would
     bound it), so the head stays reachable in a window shorter than it. */
  --zorva-term-laid: max(42px, min(var(--zorva-term-h), calc(100dvh - 220px)));
}
:root.zorva-term-open .shell { height: calc(100dvh - var(--zorva-term-laid)) !important; }
:root.zorva-term-open #messages .thread-inner {
  padding-bottom: calc(var(--dock-h, 0px) + var(--dock-over, 0px) + 44px) !important;
}
#zorva-term {
  position: fixed; z-index: 7; left: var(--side-l, 0px); right: var(--side-r, 0px); bottom: 0;
  height: var(--zorva-term-laid); display: none; flex-direction: column; box-sizing: border-box;
  background: var(--term-bg, var(--cs-canvas, var(--bg)));
  border-top: 1px solid var(--cs-line, var(--line));
  font: 450 12.5px/1.2 var(--read, -apple-system, system-ui, sans-serif);
  color: var(--text-2, #9aa09a);
}
:root.zorva-term-open #zorva-term { display: flex; }
#zorva-term .mt-grip {
  position: absolute; top: -4px; left: 0; width: 100%; height: 8px; cursor: ns-resize; z-index: 1;
}
#zorva-term .mt-head {
  flex: none; display: flex; flex-direction: row; align-items: center; gap: 2px; height: 34px;
  padding: 0 8px 0 10px; box-sizing: border-box;
}
#zorva-term .mt-tabs {
  display: flex; flex-direction: row; gap: 2px; min-width: 0; overflow-x: auto; overflow-y: hidden;
  scrollbar-width: none;
}
#zorva-term .mt-tabs::-webkit-scrollbar { display: none; }
#zorva-term .mt-tab {
  display: inline-flex; align-items: center; gap: 6px; height: 26px; padding: 0 6px 0 10px;
  border: 0; border-radius: 7px; background: none; white-space: nowrap; color: inherit;
  font: inherit; cursor: pointer; flex: none;
}
#zorva-term .mt-tab:hover { background: var(--cs-hover, rgba(255,255,255,.05)); color: var(--text, #fff); }
#zorva-term .mt-tab.on { background: var(--cs-sel, rgba(255,255,255,.08)); color: var(--text, #fff); }
#zorva-term .mt-tab.gone { opacity: .55; }
#zorva-term .mt-where { font-size: 11px; color: var(--text-3, #777); }
#zorva-term .mt-key {
  display: inline-flex; align-items: center; justify-content: center; flex: none;
  width: 24px; height: 24px; padding: 0; border: 0; border-radius: 6px; background: none;
  color: var(--text-3, #888); cursor: pointer;
}
#zorva-term .mt-key:hover { background: var(--cs-hover, rgba(255,255,255,.05)); color: var(--text, #fff); }
#zorva-term .mt-key svg { width: 16px; height: 16px; }
#zorva-term .mt-x {
  display: inline-flex; align-items: center; justify-content: center; width: 18px; height: 18px;
  border-radius: 5px;
}
#zorva-term .mt-x:hover { background: var(--cs-hover, rgba(255,255,255,.05)); }
#zorva-term .mt-x svg { width: 12px; height: 12px; }
#zorva-term .mt-grow { flex: 1; }
#zorva-term .mt-modes { margin-left: 6px; }
/* Bare keys for pages without surface-modes rules; any rule of the page wins. */
:where(#zorva-term .mt-modes) { display: inline-flex; align-items: center; gap: 2px; }
:where(#zorva-term .surface-mode) {
  display: inline-flex; align-items: center; justify-content: center; width: 24px; height: 24px;
  padding: 0; border: 0; border-radius: 6px; background: none; color: var(--text-3, #888);
}
:where(#zorva-term .surface-mode) svg { width: 16px; height: 16px; }
:where(#zorva-term .surface-sep) { width: 1px; height: 14px; margin: 0 4px; background: currentColor; opacity: .3; }
#zorva-term .mt-body { position: relative; flex: 1; min-height: 0; padding: 0 0 6px 12px; }
#zorva-term .mt-screen { position: absolute; inset: 0 4px 6px 12px; display: none; }
#zorva-term .mt-screen.on { display: block; }
#zorva-term .mt-screen .xterm { height: 100%; }
#zorva-term .mt-screen .xterm-viewport { background-color: transparent !important; }
#zorva-term .mt-away {
  position: absolute; inset: 0; display: flex; align-items: center; justify-content: center;
  text-align: center; color: var(--text-3, #888);
}
#zorva-term .mt-note {
  position: absolute; top: 6px; right: 12px; z-index: 2; max-width: calc(100% - 48px);
  box-sizing: border-box; padding: 6px 10px; border-radius: 7px;
  background: var(--term-bg, var(--cs-canvas, var(--bg))); border: 1px solid var(--cs-line, var(--line));
  color: var(--text, #fff); font: 450 12.5px/1.4 var(--read, -apple-system, system-ui, sans-serif);
}
#zorva-term .mt-fail {
  margin: 14px 4px; font: 13px/1.5 -apple-system, system-ui, sans-serif; color: var(--text-2, #666);
}
.zorva-term-key.on { color: var(--text) !important; }
.zorva-term-key:hover .mt-chev, .zorva-term-key:focus-visible .mt-chev {
  animation: mt-beat calc(640ms * var(--motion-scale, 1)) var(--ease-out, ease-out);
  transform-box: fill-box; transform-origin: 30% 50%;
}
@keyframes mt-beat {
  0% { transform: none; }
  20% { transform: translateX(1.2px) scale(1.22); }
  42% { transform: none; }
  60% { transform: translateX(.7px) scale(1.12); }
  100% { transform: none; }
}
@media (prefers-reduced-motion: reduce) {
  .zorva-term-key:hover .mt-chev, .zorva-term-key:focus-visible .mt-chev { animation: none; }
}
`;

  // ----------------------------------------------------------------- the library
  function xtermLoaded() {
    const ready = function () { return !!(window.Terminal && window.FitAddon && window.ZorvaSession); };
    if (ready()) return true;
    const source = window.__zorvaXtermSource;
    if (!source) return false;
    const head = document.head || root;
    const run = function (text) {
      const script = element("script");
      script.textContent = String(text);
      head.appendChild(script);
    };
    if (!window.Terminal || !window.FitAddon) {
      const style = element("style");
      style.textContent = String(source.css);
      head.appendChild(style);
      // The Unicode 11 widths are welcome but not needed: without them emoji are
      // drawn one column wide.
      run(source.js);
      run(source.fit);
      if (typeof source.unicode11 === "string") run(source.unicode11);
    }
    // The session view ties each tab's emulator to its session.
    if (!window.ZorvaSession) run(source.session);
    return ready();
  }

  // ----------------------------------------------------------------- building
  let panel = null, tabStrip = null, body = null, barKey = null, outsideKey = null;

  function build() {
    if (panel) return;
    const w = words();
    const sheet = element("style");
    sheet.id = "zorva-term-style";
    sheet.textContent = STYLE;
    (document.head || root).appendChild(sheet);

    panel = element("section");
    panel.id = "zorva-term";
    panel.setAttribute("aria-label", w.panel);
    const grip = element("div", "mt-grip");
    const head = element("div", "mt-head");
    tabStrip = element("div", "mt-tabs");
    const add = button("mt-key", w.add, function () { create(); });
    add.appendChild(icon("plus"));
    const grow = element("span", "mt-grow");
    const modes = element("span", "surface-modes mt-modes");
    outsideKey = groupKey("outside", "open", w.outside, function () { outside(); });
    const windowKey = groupKey("window", "window", w.window, function () { popout(); });
    const foldKey = groupKey("fold", "chevron", w.fold, function () { toggle(false); });
    modes.append(outsideKey, windowKey, element("span", "surface-sep"), foldKey);
    head.append(tabStrip, add, grow, modes);
    body = element("div", "mt-body");
    panel.append(grip, head, body);
    readTrazo();

    invoke("zorva_term_outside_name", {}).then(function (name) {
      if (typeof name === "string") labelKey(outsideKey, words().outsideNamed(name));
    }, function () {});

    (document.querySelector(".shell") || document.body || root).appendChild(panel);
    root.style.setProperty("--zorva-term-h", state.height + "px");
    wireGrip(grip);
    if (typeof ResizeObserver === "function") new ResizeObserver(fitFront).observe(body);
    // The strip scrolls sideways without a bar; a plain wheel moves it too.
    tabStrip.addEventListener("wheel", function (e) {
      const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
      if (!delta || tabStrip.scrollWidth <= tabStrip.clientWidth) return;
      e.preventDefault();
      tabStrip.scrollLeft += e.deltaMode === 1 ? delta * 16 : e.deltaMode === 2 ? delta * tabStrip.clientWidth : delta;
    }, { passive: false });
    addBarKey();
  }

  function wireGrip(grip) {
    grip.addEventListener("pointerdown", function (down) {
      down.preventDefault();
      try {
        grip.setPointerCapture(down.pointerId);
      } catch (e) { /* the moves still arrive while the pointer is over the grip */ }
      const startY = down.clientY;
      // From the height drawn, which a short window may have bounded below the stored one.
      const startHeight = Math.min(state.height, panel.getBoundingClientRect().height || state.height);
      function move(e) {
        // The window's own bound comes last: a short window may give less than 140.
        state.height = Math.min(Math.max(140, startHeight + (startY - e.clientY)), window.innerHeight - 220);
        root.style.setProperty("--zorva-term-h", state.height + "px");
        fitFront();
      }
      function up() {
        grip.removeEventListener("pointermove", move);
        grip.removeEventListener("pointerup", up);
        grip.removeEventListener("pointercancel", up);
        store(HEIGHT_KEY, String(Math.round(state.height)));
      }
      grip.addEventListener("pointermove", move);
      grip.addEventListener("pointerup", up);
      grip.addEventListener("pointercancel", up);
    });
  }

  function addBarKey() {
    if (document.querySelector(".zorva-term-key")) return;
    const code = document.getElementById("code-button");
    if (!code) return;
    barKey = button("tamber-button zorva-term-key", words().bar, function () { toggle(); });
    const glyph = icon("terminal");
    glyph.setAttribute("class", "bar-glyph");
    barKey.appendChild(glyph);
    barKey.style.order = getComputedStyle(code).order;
    barKey.classList.toggle("on", state.open);
    code.after(barKey);
  }

  // ----------------------------------------------------------------- open and close
  function setOpen(open) {
    state.open = open;
    root.classList.toggle("zorva-term-open", open);
    if (barKey) barKey.classList.toggle("on", open);
    store(OPEN_KEY, open ? "1" : "0");
    if (state.polling !== null) {
      clearInterval(state.polling);
      state.polling = null;
    }
    if (open) state.polling = setInterval(refresh, REFRESH_MS);
    window.dispatchEvent(new Event("resize"));
  }

  async function toggle(want) {
    if (!xtermLoaded()) return;
    build();
    repaint();
    const open = want === undefined ? !state.open : !!want;
    if (!open) {
      setOpen(false);
      return;
    }
    setOpen(true);
    await refresh();
    if (state.tabs.size === 0) {
      await create();
    } else {
      show(state.front !== null ? state.front : state.tabs.keys().next().value);
    }
  }

  function summaryId(s) {
    const id = s !== null && typeof s === "object" ? s.id : undefined;
    return Number.isInteger(id) && id >= 0 ? id : null;
  }

  async function refresh() {
    const asked = changes;
    let list;
    try {
      list = await invoke("zorva_term_list", {});
    } catch (e) {
      return;
    }
    if (!Array.isArray(list)) return;
    const stale = asked !== changes;
    const listed = new Set();
    for (const s of list) {
      const id = summaryId(s);
      if (id === null) continue;
      listed.add(id);
      let tab = state.tabs.get(id);
      if (!tab) {
        if (stale) continue;
        tab = { title: "", alive: true, window: false };
      }
      const cameBack = tab.window && !s.window;
      tab.title = String(s.title);
      tab.alive = !!s.alive;
      tab.window = !!s.window;
      state.tabs.set(id, tab);
      if (cameBack && state.front === id) show(id);
    }
    if (!stale) {
      for (const [id, tab] of state.tabs) {
        if (!listed.has(id)) dropTab(id, tab);
      }
    }
    if (state.front !== null && !state.tabs.has(state.front)) {
      // The front tab's session was closed elsewhere: the next one comes to the front
      // with its screen, or the body would stay empty.
      state.front = firstTab();
      if (state.front !== null && state.open) {
        show(state.front);
        return;
      }
    }
    drawTabs();
  }

  function firstTab() {
    return state.tabs.size ? state.tabs.keys().next().value : null;
  }

  function dropTab(id, tab) {
    // The session view stops following and lets go of what was still to be parsed.
    if (tab.session) tab.session.dispose();
    if (tab.term) {
      try {
        tab.term.dispose();
      } catch (e) { /* already gone */ }
    }
    if (tab.box) tab.box.remove();
    state.tabs.delete(id);
  }

  async function create() {
    if (!xtermLoaded()) return;
    build();
    if (!state.open) setOpen(true);
    let summary;
    try {
      summary = await invoke("zorva_term_open", { cols: 100, rows: 24 });
    } catch (e) {
      const p = element("p", "mt-fail");
      p.textContent = failureText(e);
      body.replaceChildren(p);
      drawTabs();
      return;
    }
    const id = summaryId(summary);
    if (id === null) return;
    changes++;
    for (const p of body.querySelectorAll(".mt-fail")) p.remove();
    state.tabs.set(id, { title: String(summary.title), alive: true, window: false });
    show(id);
  }

  function show(id) {
    const tab = state.tabs.get(id);
    if (!tab) return;
    state.front = id;
    for (const [other, t] of state.tabs) {
      if (t.box) t.box.classList.toggle("on", other === id && !t.window);
    }
    for (const note of body.querySelectorAll(".mt-away")) note.remove();
    if (tab.window) {
      const note = element("div", "mt-away");
      note.textContent = words().away;
      body.appendChild(note);
    } else {
      screenFor(id, tab);
      // A failed open replaces the body's content; the screen goes back in.
      if (!tab.box.isConnected) body.appendChild(tab.box);
      tab.box.classList.add("on");
      requestAnimationFrame(function () {
        const front = state.tabs.get(state.front);
        // The session may have been drawn elsewhere at another size (a window it
        // came back from, say): the shell learns this screen's size even when the
        // emulator's own did not change.
        if (front && state.front === id && front.session) front.session.sendSize();
        else fitFront();
        if (front && front.term && !front.window) front.term.focus();
      });
    }
    drawTabs();
    revealFront();
  }

  // Scrolls the strip so that the front tab is in sight.
  function revealFront() {
    if (!tabStrip || state.front === null) return;
    const key = tabStrip.querySelector(".mt-tab.on");
    if (!key) return;
    const strip = tabStrip.getBoundingClientRect();
    const box = key.getBoundingClientRect();
    if (box.left < strip.left) tabStrip.scrollLeft -= strip.left - box.left;
    else if (box.right > strip.right) tabStrip.scrollLeft += box.right - strip.right;
  }

  function screenFor(id, tab) {
    if (tab.term) return;
    const box = element("div", "mt-screen");
    body.appendChild(box);
    const now = look();
    // The proposed API holds the Unicode widths' switch.
    const term = new window.Terminal({
      fontFamily: now.font, fontSize: 12.5, lineHeight: 1.25, cursorBlink: true,
      scrollback: 5000, theme: now.theme, macOptionIsMeta: true, allowProposedApi: true,
    });
    // Only the front tab of an open panel is fitted and tells its session its size.
    const session = new window.ZorvaSession.SessionAddon(bridge, {
      fit: fitFront,
      shown: function () {
        return state.open && state.front === id && !tab.window && state.tabs.get(id) === tab;
      },
    });
    term.loadAddon(session);
    term.open(box);
    tab.term = term;
    tab.fit = session.fitAddon;
    tab.session = session;
    tab.box = box;
    session.attach(id);
  }

  function fitFront() {
    if (!state.open) return;
    const tab = state.tabs.get(state.front);
    if (!tab || !tab.fit || tab.window) return;
    try {
      tab.fit.fit();
    } catch (e) { /* the page is not laid out yet */ }
  }

  // What the strip shows now. The list is asked for every REFRESH_MS; rebuilding
  // the strip when nothing changed would replace the tab under the pointer, and a
  // click whose press and release land on different elements is lost.
  let drawnStrip = null, drawnKey = "";

  function drawTabs() {
    if (!tabStrip) return;
    const w = words();
    const shown = [w.where, w.close];
    for (const [id, tab] of state.tabs) {
      shown.push([id, id === state.front, !!tab.alive, !!tab.window, tab.title]);
    }
    const now = JSON.stringify(shown);
    if (drawnStrip === tabStrip && drawnKey === now) return;
    drawnStrip = tabStrip;
    drawnKey = now;
    tabStrip.replaceChildren();
    for (const [id, tab] of state.tabs) {
      const key = element("button", "mt-tab");
      key.type = "button";
      if (id === state.front) key.classList.add("on");
      if (!tab.alive) key.classList.add("gone");
      key.dataset.id = String(id);
      const title = element("span");
      title.textContent = tab.title;
      key.appendChild(title);
      if (tab.window) {
        const where = element("span", "mt-where");
        where.textContent = w.where;
        key.appendChild(where);
      }
      const cross = element("span", "mt-x");
      cross.title = w.close;
      cross.appendChild(icon("close"));
      cross.addEventListener("click", function (e) {
        e.stopPropagation();
        closeTab(id);
      });
      key.appendChild(cross);
      key.addEventListener("click", function () { show(id); });
      tabStrip.appendChild(key);
    }
  }

  async function closeTab(id) {
    try {
      await invoke("zorva_term_close", { id: id });
    } catch (e) { /* gone already, or refused: the tab goes all the same */ }
    changes++;
    const tab = state.tabs.get(id);
    if (tab) dropTab(id, tab);
    if (state.front === id) state.front = firstTab();
    if (state.front !== null) {
      show(state.front);
    } else {
      drawTabs();
      setOpen(false);
    }
  }

  async function popout() {
    const id = state.front;
    if (id === null) return;
    try {
      await invoke("zorva_term_popout", { id: id });
    } catch (e) {
      // Refused (too many windows, too fast, or gone): the session stays here and says why.
      const here = state.tabs.get(id);
      if (here && here.term && !here.window) here.term.write("\r\n" + String(e) + "\r\n");
      return;
    }
    const tab = state.tabs.get(id);
    if (!tab) return;
    tab.window = true;
    show(id);
  }

  // An outside terminal that could not be opened (none installed, say) is told in
  // the panel for a while; with the panel closed there is nowhere to tell it.
  function outside() {
    return invoke("zorva_term_outside", {}).then(function () {}, function (e) {
      note(e !== null && e !== undefined && e.message !== undefined ? e.message : e);
    });
  }

  let noteTimer = null;

  function note(text) {
    if (!panel || !state.open) return;
    for (const old of panel.querySelectorAll(".mt-note")) old.remove();
    if (noteTimer !== null) clearTimeout(noteTimer);
    const shown = element("div", "mt-note");
    shown.setAttribute("role", "status");
    shown.textContent = String(text);
    body.appendChild(shown);
    noteTimer = setTimeout(function () {
      noteTimer = null;
      shown.remove();
    }, NOTE_MS);
  }

  // ----------------------------------------------------------------- the look
  const PALETTE = {
    dark: {
      black: "#2b2e2b", red: "#ff7b72", green: "#8fe388", yellow: "#f2cc60", blue: "#79b8ff",
      magenta: "#d2a8ff", cyan: "#56d4dd", white: "#d6dad3", brightBlack: "#6e766e",
      brightRed: "#ffa198", brightGreen: "#b4f1a8", brightYellow: "#f8e3a1", brightBlue: "#a5d6ff",
      brightMagenta: "#e2c5ff", brightCyan: "#a5f0f5", brightWhite: "#ffffff",
    },
    light: {
      black: "#1b1d1b", red: "#c4302b", green: "#2a7d2e", yellow: "#946200", blue: "#1f5fbf",
      magenta: "#8e3fb4", cyan: "#00747f", white: "#6b716b", brightBlack: "#5b615b",
      brightRed: "#e0403a", brightGreen: "#38963c", brightYellow: "#b07800", brightBlue: "#2f74d8",
      brightMagenta: "#a452cc", brightCyan: "#088d99", brightWhite: "#3a3f3a",
    },
  };
  const COLOUR_NAMES = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"];

  let probe = null;

  // A colour in the rgb()/rgba() form the emulator reads, whatever syntax the page
  // wrote it in; what the engine cannot read as a colour comes back unchanged.
  function rgb(value, alpha) {
    if (!probe) {
      probe = element("i");
      probe.setAttribute("aria-hidden", "true");
      probe.style.display = "none";
    }
    if (!probe.isConnected) root.appendChild(probe);
    probe.style.color = "";
    probe.style.color = String(value);
    if (!probe.style.color) return value;
    const computed = getComputedStyle(probe).color;
    let numbers = null;
    let m = /rgba?\(([^)]*)\)/.exec(computed);
    if (m) {
      numbers = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    } else if ((m = /color\(\s*srgb\s+([^)]*)\)/.exec(computed))) {
      const parts = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
      numbers = parts.slice(0, 3).map(function (n) { return n * 255; });
      numbers.push(parts.length > 3 ? parts[3] : 1);
    }
    if (!numbers || numbers.length < 3 || numbers.slice(0, 3).some(function (n) { return !isFinite(n); })) {
      return value;
    }
    const [r, g, b] = numbers.slice(0, 3).map(Math.round);
    let a = 1;
    if (alpha !== undefined) a = alpha;
    else if (numbers.length > 3 && isFinite(numbers[3])) a = numbers[3];
    return a >= 1 ? "rgb(" + r + ", " + g + ", " + b + ")" : "rgba(" + r + ", " + g + ", " + b + ", " + a + ")";
  }

  function look() {
    const light = root.getAttribute("data-scheme") === "light";
    const scheme = light ? "light" : "dark";
    const computed = getComputedStyle(root);
    const prop = function (name) { return computed.getPropertyValue(name).trim(); };
    const pick = function (dark, lightValue) { return light ? lightValue : dark; };
    const colour = function (names, fallback) {
      for (const name of names) {
        const v = prop(name);
        if (v) return rgb(v);
      }
      return rgb(fallback);
    };
    const background = colour(["--term-bg", "--cs-canvas"], pick("#1d1f1d", "#ffffff"));
    const accent = colour(["--phosphor"], pick("#7cf05a", "#3c8c28"));
    const palette = PALETTE[scheme];
    const theme = {
      background: background,
      foreground: colour(["--term-fg", "--text"], pick("#eef1ea", "#121512")),
      cursor: prop("--term-cursor") ? rgb(prop("--term-cursor")) : accent,
      cursorAccent: background,
      selectionBackground: prop("--term-sel") ? rgb(prop("--term-sel")) : rgb(accent, light ? 0.24 : 0.3),
    };
    for (const name of COLOUR_NAMES) {
      const bright = "bright" + name[0].toUpperCase() + name.slice(1);
      const own = prop("--term-" + name);
      const ownBright = prop("--term-bright-" + name);
      theme[name] = own ? rgb(own) : palette[name];
      theme[bright] = ownBright ? rgb(ownBright) : palette[bright];
    }
    return {
      scheme: scheme,
      font: prop("--mono") || "ui-monospace, Menlo, monospace",
      line: colour(["--cs-line"], pick("rgba(255,255,255,.07)", "rgba(20,30,20,.09)")),
      hover: colour(["--cs-hover"], pick("rgba(255,255,255,.05)", "rgba(20,30,20,.05)")),
      muted: colour(["--text-3"], pick("#8c928c", "#6b716b")),
      theme: theme,
    };
  }

  let lastSent = null;

  function repaint() {
    const now = look();
    const text = JSON.stringify(now);
    if (text === lastSent) return;
    lastSent = text;
    for (const tab of state.tabs.values()) {
      if (!tab.term) continue;
      tab.term.options.theme = now.theme;
      tab.term.options.fontFamily = now.font;
    }
    if (bridge) quietly("zorva_term_look_set", { look: now });
  }

  function watchLook() {
    new MutationObserver(function () { repaint(); }).observe(root, {
      attributes: true,
      attributeFilter: ["data-theme", "data-scheme", "class", "style", "data-accent", "data-wallpaper",
        "data-code-theme"],
    });
    const query = window.matchMedia("(prefers-color-scheme: light)");
    query.addEventListener("change", function () { setTimeout(repaint, 50); });
  }

  // ----------------------------------------------------------------- start
  state.height = storedHeight();
  watchLook();
  window.__zorvaTerminal = Object.freeze({
    toggle: function () { return toggle(); },
    create: function () { return create(); },
    outside: function () { return outside(); },
  });

  function start() {
    if (!document.getElementById("composer") || !bridge) return;
    build();
    if (storedOpen()) toggle(true);
    else refresh();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
  else start();
})();
