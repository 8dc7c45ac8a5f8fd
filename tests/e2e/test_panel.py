"""The terminal panel on project pages of the companion stand-in, in real windows with
real shells: the bar key, opening and closing, tabs, typing with real keys (xdotool),
the stored height and open flag, sessions that end, close elsewhere or move to a
window, pages that get no panel, and the look the panel computes and reports.

What the panel asks of the native side is read by wrapping the page bridge's invoke
(the panel calls it through the bridge object, so the wrapper sees every call); the
calls still go through to the real commands.
"""
import json
import os
import time
import unittest

from harness import ROOT, E2ETest, wait_until
from test_menu import menu_popups, open_menu_bar

# Records every command call of the page (arguments as JSON), then makes it.
RECORDER = """(() => {
  if (window.rec) return 1;
  window.rec = [];
  const b = window.__zorvaBridge, invoke = b.invoke;
  b.invoke = function (cmd, args) {
    rec.push({cmd: cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args))});
    return invoke.call(b, cmd, args);
  };
  return 1;
})()"""

TABS = """[...document.querySelectorAll('#zorva-term .mt-tab')].map(t => ({
  id: Number(t.dataset.id), cls: t.className, title: t.querySelector('span').textContent,
  where: (t.querySelector('.mt-where') || {}).textContent || null}))"""

# The text of the front emulator's rows, as drawn.
ROWS = """[...document.querySelectorAll('#zorva-term .mt-screen.on .xterm-rows > div')]
  .map(d => d.textContent.replace(/\\u00a0/g, ' ')).join('\\n')"""

LOOK_KEYS = ["scheme", "font", "line", "hover", "muted", "theme"]
THEME_KEYS = ["background", "foreground", "cursor", "cursorAccent", "selectionBackground",
              "black", "brightBlack", "red", "brightRed", "green", "brightGreen", "yellow",
              "brightYellow", "blue", "brightBlue", "magenta", "brightMagenta", "cyan", "brightCyan",
              "white", "brightWhite"]
PALETTE = {
    "dark": {"black": "#2b2e2b", "red": "#ff7b72", "green": "#8fe388", "yellow": "#f2cc60",
             "blue": "#79b8ff", "magenta": "#d2a8ff", "cyan": "#56d4dd", "white": "#d6dad3",
             "brightBlack": "#6e766e", "brightRed": "#ffa198", "brightGreen": "#b4f1a8",
             "brightYellow": "#f8e3a1", "brightBlue": "#a5d6ff", "brightMagenta": "#e2c5ff",
             "brightCyan": "#a5f0f5", "brightWhite": "#ffffff"},
    "light": {"black": "#1b1d1b", "red": "#c4302b", "green": "#2a7d2e", "yellow": "#946200",
              "blue": "#1f5fbf", "magenta": "#8e3fb4", "cyan": "#00747f", "white": "#6b716b",
              "brightBlack": "#5b615b", "brightRed": "#e0403a", "brightGreen": "#38963c",
              "brightYellow": "#b07800", "brightBlue": "#2f74d8", "brightMagenta": "#a452cc",
              "brightCyan": "#088d99", "brightWhite": "#3a3f3a"},
}
NO_PROJECT = "No se pudo abrir la terminal: Esta página no es de un proyecto de ZORVA."
AWAY_ES = "Esta terminal está en su ventana. Ciérrala y vuelve aquí."


class PanelTest(E2ETest):
    def start(self, query="", wm=False, env_extra=None):
        if wm:
            self.desktop.start_window_manager()
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project)
        env, log = self.standin_env(room_roots=self.project)
        self.bash_shells(env)
        env["PS1"] = "$ "
        # Room pages record their command calls from before the panel starts.
        env["ZORVA_STANDIN_PAGE_SCRIPT"] = RECORDER
        env.update(env_extra or {})
        app = self.start_app(env=env)
        self.log = log
        main = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        start = log.events("start")[0]
        self.home_port = start["port"]
        self.room_port = start["rooms"][0]["port"]
        self.main_wid = wait_until(lambda: app.x_windows(), what="the main window")[0]
        page = self.go(app, main, self.room(query))
        return app, page

    def room(self, query=""):
        return f"http://127.0.0.1:{self.room_port}/{query}"

    def go(self, app, page, url):
        app.evaluate(page, f"(location.href = {json.dumps(url)}, 1)")
        page = app.wait_page(lambda u: u == url, what=url)
        self.loaded(app, page)
        return page

    def loaded(self, app, page):
        wait_until(lambda: self.quiet_eval(app, page, "document.readyState") == "complete",
                   what=f"{page[1]} to load")

    def quiet_eval(self, app, page, expression):
        try:
            return app.evaluate(page, expression)
        except (RuntimeError, OSError, ConnectionError, TimeoutError):
            return None

    def reload(self, app, page):
        app.evaluate(page, "(window.__beforeReload = 1, location.reload(), 1)")
        wait_until(lambda: self.quiet_eval(app, page, "window.__beforeReload === undefined && "
                                                      "document.readyState === 'complete'"),
                   what="the reload")

    def calls(self, app, page, cmd):
        return app.evaluate(page, f"rec.filter(c => c.cmd === {json.dumps(cmd)}).map(c => c.args)")

    def call(self, app, page, cmd, args="{}"):
        return app.evaluate(page, f"__zorvaBridge.invoke({json.dumps(cmd)}, {args})"
                                  ".then(v => ({ok: v}), e => ({error: String(e)}))", await_promise=True)

    def tabs(self, app, page):
        return app.evaluate(page, TABS)

    def rows(self, app, page):
        return app.evaluate(page, ROWS)

    def wait_rows(self, app, page, needle, timeout=20):
        return wait_until(lambda: needle in (self.quiet_eval(app, page, ROWS) or ""), timeout=timeout,
                          what=f"{needle!r} in the emulator")

    def toggle(self, app, page):
        app.evaluate(page, "window.__zorvaTerminal.toggle()", await_promise=True)

    def click(self, app, page, selector, wid=None):
        """A real click in the middle of an element of the page."""
        where = app.evaluate(page, f"""(() => {{
            // The page starts below the window's menu bar.
            const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(outerHeight - innerHeight + r.top + r.height / 2)];
        }})()""")
        wid = str(wid or self.main_wid)
        r = app.desktop.run("xdotool", "mousemove", "--window", wid, str(where[0]), str(where[1]),
                            "click", "1")
        self.assertEqual(r.returncode, 0, r.stderr)

    def type_keys(self, app, text):
        r = app.desktop.run("xdotool", "type", "--delay", "20", text)
        self.assertEqual(r.returncode, 0, r.stderr)

    def page_errors(self):
        return [e["body"] for e in self.log.events("report")
                if (e.get("body") or {}).get("what") == "page-error"]

    # ------------------------------------------------------------------ the panel
    def test_bar_key_toggle_typing_tabs_and_closing(self):
        app, page = self.start()
        # The bar key sits right after the code button and shares its order.
        key = wait_until(lambda: app.evaluate(page, """(() => {
            const k = document.getElementById('code-button').nextElementSibling;
            return k && k.classList.contains('zorva-term-key') && {
              cls: k.className, type: k.type, title: k.title, label: k.getAttribute('aria-label'),
              order: getComputedStyle(k).order, glyph: k.querySelector('svg').getAttribute('class')};
        })()"""), what="the bar key")
        self.assertEqual(key, {"cls": "tamber-button zorva-term-key", "type": "button",
                               "title": "Terminal (Ctrl+J)", "label": "Terminal (Ctrl+J)",
                               "order": "2", "glyph": "bar-glyph"})
        # Running the script a second time in the page adds nothing.
        with open(os.path.join(ROOT, "scripts", "terminal_panel.js"), encoding="utf-8") as f:
            app.evaluate(page, f"(eval({json.dumps(f.read())}), 1)")
        self.assertEqual(app.evaluate(page, "[document.querySelectorAll('#zorva-term').length, "
                                            "document.querySelectorAll('.zorva-term-key').length]"), [1, 1])
        self.assertEqual(app.evaluate(page, "localStorage.getItem('zorva.app.terminalOpen')"), None)

        app.evaluate(page, RECORDER)
        self.click(app, page, ".zorva-term-key")
        wait_until(lambda: self.tabs(app, page), what="the first tab")
        self.assertEqual(self.calls(app, page, "zorva_term_open"), [{"cols": 100, "rows": 24}])
        tabs = self.tabs(app, page)
        self.assertEqual(tabs, [{"id": 1, "cls": "mt-tab on", "title": "bash", "where": None}])
        state = app.evaluate(page, """({
            root: document.documentElement.className.split(' ').includes('zorva-term-open'),
            key: document.querySelector('.zorva-term-key').classList.contains('on'),
            stored: localStorage.getItem('zorva.app.terminalOpen'),
            height: document.documentElement.style.getPropertyValue('--zorva-term-h'),
            panel: getComputedStyle(document.getElementById('zorva-term')).display,
            parent: document.getElementById('zorva-term').parentElement.classList.contains('shell'),
            shell: document.querySelector('.shell').getBoundingClientRect().height,
            inner: innerHeight,
            viewport: getComputedStyle(document.querySelector('#zorva-term .xterm-viewport')).backgroundColor,
        })""")
        self.assertEqual({k: state[k] for k in ("root", "key", "stored", "height", "panel", "parent")},
                         {"root": True, "key": True, "stored": "1", "height": "300px", "panel": "flex",
                          "parent": True})
        self.assertEqual(state["shell"], state["inner"] - 300)
        self.assertEqual(state["viewport"], "rgba(0, 0, 0, 0)")
        # The emulator fits its screen and tells the session its size.
        wait_until(lambda: self.calls(app, page, "zorva_term_resize"), what="a resize after the fit")
        # The list is asked for again and again; with nothing changed the tab stays
        # the same element, so a click pressed before a refresh and released after
        # it still reaches it.
        app.evaluate(page, "window.__firstTab = document.querySelector('#zorva-term .mt-tab'), 1")
        asked = len(self.calls(app, page, "zorva_term_list"))
        wait_until(lambda: len(self.calls(app, page, "zorva_term_list")) >= asked + 2,
                   what="two more list refreshes")
        self.assertTrue(app.evaluate(page, "window.__firstTab.isConnected && window.__firstTab "
                                           "=== document.querySelector('#zorva-term .mt-tab')"))
        self.assertEqual(self.calls(app, page, "zorva_term_attach")[0]["id"], 1)

        # Real keys into the focused emulator.
        self.click(app, page, "#zorva-term .mt-screen.on")
        self.type_keys(app, "echo pa''nel-$((6*7))\n")
        self.wait_rows(app, page, "panel-42")
        self.assertTrue(any(c["data"] == "e" for c in self.calls(app, page, "zorva_term_input")))

        # A second tab comes to the front; the first keeps its emulator.
        self.click(app, page, "#zorva-term .mt-key")
        wait_until(lambda: len(self.tabs(app, page)) == 2, what="the second tab")
        self.assertEqual([(t["id"], t["cls"]) for t in self.tabs(app, page)],
                         [(1, "mt-tab"), (2, "mt-tab on")])
        self.assertEqual(app.evaluate(page, "document.querySelectorAll('#zorva-term .mt-screen').length"), 2)
        # Showing the first again brings its screen and its output back.
        self.click(app, page, "#zorva-term .mt-tab[data-id='1']")
        self.wait_rows(app, page, "panel-42", timeout=5)

        # The cross closes a session; the last one closes the panel too.
        self.click(app, page, "#zorva-term .mt-tab[data-id='1'] .mt-x")
        wait_until(lambda: [t["id"] for t in self.tabs(app, page)] == [2], what="tab 1 to go")
        self.assertEqual(self.tabs(app, page)[0]["cls"], "mt-tab on")
        self.assertEqual(self.call(app, page, "zorva_term_list")["ok"][0]["id"], 2)
        self.click(app, page, "#zorva-term .mt-tab[data-id='2'] .mt-x")
        wait_until(lambda: not self.tabs(app, page), what="tab 2 to go")
        state = app.evaluate(page, """[document.documentElement.classList.contains('zorva-term-open'),
            localStorage.getItem('zorva.app.terminalOpen'),
            getComputedStyle(document.getElementById('zorva-term')).display,
            document.querySelectorAll('#zorva-term .mt-screen').length]""")
        self.assertEqual(state, [False, "0", "none", 0])
        self.assertEqual(self.call(app, page, "zorva_term_list"), {"ok": []})
        self.assertEqual([c["id"] for c in self.calls(app, page, "zorva_term_close")], [1, 2])
        # Reopening with no sessions opens a new one at once.
        self.toggle(app, page)
        self.assertEqual([t["id"] for t in self.tabs(app, page)], [3])
        self.assertEqual(self.page_errors(), [])

    def test_f10_is_the_panel_terminal_s_while_it_has_the_focus(self):
        """F10 in the panel's emulator reaches the program reading keys (as htop's quit
        key would); the same page with the focus out of the panel opens the menu bar."""
        app, page = self.start(wm=True)
        self.click(app, page, ".zorva-term-key")
        wait_until(lambda: self.tabs(app, page), what="the first tab")
        self.click(app, page, "#zorva-term .mt-screen.on")
        self.type_keys(app, "cat -v\n")
        self.wait_rows(app, page, "cat -v")
        r = app.desktop.run("xdotool", "key", "F10")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.type_keys(app, "after\n")
        self.wait_rows(app, page, "^[[21~after")
        self.assertEqual(menu_popups(app), [])

        # The page's own element has the focus now: F10 opens the menu bar, and from
        # there Ventana > Minimizar (no key of its own) is reached.
        app.evaluate(page, """(() => { const i = document.createElement('input');
            i.id = 'f10-field'; document.body.prepend(i); return 1; })()""")
        self.click(app, page, "#f10-field")
        wait_until(lambda: app.evaluate(page, "document.activeElement.id") == "f10-field",
                   what="the field to have the focus")
        open_menu_bar(app)
        app.desktop.run("xdotool", "key", "--delay", "100", "Left", "Left", "Down", "Return")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in app.desktop.run(
            "xprop", "-id", str(self.main_wid), "_NET_WM_STATE").stdout,
                   what="the window minimized from the menu bar")

    def test_stored_height(self):
        app, page = self.start()
        for stored, height in ((None, "300px"), ("100", "140px"), ("abc", "300px"), ("5000", "5000px")):
            if stored is None:
                app.evaluate(page, "(localStorage.removeItem('zorva.app.terminalHeight'), 1)")
            else:
                app.evaluate(page, f"(localStorage.setItem('zorva.app.terminalHeight', {json.dumps(stored)}), 1)")
            self.reload(app, page)
            got = wait_until(lambda: app.evaluate(
                page, "document.documentElement.style.getPropertyValue('--zorva-term-h')"),
                what="the panel's height")
            self.assertEqual(got, height, f"stored {stored!r}")
        # A drag of the grip: at least 140, at most the page's height (the window's 880
        # less its menu bar) less 220.
        top = app.evaluate(page, "innerHeight") - 220
        app.evaluate(page, "(localStorage.setItem('zorva.app.terminalHeight', '300'), 1)")
        self.reload(app, page)
        self.toggle(app, page)
        wait_until(lambda: self.tabs(app, page), what="a tab")
        for dy, height in ((-500, top), (600, 140), (-100, 240)):
            grip = app.evaluate(page, """(() => { const r = document.querySelector('#zorva-term .mt-grip')
                .getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(outerHeight - innerHeight + r.top + r.height / 2)]; })()""")
            wid = str(self.main_wid)
            r = app.desktop.run("xdotool", "mousemove", "--window", wid, str(grip[0]), str(grip[1]),
                                "mousedown", "1", "mousemove_relative", "--", "0", str(dy // 2),
                                "mousemove_relative", "--", "0", str(dy - dy // 2), "mouseup", "1")
            self.assertEqual(r.returncode, 0, r.stderr)
            wait_until(lambda: app.evaluate(page, "localStorage.getItem('zorva.app.terminalHeight')") == str(height),
                       timeout=5, what=f"height {height} stored")
            self.assertEqual(app.evaluate(page, "document.documentElement.style.getPropertyValue('--zorva-term-h')"),
                             f"{height}px")

    def test_open_flag_carries_across_reloads(self):
        app, page = self.start()
        self.toggle(app, page)
        self.assertEqual([t["id"] for t in self.tabs(app, page)], [1])
        self.reload(app, page)
        # Open again, showing the project's session: no second one is opened.
        wait_until(lambda: app.evaluate(page, "document.querySelector('#zorva-term .mt-screen.on') !== null"),
                   what="the panel to reopen")
        self.assertTrue(app.evaluate(page, "document.documentElement.classList.contains('zorva-term-open')"))
        self.assertEqual([t["id"] for t in self.tabs(app, page)], [1])
        self.assertEqual(len(self.call(app, page, "zorva_term_list")["ok"]), 1)
        # The fold key closes the panel; after a reload it stays closed, its tabs known.
        app.evaluate(page, "(document.querySelector('#zorva-term .surface-mode.fold').click(), 1)")
        self.assertEqual(app.evaluate(page, "localStorage.getItem('zorva.app.terminalOpen')"), "0")
        self.reload(app, page)
        wait_until(lambda: self.tabs(app, page), what="the tabs of a closed panel")
        self.assertFalse(app.evaluate(page, "document.documentElement.classList.contains('zorva-term-open')"))
        self.assertEqual(app.evaluate(page, "document.querySelectorAll('#zorva-term .mt-screen').length"), 0)

    def test_sessions_ending_or_closed_elsewhere(self):
        app, page = self.start()
        self.toggle(app, page)
        app.evaluate(page, "window.__zorvaTerminal.create()", await_promise=True)
        app.evaluate(page, "window.__zorvaTerminal.create()", await_promise=True)
        self.assertEqual([t["id"] for t in self.tabs(app, page)], [1, 2, 3])
        # Another page of the project closes session 2.
        self.assertEqual(self.call(app, page, "zorva_open",
                                   json.dumps({"url": self.room("?other=1"), "fresh": True})), {"ok": None})
        other = app.wait_page(lambda u: u == self.room("?other=1"), what="the other page")
        self.loaded(app, other)
        self.assertEqual(self.call(app, other, "zorva_term_close", "{id: 2}"), {"ok": None})
        closed = time.time()
        wait_until(lambda: [t["id"] for t in self.tabs(app, page)] == [1, 3], timeout=10, what="tab 2 to go")
        # Within one refresh period, with room for a busy machine.
        self.assertLess(time.time() - closed, 3.0)
        # A session whose shell ends stays as a gone tab.
        self.assertEqual(self.call(app, page, "zorva_term_input", '{id: 1, data: "exit\\r"}'), {"ok": None})
        wait_until(lambda: "gone" in self.tabs(app, page)[0]["cls"], timeout=10, what="tab 1 to be gone")
        self.assertEqual([(t["id"], "gone" in t["cls"]) for t in self.tabs(app, page)], [(1, True), (3, False)])
        self.assertEqual(app.evaluate(page, "getComputedStyle(document.querySelector("
                                            "'#zorva-term .mt-tab.gone')).opacity"), "0.55")

    def test_a_list_answer_older_than_an_open_or_close_neither_revives_nor_drops(self):
        app, page = self.start()
        self.toggle(app, page)
        app.evaluate(page, "window.__zorvaTerminal.create()", await_promise=True)
        self.assertEqual([t["id"] for t in self.tabs(app, page)], [1, 2])
        # Hold the answers of the panel's list calls (asked for now, handed over later).
        app.evaluate(page, """(() => {
          const b = __zorvaBridge, invoke = b.invoke;
          window.held = []; window.holding = true;
          b.invoke = function (cmd, args) {
            const answer = invoke.call(b, cmd, args);
            if (cmd !== 'zorva_term_list' || !holding) return answer;
            return new Promise((resolve, reject) => held.push(() => answer.then(resolve, reject)));
          };
          return 1;
        })()""")
        wait_until(lambda: app.evaluate(page, "held.length") >= 1, what="a refresh to ask")
        time.sleep(0.3)  # its answer, [1, 2], is on its way
        app.evaluate(page, "window.__zorvaTerminal.create()", await_promise=True)
        self.click(app, page, "#zorva-term .mt-tab[data-id='1'] .mt-x")
        wait_until(lambda: [t["id"] for t in self.tabs(app, page)] == [2, 3], what="tab 1 to go and 3 to come")
        after = app.evaluate(page, """(async () => {
          holding = false;
          for (const hand of held.splice(0)) hand();
          await new Promise(r => setTimeout(r, 30));
          return [[...document.querySelectorAll('#zorva-term .mt-tab')].map(t => Number(t.dataset.id)),
                  document.querySelectorAll('#zorva-term .mt-screen').length];
        })()""", await_promise=True)
        self.assertEqual(after, [[2, 3], 2])
        # The next refresh agrees.
        time.sleep(1.8)
        self.assertEqual([t["id"] for t in self.tabs(app, page)], [2, 3])

    def test_a_failed_attach_is_written_into_the_emulator(self):
        app, page = self.start()
        self.assertEqual(self.call(app, page, "zorva_term_open", "{cols: 80, rows: 24}")["ok"]["id"], 1)
        # The panel's next list answer still names session 1, which is gone when the
        # panel attaches to it.
        app.evaluate(page, """(() => {
          const b = __zorvaBridge, invoke = b.invoke;
          window.held = [];
          b.invoke = function (cmd, args) {
            const answer = invoke.call(b, cmd, args);
            if (cmd !== 'zorva_term_list') return answer;
            b.invoke = invoke;
            return new Promise((resolve, reject) => held.push(() => answer.then(resolve, reject)));
          };
          window.__zorvaTerminal.toggle();
          return 1;
        })()""")
        wait_until(lambda: app.evaluate(page, "held.length") == 1, what="the list call")
        time.sleep(0.3)
        self.assertEqual(self.call(app, page, "zorva_term_close", "{id: 1}"), {"ok": None})
        app.evaluate(page, "(held[0](), 1)")
        self.wait_rows(app, page, "Esa terminal ya no existe.", timeout=5)
        # The next refresh drops the tab.
        wait_until(lambda: not self.tabs(app, page), timeout=5, what="the tab to go")

    def test_window_key_moves_a_session_to_a_window_and_back(self):
        app, page = self.start(wm=True)
        self.toggle(app, page)
        self.click(app, page, "#zorva-term .mt-screen.on")
        self.type_keys(app, "echo fi''rst\n")
        self.wait_rows(app, page, "first")
        app.evaluate(page, "(document.querySelector('#zorva-term .surface-mode.window').click(), 1)")
        home = os.path.basename(app.home)
        title = f"bash · {os.path.basename(self.project)}"
        wid = wait_until(lambda: app.x_windows(title) or app.x_windows(f"bash · {home}"),
                         what="the terminal window")[0]
        wait_until(lambda: app.evaluate(page, "document.querySelector('#zorva-term .mt-away') !== null"),
                   what="the away note")
        away = app.evaluate(page, """({
            note: document.querySelector('#zorva-term .mt-away').textContent,
            screens: document.querySelectorAll('#zorva-term .mt-screen').length,
            shown: document.querySelectorAll('#zorva-term .mt-screen.on').length})""")
        self.assertEqual(away, {"note": AWAY_ES, "screens": 1, "shown": 0})
        self.assertEqual(self.tabs(app, page)[0]["where"], "en ventana")
        wait_until(lambda: self.call(app, page, "zorva_term_list")["ok"][0]["window"], what="the move")
        # Input from the session's own window: the panel keeps following the session.
        window = app.wait_page(lambda u: u.startswith("zorva://localhost/terminal.html"), what="the window's page")
        wait_until(lambda: self.quiet_eval(app, window, "typeof window.__zorvaBridge") == "object",
                   what="the window's bridge")
        self.assertEqual(self.call(app, window, "zorva_term_input", '{id: 1, data: "echo fr\'\'om-window\\r"}'),
                         {"ok": None})
        time.sleep(0.5)
        # Real keys typed into the window's own emulator reach the same session.
        r = app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: self.quiet_eval(
            app, window, "document.hasFocus() && document.activeElement.classList.contains('xterm-helper-textarea')"),
            what="the window's emulator to have the keyboard")
        self.type_keys(app, "echo ty''ped-in-window\n")
        wait_until(lambda: "typed-in-window" in (self.quiet_eval(
                   app, window, "[...document.querySelectorAll('.xterm-rows > div')].map(d => d.textContent).join(' ')")
                   or ""),
                   what="the echo in the window")
        # Closing the window sends the session back; the screen shows again.
        app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
        app.desktop.run("xdotool", "key", "--clearmodifiers", "alt+F4")
        wait_until(lambda: app.evaluate(page, "document.querySelector('#zorva-term .mt-screen.on') !== null"),
                   timeout=10, what="the screen to come back")
        self.assertEqual(app.evaluate(page, "document.querySelectorAll('#zorva-term .mt-away').length"), 0)
        self.assertIsNone(self.tabs(app, page)[0]["where"])
        self.wait_rows(app, page, "first", timeout=5)
        self.wait_rows(app, page, "from-window", timeout=5)
        self.wait_rows(app, page, "typed-in-window", timeout=5)

    def test_pages_that_get_no_panel(self):
        app, page = self.start()
        plain_port = self.plain_server()
        # localhost: neither global.
        local = self.go(app, page, f"http://localhost:{self.room_port}/")
        self.assertEqual(app.evaluate(local, "[typeof window.__zorvaTerminal, typeof window.__zorvaXtermSource, "
                                             "document.getElementById('zorva-term')]"),
                         ["undefined", "undefined", None])
        # 127.0.0.1 without a composer: the global, no panel; its toggle tells why it cannot open.
        url = f"http://127.0.0.1:{plain_port}/plain"
        other = self.go(app, local, url)
        wait_until(lambda: app.evaluate(other, "typeof window.__zorvaTerminal") == "object", what="the global")
        time.sleep(0.5)
        self.assertEqual(app.evaluate(other, "[Object.keys(window.__zorvaTerminal).sort(), "
                                             "document.getElementById('zorva-term'), "
                                             "typeof window.__zorvaXtermSource.js]"),
                         [["create", "outside", "toggle"], None, "string"])
        self.toggle(app, other)
        self.assertEqual(app.evaluate(other, "document.querySelector('#zorva-term .mt-body').textContent"),
                         NO_PROJECT)
        self.assertEqual(app.evaluate(other, "document.querySelector('#zorva-term .mt-fail').tagName"), "P")
        self.assertTrue(app.evaluate(other, "document.documentElement.classList.contains('zorva-term-open')"))

    def test_words_follow_the_page_language(self):
        app, page = self.start()
        name = None
        for lang, words in (("es", ["Llevar a una ventana", "Ocultar la terminal (Ctrl+J)", "Nueva terminal",
                                    "Cerrar esta terminal", "Abrir en "]),
                            ("en-GB", ["Move to a window", "Hide the terminal (Ctrl+J)", "New terminal",
                                       "Close this terminal", "Open in "])):
            with self.subTest(lang=lang):
                page = self.go(app, page, self.room(f"?lang={lang}"))
                self.toggle(app, page)
                name = name or self.call(app, page, "zorva_term_outside_name")["ok"]
                self.assertIsInstance(name, str)
                # The outside key is retitled once the name is known; no key hint on Linux.
                wait_until(lambda: app.evaluate(
                    page, "document.querySelector('#zorva-term .surface-mode.outside').title") == words[4] + name,
                    what="the outside key's name")
                got = app.evaluate(page, """(() => {
                    const q = s => document.querySelector('#zorva-term ' + s);
                    return [q('.surface-mode.window').title, q('.surface-mode.fold').title, q('.mt-key').title,
                            q('.mt-x').title, q('.surface-mode.outside').getAttribute('aria-label'),
                            document.getElementById('zorva-term').getAttribute('aria-label')];
                })()""")
                self.assertEqual(got, words[:4] + [words[4] + name, "Terminal"])
                # The page's own icon module draws the window group's keys.
                self.assertEqual(app.evaluate(page, "[...document.querySelectorAll('#zorva-term .surface-mode svg')]"
                                                    ".map(s => s.dataset.trazo + ':' + s.dataset.icon)"),
                                 ["page:open", "page:window", "page:chevron"])

    def test_a_failed_outside_terminal_is_told_in_the_panel(self):
        """With no terminal emulator on the application's search path, a real click on the
        outside key shows the command's answer in the panel for a while."""
        app, page = self.start(env_extra={"PATH": None})
        self.toggle(app, page)
        wait_until(lambda: self.tabs(app, page), what="the first tab")
        # The key's name is asked for as well; "tu terminal" when none is found.
        wait_until(lambda: app.evaluate(page, "document.querySelector('#zorva-term .surface-mode.outside')"
                                              ".title") == "Abrir en tu terminal", what="the outside key's name")
        app.evaluate(page, RECORDER)
        self.click(app, page, "#zorva-term .surface-mode.outside")
        NOTE = """(() => { const n = document.querySelector('#zorva-term .mt-body .mt-note');
            return n && {text: n.textContent, role: n.getAttribute('role'),
                         shown: n.getBoundingClientRect().height > 0,
                         size: getComputedStyle(n).fontSize}; })()"""
        note = wait_until(lambda: app.evaluate(page, NOTE), timeout=10, what="the note")
        self.assertEqual(note, {"text": "No encontré una terminal en esta computadora.", "role": "status",
                                "shown": True, "size": "12.5px"})
        self.assertEqual(self.calls(app, page, "zorva_term_outside"), [{}])
        # Briefly: it goes by itself, and the panel is as it was.
        wait_until(lambda: app.evaluate(page, NOTE) is None, timeout=20, what="the note to go")
        self.assertEqual([t["id"] for t in self.tabs(app, page)], [1])
        self.assertTrue(app.evaluate(page, "!!document.querySelector('#zorva-term .mt-screen.on')"))

    def test_a_conversation_window_leaves_no_gap_above_a_panel_taller_than_it_allows(self):
        """The conversation's own window with a stored panel height taller than the window
        gives: the page's shell ends where the panel begins."""
        app, page = self.start()
        app.evaluate(page, "(localStorage.setItem('zorva.app.terminalHeight', '900'), "
                           "localStorage.setItem('zorva.app.terminalOpen', '1'), 1)")
        app.evaluate(page, "(window.__zorvaApp.openConversation('abc'), 1)")
        conv = app.wait_page(lambda u: "pane=split&chat=abc" in u, what="the conversation window")
        self.loaded(app, conv)
        laid = """(() => {
          const panel = document.getElementById('zorva-term');
          const shell = document.querySelector('.shell');
          if (!panel || !document.querySelector('#zorva-term .mt-screen.on')) return null;
          const p = panel.getBoundingClientRect(), s = shell.getBoundingClientRect();
          return {chat: document.documentElement.classList.contains('zorva-chat-window'),
                  head: document.querySelector('.zorva-chat-head').getBoundingClientRect().bottom,
                  shellTop: s.top, shellBottom: s.bottom, panelTop: p.top, panel: p.height,
                  inner: innerHeight, stored: localStorage.getItem('zorva.app.terminalHeight')};
        })()"""
        state = wait_until(lambda: self.quiet_eval(app, conv, laid), what="the panel open in the conversation")
        self.assertTrue(state["chat"])
        # The window's bound applies: the stored height is taller than it allows.
        self.assertEqual(state["panel"], state["inner"] - 220)
        self.assertEqual(state["stored"], "900")
        self.assertEqual((state["shellTop"], state["head"]), (48, 48))
        self.assertAlmostEqual(state["shellBottom"], state["panelTop"], delta=0.5, msg=state)

    # ------------------------------------------------------------------ following output
    def write_lines(self, name, size):
        """A file of about `size` bytes in 91-byte numbered lines, in the project."""
        path = os.path.join(self.project, name)
        with open(path, "w", encoding="ascii") as f:
            for i in range(size // 91):
                f.write(f"{i:06d} " + "y" * 83 + "\n")
        return name

    def view(self, app, page):
        """The front emulator's view: its rows as drawn, without the blank ones at the
        end, and where its scroll bar stands."""
        return app.evaluate(page, """(() => {
          const box = document.querySelector('#zorva-term .mt-screen.on');
          const vp = box.querySelector('.xterm-viewport');
          const rows = [...box.querySelectorAll('.xterm-rows > div')]
            .map(d => d.textContent.replace(/\\u00a0/g, ' ').trimEnd());
          while (rows.length && rows[rows.length - 1] === '') rows.pop();
          return {rows: rows, top: vp.scrollTop, client: vp.clientHeight,
                  area: box.querySelector('.xterm-scroll-area').getBoundingClientRect().height,
                  row: box.querySelector('.xterm-rows > div').getBoundingClientRect().height};
        })()""")

    def run_in_tab(self, app, page, command):
        got = self.call(app, page, "zorva_term_input", json.dumps({"id": 1, "data": command + "\r"}))
        self.assertEqual(got, {"ok": None})

    def test_the_view_follows_large_output_and_stays_where_the_wheel_put_it(self):
        """Large outputs after a clear, one after another in one tab: each ends with its
        last line and the prompt in the view's last rows, whatever scroll events the
        growing scroll area sends meanwhile. A view the user scrolled up with the wheel
        stays on the rows it shows while more output comes."""
        app, page = self.start()
        files = [(self.write_lines(f"out-{kb}.txt", kb * 1024), kb)
                 for kb in (300, 1024, 1536, 2048)]
        self.toggle(app, page)
        wait_until(lambda: self.tabs(app, page), what="the first tab")
        self.click(app, page, "#zorva-term .mt-screen.on")
        # The machine's bash start-up files may set their own prompt.
        self.run_in_tab(app, page, "PS1='$ '")
        wait_until(lambda: self.view(app, page)["rows"][-1:] == ["$"], what="the prompt")
        runs = [files[0]] * 12 + files[1:] + [files[0]] * 2
        for n, (name, kb) in enumerate(runs):
            end = f"END-{n}"
            self.run_in_tab(app, page, f"clear; cat {name}; echo {end}")
            try:
                wait_until(lambda: self.view(app, page)["rows"][-2:] == [end, "$"], timeout=60,
                           what=f"{end} and the prompt in the view's last rows")
            except AssertionError:
                v = self.view(app, page)
                self.fail(f"run {n} ({kb} KB): the view stopped at rows {v['rows'][:1]} .. {v['rows'][-2:]}, "
                          f"scrolled {v['top']} of {v['area']} px")

        # The real wheel scrolls the view up; more output leaves it where it is.
        before = self.view(app, page)
        box = app.evaluate(page, """(() => { const r = document.querySelector('#zorva-term .mt-screen.on')
            .getBoundingClientRect(); return [Math.round(r.left + r.width / 2),
            Math.round(outerHeight - innerHeight + r.top + r.height / 2)]; })()""")
        r = app.desktop.run("xdotool", "mousemove", "--window", str(self.main_wid), str(box[0]), str(box[1]),
                            "click", "--repeat", "15", "--delay", "30", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: (v := self.view(app, page))["top"] < before["top"] and "$" not in v["rows"],
                   what="the view to scroll up")

        # The rows are drawn a frame after the scroll bar moves, and the last notches
        # may still be coming: the view is taken once two looks a few frames apart agree.
        def still():
            first = self.view(app, page)
            app.evaluate(page, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
                               "setTimeout(r, 100))))", await_promise=True)
            second = self.view(app, page)
            return second if first == second else None
        scrolled = wait_until(still, what="the scrolled view to hold still")
        self.run_in_tab(app, page, "seq 1 400; echo MORE")
        wait_until(lambda: self.view(app, page)["area"] >= scrolled["area"] + 400 * scrolled["row"],
                   what="the output to reach the emulator")
        # Drawn a few frames later as well: the view has not moved.
        app.evaluate(page, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
                           "setTimeout(r, 200))))", await_promise=True)
        after = self.view(app, page)
        self.assertEqual((after["rows"], after["top"]), (scrolled["rows"], scrolled["top"]))
        self.assertEqual(self.page_errors(), [])

    # ------------------------------------------------------------------ the look
    def sent_looks(self, app, page):
        return self.calls(app, page, "zorva_term_look_set")

    def expected_fallback(self, scheme):
        dark = scheme == "dark"
        bg = "rgb(29, 31, 29)" if dark else "rgb(255, 255, 255)"
        accent = "rgb(124, 240, 90)" if dark else "rgb(60, 140, 40)"
        theme = {"background": bg, "foreground": "rgb(238, 241, 234)" if dark else "rgb(18, 21, 18)",
                 "cursor": accent, "cursorAccent": bg,
                 "selectionBackground": "rgba(124, 240, 90, 0.3)" if dark else "rgba(60, 140, 40, 0.24)"}
        theme.update(PALETTE[scheme])
        return {"scheme": scheme, "font": "ui-monospace, Menlo, monospace",
                "line": "rgba(255, 255, 255, 0.07)" if dark else "rgba(20, 30, 20, 0.09)",
                "hover": "rgba(255, 255, 255, 0.05)" if dark else "rgba(20, 30, 20, 0.05)",
                "muted": "rgb(140, 146, 140)" if dark else "rgb(107, 113, 107)", "theme": theme}

    def test_look_fallbacks_and_palette_without_page_colours(self):
        app, page = self.start(query="?vars=none")
        for scheme, query in (("dark", "?vars=none"), ("light", "?vars=none&scheme=light&theme=light")):
            with self.subTest(scheme=scheme):
                page = self.go(app, page, self.room(query))
                app.evaluate(page, RECORDER)
                self.toggle(app, page)
                looks = self.sent_looks(app, page)
                self.assertEqual(len(looks), 1)
                look = looks[0]["look"]
                self.assertEqual(look, self.expected_fallback(scheme))
                self.assertEqual(list(look), LOOK_KEYS)
                self.assertEqual(list(look["theme"]), THEME_KEYS)
                # The emulator wears it.
                wait_until(lambda: app.evaluate(
                    page, "document.querySelector('#zorva-term .xterm-viewport') !== null"), what="an emulator")
                self.assertEqual(app.evaluate(page, "document.querySelector('#zorva-term .xterm-viewport')"
                                                    ".style.backgroundColor"), look["theme"]["background"])

    def test_look_reads_the_page_colours_in_rgb_form(self):
        app, page = self.start(query="?vars=term")
        app.evaluate(page, RECORDER)
        self.toggle(app, page)
        look = self.sent_looks(app, page)[0]["look"]
        self.assertEqual(look["theme"]["background"], "rgb(15, 26, 18)")
        self.assertEqual(look["theme"]["cursorAccent"], "rgb(15, 26, 18)")
        self.assertEqual(look["theme"]["foreground"], "rgb(216, 245, 208)")
        self.assertEqual(look["theme"]["cursor"], "rgb(255, 176, 0)")
        self.assertEqual(look["theme"]["selectionBackground"], "rgba(255, 176, 0, 0.28)")
        self.assertEqual(look["theme"]["red"], "rgb(229, 83, 75)")
        self.assertEqual(look["theme"]["brightWhite"], "rgb(205, 217, 229)")
        self.assertEqual(look["font"], "ui-monospace, monospace")
        self.assertEqual(look["muted"], "rgb(140, 146, 140)")
        # A named colour and a mixed one come out in the rgb form.
        for value, expected in (("tomato", "rgb(255, 99, 71)"),
                                ("color-mix(in srgb, red 50%, blue)", "rgb(128, 0, 128)"),
                                ("color-mix(in srgb, rgb(0 0 255 / 0.5), white 0%)", "rgba(0, 0, 255, 0.5)"),
                                ("not-a-colour", "not-a-colour")):
            with self.subTest(value=value):
                n = len(self.sent_looks(app, page))
                app.evaluate(page, f"(document.documentElement.style.setProperty('--term-red', {json.dumps(value)}), 1)")
                wait_until(lambda: len(self.sent_looks(app, page)) > n, timeout=5, what="the look to be sent")
                self.assertEqual(self.sent_looks(app, page)[-1]["look"]["theme"]["red"], expected)

    def test_look_is_sent_once_per_change(self):
        app, page = self.start()
        app.evaluate(page, RECORDER)
        self.toggle(app, page)
        time.sleep(0.5)
        # Opening changed the root's class and style; the look did not change.
        self.assertEqual(len(self.sent_looks(app, page)), 1)
        first = self.sent_looks(app, page)[0]["look"]
        self.assertEqual(first["scheme"], "dark")
        # Two attribute changes that leave the look as it was send nothing.
        app.evaluate(page, "(document.documentElement.setAttribute('data-accent', 'x'), "
                           "document.documentElement.setAttribute('data-wallpaper', 'y'), 1)")
        time.sleep(0.5)
        self.assertEqual(len(self.sent_looks(app, page)), 1)
        # A change of scheme sends the new look once, though two attributes changed.
        app.evaluate(page, "(document.documentElement.setAttribute('data-theme', 'light'), "
                           "document.documentElement.setAttribute('data-scheme', 'light'), 1)")
        wait_until(lambda: len(self.sent_looks(app, page)) == 2, timeout=5, what="the light look")
        app.evaluate(page, "(document.documentElement.setAttribute('data-code-theme', 'z'), 1)")
        time.sleep(0.5)
        looks = self.sent_looks(app, page)
        self.assertEqual(len(looks), 2)
        light = looks[1]["look"]
        self.assertEqual((light["scheme"], light["theme"]["background"], light["theme"]["selectionBackground"]),
                         ("light", "rgb(255, 255, 255)", "rgba(60, 140, 40, 0.24)"))
        self.assertEqual(light["theme"]["red"], PALETTE["light"]["red"])
        # The emulators follow.
        self.assertEqual(app.evaluate(page, "document.querySelector('#zorva-term .xterm-viewport')"
                                            ".style.backgroundColor"), "rgb(255, 255, 255)")

    def test_look_follows_the_colour_scheme_preference(self):
        app, page = self.start()
        # The desktop's preference (WebKit's inspector stands in for the desktop): light.
        session = app.session(page)
        session.call("Page.overrideUserPreference", {"name": "PrefersColorScheme", "value": "Light"})
        self.toggle(app, page)
        wait_until(lambda: self.sent_looks(app, page), what="the first look")
        first = self.sent_looks(app, page)[-1]["look"]
        # Page colours that follow the preference; a new style sheet alone changes no
        # attribute of the root, so nothing is sent for it.
        app.evaluate(page, """(() => { const s = document.createElement('style');
          s.textContent = '@media (prefers-color-scheme: dark) { :root { --term-bg: #102030; } }';
          document.head.appendChild(s); return 1; })()""")
        time.sleep(0.3)
        self.assertEqual(len(self.sent_looks(app, page)), 1)
        # The preference turns dark.
        session.call("Page.overrideUserPreference", {"name": "PrefersColorScheme", "value": "Dark"})
        wait_until(lambda: len(self.sent_looks(app, page)) == 2, timeout=5, what="the dark look")
        self.assertEqual(self.sent_looks(app, page)[-1]["look"]["theme"]["background"], "rgb(16, 32, 48)")
        session.call("Page.overrideUserPreference", {"name": "PrefersColorScheme", "value": "Light"})
        wait_until(lambda: len(self.sent_looks(app, page)) == 3, timeout=5, what="the look back")
        self.assertEqual(self.sent_looks(app, page)[-1]["look"], first)

    def test_terminal_windows_get_the_look_the_panel_sent(self):
        app, page = self.start(query="?vars=term")
        app.evaluate(page, RECORDER)
        self.toggle(app, page)
        sent = self.sent_looks(app, page)[-1]["look"]
        app.evaluate(page, "(document.querySelector('#zorva-term .surface-mode.window').click(), 1)")
        window = app.wait_page(lambda u: u.startswith("zorva://localhost/terminal.html"), what="the terminal window")
        got = wait_until(lambda: self.quiet_eval(app, window, "window.__zorvaBridge !== undefined"),
                         what="the window's bridge")
        self.assertTrue(got)
        self.assertEqual(self.call(app, window, "zorva_term_look_get"), {"ok": sent})
        # The page changes its look while the window is open: the panel reports it and
        # the window wears it within its 3 s poll (plus one round trip).
        wait_until(lambda: self.quiet_eval(app, window, "!!document.querySelector('.xterm-rows')"),
                   what="the window's emulator")
        before = app.evaluate(window, "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()")
        self.assertEqual(before, sent["theme"]["background"])
        app.evaluate(page, "(document.documentElement.setAttribute('data-theme', 'light'), 1)")
        relooked = wait_until(lambda: (looks := self.sent_looks(app, page)) and looks[-1]["look"] != sent
                              and looks[-1]["look"], what="the panel to report the light look")
        self.assertEqual(relooked["theme"]["background"], "rgb(246, 251, 244)")
        changed = time.monotonic()
        wait_until(lambda: app.evaluate(window, "getComputedStyle(document.documentElement)"
                                                ".getPropertyValue('--bg').trim()") == "rgb(246, 251, 244)",
                   timeout=4, interval=0.05, what="the window to wear the new look")
        self.assertLess(time.monotonic() - changed, 3.5)


    def test_a_page_in_oklch_colours_dresses_its_terminal_windows(self):
        """A project page whose colours are CSS Color 4 forms (oklch(), lab(), color-mix())
        reports them, and a terminal window wears them instead of its fallback."""
        app, page = self.start(query="?vars=term")
        app.evaluate(page, RECORDER)
        colours = {"--term-bg": "oklch(0.24 0.03 150)", "--term-fg": "oklch(0.93 0.04 130)",
                   "--text-3": "lab(60% 0 0)", "--term-red": "color-mix(in oklch, red, orange)"}
        app.evaluate(page, "(" + ", ".join(
            f"document.documentElement.style.setProperty({json.dumps(k)}, {json.dumps(v)})"
            for k, v in colours.items()) + ", 1)")
        self.toggle(app, page)
        sent = wait_until(lambda: (looks := self.sent_looks(app, page)) and looks[-1]["look"],
                          what="the look")
        self.click(app, page, "#zorva-term .surface-mode.window")
        window = app.wait_page(lambda u: u.startswith("zorva://localhost/terminal.html"),
                               what="the terminal window")
        wait_until(lambda: self.quiet_eval(app, window, "!!document.querySelector('.xterm-rows > div')"),
                   what="the window's emulator")
        self.assertEqual(self.call(app, window, "zorva_term_look_get"), {"ok": sent})
        probe = """(v => { const i = document.createElement('i'); i.style.color = v;
            document.body.appendChild(i); const c = getComputedStyle(i).color; i.remove();
            return c; })"""

        def computed(where, value):
            return app.evaluate(where, f"{probe}({json.dumps(value)})")
        bg, fg = computed(page, colours["--term-bg"]), computed(page, colours["--term-fg"])
        shown = """(() => ({
          body: getComputedStyle(document.body).backgroundColor,
          title: getComputedStyle(document.getElementById('title')).color,
          key: getComputedStyle(document.getElementById('outside')).color,
          text: getComputedStyle(document.querySelector('.xterm-rows')).color,
        }))()"""
        got = wait_until(lambda: (s := app.evaluate(window, shown))["body"] == bg and s,
                         timeout=5, what="the window to wear the page's background")
        self.assertEqual(got, {"body": bg, "title": fg, "key": computed(page, colours["--text-3"]),
                               "text": fg})
        # A mixed colour that the probe does not turn into rgb() is sent as the page
        # wrote it, and kept.
        self.assertEqual(sent["theme"]["red"], colours["--term-red"])


if __name__ == "__main__":
    unittest.main()
