"""What a page's command calls may take, and what one party's calls may hold.

Each command takes the arguments its own body takes: a notification's title and body
up to what the desktop is sent, a window command's address however long a page's
address gets. Past a bound the page gets the shell's "could not be read" error, and a
notification that is refused says so in the page's console.

A room list that is slow to come (the companion server busy) holds only the calls that
wait for it: neither the same page's other calls nor another page's, however many
lookups one origin starts from however many of its windows. The run is pinned to two
processors (`taskset -c 0-1`), where the application has the fewest command workers.

Terminal shells get the descriptor limit the user gave the application, not the raised
one it keeps for itself."""
import json
import os
import re
import time

import test_notifications
from harness import E2ETest, require, wait_until

KIT = """(() => {
  if (window.kit) return 1;
  window.kit = {};
  kit.call = (cmd, args) => __zorvaBridge.invoke(cmd, args).then(v => ({ok: v}), e => ({error: e}));
  // Calls started now and answered later: kit.started[name] holds their answers.
  kit.started = {};
  kit.start = (name, cmd, args, n) => {
    const answers = kit.started[name] = [];
    for (let i = 0; i < n; i++) kit.call(cmd, args).then(a => answers.push(a));
    return 1;
  };
  // How long one call takes, in ms, and its answer.
  kit.timed = async (cmd, args) => {
    const t0 = performance.now();
    const answer = await kit.call(cmd, args);
    return {ms: performance.now() - t0, answer: answer};
  };
  return 1;
})()"""

UNREADABLE = re.compile(r"^the arguments of command `(\w+)` could not be read: "
                        r"the body is (\d+) bytes long, more than the limit of (\d+)$")
# How long a call that waits for nothing may take while others wait (a loaded CI
# machine shows a few hundred ms now and then; a held call waits the whole 5 s).
ANSWER_BOUND_MS = 1500
ROOM_LIST_WAIT_MS = 5000
TWO_CPUS = ["taskset", "-c", "0-1"]


class CommandBoundsTest(E2ETest):
    def start(self, wrap=None, **scenario):
        env, log = self.project_env(1, bash=True)
        for k, v in scenario.items():
            env["ZORVA_STANDIN_" + k.upper()] = str(v)
        app = self.start_app(env=env, wrap=wrap)
        main = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        wait_until(lambda: app.evaluate(main, "document.readyState === 'complete' && "
                                              "!!window.__zorvaBridge"), what="the main page")
        app.evaluate(main, KIT)
        return app, main, log

    def call(self, app, page, cmd, args):
        return app.evaluate(page, f"kit.call({json.dumps(cmd)}, {json.dumps(args)})",
                            await_promise=True)

    def window_at(self, app, main, url):
        """A zorva-<n> window at url, opened from "main", with the kit."""
        self.assertEqual(self.call(app, main, "zorva_open", {"url": url, "fresh": True}),
                         {"ok": None})
        page = app.wait_page(lambda u: u == url, what=url)
        wait_until(lambda: app.evaluate(page, "document.readyState === 'complete' && "
                                              "!!window.__zorvaBridge"), what="the page at " + url)
        app.evaluate(page, KIT)
        return page

    # ----- what each command takes

    # The notification test's own service and bus record, borrowed as they are.
    bus_env = test_notifications.NotificationTest.bus_env

    def notification_service(self):
        """A notification service that takes every Notify call and never answers it, and
        dbus-monitor's record of the calls; returns a function giving that record."""
        require("dbus-monitor")
        test_notifications.NotificationTest.silent_server(self)
        return test_notifications.NotificationTest.watch_bus(self)

    def test_each_command_takes_the_arguments_its_body_takes(self):
        calls = self.notification_service()
        app, main, log = self.start()
        port = log.events("start")[0]["port"]

        # A long local address (a page's state in its query, say) opens in a window.
        long_url = f"http://127.0.0.1:{port}/__page?title=larga&pad=" + "a" * 17000
        self.assertEqual(self.call(app, main, "zorva_open", {"url": long_url, "fresh": True}),
                         {"ok": None})
        app.wait_page(lambda u: u == long_url, what="the window at the 17 KB address")

        # Notifications up to what the desktop is sent, however the page's JSON writes
        # them (the texts are made in the page; a control character is six bytes of JSON).
        for title, body in [("'t'", "'x'.repeat(20000)"), ("'ñ'.repeat(9000)", "'ñ'.repeat(9000)"),
                            ("'t'", "'\\u0001'.repeat(65536)")]:
            with self.subTest(title=title, body=body):
                self.assertEqual(app.evaluate(main, f"kit.call('zorva_notify', {{title: {title}, body: {body}}})",
                                              await_promise=True), {"ok": None})
        wait_until(lambda: 'string "' + "x" * 20000 + '"' in calls(), what="the 20 KB body on the bus")
        wait_until(lambda: calls().count('string "' + "ñ" * 9000 + '"') == 2,
                   what="the title and body of 9,000 ñ on the bus")

        # Past its bound a command gets the shell's own error, with the sizes.
        for cmd, args in [("zorva_notify", "{title: 't', body: 'x'.repeat(1 << 20)}"),
                          ("zorva_open", f"{{url: {json.dumps(long_url)} + 'a'.repeat(13 << 20), fresh: true}}"),
                          ("zorva_window_scheme", "{scheme: 'x'.repeat(20000)}")]:
            with self.subTest(cmd=cmd):
                answer = app.evaluate(main, f"kit.call('{cmd}', {args})", await_promise=True)
                self.assertIn("error", answer)
                m = UNREADABLE.match(answer["error"])
                self.assertTrue(m, answer["error"][:300])
                self.assertEqual(m.group(1), cmd)
                self.assertGreater(int(m.group(2)), int(m.group(3)))

        # The page's notification class: a refused body does not fail the page's code,
        # but its console says why nothing was shown; a long accepted one says nothing.
        seen = app.evaluate(main, """(async () => {
            const said = [];
            const was = console.error;
            console.error = (...a) => said.push(a.map(String).join(' '));
            try {
              new Notification('corto', {body: 'ñ'.repeat(9000)});
              const n = new Notification('enorme', {body: 'x'.repeat(1 << 20)});
              await standin.until(() => said.length > 0, 10000);
              await standin.wait(300);
              return {said: said, body: n.body.length};
            } finally { console.error = was; }
        })()""", await_promise=True)
        self.assertEqual(seen["body"], 1 << 20)
        self.assertEqual(len(seen["said"]), 1, seen["said"])
        self.assertIn("the arguments of command `zorva_notify` could not be read: the body is",
                      seen["said"][0])
        wait_until(lambda: 'string "corto"' in calls(), what="the accepted notification on the bus")
        self.assertNotIn('string "enorme"', calls())

    # ----- what a slow room list holds

    def plain_window(self, app, main, path):
        """A window at a page on 127.0.0.1 that is no room: each of its terminal calls
        asks the companion server which project it belongs to."""
        if not hasattr(self, "plain_port"):
            self.plain_port = self.plain_server()
        return self.window_at(app, main, f"http://127.0.0.1:{self.plain_port}/{path}")

    def wait_for_the_list(self, log, before):
        """Waits until a room-list request beyond the first `before` is waiting."""
        wait_until(lambda: len(log.events("salas-wait")) > before, what="a room-list request")

    def test_a_slow_room_list_holds_no_other_call_of_the_page(self):
        app, main, log = self.start(wrap=TWO_CPUS, rooms_delay_ms=ROOM_LIST_WAIT_MS)
        page = self.plain_window(app, main, "a")
        before = len(log.events("salas-wait"))
        # Several lookups of the page wait for one room list, as a page's panel and
        # window calls do when it loads.
        app.evaluate(page, "kit.start('lookups', 'zorva_term_list', {}, 8)")
        self.wait_for_the_list(log, before)
        for cmd, args in [("zorva_window_scheme", {"scheme": "dark"}),
                          ("zorva_term_outside_name", {})]:
            with self.subTest(cmd=cmd):
                timed = app.evaluate(page, f"kit.timed({json.dumps(cmd)}, {json.dumps(args)})",
                                     await_promise=True)
                self.assertIn("ok", timed["answer"])
                self.assertLess(timed["ms"], ANSWER_BOUND_MS, timed)
        self.assertEqual(app.evaluate(page, "kit.started.lookups.length"), 0,
                         "the lookups were answered before the list came")
        wait_until(lambda: app.evaluate(page, "kit.started.lookups.length") == 8, timeout=30,
                   what="the lookups to be answered")

    def test_one_origin_waiting_on_lookups_from_two_windows_holds_no_other_page(self):
        app, main, log = self.start(wrap=TWO_CPUS, rooms_delay_ms=ROOM_LIST_WAIT_MS)
        # Two windows of one origin, each with more lookups waiting than there are
        # command workers and threads lent to waits together.
        pages = [self.plain_window(app, main, p) for p in ("a", "b")]
        before = len(log.events("salas-wait"))
        for page in pages:
            app.evaluate(page, "kit.start('lookups', 'zorva_term_list', {}, 100)")
        self.wait_for_the_list(log, before)
        # Let every lookup reach the dispatcher before "main" asks.
        time.sleep(0.5)
        for _ in range(3):
            timed = app.evaluate(main, "kit.timed('zorva_window_scheme', {scheme: 'dark'})",
                                 await_promise=True)
            self.assertEqual(timed["answer"], {"ok": None})
            self.assertLess(timed["ms"], ANSWER_BOUND_MS, timed)
        self.assertEqual([app.evaluate(p, "kit.started.lookups.length") for p in pages], [0, 0],
                         "the lookups were answered before the list came")
        # Every lookup is answered in the end (none is refused or lost).
        for page in pages:
            wait_until(lambda: app.evaluate(page, "kit.started.lookups.length") == 100, timeout=60,
                       what="the lookups to be answered")
            answers = app.evaluate(page, "kit.started.lookups")
            self.assertEqual([a for a in answers if "error" in a and "proyecto" not in a["error"]], [])

    # ----- the descriptor limit of sessions

    def test_a_session_gets_the_descriptor_limit_the_user_gave(self):
        app, main, _ = self.start(wrap=["prlimit", "--nofile=1024:4096", "--"])

        def soft_limit(pid):
            with open(f"/proc/{pid}/limits") as f:
                return int(re.search(r"^Max open files\s+(\d+)", f.read(), re.M).group(1))
        # The application raised its own: its shells must not inherit it.
        self.assertEqual(soft_limit(app.pid), 4096)
        out = os.path.join(self.tmp, "ulimit.txt")
        opened = self.call(app, main, "zorva_term_open", {"cols": 80, "rows": 24})
        self.assertIn("ok", opened)
        typed = self.call(app, main, "zorva_term_input",
                          {"id": opened["ok"]["id"],
                           "data": f"echo \"$(ulimit -Sn) $(ulimit -Hn)\" > {out}.tmp && mv {out}.tmp {out}\r"})
        self.assertEqual(typed, {"ok": None})
        wait_until(lambda: os.path.exists(out), what="the session's ulimit")
        with open(out) as f:
            self.assertEqual(f.read().split(), ["1024", "4096"])
