"""The terminal window page (zorva://localhost/terminal.html) in real terminal windows:
its header and keys, the look it wears (its own fallback, then what a project page
stored), its tie to the session (attach, typed input through real key events, fit and
resize), and what it shows when its session is gone.

Sessions are opened and moved into windows from the stand-in's home page, which is a
project page (its folder is HOME); an outside terminal named kitty, a stand-in that
writes down the folder it was started in, sits first on the application's PATH."""
import json
import os
import re
import stat
import time
import unittest

from harness import FIXTURES, E2ETest, wait_until
from test_terminal import start_with_bash

GONE = "Esa terminal ya no existe."

# Records the folder an outside terminal is started in.
KITTY = "#!/bin/sh\npwd > '{log}/kitty.cwd'\n"

# The emulator's rows as text (the DOM renderer draws one element per row).
ROWS = ("[...document.querySelectorAll('.xterm-rows > div')]"
        ".map(d => d.textContent.replace(/\\u00a0/g, ' ').trimEnd())")

FONT = '"Geist Mono", "JetBrains Mono", ui-monospace, Menlo, monospace'

# What the page wears before any look was stored, by the system's preference.
FALLBACK = {
    "dark": {"background": "rgb(29, 31, 29)", "foreground": "rgb(238, 241, 234)", "cursor": "#7cf05a",
             "accent": "#1d1f1d"},
    "light": {"background": "rgb(255, 255, 255)", "foreground": "rgb(18, 21, 18)", "cursor": "#3c8c28",
              "accent": "#ffffff"},
}

# The page's own colours, which stay until a stored look is painted.
PAGE_DARK = {"--bg": "#1d1f1d", "--fg": "#eef1ea", "--muted": "#8c928c",
             "--line": "rgba(255, 255, 255, .07)", "--hover": "rgba(255, 255, 255, .06)"}

PALETTE = {"black": "#101010", "red": "#c0392b", "green": "#27ae60", "yellow": "#f1c40f",
           "blue": "#2980b9", "magenta": "#8e44ad", "cyan": "#16a085", "white": "#ecf0f1",
           "brightBlack": "#7f8c8d", "brightRed": "#e74c3c", "brightGreen": "#2ecc71",
           "brightYellow": "#f39c12", "brightBlue": "#3498db", "brightMagenta": "#9b59b6",
           "brightCyan": "#1abc9c", "brightWhite": "#ffffff"}

LOOK_LIGHT = {
    "scheme": "light", "font": '"DejaVu Sans Mono", monospace',
    "line": "rgba(1, 2, 3, 0.1)", "hover": "rgba(4, 5, 6, 0.2)", "muted": "rgb(90, 91, 92)",
    "theme": dict(PALETTE, background="rgb(250, 248, 240)", foreground="rgb(20, 30, 40)",
                  cursor="rgb(60, 140, 40)", cursorAccent="rgb(250, 248, 240)",
                  selectionBackground="rgba(60, 140, 40, 0.24)"),
}
LOOK_DARK = {
    "scheme": "dark", "font": '"Liberation Mono", monospace',
    "line": "rgba(200, 200, 200, 0.07)", "hover": "rgba(200, 200, 200, 0.06)",
    "muted": "rgb(140, 146, 140)",
    "theme": dict(PALETTE, background="rgb(17, 19, 17)", foreground="rgb(230, 231, 225)",
                  cursor="rgb(124, 240, 90)", cursorAccent="rgb(17, 19, 17)",
                  selectionBackground="rgba(124, 240, 90, 0.3)", red="#ff5f56"),
}

# What the window shows of a look: scheme, page colours, emulator text and font, and the
# colour of red text. The computed forms are what a user's screen gets.
SHOWN = """(() => {
  const root = document.documentElement, css = getComputedStyle(root);
  const rows = getComputedStyle(document.querySelector('.xterm-rows'));
  const red = document.querySelector('.xterm-rows .xterm-fg-1');
  return {
    scheme: root.dataset.scheme || null,
    colorScheme: css.colorScheme,
    vars: Object.fromEntries(['--bg', '--fg', '--muted', '--line', '--hover']
                             .map(v => [v, css.getPropertyValue(v).trim()])),
    body: getComputedStyle(document.body).backgroundColor,
    screen: getComputedStyle(document.getElementById('screen')).backgroundColor,
    title: getComputedStyle(document.getElementById('title')).color,
    key: getComputedStyle(document.getElementById('outside')).color,
    border: getComputedStyle(document.querySelector('header')).borderBottomColor,
    text: rows.color,
    font: rows.fontFamily,
    red: red ? getComputedStyle(red).color : null,
  };
})()"""


def rgb(hex_colour):
    h = hex_colour.lstrip("#")
    return "rgb(%d, %d, %d)" % tuple(int(h[i:i + 2], 16) for i in (0, 2, 4))


class TerminalPageTest(E2ETest):
    def start(self, wm=False, env_extra=None):
        if wm:
            self.desktop.start_window_manager()
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        kitty = os.path.join(bin_dir, "kitty")
        with open(kitty, "w") as f:
            f.write(KITTY.format(log=self.tmp))
        os.chmod(kitty, stat.S_IRWXU)
        env, self.log = self.standin_env()
        env["PATH"] = bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        app, page = start_with_bash(self, env, env_extra)
        self.home_name = os.path.basename(app.home)
        return app, page

    def call(self, app, page, cmd, args=None):
        return app.evaluate(page, f"kit.call({json.dumps(cmd)}, {json.dumps(args or {})})",
                            await_promise=True)

    def open_session(self, app, page, key=None):
        sid = self.call(app, page, "zorva_term_open", {"cols": 80, "rows": 24})["ok"]["id"]
        if key:
            self.assertEqual(app.evaluate(page, f"kit.attach({sid}, {json.dumps(key)})",
                                          await_promise=True)["ok"]["id"], sid)
        return sid

    def ready(self, app, win):
        """Waits until the window's page has drawn its emulator and attached."""
        wait_until(lambda: app.evaluate(
            win, "document.readyState === 'complete' && !!document.querySelector('.xterm-rows > div')"),
            what=f"the emulator of {win[1]}")
        return win

    def popout(self, app, page, sid):
        self.assertEqual(self.call(app, page, "zorva_term_popout", {"id": sid}), {"ok": None})
        win = app.wait_page(lambda u: u.startswith(f"zorva://localhost/terminal.html?id={sid}&"),
                            what="the terminal window")
        return self.ready(app, win)

    def rows(self, app, win):
        return app.evaluate(win, ROWS)

    def wait_row(self, app, win, wanted, timeout=20):
        return wait_until(lambda: wanted in (rows := self.rows(app, win)) and rows, timeout=timeout,
                          what=f"the row {wanted!r}")

    def go(self, app, win, sid, query):
        url = f"zorva://localhost/terminal.html?{query}"
        app.evaluate(win, f"(location.href = {json.dumps(url)}, 1)")
        win = app.wait_page(lambda u: u == url, what=url)
        return self.ready(app, win)

    def stty_size(self, app, page, sid, key):
        """(rows, cols) as the session's shell sees them."""
        self.marks = getattr(self, "marks", 0) + 1
        mark = f"SIZE{self.marks}"
        self.call(app, page, "zorva_term_input",
                  {"id": sid, "data": f"echo \"{mark}\"\"=$(stty size)\"\r"})
        found = wait_until(lambda: re.search(rf"{mark}=(\d+) (\d+)\r",
                                             app.evaluate(page, f"kit.text({json.dumps(key)})")),
                           what=f"the size {mark}")
        return int(found.group(1)), int(found.group(2))

    # ----- header and keys

    def test_header_title_and_keys(self):
        app, page = self.start()
        sid = self.open_session(app, page)
        win = self.popout(app, page, sid)
        self.assertEqual(app.evaluate(win, "document.title"), "Terminal · ZORVA")
        self.assertEqual(app.evaluate(win, "document.getElementById('title').textContent"),
                         f"bash · {self.home_name}")
        chrome = app.evaluate(win, """(() => {
            const h = document.querySelector('header'), t = document.getElementById('title');
            const d = document.getElementById('dock'), s = getComputedStyle(document.getElementById('screen'));
            return {
              plain: document.documentElement.classList.contains('plain'),
              drag: [h.hasAttribute('data-zorva-drag-region'), t.hasAttribute('data-zorva-drag-region')],
              height: h.getBoundingClientRect().height, left: getComputedStyle(h).paddingLeft,
              titleEvents: getComputedStyle(t).pointerEvents,
              dock: {hidden: d.hidden, shown: d.getBoundingClientRect().width > 0, text: d.textContent.trim()},
              inset: [s.top, s.right, s.bottom, s.left],
              order: [...h.children].map(e => e.id),
            };
        })()""")
        self.assertEqual(chrome, {
            "plain": True, "drag": [True, True], "height": 38, "left": "12px", "titleEvents": "none",
            "dock": {"hidden": False, "shown": True, "text": "Al panel"},
            "inset": ["8px", "6px", "6px", "14px"], "order": ["title", "outside", "dock"],
        })
        # The outside key names the terminal that would open, without a key hint here.
        self.assertEqual(wait_until(lambda: app.evaluate(win, """(() => {
            const o = document.getElementById('outside');
            return o.title !== 'Abrir en tu terminal (⌥⌘T)' && [o.title, o.getAttribute('aria-label')];
        })()"""), what="the outside key's name"), ["Abrir en kitty", "Abrir en kitty"])

        # The title and the dock key follow the address.
        cases = [
            (f"id={sid}&title=zsh+%C2%B7+caf%C3%A9&solo=0", "zsh · café", False),
            (f"id={sid}&solo=1", "Terminal", True),
            (f"id={sid}&title=&solo=1", "Terminal", True),
            (f"id={sid}&title=t&solo=yes", "t", False),
            (f"id={sid}", "Terminal", False),
        ]
        for query, title, hidden in cases:
            with self.subTest(query=query):
                win = self.go(app, win, sid, query)
                self.assertEqual(app.evaluate(win, """(() => {
                    const d = document.getElementById('dock');
                    return [document.getElementById('title').textContent, d.hidden,
                            d.getBoundingClientRect().width > 0];
                })()"""), [title, hidden, not hidden])

    # ----- the tie to the session

    def test_the_emulator_fits_the_window_and_the_shell_follows(self):
        app, page = self.start()
        sid = self.open_session(app, page, key="p")
        self.popout(app, page, sid)
        win = app.wait_page(lambda u: u.startswith(f"zorva://localhost/terminal.html?id={sid}&"))
        wid = wait_until(lambda: app.x_windows(f"bash · {self.home_name}"), what="its X window")[0]

        def shown_rows():
            return app.evaluate(win, "document.querySelectorAll('.xterm-rows > div').length")
        # Opened at 80 x 24, the session takes the size the window's emulator fits to.
        rows, cols = wait_until(lambda: (size := self.stty_size(app, page, sid, "p"))[1] != 80 and size,
                                what="the fitted size")
        # (The rows the 860 x 520 window fits under its menu bar happen to be about 24;
        # the columns show the fit.)
        self.assertEqual(rows, shown_rows())
        self.assertGreater(cols, 80)
        # A smaller window: the emulator fits again and the shell is told.
        r = app.desktop.run("xdotool", "windowsize", str(wid), "500", "300")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: shown_rows() < rows, what="fewer rows")
        small = wait_until(lambda: (size := self.stty_size(app, page, sid, "p"))[0] == shown_rows()
                           and size, what="the smaller size to reach the shell")
        self.assertLess(small[1], cols)

    def test_an_attach_that_fails_is_written_into_the_emulator(self):
        app, page = self.start()
        # A window whose session is closed while the window is being built stays,
        # with its session gone. Popout and close are sent together until that happens.
        win = None
        for attempt in range(60):
            sid = self.open_session(app, page)
            app.evaluate(page, """(async () => {
                const popout = kit.call('zorva_term_popout', {id: %d});
                const close = kit.call('zorva_term_close', {id: %d});
                return [await popout, await close];
            })()""" % (sid, sid), await_promise=True)
            time.sleep(0.3)
            found = [p for p in app.pages() if p[1].startswith(f"zorva://localhost/terminal.html?id={sid}&")]
            if found and self.call(app, page, "zorva_term_list")["ok"] == []:
                win = found[0]
                break
        self.assertIsNotNone(win, "no window outlived its session")
        self.ready(app, win)
        rows = self.wait_row(app, win, GONE)
        self.assertEqual(rows[:2], ["", GONE])

    def test_typing_in_the_window_runs_in_the_session(self):
        app, page = self.start(wm=True)
        sid = self.open_session(app, page, key="panel")
        win = self.popout(app, page, sid)
        wid = wait_until(lambda: app.x_windows(f"bash · {self.home_name}"), what="its X window")[0]
        r = app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: app.evaluate(
            win, "document.hasFocus() && document.activeElement.classList.contains('xterm-helper-textarea')"),
            what="the emulator to have the keyboard")
        wait_until(lambda: any(row.endswith("$") or row.endswith("#") for row in self.rows(app, win)),
                   what="the prompt")
        r = app.desktop.run("xdotool", "type", "--delay", "15", 'echo TY""PED-$((6*7))')
        self.assertEqual(r.returncode, 0, r.stderr)
        app.desktop.run("xdotool", "key", "Return")
        self.wait_row(app, win, "TYPED-42")
        # The same output reaches the project page's channel of the session.
        wait_until(lambda: "TYPED-42\r\n" in app.evaluate(page, "kit.text('panel')"), what="the panel's copy")

        def click(key):
            x, y = app.evaluate(win, f"""(() => {{
                // The page starts below the window's menu bar.
                const r = document.getElementById('{key}').getBoundingClientRect();
                return [Math.round(r.left + r.width / 2), Math.round(outerHeight - innerHeight + r.top + r.height / 2)];
            }})()""")
            r = app.desktop.run("xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1")
            self.assertEqual(r.returncode, 0, r.stderr)

        # The outside key opens the session's folder outside; the emulator keeps the keyboard.
        cwd_file = os.path.join(self.tmp, "kitty.cwd")
        click("outside")
        def started_in():
            try:
                with open(cwd_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return None
        self.assertEqual(wait_until(started_in, what="the outside terminal"), os.path.realpath(app.home))
        wait_until(lambda: app.evaluate(win, "document.activeElement.classList.contains('xterm-helper-textarea')"),
                   what="the keyboard back in the emulator")

        # A look stored while the window is in the background arrives when it gets the focus.
        main = app.x_windows()[0]
        app.desktop.run("xdotool", "windowactivate", "--sync", str(main))
        wait_until(lambda: not app.evaluate(win, "document.hasFocus()"), what="main to take the focus")
        self.assertEqual(self.call(app, page, "zorva_term_look_set", {"look": LOOK_DARK}), {"ok": None})
        app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
        wait_until(lambda: app.evaluate(win, SHOWN)["text"] == "rgb(230, 231, 225)", timeout=1.0,
                   what="the look on focus")

        # The dock key sends the session back to the panel.
        click("dock")
        wait_until(lambda: not app.x_windows(f"bash · {self.home_name}"), what="the window to go")
        listed = self.call(app, page, "zorva_term_list")["ok"]
        self.assertEqual([(s["id"], s["window"], s["alive"]) for s in listed], [(sid, False, True)])

    def test_a_scroll_the_user_did_not_make_leaves_the_view_at_the_end(self):
        """The browser tells a clamped scroll position as a scroll event of the
        emulator's viewport; one that no wheel, key or press came before (here the
        position set from a script, as the browser sets it) leaves the view at the end
        of the output. The real wheel still scrolls it up."""
        app, page = self.start()
        sid = self.open_session(app, page)
        win = self.popout(app, page, sid)
        self.call(app, page, "zorva_term_input", {"id": sid, "data": "seq 1 400; echo EN''D\r"})
        wait_until(lambda: len(rows := [r for r in self.rows(app, win) if r]) >= 2 and rows[-2] == "END"
                   and rows[-1].endswith(("$", "#")), what="the output's end in the view")
        stray = app.evaluate(win, """(async () => {
          const vp = document.querySelector('.xterm-viewport');
          const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
          const scrolled = new Promise(r => vp.addEventListener('scroll', r, {once: true}));
          vp.scrollTop = 0;
          await scrolled; await frames();
          return [...document.querySelectorAll('.xterm-rows > div')]
            .map(d => d.textContent.replace(/\u00a0/g, ' ').trimEnd()).filter(Boolean).slice(-2);
        })()""", await_promise=True)
        self.assertEqual(stray[0], "END")
        wid = wait_until(lambda: app.x_windows(f"bash · {self.home_name}"), what="its X window")[0]
        x, y = app.evaluate(win, """(() => { const r = document.getElementById('screen').getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(outerHeight - innerHeight + r.top + r.height / 2)];
        })()""")
        r = app.desktop.run("xdotool", "mousemove", "--window", str(wid), str(x), str(y),
                            "click", "--repeat", "15", "--delay", "30", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: "END" not in self.rows(app, win), what="the wheel to scroll the view up")

    # ----- the look

    def test_the_fallback_look_follows_a_light_system(self):
        self.check_fallback("light", None)

    def test_the_fallback_look_follows_a_dark_system(self):
        self.check_fallback("dark", "Adwaita:dark")

    def check_fallback(self, scheme, gtk_theme):
        app, page = self.start(env_extra={"GTK_THEME": gtk_theme})
        sid = self.open_session(app, page)
        win = self.popout(app, page, sid)
        self.call(app, page, "zorva_term_input", {"id": sid, "data": "printf '\\033[31mRED\\033[0m\\n'\r"})
        self.wait_row(app, win, "RED")
        shown = app.evaluate(win, SHOWN)
        want = FALLBACK[scheme]
        self.assertEqual(shown["text"], want["foreground"])
        # The emulator's area wears its own background, whatever the page around it.
        self.assertEqual(shown["screen"], want["background"])
        self.assertEqual(shown["font"], FONT)
        # The fallback has no palette: red is the emulator's own (#cc0000).
        self.assertEqual(shown["red"], "rgb(204, 0, 0)")
        # The page around the emulator keeps its own dark colours.
        self.assertIsNone(shown["scheme"])
        self.assertEqual(shown["vars"], PAGE_DARK)
        self.assertEqual(shown["body"], rgb("#1d1f1d"))
        styles = app.evaluate(win, "[...document.querySelectorAll('style')].map(s => s.textContent).join('\\n')")
        self.assertIn(f"background-color: {want['cursor']}; color: {want['accent']};", styles)

    def test_a_stored_look_reaches_an_open_window(self):
        app, page = self.start()
        sid = self.open_session(app, page)
        win = self.popout(app, page, sid)
        self.call(app, page, "zorva_term_input", {"id": sid, "data": "printf '\\033[31mRED\\033[0m\\n'\r"})
        self.wait_row(app, win, "RED")

        def expect(look):
            t = look["theme"]
            return {
                "scheme": look["scheme"], "colorScheme": look["scheme"],
                "vars": {"--bg": t["background"], "--fg": t["foreground"], "--muted": look["muted"],
                         "--line": look["line"], "--hover": look["hover"]},
                "body": t["background"], "screen": t["background"], "title": t["foreground"], "key": look["muted"],
                "border": look["line"], "text": t["foreground"], "font": look["font"], "red": rgb(t["red"]),
            }

        for look in (LOOK_LIGHT, LOOK_DARK):
            with self.subTest(scheme=look["scheme"]):
                self.assertEqual(self.call(app, page, "zorva_term_look_set", {"look": look}), {"ok": None})
                stored = time.monotonic()
                wait_until(lambda: app.evaluate(win, SHOWN)["text"] == look["theme"]["foreground"],
                           timeout=4, interval=0.05, what="the stored look")
                took = time.monotonic() - stored
                # The page asks every 3 s; the bound allows for one ask's own round trip.
                self.assertLess(took, 3.5)
                self.assertEqual(app.evaluate(win, SHOWN), expect(look))

        # Values that are no look (no theme) are stored but leave the window as it is.
        for stored_value in ({"scheme": "light"}, None, "dark"):
            with self.subTest(stored=stored_value):
                self.assertEqual(self.call(app, page, "zorva_term_look_set", {"look": stored_value}),
                                 {"ok": None})
                time.sleep(3.5)
                self.assertEqual(app.evaluate(win, SHOWN), expect(LOOK_DARK))


    def test_the_page_takes_the_values_of_the_shared_table(self):
        """The page's own filter of stored values, run in the real web view, against the
        table that the native look filter is held to (tests/unit/terminal_look_test.cpp):
        CSS Color 4 forms pass, anything that could fetch or leave its property does not,
        nor a quoted font name holding its own quote."""
        app, page = self.start()
        win = self.popout(app, page, self.open_session(app, page))
        with open(os.path.join(FIXTURES, "css_values.json")) as f:
            table = json.load(f)
        got = app.evaluate(win, f"""(() => {{
            const t = {json.dumps(table)};
            return {{colours: t.colours.map(c => lookValues.colour(c[0])),
                     fonts: t.fonts.map(c => lookValues.fontList(c[0]))}};
        }})()""")
        for kind in ("colours", "fonts"):
            wrong = [(text, want) for (text, want), have in zip(table[kind], got[kind]) if have != want]
            self.assertEqual(wrong, [], f"{kind} the page judges otherwise than the table")

        # Stored by a page, an oklch() look is painted: its colours, not the fallback's.
        look = json.loads(json.dumps(LOOK_DARK))
        look["theme"].update(background="oklch(0.25 0.02 150)", foreground="oklch(0.93 0.03 130)")
        look["line"] = "color-mix(in oklab, white 8%, transparent)"
        self.assertEqual(self.call(app, page, "zorva_term_look_set", {"look": look}), {"ok": None})
        probe = """(v => { const i = document.createElement('i'); i.style.color = v;
            document.body.appendChild(i); const c = getComputedStyle(i).color; i.remove();
            return c; })"""
        want_bg = app.evaluate(win, f"{probe}({json.dumps(look['theme']['background'])})")
        want_fg = app.evaluate(win, f"{probe}({json.dumps(look['theme']['foreground'])})")
        self.assertNotEqual(want_bg, FALLBACK["dark"]["background"])
        wait_until(lambda: app.evaluate(win, SHOWN)["body"] == want_bg, timeout=5,
                   what="the oklch background")
        shown = app.evaluate(win, SHOWN)
        self.assertEqual(shown["screen"], want_bg)
        self.assertEqual(shown["title"], want_fg)
        self.assertEqual(shown["vars"]["--line"], look["line"])

        # A stored value that is no object is handed out as it came, and the window
        # ignores it: it keeps the look it wears.
        for value in ("url(http://127.0.0.1:9/beacon)", ["url(http://127.0.0.1:9/beacon)"], 7):
            with self.subTest(stored=value):
                self.assertEqual(self.call(app, page, "zorva_term_look_set", {"look": value}),
                                 {"ok": None})
                self.assertEqual(app.evaluate(win, "__zorvaBridge.invoke('zorva_term_look_get', {})",
                                              await_promise=True), value)
        self.assertEqual(app.evaluate(win, SHOWN)["body"], want_bg)

    def test_a_hidden_window_asks_for_no_look(self):
        app, page = self.start(wm=True)
        sid = self.open_session(app, page)
        win = self.popout(app, page, sid)
        wid = wait_until(lambda: app.x_windows(f"bash · {self.home_name}"), what="its X window")[0]
        r = app.desktop.run("xdotool", "windowminimize", "--sync", str(wid))
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: app.evaluate(win, "document.hidden"), what="the page to be hidden")
        self.assertEqual(self.call(app, page, "zorva_term_look_set", {"look": LOOK_LIGHT}), {"ok": None})
        time.sleep(4)
        self.assertEqual(app.evaluate(win, SHOWN)["scheme"], None, "a hidden page asked for the look")
        app.desktop.run("xdotool", "windowmap", "--sync", str(wid))
        wait_until(lambda: not app.evaluate(win, "document.hidden"), what="the page to be visible")
        shown = time.monotonic()
        wait_until(lambda: app.evaluate(win, SHOWN)["scheme"] == "light", timeout=4, interval=0.05,
                   what="the look once visible")
        self.assertLess(time.monotonic() - shown, 3.5)


if __name__ == "__main__":
    unittest.main()
