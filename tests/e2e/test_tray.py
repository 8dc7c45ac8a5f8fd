"""The tray: the item that the indicator library registers with a tray host's watcher,
its menu read and clicked over the bus as a host does (dbusmenu), what closing "main"
does with and without a host, the start without any indicator library, and a bus that
never answers the host check."""
import json
import os
import subprocess
import sys
import time

from gi.repository import Gio, GLib

from harness import E2ETest, require, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
NOTICE = ("ZORVA app: sin la biblioteca de la bandeja (libayatana-appindicator3): "
          "ZORVA no pone su ícono junto al reloj.")
LIBRARIES = ("libayatana-appindicator3.so.1", "libappindicator3.so.1")
ITEM = "org.kde.StatusNotifierItem"
FAILED = "ZORVA app: no se pudo poner el ícono junto al reloj: "


def read_jsonl(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def library_files():
    """Every file the loader could open under the indicator libraries' names."""
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    files = set()
    for line in out.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ")[0] in LIBRARIES and path:
            files.add(os.path.realpath(path))
    return sorted(files)


def hiding_namespace(script):
    """The unshare command that can run the mounts of script here: a mount namespace
    of its own where the test may make one (root), else one inside a user namespace."""
    for cmd in (["unshare", "--mount", "--propagation", "private"],
                ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]):
        if subprocess.run(cmd + ["sh", "-c", script], capture_output=True).returncode == 0:
            return cmd
    raise AssertionError("this test needs a private mount namespace (unshare) and cannot make one")


def png_header(path):
    """(width, height, bit depth, colour type) of a PNG file."""
    with open(path, "rb") as f:
        head = f.read(33)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return (int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big"), head[24], head[25])


class TrayTest(E2ETest):
    # ----- the desktop's side
    def bus(self, address=None):
        conn = Gio.DBusConnection.new_for_address_sync(
            address or self.desktop.bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.addCleanup(conn.close_sync, None)
        return conn

    def call(self, conn, dest, path, iface, method, args, reply="(v)"):
        return conn.call_sync(dest, path, iface, method, args,
                              GLib.VariantType.new(reply) if reply else None,
                              Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def start_watcher(self, bus_address=None):
        log = os.path.join(self.tmp, "watcher.log")
        env = dict(os.environ, **self.desktop.env())
        if bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus_address
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "sni_watcher.py"), log],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.desktop.procs.append(proc)
        self.addCleanup(proc.stdout.close)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return log

    def registered_item(self, log):
        entry = wait_until(lambda: (read_jsonl(log) or [None])[0], what="the tray item's registration")
        return entry["sender"], entry["service"]

    def menu_layout(self, conn, dest, menu_path):
        _, (root_id, _, children) = conn.call_sync(
            dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType.new("(u(ia{sv}av))"),
            Gio.DBusCallFlags.NONE, 5000, None).unpack()
        self.assertEqual(root_id, 0)
        return [(cid, props) for (cid, props, _) in children]

    def click(self, conn, dest, menu_path, item_id):
        conn.call_sync(dest, menu_path, "com.canonical.dbusmenu", "Event",
                       GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)),
                       None, Gio.DBusCallFlags.NONE, 5000, None)

    # ----- the application's side
    def run_dir(self):
        path = os.path.join(self.tmp, "run")
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def icon_file(self):
        # Where the tray puts the image that the indicator names.
        return os.path.join(self.run_dir(), "zorva-tray", "zorva-icon.png")

    def start(self, wrap=None):
        require("openbox", "xprop")
        self.desktop.start_window_manager()
        app = self.start_app(wrap=wrap, env={"XDG_RUNTIME_DIR": self.run_dir()})
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        return app, page, self.main_window(app)

    def main_window(self, app):
        # The splash goes once main is built: the one window left is main.
        def only():
            ws = app.x_windows()
            return ws if len(ws) == 1 else None
        return wait_until(only, what="main's window alone")[0]

    def x_state(self, app, wid):
        state = app.desktop.run("xprop", "-id", str(wid), "_NET_WM_STATE", "WM_STATE").stdout
        return app.geometry(wid)["map_state"], state

    def close_main(self, app, wid):
        """Asks for main's close as a user does (Alt+F4 in the focused window), again
        if the window manager had not given it the focus yet, until it is unmapped."""
        for _ in range(5):
            app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
            app.desktop.run("xdotool", "key", "--clearmodifiers", "alt+F4")
            try:
                wait_until(lambda: self.x_state(app, wid)[0] == "IsUnMapped", timeout=4,
                           what="main to go from the screen")
                return
            except AssertionError:
                continue
        self.fail("main never left the screen after Alt+F4")

    def assert_minimized(self, app, wid):
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in self.x_state(app, wid)[1],
                   what="main to be minimized")
        self.assertIn("Iconic", self.x_state(app, wid)[1])
        self.assertIsNone(app.proc.poll())

    def assert_hidden(self, app, wid):
        # Hidden: unmapped and withdrawn, not iconified.
        wait_until(lambda: self.x_state(app, wid)[0] == "IsUnMapped", what="main to be hidden")
        time.sleep(0.5)
        mapped, state = self.x_state(app, wid)
        self.assertEqual(mapped, "IsUnMapped")
        self.assertNotIn("_NET_WM_STATE_HIDDEN", state)
        self.assertNotIn("Iconic", state)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(len(app.pages()), 1, "main still exists")

    # ----- the cases
    def test_with_a_host_the_item_registers_its_menu_works_and_closing_main_hides_it(self):
        log = self.start_watcher()
        app, page, wid = self.start()
        dest, path = self.registered_item(log)
        self.assertTrue(path.startswith("/"), path)
        self.assertNotIn(NOTICE, app.stdout_text())
        conn = self.bus()

        props = self.call(conn, dest, path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", (ITEM,)), reply="(a{sv})")[0]
        self.assertEqual(props["Id"], "zorva")
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(props["IconAccessibleDesc"], "ZORVA")
        self.assertNotEqual(props["Title"], "ZORVA", "no title text is set")
        icon = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
        self.assertEqual(icon, self.icon_file())
        self.assertEqual(png_header(icon), (64, 64, 8, 6), "a 64 x 64 RGBA image")
        # The item has no activation of its own: a host opens the menu on a left
        # click, as on a right one.
        with self.assertRaises(GLib.Error) as no_activate:
            self.call(conn, dest, path, ITEM, "Activate", GLib.Variant("(ii)", (1, 1)), reply=None)
        self.assertIn("UnknownMethod", str(no_activate.exception))

        menu_path = props["Menu"]
        entries = self.menu_layout(conn, dest, menu_path)
        shown = [("separator" if p.get("type") == "separator" else p.get("label"),
                  p.get("enabled", True), p.get("visible", True), "shortcut" in p)
                 for _, p in entries]
        self.assertEqual(shown, [("Abrir ZORVA", True, True, False),
                                 ("Buscar actualizaciones…", True, True, False),
                                 ("separator", True, True, False),
                                 ("Salir de ZORVA", True, True, False)])
        ids = {p.get("label"): cid for cid, p in entries}

        # A host owned its name when the tray was made: closing main hides it.
        self.close_main(app, wid)
        self.assert_hidden(app, wid)
        # "Abrir ZORVA" shows it again.
        self.click(conn, dest, menu_path, ids["Abrir ZORVA"])
        wait_until(lambda: self.x_state(app, wid)[0] == "IsViewable", what="main to be shown")
        self.assertIn(wid, app.x_windows())
        # "Salir de ZORVA" ends the application with code 0.
        self.click(conn, dest, menu_path, ids["Salir de ZORVA"])
        self.assertEqual(app.wait(timeout=30), 0)

    def test_a_run_time_folder_that_takes_no_files_puts_the_image_in_the_cache_folder(self):
        log = self.start_watcher()
        cache = os.path.join(self.tmp, "cache")
        app = self.start_app(env={"XDG_RUNTIME_DIR": "/proc/zorva-none", "XDG_CACHE_HOME": cache})
        dest, path = self.registered_item(log)
        props = self.call(self.bus(), dest, path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", (ITEM,)), reply="(a{sv})")[0]
        self.assertEqual(props["IconThemePath"], os.path.join(cache, "zorva-tray"))
        self.assertEqual(png_header(os.path.join(cache, "zorva-tray", "zorva-icon.png")), (64, 64, 8, 6))
        app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        self.assertIsNone(app.proc.poll())

    def test_with_no_folder_for_the_image_start_up_goes_on_without_a_tray(self):
        # Neither the run-time folder, the cache folder nor the temporary folder takes
        # a file: the tray cannot be made. One line says so; the rest starts as always.
        log = self.start_watcher()
        require("openbox", "xprop")
        self.desktop.start_window_manager()
        nowhere = "/proc/zorva-none"
        # The stand-in gets a room folder of the test's, as it cannot make one there.
        env, _ = self.project_env(rooms=1)
        env.update({"XDG_RUNTIME_DIR": nowhere, "XDG_CACHE_HOME": nowhere, "TMPDIR": nowhere})
        app = self.start_app(env=env)
        app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        wid = self.main_window(app)
        self.assertIsNone(app.proc.poll())
        failed = [ln for ln in app.stdout_text().splitlines() if ln.startswith(FAILED)]
        self.assertEqual(len(failed), 1, app.stdout_text())
        self.assertIn(nowhere, failed[0], "the line says why")
        self.assertNotIn(NOTICE, app.stdout_text())
        time.sleep(1.0)
        self.assertEqual(read_jsonl(log), [], "no tray item")
        # No tray: closing main minimizes it even with a host on the bus.
        self.close_main(app, wid)
        self.assert_minimized(app, wid)

    def test_without_a_host_closing_main_minimizes_it(self):
        app, page, wid = self.start()
        # The library is there: the tray is made (without a host no item shows on the
        # bus, but its image is in place).
        self.assertNotIn(NOTICE, app.stdout_text())
        self.assertEqual(png_header(self.icon_file()), (64, 64, 8, 6))
        self.close_main(app, wid)
        self.assert_minimized(app, wid)

    def test_without_an_indicator_library_the_notice_is_printed_once_and_start_goes_on(self):
        require("unshare", "mount")
        files = library_files()
        self.assertTrue(files, "no indicator library is installed; run dev/setup.sh")
        self.start_watcher()
        # A private mount namespace in which every file of the libraries is empty.
        hide = "".join(f'mount --bind /dev/null "{f}" || exit 97; ' for f in files)
        wrap = hiding_namespace(hide) + ["sh", "-c", hide + 'exec "$0"']
        app, page, wid = self.start(wrap=wrap)
        self.assertEqual(app.stdout_text().count(NOTICE + "\n"), 1, app.stdout_text())
        self.assertEqual(read_jsonl(os.path.join(self.tmp, "watcher.log")), [], "no tray item")
        self.assertFalse(os.path.exists(self.icon_file()), "no tray")
        # No tray: closing main minimizes it even with a host on the bus.
        self.close_main(app, wid)
        self.assert_minimized(app, wid)

    def test_a_bus_that_never_answers_the_host_check_costs_at_most_2000_ms(self):
        log = os.path.join(self.tmp, "filter.log")
        sock = os.path.join(self.tmp, "bus.sock")
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "bus_filter.py"),
                                 self.desktop.bus_address, sock, log],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.desktop.procs.append(proc)
        self.addCleanup(proc.stdout.close)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        filtered = "unix:path=" + sock
        watcher_log = self.start_watcher(bus_address=filtered)
        require("openbox", "xprop")
        self.desktop.start_window_manager()
        app = self.start_app(env={"DBUS_SESSION_BUS_ADDRESS": filtered})
        entries = wait_until(lambda: [e for e in read_jsonl(log) if "resumed" in e] and read_jsonl(log),
                             what="set-up to go on after the unanswered host check")
        self.assertIn("dropped", entries[0])
        waited = entries[1]["t"] - entries[0]["t"]
        self.assertGreaterEqual(waited, 1.9, "set-up waits for the answer up to 2000 ms")
        self.assertLess(waited, 2.0 + 1.0, "and no longer (a generous bound for a loaded machine)")
        splash = wait_until(lambda: app.x_windows(), timeout=30, what="the splash")
        self.assertTrue(splash)
        # The tray was made (it registers once the main loop runs again).
        wait_until(lambda: read_jsonl(watcher_log), what="the tray item's registration")
        # The unanswered check counts as no host: closing main minimizes it.
        app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        wid = self.main_window(app)
        self.close_main(app, wid)
        self.assert_minimized(app, wid)
