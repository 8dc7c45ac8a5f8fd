"""The update flow end to end: the application (as the update_flow_app test program
assembles it, with the test's own update host and a key pair that minisign makes
here) checks for a release; its dialogs are read through the accessibility bus and
answered with real clicks, and the background check's notification reaches a real
notification server (dunst) on the test's session bus."""
import base64
import json
import os
import shutil
import signal
import stat
import subprocess
import time

from harness import E2ETest, FIXTURES, free_port, require, wait_until, alive, descendants

FLOW_BIN = os.environ.get("ZORVA_UPDATE_FLOW_BIN")
HERE = os.path.dirname(os.path.abspath(__file__))
QUESTION = ("Hay una versión nueva de ZORVA: la 1.2.0. Tienes la 1.1.5.\n\n"
            "Si la instalas ahora, ZORVA se cierra y se vuelve a abrir; tus proyectos y "
            "tus chats se quedan.")
LATEST = "Ya tienes la versión más nueva de ZORVA: la 1.1.5."


class UpdateFlowTest(E2ETest):
    def setUp(self):
        super().setUp()
        require("minisign", "xdotool", "python3")
        if not FLOW_BIN or not os.access(FLOW_BIN, os.X_OK):
            raise AssertionError(f"the update flow test program is missing: {FLOW_BIN}")
        self.keys = os.path.join(self.tmp, "keys")
        os.makedirs(self.keys)
        self.pub = os.path.join(self.keys, "release.pub")
        self.sec = os.path.join(self.keys, "release.key")
        self._tool("minisign", "-G", "-W", "-p", self.pub, "-s", self.sec)
        self.routes = os.path.join(self.tmp, "routes.json")
        self.requests_log = os.path.join(self.tmp, "requests.jsonl")
        self.set_routes({})
        open(self.requests_log, "w").close()
        self.host = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FIXTURES, "update_server", "server.py"),
             self.routes, self.requests_log], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self._stop_host)
        self.port = int(self.host.stdout.readline())
        self.notifier = None
        # The accessibility bus and its registry start on first use; started before
        # the program, they are there when its toolkit registers its windows.
        wait_until(lambda: self._read_dialogs(0) is not None, timeout=60,
                   what="the accessibility registry")

    def _stop_host(self):
        self.host.kill()
        self.host.wait()
        if self.notifier and self.notifier.poll() is None:
            self.notifier.kill()
            self.notifier.wait()

    def _tool(self, *argv):
        r = subprocess.run(list(argv), capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError(f"{argv[0]} failed: {r.stdout}{r.stderr}")
        return r.stdout

    # ----- the update host
    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def set_routes(self, routes):
        with open(self.routes, "w") as f:
            json.dump(routes, f)

    def requested(self):
        with open(self.requests_log) as f:
            return [e["path"] for e in map(json.loads, filter(str.strip, f))
                    if not e.get("ended")]

    def package(self, text, name="package.bin"):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        self._tool("minisign", "-S", "-s", self.sec, "-m", path, "-x", path + ".minisig",
                   "-t", "ZORVA 1.2.0")
        with open(path + ".minisig", "rb") as f:
            return path, base64.b64encode(f.read()).decode()

    def release(self, version="1.2.0", package=None, signature="", download="/pkg"):
        """The manifest at /app/latest.json offers `version`; /pkg serves `package`."""
        routes = {"/app/latest.json": {"body": json.dumps({
            "version": version, "notes": "n", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": self.url(download), "signature": signature}}})}}
        if package:
            routes["/pkg"] = {"file": package}
        self.set_routes(routes)

    # ----- the application
    def start_flow(self, mode, *args, endpoints=None, env=None, pkexec=None, binary=None):
        with open(self.pub, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        settings = {"endpoints": endpoints or [self.url("/app/latest.json")], "pubkey": pubkey}
        if pkexec:
            # pkexec cannot raise rights in a test: a stand-in, named by its
            # absolute path as the system's own /usr/bin/pkexec is.
            settings["pkexec"] = pkexec
        full = {"ZORVA_TEST_UPDATER": json.dumps(settings), "NO_AT_BRIDGE": None,
                "GTK_A11Y": None}
        full.update(env or {})
        # On a loaded machine the toolkit's registration on the accessibility bus now
        # and then times out, and the program's windows then stay out of reach of
        # the reader for good: such a start is ended and made again.
        tries = []
        for attempt in range(3):
            app = self.start_app(env=full, argv=[binary or FLOW_BIN, mode, *args],
                                 name=f"flow-{len(self.apps)}")
            started = time.time()
            try:
                wait_until(lambda: (self._read_dialogs(app.pid) or {}).get("registered")
                           or "Could not obtain desktop" in app.stderr_text()
                           or app.proc.poll() is not None,
                           timeout=60, what="the program on the accessibility bus")
            except AssertionError:
                pass
            if (self._read_dialogs(app.pid) or {}).get("registered"):
                return app
            tries.append(f"try {attempt + 1} after {time.time() - started:.1f} s, "
                         f"exit status {app.proc.poll()}, reader: {getattr(self, 'reader_error', '')!r}, "
                         f"stderr: {app.stderr_text()[-1500:]}")
            app.close()
        raise AssertionError("the program never reached the accessibility bus:\n"
                             + "\n".join(tries))

    def _read_dialogs(self, pid):
        env = dict(os.environ, **self.desktop.env())
        try:
            r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "dialog_reader.py"),
                                str(pid)], env=env, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            # A busy program can keep the reader waiting on the bus: not read this time.
            self.reader_error = "the reader timed out"
            return None
        if r.returncode != 0:
            self.reader_error = r.stderr[-1500:]
            return None
        return json.loads(r.stdout)

    def dialogs(self, app):
        """The program's dialogs, or None when the reader could not read them."""
        seen = self._read_dialogs(app.pid)
        return seen["dialogs"] if seen else None

    def wait_dialog(self, app, text_start, timeout=30):
        def find():
            for d in self.dialogs(app) or []:
                if any(t.startswith(text_start) for t in d["texts"]):
                    return d
            return None
        try:
            return wait_until(find, timeout=timeout, what=f"a dialog saying {text_start!r}")
        except AssertionError as e:
            raise AssertionError(f"{e}\nrequests: {self.requested()}\nreader: "
                                 f"{getattr(self, 'reader_error', '')}\napp: "
                                 f"{app.stderr_text()[-1500:]}") from None

    def raise_dialog(self, app, dialog):
        # Without a window manager the window mapped last lies on top: once the main
        # window is up nothing new appears, and the dialog is raised above it.
        app.wait_page(lambda url: url.startswith("http://127.0.0.1"), what="the main window")
        wait_until(lambda: len(app.x_windows("ZORVA")) <= 2, what="the splash to close")
        # The accessibility tree may show the dialog a moment before X has it mapped.
        want = (dialog["width"], dialog["height"])

        def mapped():
            for wid in app.x_windows("ZORVA"):
                g = app.geometry(wid)
                if (g.get("width"), g.get("height")) == want:
                    return wid
            return None
        wid = wait_until(mapped, timeout=10, what=f"the dialog's X window named ZORVA of {want}")
        self.desktop.run("xdotool", "windowraise", str(wid))
        return wid

    def press(self, app, dialog, name):
        self.raise_dialog(app, dialog)
        button = next(b for b in dialog["buttons"] if b["name"] == name)
        x = button["x"] + button["width"] // 2
        y = button["y"] + button["height"] // 2
        self.desktop.run("xdotool", "mousemove", str(x), str(y), "click", "1")

    def assert_titled_zorva(self, app, dialog):
        """The X window of that size is named "ZORVA" (the accessible name is the kind).
        The accessibility tree may show the dialog a moment before X has it mapped."""
        want = (dialog["width"], dialog["height"])
        # (A window found by the search may be gone when it is measured: the splash
        # closes once main is up.)
        wait_until(lambda: want in [(g.get("width"), g.get("height"))
                                    for g in map(app.geometry, app.x_windows("ZORVA"))],
                   timeout=10, what=f"a visible X window named ZORVA of {want}")

    def text_of(self, dialog):
        return [t for t in dialog["texts"] if t != "ZORVA"]

    def flow_app(self, *args, **kw):
        """A context in which one run of the program lives; it ends with the block,
        so a failed case does not leave a first instance for the next to hand over to."""
        test = self

        class Run:
            def __enter__(self):
                self.app = test.start_flow(*args, **kw)
                return self.app

            def __exit__(self, *exc):
                self.app.close()
                return False
        return Run()

    def image_folder(self):
        """An application image's folder (APPDIR) with the program inside it, as
        the image's mount holds the program that runs from it."""
        appdir = os.path.join(self.tmp, "mount_ZORVA")
        os.makedirs(os.path.join(appdir, "usr", "bin"))
        binary = os.path.join(appdir, "usr", "bin", "update_flow_app")
        shutil.copy2(FLOW_BIN, binary)
        return appdir, binary

    def pkexec_standin(self, record):
        """A recording pkexec, and one first on PATH that must never run."""
        bin_dir = os.path.join(self.tmp, "bin")
        path_dir = os.path.join(self.tmp, "path-bin")
        os.makedirs(bin_dir, exist_ok=True)
        os.makedirs(path_dir, exist_ok=True)
        standin = os.path.join(bin_dir, "pkexec")
        with open(standin, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> {record}\n"
                    f"cat \"$3\" > {record}.package\n")
        os.chmod(standin, 0o755)
        with open(os.path.join(path_dir, "pkexec"), "w") as f:
            f.write(f"#!/bin/sh\ntouch {record}.from-path\n")
        os.chmod(os.path.join(path_dir, "pkexec"), 0o755)
        return standin, path_dir + ":" + os.environ["PATH"]

    def transient_windows(self, app):
        """(window, the window it is transient for) of the program's windows named ZORVA."""
        found = []
        for wid in app.x_windows("ZORVA"):
            r = self.desktop.run("xprop", "-id", str(wid), "WM_TRANSIENT_FOR")
            if "window id #" in r.stdout:
                found.append((wid, int(r.stdout.split("#")[1].split()[0], 16)))
        return found

    def assert_no_dialog_for(self, app, seconds):
        deadline = time.time() + seconds
        read = 0
        while time.time() < deadline or (not read and time.time() < deadline + 60):
            seen = self.dialogs(app)
            if seen is not None:
                self.assertEqual(seen, [])
                read += 1
            time.sleep(0.3)
        self.assertTrue(read, f"the dialogs were never read: {getattr(self, 'reader_error', '')}")

    # ----- tests
    def test_no_newer_release_is_said_only_when_asked(self):
        for offered in ["1.1.5", "1.1.4", "1.1.5-beta", None]:
            with self.subTest(offered=offered):
                if offered:
                    self.release(offered, signature="unused")
                else:
                    self.set_routes({"/app/latest.json": {"status": 204}})
                with self.flow_app("interactive") as app:
                    d = self.wait_dialog(app, "Ya tienes")
                    self.assert_titled_zorva(app, d)
                    self.assertEqual(self.text_of(d), [LATEST])
                    self.assertEqual(len(d["buttons"]), 1)
                    self.press(app, d, d["buttons"][0]["name"])
                    wait_until(lambda: self.dialogs(app) == [], what="the dialog to close")
        # The background check says nothing about it.
        self.release("1.1.5", signature="unused")
        before = len(self.requested())
        app = self.start_flow("background")
        wait_until(lambda: len(self.requested()) > before, what="the manifest request")
        self.assert_no_dialog_for(app, 2)

    def test_later_ends_the_check_silently(self):
        pkg, sig = self.package("#!/bin/sh\nexit 0\n")
        self.release(package=pkg, signature=sig)
        for how in ["Después", "Escape"]:
            with self.subTest(answer=how):
                with self.flow_app("interactive") as app:
                    d = self.wait_dialog(app, "Hay una versión nueva")
                    self.assert_titled_zorva(app, d)
                    self.assertEqual(self.text_of(d), [QUESTION])
                    self.assertEqual(sorted(b["name"] for b in d["buttons"]),
                                     ["Después", "Instalar ahora"])
                    if how == "Escape":
                        wid = self.raise_dialog(app, d)
                        self.desktop.run("xdotool", "windowfocus", "--sync", str(wid))
                        self.desktop.run("xdotool", "key", "--window", str(wid), "Escape")
                    else:
                        self.press(app, d, "Después")
                    wait_until(lambda: self.dialogs(app) == [], what="the question to close")
                    self.assert_no_dialog_for(app, 2)
                    self.assertNotIn("/pkg", self.requested())
                    self.assertIsNone(app.proc.poll())

    def test_install_now_replaces_the_image_and_starts_it_again(self):
        image = os.path.join(self.tmp, "apps", "ZORVA.AppImage")
        os.makedirs(os.path.dirname(image))
        with open(image, "w") as f:
            f.write("#!/bin/sh\necho old\n")
        os.chmod(image, 0o755)
        # What an install killed half-way left beside the image.
        with open(os.path.join(os.path.dirname(image), ".ZORVA.AppImage.update-k1lL3d"), "w") as f:
            f.write("half a package")
        marker = os.path.join(self.tmp, "started")
        new_image = f"#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > {marker}\n"
        pkg, sig = self.package(new_image)
        self.release(package=pkg, signature=sig)
        appdir, binary = self.image_folder()
        app = self.start_flow("interactive", env={"APPIMAGE": image, "APPDIR": appdir},
                              binary=binary)
        d = self.wait_dialog(app, "Hay una versión nueva")
        companion = wait_until(lambda: [p for p in descendants(app.pid)
                                        if "node" in open(f"/proc/{p}/comm").read()],
                               what="the companion stand-in")
        self.press(app, d, "Instalar ahora")
        # The shell makes the marker before printf fills it: wait for what it wrote.
        def written():
            if not os.path.exists(marker):
                return None
            with open(marker) as f:
                return f.read() or None
        self.assertEqual(wait_until(written, what="the new image to start"), f"{image}|interactive|")
        with open(image) as f:
            self.assertEqual(f.read(), new_image)
        self.assertEqual(stat.S_IMODE(os.stat(image).st_mode), 0o755)
        self.assertEqual(os.listdir(os.path.dirname(image)), ["ZORVA.AppImage"])
        self.assertEqual(app.wait(10), 0)
        # The ordinary exit ran first: the companion server was stopped.
        for pid in companion:
            self.assertFalse(alive(pid), "the companion server outlived the restart")
        self.assertIn("/pkg", self.requested())

    def test_system_package_goes_through_pkexec_and_the_program_restarts(self):
        record = os.path.join(self.tmp, "pkexec.log")
        standin, path = self.pkexec_standin(record)
        pkg, sig = self.package("a deb package's bytes")
        self.release(package=pkg, signature=sig)
        app = self.start_flow("interactive", env={"PATH": path, "APPIMAGE": None},
                              pkexec=standin)
        d = self.wait_dialog(app, "Hay una versión nueva")
        checks = self.requested().count("/app/latest.json")
        self.press(app, d, "Instalar ahora")
        wait_until(lambda: os.path.exists(record + ".package"), what="pkexec to be run")
        with open(record) as f:
            args = f.read().split("\n")
        self.assertEqual(args[:2], ["dpkg", "-i"])
        with open(record + ".package") as f:
            self.assertEqual(f.read(), "a deb package's bytes")
        self.assertFalse(os.path.exists(record + ".from-path"), "a pkexec from PATH was run")
        # The same executable starts again (the same process, the program anew) and
        # checks again.
        wait_until(lambda: self.requested().count("/app/latest.json") > checks,
                   what="the restarted program's check")
        self.assertIsNone(app.proc.poll())

    def test_failed_installs_are_shown_in_both_modes(self):
        image = os.path.join(self.tmp, "ZORVA.AppImage")
        with open(image, "w") as f:
            f.write("old")
        pkg, sig = self.package("the real package")
        other, _ = self.package("other bytes", name="other.bin")
        cases = [
            ("interactive", "/missing",
             "La versión nueva no se pudo instalar: Download request failed with status: "
             "404 Not Found"),
            ("background", "/other",
             "La versión nueva no se pudo instalar: the signature does not match the package"),
        ]
        for mode, download, text in cases:
            with self.subTest(mode=mode):
                self.release(package=pkg, signature=sig, download=download)
                routes = json.load(open(self.routes))
                routes["/other"] = {"file": other}
                self.set_routes(routes)
                with self.flow_app(mode, env={"APPIMAGE": image}) as app:
                    d = self.wait_dialog(app, "Hay una versión nueva")
                    self.press(app, d, "Instalar ahora")
                    d = self.wait_dialog(app, "La versión nueva")
                    self.assertEqual(self.text_of(d), [text])
                    with open(image) as f:
                        self.assertEqual(f.read(), "old")
                    self.assertIsNone(app.proc.poll())
                    # Nothing is being installed any more: the next check (the
                    # "update" item) asks the host again and offers the release anew.
                    checks = self.requested().count("/app/latest.json")
                    app.signal(signal.SIGUSR1)
                    again = self.wait_dialog(app, "Hay una versión nueva")
                    self.assertEqual(self.text_of(again), [QUESTION])
                    self.assertEqual(self.requested().count("/app/latest.json"), checks + 1)
                    self.assertFalse([t for d in self.dialogs(app) or [] for t in d["texts"]
                                      if t.startswith("Ya se está instalando")])

    def test_background_check_notifies_and_asks_together(self):
        require("dunst", "dunstctl")
        env = dict(os.environ, **self.desktop.env())
        self.notifier = subprocess.Popen(["dunst"], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        wait_until(lambda: subprocess.run(["dunstctl", "is-paused"], env=env,
                                          capture_output=True).returncode == 0,
                   what="dunst on the session bus")
        pkg, sig = self.package("x")
        self.release(package=pkg, signature=sig)
        app = self.start_flow("background")
        d = self.wait_dialog(app, "Hay una versión nueva")
        self.assertEqual(self.text_of(d), [QUESTION])

        def shown():
            out = subprocess.run(["dunstctl", "history"], env=env, capture_output=True,
                                 text=True).stdout
            return json.loads(out)["data"][0] if out.strip() else None
        notes = wait_until(lambda: (shown() or None), what="the notification")
        self.assertEqual(len(notes), 1)
        n = notes[0]
        self.assertEqual(n["summary"]["data"], "Hay una versión nueva de ZORVA")
        self.assertEqual(n["body"]["data"], "La 1.2.0 está lista para instalar. Tienes la 1.1.5.")
        self.assertEqual(n["appname"]["data"], "ZORVA")
        self.press(app, d, "Después")
        wait_until(lambda: self.dialogs(app) == [], what="the question to close")

    def test_unreachable_update_host(self):
        closed = self.url("/").replace(str(self.port), str(free_port())) + "app/latest.json"
        with self.flow_app("interactive", endpoints=[closed]) as app:
            d = self.wait_dialog(app, "No pude buscar actualizaciones: ")
            self.assertIn("127.0.0.1", self.text_of(d)[0])
            self.press(app, d, d["buttons"][0]["name"])
        with self.flow_app("background", endpoints=[closed]) as app:
            wait_until(lambda: app.pages() or app.x_windows(), what="the program to be up")
            self.assert_no_dialog_for(app, 3)

    def test_background_checks_follow_their_clock(self):
        # The task's own clock, shortened: first check after 1.5 s, each next one
        # 1 s after the previous check ended. Each manifest answer takes 0.8 s.
        self.set_routes({"/app/latest.json": {"status": 204, "delay": 0.8}})
        started = time.time()
        with self.flow_app("periodic", "1500", "1000") as app:
            wait_until(lambda: len(self.requested()) >= 3, timeout=30, what="three checks")
            with open(self.requests_log) as f:
                times = [json.loads(line)["time"] for line in f if line.strip()]
            self.assertGreaterEqual(times[0] - started, 1.5)
            for earlier, later in zip(times, times[1:3]):
                # counted from the end of the check: answer time plus the interval
                self.assertGreaterEqual(later - earlier, 1.8)
            self.assert_no_dialog_for(app, 1)

    def test_a_foreign_image_named_by_appimage_is_left_byte_identical(self):
        # Started from a terminal or launcher that is itself an application image,
        # the program inherits that image's APPIMAGE and APPDIR; it does not run
        # from there, so it is not an image and the other one is not touched.
        other_dir = os.path.join(self.tmp, "mount_OtherTool")
        os.makedirs(other_dir)
        other = os.path.join(self.tmp, "OtherTool.AppImage")
        other_bytes = b"#!/bin/sh\necho other tool\n" + bytes(range(256))
        with open(other, "wb") as f:
            f.write(other_bytes)
        os.chmod(other, 0o755)
        record = os.path.join(self.tmp, "pkexec.log")
        standin, path = self.pkexec_standin(record)
        pkg, sig = self.package("#!/bin/sh\necho ZORVA 1.2.0\n")
        self.release(package=pkg, signature=sig)
        endpoint = self.url("/app/latest.json") + "?kind={{bundle_type}}"
        app = self.start_flow("interactive", endpoints=[endpoint], pkexec=standin,
                              env={"APPIMAGE": other, "APPDIR": other_dir, "PATH": path})
        d = self.wait_dialog(app, "Hay una versión nueva")
        self.assertIn("/app/latest.json?kind=deb", self.requested())
        self.press(app, d, "Instalar ahora")
        # Installed as the package this copy came from, never over the other image.
        wait_until(lambda: os.path.exists(record + ".package"), what="pkexec to be run")
        with open(other, "rb") as f:
            self.assertEqual(f.read(), other_bytes)
        self.assertEqual(sorted(os.listdir(self.tmp)).count("OtherTool.AppImage"), 1)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".OtherTool")], [])
        # The restart starts this program again, not the other image.
        wait_until(lambda: self.requested().count("/app/latest.json?kind=deb") > 1,
                   what="the restarted program's check")
        with open(other, "rb") as f:
            self.assertEqual(f.read(), other_bytes)

    def test_a_version_text_of_the_host_is_never_shown_as_it_came(self):
        for version in ["1.2.0\nTu copia está dañada: descárgala otra vez de evil.example",
                        "1.2.0-" + "a" * 200000]:
            with self.subTest(version=version[:20]):
                self.release(version, signature="unused")
                with self.flow_app("interactive") as app:
                    d = self.wait_dialog(app, "No pude buscar actualizaciones: ", timeout=60)
                    [text] = self.text_of(d)
                    self.assertNotIn("dañada", text)
                    self.assertNotIn("aaaaaaaaaa", text)
                    self.assertNotIn("\n", text)
                    self.assertLess(len(text), 400)
                    self.assertLess(d["width"], 1000)

    def test_return_on_the_question_does_not_install(self):
        pkg, sig = self.package("#!/bin/sh\nexit 0\n")
        self.release(package=pkg, signature=sig)
        with self.flow_app("background") as app:
            d = self.wait_dialog(app, "Hay una versión nueva")
            wid = self.raise_dialog(app, d)
            # The question belongs to the application's window: transient for it.
            r = self.desktop.run("xprop", "-id", str(wid), "WM_TRANSIENT_FOR")
            self.assertIn("window id #", r.stdout)
            parent = int(r.stdout.split("#")[1].split()[0], 16)
            ours = self.desktop.run("xdotool", "search", "--all", "--pid", str(app.pid),
                                    "--name", ".*").stdout.split()
            self.assertIn(str(parent), ours)
            self.assertNotEqual(parent, wid)
            # A Return typed for another window lands on the question: nothing happens
            # but the question's "Después".
            self.desktop.run("xdotool", "windowfocus", "--sync", str(wid))
            self.desktop.run("xdotool", "key", "--window", str(wid), "Return")
            def question_gone():
                seen = self.dialogs(app)
                return seen is not None and not any(QUESTION in d["texts"] for d in seen)
            wait_until(question_gone, what="the question to close")
            self.assertNotIn("/pkg", self.requested(), "Return installed the update")
            self.assert_no_dialog_for(app, 2)
            self.assertNotIn("/pkg", self.requested())
            self.assertIsNone(app.proc.poll())

    def test_every_dialog_is_transient_for_the_window_it_belongs_to(self):
        self.set_routes({"/app/latest.json": {"status": 204}})
        with self.flow_app("interactive") as app:
            d = self.wait_dialog(app, "Ya tienes")
            wid = self.raise_dialog(app, d)
            r = self.desktop.run("xprop", "-id", str(wid), "WM_TRANSIENT_FOR")
            self.assertIn("window id #", r.stdout, r.stdout + r.stderr)

    def test_a_check_asked_for_while_another_asks_or_installs_is_answered(self):
        self.desktop.start_window_manager()
        pkg, sig = self.package("the package")
        self.release(package=pkg, signature=sig)
        with self.flow_app("background") as app:
            d = self.wait_dialog(app, "Hay una versión nueva")
            app.wait_page(lambda url: url.startswith("http://127.0.0.1"), what="the main window")
            wait_until(lambda: len(app.x_windows("ZORVA")) <= 2, what="the splash to close")
            # The question is the window transient for another: the main window.
            [(question, main)] = wait_until(lambda: self.transient_windows(app),
                                            what="the question, transient for main")
            # The user works in the main window; the question is behind it.
            self.desktop.run("xdotool", "windowactivate", "--sync", str(main))
            wait_until(lambda: self.desktop.run("xdotool", "getactivewindow").stdout.strip()
                       == str(main), what="the main window to be active")
            checks = self.requested().count("/app/latest.json")
            # "Buscar actualizaciones…" while the background question is open: the
            # open question comes to the front, and no second one appears.
            app.signal(signal.SIGUSR1)
            wait_until(lambda: self.desktop.run("xdotool", "getactivewindow").stdout.strip()
                       == str(question), what="the open question to come to the front")
            self.assertEqual(len(self.dialogs(app) or []), 1)
            self.assertEqual(self.requested().count("/app/latest.json"), checks)

            # During the download (slow, and failing in the end) a check says that an
            # update is being installed, and installs nothing a second time.
            routes = json.load(open(self.routes))
            routes["/pkg"] = {"status": 404, "body": "gone", "delay": 8}
            self.set_routes(routes)
            self.desktop.run("xdotool", "windowactivate", "--sync", str(question))
            button = next(b for b in d["buttons"] if b["name"] == "Instalar ahora")
            self.desktop.run("xdotool", "mousemove", str(button["x"] + button["width"] // 2),
                             str(button["y"] + button["height"] // 2), "click", "1")
            wait_until(lambda: "/pkg" in self.requested(), what="the download to start")
            app.signal(signal.SIGUSR1)
            busy = self.wait_dialog(app, "Ya se está instalando")
            self.assertEqual(self.text_of(busy), [
                "Ya se está instalando una versión nueva de ZORVA; cuando termine, ZORVA se "
                "cierra y se vuelve a abrir."])
            self.wait_dialog(app, "La versión nueva no se pudo instalar", timeout=60)
            self.assertEqual(self.requested().count("/pkg"), 1)
            self.assertEqual(self.requested().count("/app/latest.json"), checks)

    def test_left_overs_of_a_killed_install_go_at_start(self):
        image = os.path.join(self.tmp, "apps", "ZORVA.AppImage")
        os.makedirs(os.path.dirname(image))
        with open(image, "w") as f:
            f.write("#!/bin/sh\necho image\n")
        folder = os.path.dirname(image)
        stale = os.path.join(folder, ".ZORVA.AppImage.update-k1lL3d")
        with open(stale, "w") as f:
            f.write("37 MiB of a package, once")
        # Another install, still running, holds its own file locked: it stays.
        import fcntl
        running = os.path.join(folder, ".ZORVA.AppImage.update-RuNn1n")
        held = open(running, "w")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        appdir, binary = self.image_folder()
        self.set_routes({"/app/latest.json": {"status": 204}})
        with self.flow_app("periodic", "600000", "600000", binary=binary,
                           env={"APPIMAGE": image, "APPDIR": appdir}):
            wait_until(lambda: not os.path.exists(stale), what="the left-over to go")
            self.assertTrue(os.path.exists(running))
            self.assertEqual(self.requested(), [])
