"""Fast terminal output in the real application: nothing a shell writes is lost on
its way into the emulator, in a panel tab and in a terminal window.

A file of numbered records (each begins with a private OSC sequence, `ESC ] 7777 ; n
BEL`, then a line of text) is `cat` by a real bash. Each page counts the records
xterm.js actually parsed: a handler for that OSC number, added to every emulator of
the page by wrapping `Terminal.prototype.write` (the page calls it through the
prototype, so the wrapper sees every write; the writes themselves go through
unchanged). Every record must arrive, once and in order; no write may be refused
(xterm.js throws and drops data once too much waits unparsed); the web process's
memory stays bounded meanwhile. `yes` runs for seconds and stops with Ctrl-C, and a
terminal window under heavy output stays attached while it is minimized.
"""
import json
import os
import sys
import time
import unittest

from harness import E2ETest, descendants, wait_until, web_processes
from test_terminal import PAGE_KIT, start_with_bash

# Counts, per page, the records every emulator of the page parsed, and the writes
# the emulator refused. Installed once the page has made its emulators.
COUNTER = """(() => {
  if (window.__flow) return 1;
  const f = window.__flow = {records: 0, next: 0, gaps: 0, ends: 0, refused: 0, errors: []};
  const hooked = new WeakSet();
  const write = Terminal.prototype.write;
  Terminal.prototype.write = function (data, callback) {
    if (!hooked.has(this)) {
      hooked.add(this);
      this.parser.registerOscHandler(7777, function (text) {
        if (text === 'end') { f.ends += 1; return true; }
        const n = Number(text);
        if (n !== f.next) f.gaps += 1;
        f.next = n + 1;
        f.records += 1;
        return true;
      });
    }
    try {
      return write.call(this, data, callback);
    } catch (e) {
      f.refused += 1;
      if (f.errors.length < 5) f.errors.push(String(e && e.message || e));
      throw e;
    }
  };
  return 1;
})()"""

FLOW = "({records: __flow.records, gaps: __flow.gaps, ends: __flow.ends, refused: __flow.refused, errors: __flow.errors})"

# The emulator's rows as drawn (the DOM renderer draws one element per row).
PANEL_ROWS = """[...document.querySelectorAll('#zorva-term .mt-screen.on .xterm-rows > div')]
  .map(d => d.textContent.replace(/\\u00a0/g, ' ')).join('\\n')"""
WINDOW_ROWS = """[...document.querySelectorAll('.xterm-rows > div')]
  .map(d => d.textContent.replace(/\\u00a0/g, ' ')).join('\\n')"""

MIB = 1 << 20
BIG_MIB = 240        # the file for the panel tab and the terminal window
MINIMIZED_MIB = 400  # the file shown in a minimized window
MINIMIZED_SECONDS = 6
LINE = 100           # bytes of one record, its line feed included
# How much a web process's resident memory may grow while output streams: a guard
# against runaway growth, such as a page queueing what it cannot parse in time (10 s
# of `yes` alone is gigabytes). What waits for a page is bounded (1 MiB for the
# session, a few deliveries on their way) and that bound is checked exactly in the
# session tests. The rest is texts already parsed that the page's collector has not
# yet taken back: sampled every half second it swings between about 150 and 460 MiB
# of growth for the same stream, depending on when the collector runs, so a tighter
# figure here would only measure the collector's timing.
MAX_WEB_GROWTH = 640 * MIB
# How long the stream may stand still before the test calls it stuck. Progress is
# counted on both ends: the records the page parsed and how far cat has read its
# file. A loaded machine can hold both for tens of seconds (a hidden page is drawn
# and scheduled last); a stuck stream stands still for good.
STALL_SECONDS = 180


def write_records(path, mib):
    """A file of mib MiB in records of LINE bytes; returns how many records."""
    count = mib * MIB // LINE
    with open(path, "w", encoding="ascii") as f:
        block = []
        for n in range(count):
            head = f"\x1b]7777;{n}\x07record {n} "
            block.append(head + "x" * (LINE - 1 - len(head)) + "\n")
            if len(block) == 8192:
                f.write("".join(block))
                block.clear()
        f.write("".join(block))
    assert os.path.getsize(path) == count * LINE
    return count


def read_position(app, path):
    """How far a process of the application's (the session's cat) has read path, or
    None when none has it open."""
    for pid in descendants(app.pid):
        folder = f"/proc/{pid}/fd"
        try:
            fds = os.listdir(folder)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"{folder}/{fd}") != path:
                    continue
                with open(f"/proc/{pid}/fdinfo/{fd}", encoding="ascii") as f:
                    for line in f:
                        if line.startswith("pos:"):
                            return int(line.split()[1])
            except (OSError, ValueError):
                continue
    return None


def rss(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class MemoryWatch:
    """The most any web process of the application grew since the watch began."""

    def __init__(self, app):
        self.app = app
        self.before = {p: rss(p) for p in web_processes(app)}
        self.most = 0

    def sample(self):
        for p in web_processes(self.app):
            self.most = max(self.most, rss(p) - self.before.get(p, 0))

    def text(self):
        return (f"web processes of {sorted(v // MIB for v in self.before.values())} MiB "
                f"grew by up to {self.most // MIB} MiB")


class FlowTest(E2ETest):
    def start(self, wm=False):
        if wm:
            self.desktop.start_window_manager()
        # A room page of a project folder: a page with the panel.
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project)
        env, self.log = self.standin_env(room_roots=self.project)
        app, page = start_with_bash(self, env, {"PS1": "$ "})
        room = f"http://127.0.0.1:{self.log.events('start')[0]['rooms'][0]['port']}/"
        app.evaluate(page, f"(location.href = {json.dumps(room)}, 1)")
        page = app.wait_page(lambda u: u == room, what="the room page")
        wait_until(lambda: app.evaluate(page, "document.readyState === 'complete' && "
                                              "typeof window.__zorvaTerminal === 'object'"),
                   what="the room page's panel")
        app.evaluate(page, PAGE_KIT)
        return app, page

    def call(self, app, page, cmd, args):
        return app.evaluate(page, f"kit.call({json.dumps(cmd)}, {json.dumps(args)})", await_promise=True)

    def type(self, app, page, sid, data):
        self.assertEqual(self.call(app, page, "zorva_term_input", {"id": sid, "data": data}), {"ok": None})

    def open_window(self, app, page):
        """A session of bash in its own terminal window; its page counts records."""
        sid = self.call(app, page, "zorva_term_open", {"cols": 100, "rows": 30})["ok"]["id"]
        self.assertEqual(self.call(app, page, "zorva_term_popout", {"id": sid}), {"ok": None})
        win = app.wait_page(lambda u: u.startswith(f"zorva://localhost/terminal.html?id={sid}&"),
                            what="the terminal window")
        wait_until(lambda: app.evaluate(
            win, "document.readyState === 'complete' && !!document.querySelector('.xterm-rows > div')"),
            what="the window's emulator")
        app.evaluate(win, COUNTER)
        return sid, win

    def open_panel(self, app, page):
        """The panel of the room page with one tab; the tab's session."""
        app.evaluate(page, "window.__zorvaTerminal.toggle()", await_promise=True)
        sid = wait_until(lambda: app.evaluate(
            page, "(document.querySelector('#zorva-term .mt-tab.on') || {dataset: {}}).dataset.id"),
            what="the panel's tab")
        wait_until(lambda: app.evaluate(page, "!!document.querySelector('#zorva-term .xterm-rows > div')"),
                   what="the panel's emulator")
        app.evaluate(page, COUNTER)
        return int(sid)

    def stream(self, app, page, win, sid, path, count, while_streaming=None):
        """cat of path in session sid; waits for the end mark in win's page, checking
        the web processes' memory meanwhile. Returns what win's page counted."""
        memory = MemoryWatch(app)
        self.type(app, page, sid, f"cat {path}; printf '\\033]7777;end\\007'\r")
        last, still = None, time.monotonic()
        while True:
            memory.sample()
            got = app.evaluate(win, FLOW)
            if got["ends"] or got["refused"]:
                break
            now = (got, read_position(app, path))
            if now != last:
                last, still = now, time.monotonic()
            # Progress, however slow under load, keeps the wait going; a stall ends it.
            self.assertLess(time.monotonic() - still, STALL_SECONDS,
                            f"no progress: {got}, cat at byte {now[1]}")
            if while_streaming:
                while_streaming(got)
            time.sleep(0.5)
        # A refused write may have taken the end mark along: what was parsed is final.
        self.assertEqual(got, {"records": count, "gaps": 0, "ends": 1, "refused": 0, "errors": []})
        self.assertLess(memory.most, MAX_WEB_GROWTH, memory.text())
        print(f"{path}: {memory.text()}", file=sys.stderr)
        return got

    def test_big_cat_reaches_panel_tab_and_window_whole(self):
        app, page = self.start()
        path = os.path.join(self.tmp, "records.txt")
        count = write_records(path, BIG_MIB)

        sid = self.open_panel(app, page)
        self.stream(app, page, page, sid, path, count)
        self.type(app, page, sid, "echo tab-$((6*7))\r")
        wait_until(lambda: "tab-42" in app.evaluate(page, PANEL_ROWS), what="the prompt after cat")

        wsid, win = self.open_window(app, page)
        self.stream(app, page, win, wsid, path, count)
        self.type(app, page, wsid, "echo window-$((6*7))\r")
        wait_until(lambda: "window-42" in app.evaluate(win, WINDOW_ROWS), what="the prompt after cat")

    def test_yes_then_ctrl_c_in_panel_tab_and_window(self):
        app, page = self.start()
        sid = self.open_panel(app, page)
        wsid, win = self.open_window(app, page)
        for where, s, target, rows in (("tab", sid, page, PANEL_ROWS), ("window", wsid, win, WINDOW_ROWS)):
            with self.subTest(where=where):
                memory = MemoryWatch(app)
                self.type(app, page, s, "yes\r")
                end = time.monotonic() + 10
                while time.monotonic() < end:
                    memory.sample()
                    time.sleep(0.5)
                self.type(app, page, s, "\x03")
                self.type(app, page, s, f"echo {where}-$((6*7))\r")
                wait_until(lambda: f"{where}-42" in app.evaluate(target, rows), timeout=60,
                           what="the prompt after Ctrl-C")
                got = app.evaluate(target, FLOW)
                self.assertEqual((got["refused"], got["errors"]), (0, []))
                self.assertLess(memory.most, MAX_WEB_GROWTH, memory.text())
                print(f"yes in the {where}: {memory.text()}", file=sys.stderr)
        # The session of each page is still attached: typed text still echoes.
        self.type(app, page, sid, "echo still-$((2+3))\r")
        wait_until(lambda: "still-5" in app.evaluate(page, PANEL_ROWS), what="the tab's echo")

    def test_minimized_window_under_heavy_output_stays_attached(self):
        app, page = self.start(wm=True)
        path = os.path.join(self.tmp, "records.txt")
        count = write_records(path, MINIMIZED_MIB)
        wsid, win = self.open_window(app, page)
        wid = wait_until(lambda: app.x_windows(f"bash · {os.path.basename(self.project)}"),
                         what="the terminal window")[0]
        seen = {}

        def minimized_for_a_while(got):
            now = time.monotonic()
            if "minimized" not in seen and got["records"] > 0:
                r = app.desktop.run("xdotool", "windowminimize", "--sync", str(wid))
                self.assertEqual(r.returncode, 0, r.stderr)
                wait_until(lambda: app.evaluate(win, "document.visibilityState") == "hidden",
                           timeout=60, what="the page to be hidden")
                seen["minimized"] = (now, app.evaluate(win, FLOW)["records"])
            elif "shown" not in seen and "minimized" in seen and now - seen["minimized"][0] >= MINIMIZED_SECONDS:
                seen["hidden"] = (app.evaluate(win, "document.visibilityState"), got["records"])
                r = app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
                self.assertEqual(r.returncode, 0, r.stderr)
                seen["shown"] = now

        self.stream(app, page, win, wsid, path, count, while_streaming=minimized_for_a_while)
        # The output went on into the hidden page all the while, and the page took it in.
        self.assertIn("shown", seen, "the stream ended before the window was shown again")
        state, records = seen["hidden"]
        self.assertEqual(state, "hidden")
        self.assertGreater(records, seen["minimized"][1])
        print(f"minimized for {MINIMIZED_SECONDS} s: {records - seen['minimized'][1]} records parsed "
              f"of {count}", file=sys.stderr)
        wait_until(lambda: app.evaluate(win, "document.visibilityState") == "visible", timeout=60,
                   what="the page shown")
        # Still attached, and drawing: the window shows what is typed next.
        self.type(app, page, wsid, "echo shown-$((6*7))\r")
        wait_until(lambda: "shown-42" in app.evaluate(win, WINDOW_ROWS), timeout=60, what="the echo")


if __name__ == "__main__":
    unittest.main()
