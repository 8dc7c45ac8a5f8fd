"""Desktop notifications end to end: the real binary's pages call the browser's
notification interface, and a real notification server (dunst, on the test's own
display and session bus) receives them. The test bus starts no service on demand, so
"no service" is a bus without dunst.

What reached the server is read twice: the exact Notify call from the bus itself
(dbus-monitor), and dunst's own count of what it showed. The settings program is a
recording stand-in script put on the application's PATH.
"""
import json
import os
import subprocess
import time
import unittest

from harness import HERE, E2ETest, require, wait_until

FAILURE_LINE = "ZORVA app: el escritorio no mostró el aviso: "
TOO_MANY = FAILURE_LINE + "hay demasiados avisos en camino"
# How many notifications may wait on the bus at once.
IN_FLIGHT = 32

# Runs at the end of the body of every companion page: what the page saw of the
# permission from then on.
WATCH = """
window.seen = {initial: Notification.permission, events: 0, states: []};
addEventListener('zorva-notifications', () => {
  seen.events++;
  seen.states.push(Notification.permission);
});
"""


def parse_notify_calls(text):
    """The Notify calls in dbus-monitor's output, as lists of their eight arguments
    (the hints as (key, variant text) pairs)."""
    calls = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if not (lines[i].startswith("method call") and "member=Notify" in lines[i]):
            i += 1
            continue
        i += 1
        args = []
        while i < len(lines) and lines[i].startswith("   "):
            line = lines[i]
            item = line.strip()
            if line.startswith("   array ["):
                entries, i = [], i + 1
                while not lines[i].startswith("   ]"):
                    entries.append(lines[i].strip())
                    i += 1
                args.append(array_value(entries))
            elif item.startswith("string "):
                args.append(json.loads(item[len("string "):]))
            elif item.startswith(("uint32 ", "int32 ")):
                args.append(int(item.split()[1]))
            else:
                args.append(item)
            i += 1
        calls.append(args)
    return calls


def array_value(entries):
    if not any(e.startswith("dict entry(") for e in entries):
        return [json.loads(e[len("string "):]) for e in entries if e.startswith("string ")]
    pairs, key = [], None
    for e in entries:
        if e.startswith("string ") and key is None:
            key = json.loads(e[len("string "):])
        elif e.startswith("variant"):
            pairs.append((key, " ".join(e.split()[1:])))
            key = None
    return pairs


class NotificationTest(E2ETest):
    def setUp(self):
        super().setUp()
        require("dunst", "dunstctl", "dbus-monitor", "gdbus")
        self.dunst = None

    # ----- the notification server
    def bus_env(self):
        return dict(os.environ, **self.desktop.env())

    def service_owned(self):
        r = subprocess.run(["gdbus", "call", "--address", self.desktop.bus_address,
                            "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                            "--method", "org.freedesktop.DBus.NameHasOwner",
                            "org.freedesktop.Notifications"],
                           capture_output=True, text=True, timeout=10)
        return "true" in r.stdout

    def start_dunst(self):
        config = os.path.join(self.tmp, "dunst-config")
        os.makedirs(config, exist_ok=True)
        env = dict(self.bus_env(), XDG_CONFIG_HOME=config)
        self.dunst = subprocess.Popen(["dunst"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_dunst)
        wait_until(self.service_owned, what="dunst to own org.freedesktop.Notifications")

    def stop_dunst(self):
        if self.dunst and self.dunst.poll() is None:
            self.dunst.terminate()
            self.dunst.wait(10)
        wait_until(lambda: not self.service_owned(), what="the notification service to go away")

    def dunstctl(self, *args):
        r = subprocess.run(["dunstctl", *args], env=self.bus_env(), capture_output=True, text=True,
                           timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def shown_by_dunst(self):
        """What dunst has shown: closes everything, then reads its history."""
        self.dunstctl("close-all")
        history = json.loads(self.dunstctl("history"))["data"][0]
        return [{k: v["data"] for k, v in n.items()} for n in history]

    def watch_bus(self):
        path = os.path.join(self.tmp, "monitor.txt")
        out = open(path, "w")
        mon = subprocess.Popen(["dbus-monitor", "--address", self.desktop.bus_address,
                                "type='method_call',interface='org.freedesktop.Notifications',"
                                "member='Notify'"], stdout=out, stderr=subprocess.STDOUT)

        def stop():
            mon.terminate()
            mon.wait(10)
            out.close()
        self.addCleanup(stop)

        def text():
            out.flush()
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        # The monitor says it took its name before it watches.
        wait_until(lambda: "NameAcquired" in text(), what="dbus-monitor to watch")
        return text

    # ----- the application
    def start(self, env=None):
        full, self.log = self.standin_env(page_script=WATCH)
        full.update(env or {})
        app = self.start_app(env=full)
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        self.port = self.log.events("start")[0]["port"]
        wait_until(lambda: app.evaluate(page, "document.readyState") == "complete",
                   what="the main page to load")
        return app, page

    def seen(self, app, page):
        return app.evaluate(page, "window.seen")

    def settled(self, app, page, events, states):
        """Waits until the page saw that many permission events, then a little longer,
        and checks that no further one came."""
        wait_until(lambda: self.seen(app, page)["events"] >= events,
                   what=f"{events} zorva-notifications events")
        time.sleep(1.0)
        seen = self.seen(app, page)
        self.assertEqual(seen["events"], events, seen)
        self.assertEqual(seen["states"], states, seen)

    def focus(self, app, page):
        app.evaluate(page, "(window.dispatchEvent(new Event('focus')), 1)")

    # ----- tests
    def test_a_page_notification_reaches_the_desktop_as_zorva(self):
        self.start_dunst()
        calls = self.watch_bus()
        app, page = self.start()

        self.settled(app, page, 1, ["granted"])
        self.assertEqual(self.seen(app, page)["initial"], "default")
        self.assertEqual(app.evaluate(page, "Notification.permission"), "granted")
        # The class is the page's only way to it: no global of its own.
        self.assertEqual(app.evaluate(page, """[Notification.name, typeof Notification.openSettings,
            typeof Notification.requestPermission, 'ZorvaNotification' in window]"""),
                         ["ZorvaNotification", "function", "function", False])

        made = app.evaluate(page, """(() => {
            const n = new Notification('Hola', {body: 'cuerpo'});
            return [n.title, n.body, n.onclick, typeof n.close, typeof n.addEventListener,
                    n.close(), n.addEventListener('click', () => {})];
        })()""")
        self.assertEqual(made, ["Hola", "cuerpo", None, "function", "function", None, None])

        wait_until(lambda: parse_notify_calls(calls()), what="the Notify call on the bus")
        self.assertEqual(parse_notify_calls(calls()),
                         [["ZORVA", 0, "zorva-app", "Hola", "cuerpo", [],
                           [("desktop-entry", 'string "ZORVA"')], -1]])
        shown = wait_until(self.shown_by_dunst, what="dunst to show the notification")
        self.assertEqual([(n["appname"], n["summary"], n["body"]) for n in shown],
                         [("ZORVA", "Hola", "cuerpo")])
        self.assertEqual(app.stdout_text().count(FAILURE_LINE), 0)

    def test_titles_and_bodies_as_the_page_gives_them(self):
        self.start_dunst()
        calls = self.watch_bus()
        app, page = self.start()
        # One after another: the desktop sees them in the order their calls reach it.
        cases = [("new Notification()", "ZORVA", ""),
                 ("new Notification(0, {icon: 'x.png', tag: 't', data: {a: 1}})", "0", ""),
                 ("new Notification(null, {body: 42})", "ZORVA", "42"),
                 ("new Notification('Año', {body: null})", "Año", ""),
                 ("new Notification('T', {body: 'línea ñ ✓'})", "T", "línea ñ ✓")]
        for n, (expression, title, body) in enumerate(cases):
            app.evaluate(page, f"({expression}, 1)")
            wait_until(lambda: len(parse_notify_calls(calls())) == n + 1, what=expression)
            got = parse_notify_calls(calls())[n]
            self.assertEqual((got[3], got[4]), (title, body), expression)
            self.assertEqual(got[2], "zorva-app")

        # Bad arguments are answered by the command, and nothing goes out.
        bad = [({"title": "A"}, "invalid args `body` for command `zorva_notify`: "
                                "command zorva_notify missing required key body"),
               ({"title": 5, "body": "x"}, "invalid args `title` for command `zorva_notify`: ")]
        for args, text in bad:
            answer = app.evaluate(page, f"""__zorvaInternals.invoke('zorva_notify', {json.dumps(args)})
                .then(v => ['resolved', v], e => ['rejected', String(e)])""", await_promise=True)
            self.assertEqual(answer[0], "rejected")
            self.assertTrue(answer[1].startswith(text), answer[1])
        time.sleep(1.0)
        self.assertEqual(len(parse_notify_calls(calls())), len(cases))

    def test_permission_follows_the_service_and_failures_are_reported(self):
        app, page = self.start()
        self.settled(app, page, 1, ["denied"])
        self.assertEqual(self.seen(app, page)["initial"], "default")
        # Asking prompts nobody and fires nothing.
        self.assertEqual(app.evaluate(page, "Notification.requestPermission()", await_promise=True),
                         "denied")

        # With no service the call is still answered at once; the desktop's refusal
        # shows on standard output.
        started = time.time()
        answer = app.evaluate(page, "__zorvaInternals.invoke('zorva_notify', {title: 'a', body: 'b'})",
                              await_promise=True)
        self.assertIsNone(answer)
        self.assertLess(time.time() - started, 2.0)
        wait_until(lambda: FAILURE_LINE in app.stdout_text(), timeout=6,
                   what="the failure line on standard output")
        line = [ln for ln in app.stdout_text().splitlines() if ln.startswith(FAILURE_LINE)]
        self.assertEqual(len(line), 1, line)
        self.assertGreater(len(line[0]), len(FAILURE_LINE), "the bus error's text follows")

        # The service comes up: the next focus reads "granted" and says so once.
        self.start_dunst()
        self.focus(app, page)
        self.settled(app, page, 2, ["denied", "granted"])
        self.focus(app, page)
        self.settled(app, page, 2, ["denied", "granted"])
        self.assertEqual(app.evaluate(page, "Notification.requestPermission()", await_promise=True),
                         "granted")
        # ... and it goes away again.
        self.stop_dunst()
        self.focus(app, page)
        self.settled(app, page, 3, ["denied", "granted", "denied"])
        self.assertEqual(app.evaluate(page, """Promise.all([
            __zorvaInternals.invoke('zorva_notify_permission', {}),
            __zorvaInternals.invoke('zorva_notify_request', {})])""", await_promise=True),
                         ["denied", "denied"])

    def test_a_localhost_page_keeps_its_own_notification_class(self):
        self.start_dunst()
        app, page = self.start()
        self.assertEqual(app.evaluate(page, "Notification.name"), "ZorvaNotification")
        url = f"http://localhost:{self.port}/salas"
        app.evaluate(page, f"(location.href = {json.dumps(url)}, 1)")
        page = app.wait_page(lambda u: u == url, what=url)
        wait_until(lambda: app.evaluate(page, "document.readyState") == "complete",
                   what="the localhost page to load")
        own = app.evaluate(page, """[typeof window.Notification === 'function' ? Notification.name : null,
            typeof (window.Notification || {}).openSettings, window.seen.initial]""")
        self.assertNotEqual(own[0], "ZorvaNotification")
        self.assertEqual(own[1], "undefined")
        # The page's own class never turns "default" into an answer of ours.
        time.sleep(1.0)
        self.assertEqual(self.seen(app, page)["events"], 0)

    def test_the_icon_of_an_application_image(self):
        self.start_dunst()
        calls = self.watch_bus()
        image = os.path.join(self.tmp, "image")
        os.makedirs(image)
        picture = os.path.join(self.tmp, "picture.png")
        with open(picture, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        os.symlink(picture, os.path.join(image, ".DirIcon"))
        app, page = self.start(env={"APPDIR": image + "/"})
        app.evaluate(page, "(new Notification('icono'), 1)")
        wait_until(lambda: parse_notify_calls(calls()), what="the Notify call")
        self.assertEqual(parse_notify_calls(calls())[0][2], image + "/.DirIcon")

    def test_a_hung_service_holds_a_bounded_number_of_notifications(self):
        # A service that never answers Notify: each notification waits its 5 s, and a
        # page that keeps calling meets a bound instead of piling up threads.
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "silent_notification_server.py")],
                                  env=self.bus_env(), stdout=subprocess.PIPE, text=True)

        def stop():
            server.terminate()
            server.wait(10)
            server.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(server.stdout.readline().strip(), "ready")
        app, page = self.start()
        self.settled(app, page, 1, ["granted"])

        def threads():
            with open(f"/proc/{app.pid}/status") as f:
                return int(next(ln.split()[1] for ln in f if ln.startswith("Threads:")))
        before = threads()
        started = time.time()
        answers = app.evaluate(page, """Promise.all(Array.from({length: 100}, (_, i) =>
            __zorvaInternals.invoke('zorva_notify', {title: 'n' + i, body: ''})))""",
                               await_promise=True)
        self.assertEqual(answers, [None] * 100)
        lines = lambda: [ln for ln in app.stdout_text().splitlines() if ln.startswith(FAILURE_LINE)]
        wait_until(lambda: len(lines()) >= 100 - IN_FLIGHT, what="the refusals")
        self.assertEqual(lines(), [TOO_MANY] * (100 - IN_FLIGHT))
        self.assertLessEqual(threads(), before + IN_FLIGHT)
        self.assertLess(time.time() - started, 4.5, "the refusals come at once, not after the waits")

        # The held ones time out after 5 s, each with the bus's words; then there is room again.
        wait_until(lambda: len(lines()) >= 100, timeout=15, what="the time-outs")
        timed_out = lines()[100 - IN_FLIGHT:]
        self.assertEqual(len(timed_out), IN_FLIGHT)
        self.assertNotIn(TOO_MANY, timed_out)
        app.evaluate(page, "(new Notification('otra vez'), 1)")
        wait_until(lambda: len(lines()) == 101, timeout=15, what="the next notification's time-out")
        self.assertNotEqual(lines()[-1], TOO_MANY)


class SettingsProgramTest(E2ETest):
    """The desktop's settings program, found on the application's PATH."""

    def stand_in(self, folder, name):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        # Shell built-ins only: the program's PATH holds the stand-in folders alone.
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s|%s\\n' \"${{0##*/}}\" \"$*\" >> {self.record}\n")
        os.chmod(path, 0o755)

    def recorded(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def open_settings(self, env):
        full, _ = self.standin_env()
        full.update(env)
        app = self.start_app(env=full)
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        wait_until(lambda: app.evaluate(page, "typeof Notification.openSettings") == "function",
                   what="the notification script")
        self.assertIsNone(app.evaluate(page, "Notification.openSettings()", await_promise=True))
        return app

    def test_program_order_beats_folder_order(self):
        self.record = os.path.join(self.tmp, "settings.log")
        first, second, third = (os.path.join(self.tmp, n) for n in ("first", "second", "third"))
        # A directory named like the first program is no hit.
        os.makedirs(os.path.join(first, "gnome-control-center"))
        self.stand_in(second, "xfce4-notifyd-config")
        self.stand_in(third, "xfce4-notifyd-config")
        self.stand_in(third, "systemsettings")
        self.open_settings({"PATH": ":".join([first, second, third])})
        wait_until(self.recorded, what="the settings program to start")
        time.sleep(0.5)
        self.assertEqual(self.recorded(), ["systemsettings|kcm_notifications"])

    def test_the_first_program_with_its_argument(self):
        self.record = os.path.join(self.tmp, "settings.log")
        folder = os.path.join(self.tmp, "bin")
        for name in ("gnome-control-center", "systemsettings", "xfce4-notifyd-config"):
            self.stand_in(folder, name)
        app = self.open_settings({"PATH": folder})
        wait_until(self.recorded, what="the settings program to start")
        # Started and forgotten: its end is collected, nothing stays a zombie.
        time.sleep(0.5)
        self.assertEqual(self.recorded(), ["gnome-control-center|notifications"])
        zombies = [p for p in os.listdir("/proc") if p.isdigit() and self.is_zombie_child(p, app.pid)]
        self.assertEqual(zombies, [])

    def test_without_path_only_the_current_folder_is_searched(self):
        # The application works in its HOME; with PATH unset that is where it looks.
        # The program is then started by its bare name on the default search path,
        # where no such stand-in lives: nothing runs, and the page is answered all the same.
        self.record = os.path.join(self.tmp, "settings.log")
        home = os.path.join(self.tmp, "app-home")
        self.stand_in(home, "xfce4-notifyd-config")
        app = self.open_settings({"PATH": None})
        time.sleep(1.0)
        self.assertEqual(self.recorded(), [])
        self.assertIsNone(app.proc.poll())

    @staticmethod
    def is_zombie_child(pid, parent):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            return False
        fields = stat[stat.rindex(")") + 2:].split()
        return fields[0] == "Z" and int(fields[1]) == parent


if __name__ == "__main__":
    unittest.main()
