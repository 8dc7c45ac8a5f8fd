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

from harness import HERE, E2ETest, descendants, require, wait_until

FAILURE_LINE = "ZORVA app: el escritorio no mostró el aviso: "
TOO_MANY = FAILURE_LINE + "hay demasiados avisos en espera"
DROPPED_PREFIX = "ZORVA app: nadie leía la salida estándar: se perdieron "
# How many notifications may be on their way to the service at once, and how many
# may wait behind them.
IN_FLIGHT = 32
WAITING = 1024
# dunst keeps this many in its history (its own default is 20).
# A few on the screen at once, the rest waiting for room: dunst redraws every shown
# one for each that arrives, and with a hundred on a virtual screen its answers
# could fall behind the sender's time-out on a slow machine.
DUNSTRC = """[global]
history_length = 5000
notification_limit = 8
"""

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
        os.makedirs(os.path.join(config, "dunst"), exist_ok=True)
        with open(os.path.join(config, "dunst", "dunstrc"), "w") as f:
            f.write(DUNSTRC)
        env = dict(self.bus_env(), XDG_CONFIG_HOME=config)
        self.dunst = subprocess.Popen(["dunst"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_dunst)
        wait_until(self.service_owned, what="dunst to own org.freedesktop.Notifications")

    def stop_dunst(self):
        # dunst ends once its main loop gets to the signal, which on a loaded machine
        # may be behind a backlog of redraws: it gets a minute, then the kill signal.
        if self.dunst and self.dunst.poll() is None:
            self.dunst.terminate()
            try:
                self.dunst.wait(60)
            except subprocess.TimeoutExpired:
                self.dunst.kill()
                self.dunst.wait(60)
        wait_until(lambda: not self.service_owned(), timeout=60,
                   what="the notification service to go away")

    def dunstctl(self, *args):
        # Each call waits for dunst's main loop; under load that may take a while.
        r = subprocess.run(["dunstctl", *args], env=self.bus_env(), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def shown_by_dunst(self):
        """What dunst has shown: closes everything (also what waited for room on the
        screen), then reads its history, oldest first."""
        def closed():
            self.dunstctl("close-all")
            return all(int(self.dunstctl("count", kind).strip()) == 0
                       for kind in ("displayed", "waiting"))
        wait_until(closed, timeout=120, interval=0.5, what="dunst to close every notification")
        history = json.loads(self.dunstctl("history"))["data"][0]
        shown = [{k: v["data"] for k, v in n.items()} for n in history]
        return sorted(shown, key=lambda n: n["id"])

    def dunst_received(self):
        return sum(int(self.dunstctl("count", kind).strip())
                   for kind in ("displayed", "waiting", "history"))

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

    def burst(self, app, page, count, prefix="n"):
        """count notifications made in one go, as a page announcing a burst of events
        does; every call is answered null at once."""
        answers = app.evaluate(page, f"""Promise.all(Array.from({{length: {count}}}, (_, i) =>
            __zorvaInternals.invoke('zorva_notify', {{title: '{prefix}' + i, body: 'b' + i}})))""",
                               await_promise=True)
        self.assertEqual(answers, [None] * count)

    def test_bursts_are_shown_whole_and_in_order(self):
        self.start_dunst()
        calls = self.watch_bus()
        app, page = self.start()
        self.settled(app, page, 1, ["granted"])
        expected = []
        for size, prefix in ((40, "a"), (100, "b")):
            self.burst(app, page, size, prefix)
            expected += [(f"{prefix}{i}", f"b{i}") for i in range(size)]
            # Waits on the calls themselves, read off the bus, rather than asking a busy
            # dunst again and again; dunst takes its messages in the order they came,
            # so once it answers one question after the last call, it has them all.
            wait_until(lambda: len(parse_notify_calls(calls())) >= len(expected), timeout=120,
                       interval=0.5, what=f"the Notify calls of the burst of {size}")
            wait_until(lambda: self.dunst_received() >= len(expected), timeout=120,
                       interval=1.0, what=f"dunst to receive the burst of {size}")
        shown = self.shown_by_dunst()
        self.assertEqual([(n["summary"], n["body"]) for n in shown], expected,
                         "every notification shown, in the order the page made them")
        self.assertEqual({n["appname"] for n in shown}, {"ZORVA"})
        # dunst must answer each call within 5 s. On a loaded machine it may not get
        # the processor in time (it needs a third of a second for both bursts), and
        # the app then says so, as it must; any other failure is one.
        failures = [line for line in app.stdout_text().splitlines()
                    if line.startswith(FAILURE_LINE)]
        self.assertEqual([line for line in failures
                          if line != FAILURE_LINE + "Timeout was reached"], [])

    def silent_server(self, *args):
        """A notification service that never answers Notify (see the file)."""
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "silent_notification_server.py"),
                                   *args], env=self.bus_env(), stdout=subprocess.PIPE, text=True)

        def stop():
            if server.poll() is None:
                server.terminate()
                server.wait(10)
            server.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(server.stdout.readline().strip(), "ready")
        return server

    def test_five_thousand_permission_questions_are_all_answered(self):
        # A busy service takes 2 s over each probe: the questions pile up behind it.
        server = self.silent_server("--slow-info", "2")
        app, page = self.start()
        self.settled(app, page, 1, ["granted"])
        answers = app.evaluate(page, """Promise.all(Array.from({length: 5000}, (_, i) =>
            __zorvaInternals.invoke(i % 2 ? 'zorva_notify_permission' : 'zorva_notify_request', {})
              .then(v => v, e => 'error: ' + e)))""", await_promise=True)
        self.assertEqual(len(answers), 5000)
        self.assertEqual(sorted(set(answers)), ["granted"], "a service answers: every question says so")
        # The page's own question: never an error, never a wrong answer.
        asked = app.evaluate(page, """Promise.all(Array.from({length: 5000},
            () => Notification.requestPermission()))""", await_promise=True)
        self.assertEqual(sorted(set(asked)), ["granted"])

        # Without the service, every one of them is "denied" and none is an error.
        server.terminate()
        server.wait(10)
        wait_until(lambda: not self.service_owned(), what="the notification service to go away")
        answers = app.evaluate(page, """Promise.all(Array.from({length: 5000}, () =>
            __zorvaInternals.invoke('zorva_notify_request', {}).then(v => v, e => 'error: ' + e)))""",
                               await_promise=True)
        self.assertEqual(sorted(set(answers)), ["denied"])

    def test_a_hung_service_gets_a_bounded_number_at_once_and_the_rest_wait(self):
        # A service that never answers Notify: each notification waits its 5 s. The
        # page's calls are answered at once all the same, at most 32 calls are on the
        # bus at a time, and the others wait their turn instead of being dropped.
        self.silent_server()
        calls = self.watch_bus()
        app, page = self.start()
        self.settled(app, page, 1, ["granted"])

        def threads():
            with open(f"/proc/{app.pid}/status") as f:
                return int(next(ln.split()[1] for ln in f if ln.startswith("Threads:")))
        before = threads()
        started = time.time()
        self.burst(app, page, 100)
        self.assertLess(time.time() - started, 4.5, "the page is answered at once, not after the waits")
        on_bus = lambda: [c[3] for c in parse_notify_calls(calls())]
        wait_until(lambda: len(on_bus()) >= IN_FLIGHT, what="the first notifications on the bus")
        time.sleep(1.0)
        self.assertEqual(on_bus(), [f"n{i}" for i in range(IN_FLIGHT)], "32 on their way, in order")
        self.assertLessEqual(threads(), before + 2, "no thread per notification")
        lines = lambda: [ln for ln in app.stdout_text().splitlines() if ln.startswith(FAILURE_LINE)]
        self.assertEqual(lines(), [])

        # Each time-out lets the next one go: all 100 reach the bus, in order, and
        # each ends with the bus's words; none is dropped.
        wait_until(lambda: len(on_bus()) == 100, timeout=60, what="every notification on the bus")
        self.assertEqual(on_bus(), [f"n{i}" for i in range(100)])
        wait_until(lambda: len(lines()) == 100, timeout=30, what="the time-outs")
        self.assertNotIn(TOO_MANY, lines())

    def test_only_a_full_queue_drops_a_notification(self):
        self.silent_server()
        app, page = self.start()
        self.settled(app, page, 1, ["granted"])
        # 32 on their way and 1,024 waiting fill it; the next 10 are refused at once.
        # (The first of them time out after 5 s and make room: the burst, answered
        # at once, must be over by then for the count to hold.)
        started = time.time()
        self.burst(app, page, IN_FLIGHT + WAITING + 10)
        self.assertLess(time.time() - started, 4.5, "the burst outlasted the first time-outs")
        lines = lambda: [ln for ln in app.stdout_text().splitlines() if ln.startswith(FAILURE_LINE)]
        wait_until(lambda: len(lines()) >= 10, what="the refusals")
        self.assertEqual(lines()[:10], [TOO_MANY] * 10)
        # Nothing else is refused: what follows are time-outs, in their turn.
        time.sleep(1.0)
        self.assertEqual(lines().count(TOO_MANY), 10)

    def test_a_standard_output_that_nobody_reads_freezes_nothing(self):
        # Standard output is a pipe that nobody reads until the end: the application's
        # lines fill it, and every command, on the main thread and off it, is still
        # answered. Then the reader comes: every line is there or counted as dropped.
        fifo = os.path.join(self.tmp, "stdout.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        full, _ = self.standin_env(page_script=WATCH)
        # The server's own lines fill the pipe and the application's queue (16,384
        # lines) before the page has even loaded: a page's browser lines are few,
        # since each origin may write only a handful of them at once.
        server_lines = 25000
        full["ZORVA_STANDIN_AFTER_LINES"] = str(server_lines)
        app = self.start_app(env=full, wrap=["sh", "-c", f'exec "$0" > "{fifo}"'])
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        wait_until(lambda: app.evaluate(page, "document.readyState") == "complete",
                   what="the main page to load")
        self.settled(app, page, 1, ["denied"])  # no notification service on this bus

        url = "http://127.0.0.1:9/" + "u" * 1000
        # As many browser lines as an origin may write at once, each on the main loop.
        browser_lines = 8
        got = app.evaluate(page, f"""Promise.all(Array.from({{length: {browser_lines}}}, (_, i) =>
            __zorvaInternals.invoke('zorva_browser_open', {{tab: 't' + i, url: '{url}',
                x: 0, y: 0, width: 1, height: 1}}).then(v => v, e => String(e))))""",
                           await_promise=True)
        self.assertEqual(len(got), browser_lines)
        # Notifications the desktop refuses, each a line, past the old in-flight cap.
        self.burst(app, page, 40)
        answers = app.evaluate(page, """Promise.race([
            Promise.all([__zorvaInternals.invoke('zorva_notify_settings', {}),
                         __zorvaInternals.invoke('zorva_notify', {title: 'x', body: 'y'}),
                         __zorvaInternals.invoke('zorva_notify_permission', {})]),
            new Promise(r => setTimeout(() => r('no answer in 15 s'), 15000))])""",
                               await_promise=True)
        self.assertEqual(answers, [None, None, "denied"])

        # The reader comes: the lines written meanwhile, and the count of those dropped.
        data = bytearray()

        def accounted():
            """(server lines, browser lines, refusals, dropped lines) read so far."""
            text = data.decode("utf-8", errors="replace").splitlines()
            server = [ln for ln in text if ln.startswith("after-address-")]
            opened = [ln for ln in text if ln.startswith("ZORVA app: el navegador no pudo abrir http")]
            dropped = [int(ln[len(DROPPED_PREFIX):].split()[0]) for ln in text
                       if ln.startswith(DROPPED_PREFIX)]
            refused = [ln for ln in text if ln.startswith(FAILURE_LINE)]
            return server, opened, refused, dropped

        # 40 + 1 refused notifications, whenever the desktop's refusals came.
        expected = server_lines + browser_lines + 41

        def read_all():
            try:
                while True:
                    chunk = os.read(reader, 1 << 16)
                    if not chunk:
                        break
                    data.extend(chunk)
            except BlockingIOError:
                pass
            server, opened, refused, dropped = accounted()
            return len(server) + len(opened) + len(refused) + sum(dropped) >= expected
        wait_until(read_all, timeout=120, what="every line written or counted")
        server, opened, refused, dropped = accounted()
        for ln in opened:
            self.assertRegex(ln, r"^ZORVA app: el navegador no pudo abrir http://127\.0\.0\.1:9/u{1000} en t\d+: "
                                 "En Linux el navegador del proyecto es el de ZORVA\.$")
        self.assertTrue(dropped, "some lines were dropped, and said so")
        self.assertEqual(len(server) + len(opened) + len(refused) + sum(dropped), expected,
                         "every line is written whole or counted")

        # Once read, lines go out again as they come (asked again while the origin's
        # allowance of browser lines fills up anew).
        asked = [0.0]

        def last_line_out():
            if time.time() - asked[0] > 2:
                asked[0] = time.time()
                app.evaluate(page, """__zorvaInternals.invoke('zorva_browser_open',
                    {tab: 'end', x: 0, y: 0, width: 1, height: 1}).then(v => v, e => e)""",
                             await_promise=True)
            read_all()
            return b" en end: " in data
        wait_until(last_line_out, timeout=60, what="the last line")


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

    def test_one_settings_program_at_a_time_and_another_once_it_ended(self):
        # The stand-in stays open until the test writes a line into its FIFO, as a
        # settings window stays until the user closes it.
        self.record = os.path.join(self.tmp, "settings.log")
        fifo = os.path.join(self.tmp, "close-settings")
        os.mkfifo(fifo)
        folder = os.path.join(self.tmp, "bin")
        os.makedirs(folder)
        program = os.path.join(folder, "xfce4-notifyd-config")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\nprintf 'open\\n' >> {self.record}\nread line < {fifo}\n"
                    f"printf 'closed\\n' >> {self.record}\n")
        os.chmod(program, 0o755)
        app = self.open_settings({"PATH": folder})
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        wait_until(lambda: self.recorded() == ["open"], what="the settings program to start")

        def settings_children():
            return [p for p in descendants(app.pid) if self.name_of(p) == "xfce4-notifyd-c"]
        # While it is open, asking again starts nothing more.
        for _ in range(3):
            self.assertIsNone(app.evaluate(page, "Notification.openSettings()", await_promise=True))
        time.sleep(1.0)
        self.assertEqual(self.recorded(), ["open"])
        self.assertEqual(len(settings_children()), 1)

        # The user closes it; the next question opens it again.
        with open(fifo, "w") as f:
            f.write("\n")
        wait_until(lambda: self.recorded() == ["open", "closed"] and not settings_children(),
                   what="the settings program to end")

        def reopened():
            app.evaluate(page, "Notification.openSettings()", await_promise=True)
            return self.recorded() == ["open", "closed", "open"]
        wait_until(reopened, interval=0.5, what="the settings program to open a second time")
        with open(fifo, "w") as f:
            f.write("\n")
        wait_until(lambda: self.recorded()[-1] == "closed", what="the second one to end")

    @staticmethod
    def name_of(pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                return f.read().strip()
        except OSError:
            return None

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
