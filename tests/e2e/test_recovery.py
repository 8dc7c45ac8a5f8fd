"""What real use throws at the application, and how it comes back: a web process that
dies (killed while a session streams into its page), a page that keeps dying, the
menu's keys on a page that is still loading, F10 in a terminal, and exit signals that
come again while the application shuts down. Real windows under Xvfb and openbox,
real keys (xdotool), real bash."""
import http.server
import json
import os
import signal
import threading
import time
import unittest

from harness import E2ETest, alive, descendants, require, wait_until, web_processes
from test_terminal import PAGE_KIT, start_with_bash

NOTICE = "Esta página dejó de funcionar varias veces seguidas."
# What the emulator rows of a terminal window show, as drawn.
WINDOW_ROWS = """[...document.querySelectorAll('#screen .xterm-rows > div')]
  .map(d => d.textContent.replace(/\\u00a0/g, ' ')).join('\\n')"""


def regions(pid):
    """Inodes of the channel regions mapped in process pid."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return {line.split()[4] for line in f if "memfd:zorva-channel" in line}
    except OSError:
        return set()


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def kill_web_process(app, pid):
    """Kills a web process of the application and waits until the application has
    noticed; the inspector connections to its pages die with it (a page loaded anew
    comes back under the same inspector address, and one asked before it is there
    would wait for an answer that never comes)."""
    deaths = app.stderr_text().count("crashed")
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the web process to be collected")
    try:
        wait_until(lambda: app.stderr_text().count("crashed") > deaths, timeout=5,
                   what="the application's notice of the death")
    except AssertionError:
        pass  # the checks that follow say what did not happen
    for session in app._sessions.values():
        session.close()
    app._sessions.clear()


def process_sharing(app, inode):
    """The web process that maps the channel region `inode`: the one behind the page
    that region's channel delivers to."""
    found = [p for p in web_processes(app) if inode in regions(p)]
    return found[0] if len(found) == 1 else None


class SlowPages(http.server.BaseHTTPRequestHandler):
    """A page whose image never answers (so it never finishes loading), and a plain
    page; each request is counted by path."""

    def do_GET(self):
        self.server.counts[self.path] = self.server.counts.get(self.path, 0) + 1
        if self.path == "/never.png":
            self.server.hold.wait(120)
            return
        if self.path == "/slow":
            body = b"<!doctype html><title>slow</title><body>slow<img src='/never.png'>" \
                   b"<a id='next' href='/plain'>next</a></body>"
        else:
            body = b"<!doctype html><title>plain</title><body>plain</body>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class RecoveryTest(E2ETest):
    def start(self, env_extra=None):
        require("openbox", "xdotool")
        self.desktop.start_window_manager()
        env, log = self.project_env(1, bash=True)
        env["HISTFILE"] = "/dev/null"
        app, page = start_with_bash(self, env, env_extra)
        self.main_url = page[1]
        self.main_wid = wait_until(lambda: app.x_windows(), what="the main window")[0]
        return app, page, log

    def call(self, app, page, cmd, args):
        return app.evaluate(page, f"kit.call({json.dumps(cmd)}, {json.dumps(args)})",
                            await_promise=True)

    def key(self, app, wid, keys):
        app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
        wait_until(lambda: app.desktop.run("xdotool", "getactivewindow").stdout.strip() == str(wid),
                   what=f"window {wid} to take the focus")
        r = app.desktop.run("xdotool", "key", "--clearmodifiers", keys)
        self.assertEqual(r.returncode, 0, r.stderr)

    def quiet(self, app, page, expression):
        try:
            return app.evaluate(page, expression)
        except (RuntimeError, OSError, ConnectionError, TimeoutError):
            # A page listed just before its process died may answer no more: the
            # next look connects anew, to the page that comes back.
            stale = app._sessions.pop(page[2], None)
            if stale:
                stale.close()
            return None

    def main_page_back(self, app, timeout=30):
        """The main page, loaded anew at its address, with the bridge and the page kit."""
        def ready():
            for p in app.pages():
                if p[1] == self.main_url and self.quiet(
                        app, p, "document.readyState === 'complete' && !!window.__zorvaBridge"):
                    return p
            return None
        page = wait_until(ready, timeout=timeout, what="the main page to come back")
        app.evaluate(page, PAGE_KIT)
        return page

    # ------------------------------------------------------------------ a dying page
    def test_a_web_process_that_dies_brings_its_page_back(self):
        app, page, _ = self.start()
        opened = self.call(app, page, "zorva_term_open", {"cols": 80, "rows": 24})
        sid = opened["ok"]["id"]
        self.assertEqual(self.call(app, page, "zorva_term_input", {"id": sid, "data": "yes\r"}),
                         {"ok": None})
        fds_before = descriptors(app.pid)

        def streaming_page(page):
            """Attaches the page to the session running yes; its web process."""
            app.evaluate(page, f"kit.attachCounting({sid}, 'y')", await_promise=True)
            wait_until(lambda: app.evaluate(page, "kit.counted.y") > 100000,
                       what="output flowing into the page")
            wait_until(lambda: len(regions(app.pid)) == 1, what="the channel's shared region")
            inode = next(iter(regions(app.pid)))
            return wait_until(lambda: process_sharing(app, inode), what="the page's web process")

        def kill_and_recover(victim, what):
            killed = time.monotonic()
            kill_web_process(app, victim)
            # The dead page's channel lets go of its memory at once, while the session
            # still streams.
            wait_until(lambda: not regions(app.pid), timeout=10,
                       what=f"{what}: the dead page's region to go")
            released = time.monotonic() - killed
            page = self.main_page_back(app)
            victim = streaming_page(page)
            print(f"{what}: region let go {released * 1000:.0f} ms after the kill, page working "
                  f"again {(time.monotonic() - killed) * 1000:.0f} ms after it; the app's "
                  f"descriptors {fds_before} before, {descriptors(app.pid)} after", flush=True)
            self.assertLessEqual(descriptors(app.pid), fds_before + 8, what)
            return page, victim

        victim = streaming_page(page)
        page, victim = kill_and_recover(victim, "first death")

        # Dying again this soon: no loop, a notice in the window instead of the page.
        kill_web_process(app, victim)
        wait_until(lambda: next((p for p in app.pages() if p[1] == "about:blank" and NOTICE in (
            self.quiet(app, p, "document.body && document.body.textContent") or "")), None),
            what="the notice of a page that keeps dying")
        self.assertFalse([p for p in app.pages() if p[1] == self.main_url])
        self.assertFalse(regions(app.pid))

        # F5 loads the last page again (not about:blank), and from there a death is
        # recovered from as before.
        self.key(app, self.main_wid, "F5")
        page = self.main_page_back(app)
        victim = streaming_page(page)
        kill_and_recover(victim, "death after F5")

    def test_a_solo_terminal_window_shows_its_session_again(self):
        app, page, _ = self.start()
        self.key(app, self.main_wid, "ctrl+shift+t")
        term = app.wait_page(lambda u: "terminal.html?id=" in u, what="the solo terminal's page")
        wait_until(lambda: self.quiet(app, term, "document.readyState") == "complete",
                   what="the terminal page to load")
        sid = int(term[1].split("id=")[1].split("&")[0])
        app.evaluate(term, f"""__zorvaBridge.invoke('zorva_term_input', {{id: {sid},
            data: "seq 1 3000 | sed 's/^/N/'; echo BEFORE''KILL\\r"}})""")
        wait_until(lambda: "BEFOREKILL" in (self.quiet(app, term, WINDOW_ROWS) or ""),
                   what="the session's output in the window")
        inode = wait_until(lambda: next(iter(regions(app.pid)), None), what="the window's region")
        victim = wait_until(lambda: process_sharing(app, inode), what="the window's web process")
        url = term[1]
        killed = time.monotonic()
        kill_web_process(app, victim)

        def shown_again():
            for p in app.pages():
                if p[1] == url and "BEFOREKILL" in (self.quiet(app, p, WINDOW_ROWS) or ""):
                    return p
            return None
        term = wait_until(shown_again, what="the session shown again in its window")
        print(f"solo terminal: session shown again {(time.monotonic() - killed) * 1000:.0f} ms "
              f"after the kill", flush=True)
        # And it is live: typing goes to the same shell.
        app.evaluate(term, f"""__zorvaBridge.invoke('zorva_term_input', {{id: {sid},
            data: "echo AFTER''KILL\\r"}})""")
        wait_until(lambda: "AFTERKILL" in (self.quiet(app, term, WINDOW_ROWS) or ""),
                   what="new output after the recovery")

    # ------------------------------------------------------------------ keys
    def test_f10_reaches_the_terminal(self):
        app, page, _ = self.start()
        self.key(app, self.main_wid, "ctrl+shift+t")
        term = app.wait_page(lambda u: "terminal.html?id=" in u, what="the solo terminal's page")
        wait_until(lambda: self.quiet(app, term, "document.readyState") == "complete",
                   what="the terminal page to load")
        wid = wait_until(lambda: app.x_windows("bash · .*"), what="the solo terminal's window")[0]
        self.key(app, wid, "ctrl+l")
        app.desktop.run("xdotool", "type", "--delay", "30", "cat -v")
        self.key(app, wid, "Return")
        wait_until(lambda: "cat -v" in (self.quiet(app, term, WINDOW_ROWS) or ""),
                   what="cat to start")
        self.key(app, wid, "F10")
        app.desktop.run("xdotool", "type", "--delay", "30", "after")
        self.key(app, wid, "Return")
        wait_until(lambda: "^[[21~after" in (self.quiet(app, term, WINDOW_ROWS) or ""),
                   what="F10 and the keys after it in the terminal")

    def test_menu_keys_act_on_the_page_on_show_while_it_loads(self):
        app, page, _ = self.start()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowPages)
        server.counts = {}
        server.hold = threading.Event()
        server.daemon_threads = True
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()

        def stop():
            server.hold.set()
            server.shutdown()
            server.server_close()
        self.addCleanup(stop)
        base = f"http://127.0.0.1:{server.server_address[1]}"

        def on(path):
            return wait_until(lambda: next((p for p in app.pages() if p[1] == base + path), None),
                              what=f"main at {path}")

        def in_body(p, text):
            wait_until(lambda: text in (self.quiet(app, p, "document.body && document.body.textContent")
                                        or ""), what=f"{text!r} on the page")

        # F5 on a page that never finishes loading reloads it now.
        app.evaluate(page, f"(location.href = {json.dumps(base + '/slow')}, 1)")
        slow = on("/slow")
        in_body(slow, "slow")
        wait_until(lambda: server.counts.get("/never.png", 0) >= 1, what="the image request")
        self.key(app, self.main_wid, "F5")
        wait_until(lambda: server.counts.get("/slow", 0) >= 2, what="the reload's request")

        # F5 and then a link: the window ends on the link's page.
        slow = on("/slow")
        in_body(slow, "next")
        self.key(app, self.main_wid, "F5")
        wait_until(lambda: server.counts.get("/slow", 0) >= 3, what="the second reload's request")
        slow = on("/slow")
        in_body(slow, "next")
        app.evaluate(slow, "(document.getElementById('next').click(), 1)")
        plain = on("/plain")
        in_body(plain, "plain")
        # Nothing held for the old page runs later in this one.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            self.assertIn(base + "/plain", [p[1] for p in app.pages()])
            time.sleep(0.2)

        # Back from a loading page, then home: home is where it ends.
        app.evaluate(plain, f"(location.href = {json.dumps(base + '/slow')}, 1)")
        slow = on("/slow")
        in_body(slow, "slow")
        self.key(app, self.main_wid, "alt+Left")
        on("/plain")
        self.key(app, self.main_wid, "ctrl+1")
        start_port = self.main_url.split(":")[2].split("/")[0]
        salas = f"http://127.0.0.1:{start_port}/salas"
        wait_until(lambda: next((p for p in app.pages() if p[1] == salas), None), what="main at home")
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            self.assertIn(salas, [p[1] for p in app.pages()])
            time.sleep(0.2)

    # ------------------------------------------------------------------ exit
    def test_exit_signals_that_come_again_during_shutdown_are_absorbed(self):
        # The server ignores SIGTERM, so the shutdown waits for it (up to 8 s) and every
        # later signal lands while the application is on its way out.
        cases = [
            (signal.SIGTERM, [(0.05, signal.SIGTERM)]),
            (signal.SIGINT, [(0.02, signal.SIGTERM), (0.1, signal.SIGHUP), (0.5, signal.SIGINT)]),
        ]
        env, log = self.project_env(1, bash=True)
        env["ZORVA_STANDIN_IGNORE_SIGTERM"] = "1"
        env["HISTFILE"] = "/dev/null"
        for n, (first, later) in enumerate(cases):
            with self.subTest(first=first.name, later=[s.name for _, s in later]):
                app = self.start_app(env=env, name=f"app{n}")
                page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
                app.evaluate(page, PAGE_KIT)
                opened = self.call(app, page, "zorva_term_open", {"cols": 80, "rows": 24})
                self.assertIn("ok", opened, opened)
                tree = descendants(app.pid)
                self.assertTrue(tree)
                app.signal(first)
                for delay, sig in later:
                    time.sleep(delay)
                    if app.proc.poll() is not None:
                        break
                    app.signal(sig)
                code = app.wait(timeout=30)
                self.assertEqual(code, 0, app.stderr_text()[-2000:])
                # The server and the shells were stopped all the same.
                wait_until(lambda: not [p for p in tree if alive(p)], timeout=10,
                           what="the server and the shells to be gone")


if __name__ == "__main__":
    unittest.main()
