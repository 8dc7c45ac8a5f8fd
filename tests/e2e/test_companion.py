"""The companion server end to end: launch, main window, policies, failures, stop."""
import os
import re
import shutil
import signal
import stat
import time
import unittest

import harness
from harness import E2ETest, alive, descendants, wait_until

NODE_MESSAGE = ("No encontré Node en esta computadora. Instálalo desde https://nodejs.org"
                " y vuelve a abrir ZORVA.")


def peak_resident_kib(pid):
    """The process's peak resident set size (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


def main_page_of(app, port=None):
    def is_main(url):
        return url.startswith("http://127.0.0.1:") and "/salas?ficha=" in url
    return app.wait_page(is_main, what="the main window's page")


class CompanionTest(E2ETest):
    def write_exec(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU)
        return path

    def splash_text(self, app):
        page = app.wait_page(lambda u: u.startswith("zorva://localhost/"), what="the splash")
        return app.evaluate(page, "document.getElementById('said').textContent")

    def test_main_opens_at_the_announced_address_and_the_splash_closes(self):
        env, log = self.standin_env(delay_ms=1500, after_lines=3)
        app = self.start_app(env=env)
        # The splash first, while the server is still starting.
        app.wait_page(lambda u: u == "zorva://localhost/index.html", what="the splash")
        page = main_page_of(app)
        start = log.events("start")[0]
        self.assertEqual(page[1], f"http://127.0.0.1:{start['port']}/salas?ficha={start['token']}")
        wait_until(lambda: not any(p[1].startswith("zorva:") for p in app.pages()),
                   what="the splash to close")
        wid = wait_until(lambda: app.x_windows("ZORVA"), what="the main window")
        self.assertEqual(len(wid), 1)
        geo = app.geometry(wid[0])
        self.assertEqual((geo["width"], geo["height"]), (1360, 880))
        self.assertIn("minimum size: 900 by 600", app.size_hints(wid[0]))
        # Every server line reaches our standard output, before and after the address.
        out = wait_until(lambda: "after-address-3" in app.stdout_text() and app.stdout_text(),
                         what="the pumped lines")
        self.assertIn(start["addressLine"], out)
        self.assertLess(out.index(start["addressLine"]), out.index("after-address-1"))
        # What the server was started with.
        env_ev = log.events("env")[0]
        self.assertEqual(env_ev["ZORVA_APP"], "1")
        self.assertEqual(env_ev["GLEVA_UPDATE_CHECK"], "0")
        self.assertEqual(env_ev["argv"], ["lobby", "--no-open"])
        self.assertEqual(os.path.realpath(env_ev["cwd"]), os.path.realpath(app.home))

    def test_window_opening_of_local_pages_builds_new_windows(self):
        # From a page on localhost the windows script stays out of the way, so
        # window.open reaches the web view's own new-window policy.
        env, log = self.standin_env()
        app = self.start_app(env=env)
        page = main_page_of(app)
        port = log.events("start")[0]["port"]
        app.evaluate(page, f"(location.href = 'http://localhost:{port}/salas', 1)")
        page = app.wait_page(lambda u: u.startswith("http://localhost:"), what="the localhost page")
        for n, path in enumerate(["/manual?lang=es", "/salas?second=1"], start=2):
            app.evaluate(page, f"window.open('http://127.0.0.1:{port}{path}') === null")
            app.wait_page(lambda u, p=path: u.endswith(p), what=f"the window for {path}")
            wait_until(lambda n=n: len(app.x_windows("ZORVA")) == n, what=f"{n} windows")
        # The opening page itself did not move.
        self.assertEqual(app.evaluate(page, "location.href"), f"http://localhost:{port}/salas")

    def test_outside_addresses_go_to_the_desktop_handler(self):
        record = os.path.join(self.tmp, "opened.txt")
        handler = self.write_exec("record-open.sh",
                                  f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {record}\n")
        data = os.path.join(self.tmp, "xdg-data")
        config = os.path.join(self.tmp, "xdg-config")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        with open(os.path.join(data, "applications", "zorva-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={handler} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=zorva-recorder.desktop\n"
                    "x-scheme-handler/http=zorva-recorder.desktop\n")
        env, log = self.standin_env()
        env.update({"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config,
                    "XDG_DATA_DIRS": "/usr/share"})
        app = self.start_app(env=env)
        page = main_page_of(app)
        before = app.evaluate(page, "location.href")

        def opened():
            try:
                with open(record) as f:
                    return f.read().split()
            except FileNotFoundError:
                return []

        app.evaluate(page, "(location.href = 'https://example.com/page?q=1', true)")
        wait_until(lambda: "https://example.com/page?q=1" in opened(), what="the handler")
        app.evaluate(page, "window.open('http://127.0.0.2:4100/x') === null")
        wait_until(lambda: "http://127.0.0.2:4100/x" in opened(), what="the handler again")
        time.sleep(0.5)
        self.assertEqual(app.evaluate(page, "location.href"), before)
        self.assertEqual(len(app.x_windows("ZORVA")), 1)

    def test_start_failures_are_written_into_the_splash(self):
        no_node_shell = self.write_exec(
            "no-node-shell", "#!/bin/sh\nprintf '__ZORVA_PATH__/nonexistent__ZORVA_PATH__'\n")
        # The login shell's path starts with an empty entry, so `node` in the
        # application's working folder (its HOME here) is the one found; it may
        # not be executed, and a real Node later on the path must not stand in.
        node_dir = os.path.dirname(shutil.which("node"))
        empty_entry_shell = self.write_exec(
            "empty-entry-shell",
            f"#!/bin/sh\nprintf '__ZORVA_PATH__:{node_dir}:/usr/bin:/bin__ZORVA_PATH__'\n")
        cwd_node_home = os.path.join(self.tmp, "cwd-node-home")
        os.makedirs(cwd_node_home)
        with open(os.path.join(cwd_node_home, "node"), "w") as f:
            f.write("#!/bin/sh\necho not a run time\n")
        os.chmod(os.path.join(cwd_node_home, "node"), stat.S_IRUSR | stat.S_IWUSR)
        cases = [
            ("no node", {"SHELL": no_node_shell}, {}, NODE_MESSAGE),
            ("cwd node", {"SHELL": empty_entry_shell}, {},
             "ZORVA no pudo arrancar: Permission denied"),
            ("ends before its address", {}, {"no_address": 1},
             "ZORVA se cerró antes de decir su dirección."),
            ("invalid port", {}, {"bad_port": 1}, "invalid port number"),
        ]
        for name, extra, scenario, expected in cases:
            with self.subTest(name):
                env, _ = self.standin_env(**scenario)
                env.update(extra)
                app = self.start_app(env=env, name=name.replace(" ", "-"))
                try:
                    text = wait_until(
                        lambda: (t := self.splash_text(app)) != "Abriendo ZORVA…" and t,
                        what="the failure text")
                    self.assertEqual(text, expected)
                    self.assertIsNone(app.proc.poll(), "the application stays up")
                finally:
                    # The next case needs this instance gone: it holds the bus name.
                    app.signal(signal.SIGTERM)
                    self.assertEqual(app.wait(timeout=30), 0)

    def test_a_line_longer_than_the_cap_is_no_address_and_costs_no_memory(self):
        # 200 MB without a line end, ending in an address of its own, then the
        # real address. The line reaches standard output whole, is never taken
        # for the address, and the application's peak resident size grows by
        # far less than the line: it is never held whole.
        size = 200_000_000
        go = os.path.join(self.tmp, "go")
        env, log = self.standin_env(long_line=size, hold_until=go)
        app = self.start_app(env=env)
        wait_until(lambda: log.events("hold"), what="the server to wait for the test")
        app.wait_page(lambda u: u == "zorva://localhost/index.html", what="the splash")
        before = peak_resident_kib(app.pid)
        open(go, "w").close()
        page = main_page_of(app)
        start = log.events("start")[0]
        self.assertEqual(page[1], f"http://127.0.0.1:{start['port']}/salas?ficha={start['token']}")
        self.assertTrue(log.events("long-line"))
        grown = peak_resident_kib(app.pid) - before
        # Under the address sanitizer its own allocator (freed memory held aside, shadow
        # pages) decides the resident size; the bound is the plain build's to hold.
        if "ASAN_OPTIONS" not in os.environ:
            self.assertLess(grown, 100_000, f"peak resident size grew by {grown} KiB")
        # The whole line was copied, the decoy at its end included.
        wait_until(lambda: os.path.getsize(app.stdout_path) > size, what="the copied line")
        with open(app.stdout_path, "rb") as f:
            head = f.read(4096)
            f.seek(max(0, os.path.getsize(app.stdout_path) - (1 << 20)))
            tail = f.read()
        first_x = head.index(b"xxxxxxxx")
        self.assertIn(b"x" * 1000 + b" http://127.0.0.1:9/decoy\n" +
                      start["addressLine"].encode() + b"\n", tail)
        line_end = os.path.getsize(app.stdout_path) - len(tail) + tail.index(b"/decoy\n") + 6
        self.assertEqual(line_end - first_x, size)
        self.assertIsNone(app.proc.poll())

    def test_lines_that_are_not_utf8_neither_end_the_wait_nor_the_server(self):
        env, log = self.standin_env(invalid_utf8=1, invalid_utf8_after=1, later_lines=5)
        app = self.start_app(env=env)
        main_page_of(app)

        def out_bytes():
            with open(app.stdout_path, "rb") as f:
                return f.read()
        out = wait_until(lambda: b"later-line-5\n" in (o := out_bytes()) and o,
                         what="the lines after the one that is not UTF-8")
        address = log.events("start")[0]["addressLine"].encode()
        # Bytes as the server wrote them, before and after the address.
        self.assertIn(b"mal \xff\xfe\n" + address + b"\nmal \xff\xfe\nlater-line-1\n", out)
        for n in range(1, 6):
            self.assertIn(f"later-line-{n}\n".encode(), out)
        self.assertEqual(log.events("exit"), [], "the server keeps running")
        self.assertTrue(alive(log.events("start")[0]["pid"]))

    def test_a_closed_standard_output_ends_neither_the_app_nor_the_server(self):
        # The app's standard output is a pipe whose reader is gone before the
        # server prints anything: copying fails (SIGPIPE is ignored in the
        # process, so writes report EPIPE) and the reading goes on all the same,
        # or the server would meet a closed pipe of its own.
        wrapper = self.write_exec("closed-stdout.sh",
                                  f"#!/bin/bash\nexec '{harness.APP_BIN}' > >(exit 0)\n")
        env, log = self.standin_env(later_lines=5)
        # (start_app's default binary is bound when harness is loaded: it is named.)
        app = self.start_app(env=env, binary=wrapper)
        main_page_of(app)
        wait_until(lambda: len(log.events("later-line")) == 5, what="the server's later lines")
        self.assertIsNone(app.proc.poll(), "the application is still running")
        self.assertEqual(log.events("exit"), [], "the server keeps running")

    def test_a_server_that_exits_while_the_app_runs_is_collected(self):
        env, log = self.standin_env(exit_after_ms=1000)
        app = self.start_app(env=env)
        main_page_of(app)
        server_pid = log.events("start")[0]["pid"]
        wait_until(lambda: log.events("exit"), what="the server's own exit")
        self.assertEqual(log.events("exit")[0]["why"], "exit-after")
        # Not even a zombie: a collected process leaves /proc.
        wait_until(lambda: not os.path.exists(f"/proc/{server_pid}"), timeout=10,
                   what="the ended server to be collected")
        # The stop at exit has nothing left to stop, and takes no time for it.
        began = time.monotonic()
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0)
        self.assertLess(time.monotonic() - began, 5)

    def test_nothing_the_server_started_outlives_the_app_and_it_is_never_a_zombie(self):
        # The server leaves a child of its own that holds its output and is never
        # waited for. Whether the server ends on its own first or is stopped at
        # exit, it is collected as soon as it ends (its output has not ended), it
        # leads a process group of its own, and its child ends with the app.
        for name, scenario in [("ends on its own first", {"exit_after_ms": 1000}),
                               ("stopped at exit", {})]:
            with self.subTest(name):
                env, log = self.standin_env(leave_child=1, **scenario)
                if os.path.exists(log.path):
                    os.remove(log.path)
                app = self.start_app(env=env, name=name.replace(" ", "-"))
                try:
                    main_page_of(app)
                    server = log.events("start")[0]["pid"]
                    child = wait_until(lambda: log.events("child"), what="the server's child")[0]["pid"]
                    self.addCleanup(lambda pid=child: alive(pid) and os.kill(pid, signal.SIGKILL))
                    app_group = os.getpgid(app.pid)
                    if scenario:
                        wait_until(lambda: log.events("exit"), what="the server's own exit")
                        wait_until(lambda: not os.path.exists(f"/proc/{server}"), timeout=10,
                                   what="the ended server to be collected while its child holds "
                                        "its output")
                        self.assertTrue(alive(child))
                    app.signal(signal.SIGTERM)
                    self.assertEqual(app.wait(timeout=30), 0)
                    self.assertFalse(alive(server), "the server outlived the app")
                    wait_until(lambda: not alive(child), timeout=10,
                               what="the server's child to end with the app")
                    started = log.events("env")[0]
                    self.assertEqual(started["pgid"], server, "the server leads a group of its own")
                    self.assertNotEqual(started["pgid"], app_group)
                finally:
                    # The next case needs this instance gone: it holds the bus name.
                    if app.proc.poll() is None:
                        app.signal(signal.SIGTERM)
                        app.wait(timeout=30)

    def test_the_servers_helpers_get_until_the_deadline_and_none_outlives_the_app(self):
        # The server passes SIGTERM on to helpers of its own group. One needs 1 s to
        # save its state after SIGTERM: it keeps it, and the exit waits for it, no
        # longer. One ignores SIGTERM: it holds the exit until the 8 s deadline, is
        # killed then, and does not outlive the app. More exit signals meanwhile
        # change nothing.
        for helpers, at_least, at_most in [("save", 0.9, 6.0), ("save,stubborn", 7.5, 20.0)]:
            with self.subTest(helpers=helpers):
                env, log = self.standin_env(helpers=helpers)
                if os.path.exists(log.path):
                    os.remove(log.path)
                app = self.start_app(env=env, name=helpers.replace(",", "-"))
                try:
                    main_page_of(app)
                    count = len(helpers.split(","))
                    ready = wait_until(lambda: len(log.events("helper-ready")) == count
                                       and log.events("helper-ready"), what="the helpers' traps")
                    pids = {e["kind"]: e["pid"] for e in ready}
                    for pid in pids.values():
                        self.addCleanup(lambda pid=pid: alive(pid) and os.kill(pid, signal.SIGKILL))
                    began = time.monotonic()
                    app.signal(signal.SIGTERM)
                    wait_until(lambda: log.events("helper-term"), timeout=30,
                               what="the saving helper's SIGTERM")
                    app.signal(signal.SIGTERM)
                    app.signal(signal.SIGINT)
                    self.assertEqual(app.wait(timeout=60), 0)
                    took = time.monotonic() - began
                    term = log.events("helper-term")[0]["t"]
                    saved = log.events("helper-saved")
                    self.assertTrue(saved, "the helper was killed before it saved its state")
                    self.assertGreaterEqual(saved[0]["t"] - term, 900)
                    self.assertGreaterEqual(took, at_least)
                    self.assertLess(took, at_most)
                    # Killed before the app ended; its end may show a moment later.
                    wait_until(lambda: not any(alive(p) for p in pids.values()), timeout=10,
                               what="every helper to end with the app")
                finally:
                    # The next case needs this instance gone: it holds the bus name.
                    if app.proc.poll() is None:
                        app.signal(signal.SIGTERM)
                        app.wait(timeout=30)

    def test_sigterm_stops_the_server_and_leaves_no_child(self):
        env, log = self.standin_env()
        app = self.start_app(env=env)
        main_page_of(app)
        server_pid = log.events("start")[0]["pid"]
        children = descendants(app.pid)
        self.assertIn(server_pid, children)
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0)
        self.assertTrue(log.events("signal"), "the server got its SIGTERM")
        self.assertEqual(log.events("signal")[0]["sig"], "SIGTERM")
        # The app waited for its server before it exited.
        self.assertFalse(alive(server_pid), "the server outlived the app")
        # WebKit's own processes end when they see their connection to the app go,
        # which on a busy machine can take a moment after the app has exited.
        def left():
            running = []
            for p in children:
                try:
                    with open(f"/proc/{p}/comm") as f:
                        name = f.read().strip()
                except OSError:
                    continue
                if alive(p):
                    running.append(f"{p} {name}")
            return running
        try:
            wait_until(lambda: not left(), timeout=60, what="every child of the app to end")
        except AssertionError:
            self.fail(f"still running a minute after the app: {left()}")


if __name__ == "__main__":
    unittest.main()
