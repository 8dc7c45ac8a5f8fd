"""The terminal panel and the terminal window page under what real use throws at them,
in real windows with real bash: a page that stays busy long enough for the native side
to drop its subscription gets its output back by itself (once, in order); the shell
learns the size of the screen that shows it, also when the emulator's size did not
change; the front tab's session closed elsewhere; a stored panel height taller than the
window; a strip of more tabs than fit; and wide characters (emoji, CJK, combining
marks) where the shell counts them.

The stand-in's room pages record the command calls they make (the page script wraps
the bridge's invoke before the panel starts; the calls go through to the real
commands). A page's new channels are followed by wrapping the bridge's Channel
constructor, through which the pages make every channel they attach with."""
import json
import os
import re
import time
import unittest

from harness import E2ETest, wait_until
from test_panel import RECORDER
from test_recovery import regions


# Every channel the page makes from now on: when it was made, when its first message
# came, how many came, and when the native side ended it.
CHANNELS = """(() => {
  if (window.chans) return 1;
  window.chans = [];
  const b = window.__zorvaBridge, Base = b.Channel;
  b.Channel = class extends Base {
    constructor(take) {
      const rec = {made: Date.now(), first: 0, n: 0, closed: 0};
      super(function (m) {
        rec.n++;
        if (!rec.first) rec.first = Date.now();
        return take(m);
      });
      chans.push(rec);
      this.rec = rec;
    }
    set onclose(fn) { this.closeFn = fn; }
    get onclose() {
      const fn = this.closeFn, rec = this.rec;
      return typeof fn !== 'function' ? fn : function () { rec.closed = Date.now(); return fn(); };
    }
  };
  return 1;
})()"""

# Keeps the page's script thread busy for 5 s, from a timer so the call returns at once.
BUSY = """(setTimeout(() => {
  window.busyStart = Date.now();
  const t = Date.now() + 5000;
  while (Date.now() < t);
  window.busyEnd = Date.now();
}, 0), 1)"""

PANEL = "#zorva-term .mt-screen.on"
WINDOW = "#screen"

# What the emulator in `box` shows, row by row.
def rows_of(box):
    return (f"[...document.querySelectorAll('{box} .xterm-rows > div')]"
            ".map(d => d.textContent.replace(/\\u00a0/g, ' ').trimEnd())")


# The whole buffer of the emulator in `box`, read as a user would by scrolling it: the
# rows at the top of its scrollback, the rows at the bottom, and how many lines it holds.
def buffer_ends(box):
    return f"""(async () => {{
  const vp = document.querySelector('{box} .xterm-viewport');
  const rows = () => {rows_of(box)};
  const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  const row = document.querySelector('{box} .xterm-rows > div').getBoundingClientRect().height;
  // A scroll the page itself makes may be taken back by the view's guard when the
  // browser's own event for it comes late (the guard keeps a view at the end where
  // no user scrolled): the script asks again until the view is where it asked.
  const scrollTo = async (where, there) => {{
    for (let i = 0; i < 20; i++) {{
      vp.scrollTop = where(); vp.dispatchEvent(new Event('scroll')); await frames(); await frames();
      if (there()) return;
    }}
  }};
  await scrollTo(() => 0, () => vp.scrollTop === 0);
  const top = rows();
  await scrollTo(() => vp.scrollHeight, () => vp.scrollTop + vp.clientHeight >= vp.scrollHeight - 1);
  const bottom = rows();
  const area = document.querySelector('{box} .xterm-scroll-area').getBoundingClientRect().height;
  return {{top, bottom, lines: Math.round(area / row)}};
}})()"""


def number(row):
    m = re.match(r"\s*(\d+)\s+y+$", row)
    return int(m.group(1)) if m else None


class TerminalRecoveryTest(E2ETest):
    def start(self, query="", wm=False):
        if wm:
            self.desktop.start_window_manager()
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project)
        env, self.log = self.standin_env(room_roots=self.project)
        self.bash_shells(env)
        env["PS1"] = "$ "
        env["HISTFILE"] = "/dev/null"
        env["ZORVA_STANDIN_PAGE_SCRIPT"] = RECORDER
        app = self.start_app(env=env)
        main = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        start = self.log.events("start")[0]
        self.room_port = start["rooms"][0]["port"]
        self.main_wid = wait_until(lambda: app.x_windows(), what="the main window")[0]
        url = f"http://127.0.0.1:{self.room_port}/{query}"
        app.evaluate(main, f"(location.href = {json.dumps(url)}, 1)")
        page = app.wait_page(lambda u: u == url, what=url)
        self.loaded(app, page)
        return app, page

    def loaded(self, app, page):
        wait_until(lambda: self.quiet(app, page, "document.readyState") == "complete",
                   what=f"{page[1]} to load")

    def quiet(self, app, page, expression, await_promise=False):
        try:
            return app.evaluate(page, expression, await_promise=await_promise)
        except (RuntimeError, OSError, ConnectionError, TimeoutError):
            return None

    def call(self, app, page, cmd, args):
        return app.evaluate(page, f"__zorvaBridge.invoke({json.dumps(cmd)}, {json.dumps(args)})"
                                  ".then(v => ({ok: v}), e => ({error: String(e)}))", await_promise=True)

    def calls(self, app, page, cmd):
        return app.evaluate(page, f"rec.filter(c => c.cmd === {json.dumps(cmd)}).map(c => c.args)")

    def toggle(self, app, page):
        app.evaluate(page, "window.__zorvaTerminal.toggle()", await_promise=True)

    def create(self, app, page):
        app.evaluate(page, "window.__zorvaTerminal.create()", await_promise=True)

    def front(self, app, page):
        return app.evaluate(page, "Number(document.querySelector('#zorva-term .mt-tab.on').dataset.id)")

    def rows(self, app, page, box):
        return self.quiet(app, page, rows_of(box)) or []

    def wait_rows(self, app, page, box, pattern, timeout=20):
        """The first match of `pattern` in the emulator's rows."""
        def found():
            for row in self.rows(app, page, box):
                m = re.search(pattern, row)
                if m:
                    return m
            return None
        return wait_until(found, timeout=timeout, what=f"{pattern!r} in {box} of {page[1]}")

    def type_in(self, app, page, sid, text):
        self.assertEqual(self.call(app, page, "zorva_term_input", {"id": sid, "data": text}), {"ok": None})

    def popout(self, app, page, sid):
        self.assertEqual(self.call(app, page, "zorva_term_popout", {"id": sid}), {"ok": None})
        win = app.wait_page(lambda u: u.startswith(f"zorva://localhost/terminal.html?id={sid}&"),
                            what="the terminal window")
        wait_until(lambda: self.quiet(
            app, win, "document.readyState === 'complete' && !!document.querySelector('.xterm-rows > div')"),
            what="the window's emulator")
        return win

    def stty_size(self, app, page, sid, box, mark):
        self.type_in(app, page, sid, f"echo {mark}''=$(stty size)\r")
        m = self.wait_rows(app, page, box, mark + r"=(\d+) (\d+)")
        return int(m.group(1)), int(m.group(2))

    def wait_stty_rows(self, app, page, sid, box, what):
        """Asks the shell its size until its rows are the rows the screen shows; the
        last answer and the rows shown."""
        asked = []

        def agrees():
            size = self.stty_size(app, page, sid, box, f"{what}{len(asked)}x")
            asked.append(size)
            return size[0] == self.shown_rows(app, page, box)
        try:
            wait_until(agrees, timeout=10, interval=0.3, what=f"{what}: the shell to have the screen's size")
        except AssertionError:
            self.fail(f"{what}: the shell says {asked[-1] if asked else None}, "
                      f"the screen shows {self.shown_rows(app, page, box)} rows")
        return asked[-1]

    def shown_rows(self, app, page, box):
        return app.evaluate(page, f"document.querySelectorAll('{box} .xterm-rows > div').length")

    # ------------------------------------------------------------------ dropped pages
    def test_a_page_dropped_for_staying_behind_gets_its_output_back(self):
        app, page = self.start()
        app.evaluate(page, CHANNELS)
        self.toggle(app, page)
        panel_sid = self.front(app, page)
        window_sid = self.call(app, page, "zorva_term_open", {"cols": 80, "rows": 24})["ok"]["id"]
        win = self.popout(app, page, window_sid)
        app.evaluate(win, CHANNELS)
        for where, target, sid, box in (("panel", page, panel_sid, PANEL), ("window", win, window_sid, WINDOW)):
            with self.subTest(where=where):
                made = app.evaluate(target, "chans.length")
                # 18 MB of numbered lines, each shorter than a row, so that the replay's
                # 256 KiB hold fewer lines than the emulator keeps; then a mark.
                self.type_in(app, page, sid, "yes $(printf 'y%.0s' {1..80}) | head -n 200000 | nl; "
                                             "echo str''eamed\r")
                app.evaluate(target, BUSY)
                # The page is its own again, the native side gave up on its channel while
                # it was busy, and a new channel brings the output.
                wait_until(lambda: self.quiet(app, target, "window.busyEnd > 0 && chans.length > "
                                                           f"{made} && chans[chans.length - 1].n > 0"),
                           timeout=30, what=f"{where}: output on a new channel")
                self.wait_rows(app, target, box, r"^streamed$")
                times = app.evaluate(target, "[busyStart, busyEnd, chans[chans.length - 1].made, "
                                             "chans[chans.length - 1].first]")
                print(f"{where}: busy for {times[1] - times[0]} ms; {times[2] - times[1]} ms after the "
                      f"page was free again it followed anew, {times[3] - times[1]} ms after it the "
                      f"output flowed again", flush=True)
                # Live output follows.
                self.type_in(app, page, sid, "echo aft''er-drop\r")
                self.wait_rows(app, target, box, r"^after-drop$")
                # The emulator holds each line once, in order, with none missing: from the
                # oldest numbered line it keeps to the newest, one line per number.
                ends = app.evaluate(target, buffer_ends(box), await_promise=True)
                top = [(i, n) for i, n in enumerate(map(number, ends["top"])) if n is not None]
                bottom = [(i, n) for i, n in enumerate(map(number, ends["bottom"])) if n is not None]
                self.assertTrue(top and bottom, ends)
                (top_at, oldest), (newest_at, newest) = top[0], bottom[-1]
                self.assertEqual(newest, 200000)
                self.assertEqual(newest - oldest, ends["lines"] - len(ends["bottom"]) + newest_at - top_at,
                                 (ends["top"][:4], ends["bottom"], ends["lines"]))

        # Dropped again soon after: the panel waits a little before it follows again,
        # so a page that cannot keep up does not spin on replays.
        made = app.evaluate(page, "chans.length")
        self.type_in(app, page, panel_sid, "yes | nl\r")
        self.wait_rows(app, page, PANEL, r"^\s*\d{5,}\s+y$")
        app.evaluate(page, BUSY)
        wait_until(lambda: self.quiet(app, page, f"chans.length > {made} && chans[{made}].n > 0"),
                   timeout=30, what="the panel to follow again after a second drop")
        closed, again = app.evaluate(page, f"[chans[{made - 1}].closed, chans[{made}].made]")
        print(f"panel, second drop: followed anew {again - closed} ms after it was told", flush=True)
        self.assertGreaterEqual(again - closed, 250)
        self.assertLess(again - closed, 5000)
        self.type_in(app, page, panel_sid, "\x03")

    def test_a_session_closed_while_its_page_was_dropped_is_not_followed_again(self):
        app, page = self.start()
        self.toggle(app, page)
        sid = self.front(app, page)
        self.type_in(app, page, sid, "yes | nl\r")
        self.wait_rows(app, page, PANEL, r"^\s*\d{5,}\s+y$")
        wait_until(lambda: len(regions(app.pid)) == 1, what="the panel's channel region")
        # Busy, and right after it (before the page hears that its channel ended) the
        # session is closed, as another page could have done meanwhile.
        app.evaluate(page, BUSY.replace("window.busyEnd = Date.now();", f"""window.busyEnd = Date.now();
          __zorvaBridge.invoke('zorva_term_close', {{id: {sid}}});"""))
        # The native side gives up on the busy page's channel (its region goes).
        wait_until(lambda: not regions(app.pid), timeout=15, what="the busy page's channel to end")
        wait_until(lambda: self.quiet(app, page, "window.busyEnd > 0 && "
                                                 "!document.querySelector('#zorva-term .mt-tab')"),
                   timeout=30, what="the closed session's tab to go")
        time.sleep(2)  # time for a loop to show, were there one
        attaches = [c["id"] for c in self.calls(app, page, "zorva_term_attach")]
        self.assertEqual(attaches.count(sid), 2, attaches)
        self.assertFalse(regions(app.pid))

    # ------------------------------------------------------------------ sizes
    def test_the_shell_gets_the_size_of_the_screen_that_shows_it(self):
        app, page = self.start()
        self.toggle(app, page)
        first = self.front(app, page)
        for case in ("dock", "show"):
            with self.subTest(case=case):
                if case == "dock":
                    # Moved to a window by the panel's key (the shell takes the window's
                    # size) and back by the window's.
                    app.evaluate(page, "(document.querySelector('#zorva-term .surface-mode.window').click(), 1)")
                    win = app.wait_page(lambda u: u.startswith(f"zorva://localhost/terminal.html?id={first}&"),
                                        what="the terminal window")
                    wait_until(lambda: self.quiet(app, win, "!!document.querySelector('.xterm-rows > div')"),
                               what="the window's emulator")
                    self.wait_stty_rows(app, win, first, WINDOW, "inwin")
                    # The window may go before it answers.
                    self.quiet(app, win, "(document.getElementById('dock').click(), 1)")
                    wait_until(lambda: self.quiet(app, page, f"!!document.querySelector('{PANEL}') && "
                                                             "!document.querySelector('#zorva-term .mt-away')"),
                               timeout=10, what="the panel to show the session again")
                else:
                    # Another page drew the session at another size while a second tab
                    # was in front; the first is shown again.
                    self.create(app, page)
                    self.assertEqual(self.call(app, page, "zorva_term_resize",
                                               {"id": first, "cols": 91, "rows": 31}), {"ok": None})
                    app.evaluate(page, f"(document.querySelector('#zorva-term .mt-tab[data-id=\"{first}\"]')"
                                       ".click(), 1)")
                    wait_until(lambda: self.front(app, page) == first, what="the first tab in front")
                size = self.wait_stty_rows(app, page, first, PANEL, case)
                self.assertNotEqual(size, (31, 91))

    # ------------------------------------------------------------------ tabs
    def test_the_front_tab_closed_elsewhere_shows_the_next_tab(self):
        app, page = self.start()
        self.toggle(app, page)
        first = self.front(app, page)
        self.type_in(app, page, first, "echo fir''st-tab\r")
        self.wait_rows(app, page, PANEL, r"first-tab")
        self.create(app, page)
        gone = self.front(app, page)
        self.assertNotEqual(gone, first)
        # Closed without the panel's cross, as another page would.
        self.assertEqual(self.call(app, page, "zorva_term_close", {"id": gone}), {"ok": None})
        wait_until(lambda: self.quiet(app, page, "document.querySelectorAll('#zorva-term .mt-tab').length") == 1,
                   timeout=10, what="the closed tab to go")
        self.assertEqual(self.front(app, page), first)
        self.wait_rows(app, page, PANEL, r"first-tab", timeout=5)

    def test_a_full_strip_keeps_the_front_tab_in_sight_and_scrolls_with_the_wheel(self):
        app, page = self.start()
        self.toggle(app, page)
        for _ in range(19):
            self.create(app, page)
        where = """(() => {
          const strip = document.querySelector('#zorva-term .mt-tabs').getBoundingClientRect();
          const tab = document.querySelector('#zorva-term .mt-tab.on').getBoundingClientRect();
          const s = document.querySelector('#zorva-term .mt-tabs');
          return {inSight: tab.left >= strip.left - 1 && tab.right <= strip.right + 1,
                  scroll: s.scrollLeft, overflow: s.scrollWidth > s.clientWidth,
                  x: Math.round(strip.left + strip.width / 2),
                  y: Math.round(outerHeight - innerHeight + strip.top + strip.height / 2)};
        })()"""
        wait_until(lambda: self.quiet(app, page, "document.querySelectorAll('#zorva-term .mt-tab').length") == 20,
                   what="twenty tabs")
        now = app.evaluate(page, where)
        self.assertTrue(now["overflow"], now)
        self.assertTrue(now["inSight"], now)
        # The wheel over the strip moves it back towards the first tab, and on again.
        for button, moved in (("4", lambda a, b: b < a), ("5", lambda a, b: b > a)):
            before = app.evaluate(page, where)["scroll"]
            r = app.desktop.run("xdotool", "mousemove", "--window", str(self.main_wid), str(now["x"]),
                                str(now["y"]), "click", "--repeat", "3", button)
            self.assertEqual(r.returncode, 0, r.stderr)
            wait_until(lambda: moved(before, app.evaluate(page, where)["scroll"]), timeout=5,
                       what=f"the strip to scroll with wheel button {button}")

    # ------------------------------------------------------------------ panel height
    def test_a_stored_height_taller_than_the_window_leaves_the_head_reachable(self):
        app, page = self.start(wm=True)
        app.evaluate(page, "(localStorage.setItem('zorva.app.terminalHeight', '5000'), "
                           "localStorage.setItem('zorva.app.terminalOpen', '1'), location.reload(), 1)")
        wait_until(lambda: self.quiet(app, page, f"!!document.querySelector('{PANEL}')"),
                   what="the panel to reopen")
        laid = """(() => {
          const r = s => document.querySelector('#zorva-term ' + s).getBoundingClientRect();
          const head = r('.mt-head'), fold = r('.surface-mode.fold');
          const panel = document.getElementById('zorva-term').getBoundingClientRect().height;
          return {head: head.top, bottom: head.bottom, panel: Math.round(panel),
                  inner: innerHeight, fold: [Math.round(fold.left + fold.width / 2),
                                            Math.round(outerHeight - innerHeight + fold.top + fold.height / 2)],
                  stored: localStorage.getItem('zorva.app.terminalHeight'),
                  shell: document.querySelector('.shell').getBoundingClientRect().height};
        })()"""
        for height in (None, 640, 800):
            with self.subTest(window_height=height):
                if height is not None:
                    before = app.evaluate(page, "innerHeight")
                    r = app.desktop.run("xdotool", "windowsize", "--sync", str(self.main_wid), "1000", str(height))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    wait_until(lambda: app.evaluate(page, "innerHeight") != before, what="the window to change size")
                # The panel takes what a drag could give it, the head stays in the window.
                wait_until(lambda: (s := app.evaluate(page, laid))["head"] >= 0
                           and s["panel"] == s["inner"] - 220, timeout=5,
                           what=f"the panel laid out in the window: {app.evaluate(page, laid)}")
                state = app.evaluate(page, laid)
                self.assertLessEqual(state["bottom"], state["inner"])
                self.assertEqual(state["shell"], state["inner"] - state["panel"])
                self.assertEqual(state["stored"], "5000")
        # The fold key, clicked for real, closes the panel.
        fold = app.evaluate(page, laid)["fold"]
        r = app.desktop.run("xdotool", "mousemove", "--window", str(self.main_wid), str(fold[0]), str(fold[1]),
                            "click", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: app.evaluate(page, "localStorage.getItem('zorva.app.terminalOpen')") == "0",
                   timeout=5, what="the fold key to close the panel")
        self.assertEqual(app.evaluate(page, "localStorage.getItem('zorva.app.terminalHeight')"), "5000")

    # ------------------------------------------------------------------ wide characters
    def test_wide_characters_take_the_columns_the_shell_counts(self):
        app, page = self.start()
        self.toggle(app, page)
        panel_sid = self.front(app, page)
        window_sid = self.call(app, page, "zorva_term_open", {"cols": 80, "rows": 24})["ok"]["id"]
        win = self.popout(app, page, window_sid)
        # After a carriage return: the text, then where the cursor stands (1-based).
        cases = (("emoji", r"A\xf0\x9f\x98\x80B", 5),
                 ("cjk", r"A\xe4\xb8\xad\xe6\x96\x87B", 7),
                 ("combining", r"Ae\xcc\x81B", 4))
        for where, target, sid, box in (("panel", page, panel_sid, PANEL), ("window", win, window_sid, WINDOW)):
            for name, text, column in cases:
                with self.subTest(where=where, case=name):
                    mark = f"{where}{name}"
                    self.type_in(app, page, sid, f"printf '\\r{text}\\033[6n'; IFS='[;' read -rsdR _ _ c; "
                                                 f"echo; echo {mark}=$c\r")
                    got = self.wait_rows(app, target, box, mark + r"=(\d+)$")
                    self.assertEqual(int(got.group(1)), column)


if __name__ == "__main__":
    unittest.main()
