"""Terminal sessions from real pages: open, list, attach, type, resize, close; the
access rule; terminal windows; the main window's close; exit order; and the output
stream's guarantees (exactly once, in order, nothing lost at the end)."""
import json
import os
import re
import signal
import stat
import subprocess
import time
import unittest

from harness import E2ETest, alive, descendants, wait_until

END = "\r\n\x1b[2m[La terminal terminó]\x1b[0m\r\n"

PAGE_KIT = """(() => {
  if (window.kit) return 1;
  window.kit = {out: {}, chans: {}};
  kit.call = (cmd, args) => __zorvaBridge.invoke(cmd, args).then(v => ({ok: v}), e => ({error: e}));
  kit.attach = (id, key) => {
    const buf = kit.out[key] = [];
    const ch = kit.chans[key] = new __zorvaBridge.Channel(m => buf.push(m));
    return kit.call('zorva_term_attach', {id: id, channel: ch});
  };
  kit.text = key => (kit.out[key] || []).join('');
  // A channel that only counts what it receives (for floods of output).
  kit.counted = {};
  kit.attachCounting = (id, key) => {
    kit.counted[key] = 0;
    const ch = kit.chans[key] = new __zorvaBridge.Channel(m => { kit.counted[key] += m.length; });
    return kit.call('zorva_term_attach', {id: id, channel: ch});
  };
  return 1;
})()"""


def start_with_bash(test, env, env_extra=None):
    """The application with bash as every session's shell, and its main page (the
    stand-in's home, a project page) with the page kit."""
    test.bash_shells(env)
    env.update(env_extra or {})
    app = test.start_app(env=env)
    page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
    app.evaluate(page, PAGE_KIT)
    return app, page


class TerminalTest(E2ETest):
    def start(self, env_extra=None, wm=False, rooms=1):
        if wm:
            self.desktop.start_window_manager()
        env, log = self.project_env(rooms, bash=True)
        app, page = start_with_bash(self, env, env_extra)
        return app, page, log

    def call(self, app, page, cmd, args="{}"):
        return app.evaluate(page, f"kit.call({json.dumps(cmd)}, {args})", await_promise=True)

    def open_window(self, app, page, url):
        """A zorva-<n> window at url, with the page kit."""
        self.assertEqual(self.call(app, page, "zorva_open", json.dumps({"url": url, "fresh": True})),
                         {"ok": None})
        other = app.wait_page(lambda u: u == url, what=url)
        app.evaluate(other, PAGE_KIT)
        return other

    def text(self, app, page, key):
        return app.evaluate(page, f"kit.text({json.dumps(key)})")

    def wait_text(self, app, page, key, needle, timeout=20):
        return wait_until(lambda: needle in (t := self.text(app, page, key)) and t,
                          timeout=timeout, what=f"{needle!r} on {key}")

    def test_a_project_page_drives_its_sessions(self):
        app, page, _ = self.start()
        opened = self.call(app, page, "zorva_term_open", "{cols: 0, rows: 0}")
        self.assertEqual(opened, {"ok": {"alive": True, "id": 1, "title": "bash", "window": False}})
        self.assertEqual(self.call(app, page, "zorva_term_list"), {"ok": [opened["ok"]]})
        self.assertEqual(app.evaluate(page, "kit.attach(1, 'a')", await_promise=True)["ok"]["id"], 1)
        self.assertEqual(self.call(app, page, "zorva_term_input", '{id: 1, data: "echo h\\"\\"i; stty size\\r"}'),
                         {"ok": None})
        out = self.wait_text(app, page, "a", "hi\r\n4 10\r\n")
        # Below the smallest size, the terminal stays 10 columns by 4 rows.
        self.assertEqual(self.call(app, page, "zorva_term_resize", "{id: 1, cols: 5, rows: 2}"), {"ok": None})
        self.call(app, page, "zorva_term_input", '{id: 1, data: "stty size\\r"}')
        wait_until(lambda: self.text(app, page, "a").count("4 10\r\n") >= 2, what="the second size")
        self.assertEqual(self.call(app, page, "zorva_term_resize", "{id: 1, cols: 120, rows: 40}"), {"ok": None})
        self.call(app, page, "zorva_term_input", '{id: 1, data: "stty size\\r"}')
        self.wait_text(app, page, "a", "40 120")
        self.assertEqual(self.call(app, page, "zorva_term_input", '{id: 1, data: ""}'), {"ok": None})
        self.assertEqual(self.call(app, page, "zorva_term_close", "{id: 1}"), {"ok": None})
        self.assertEqual(self.call(app, page, "zorva_term_list"), {"ok": []})
        self.assertEqual(app.evaluate(page, "kit.attach(1, 'b')", await_promise=True),
                         {"error": "Esa terminal ya no existe."})
        # Numbers are never given twice.
        self.assertEqual(self.call(app, page, "zorva_term_open", "{cols: 80, rows: 24}")["ok"]["id"], 2)
        self.assertIn("hi", out)

    def test_access_rule(self):
        app, page, log = self.start()
        start = log.events("start")[0]
        self.call(app, page, "zorva_term_open", "{cols: 80, rows: 24}")
        room = self.open_window(app, page, f"http://127.0.0.1:{start['rooms'][0]['port']}/")
        self.assertEqual(app.evaluate(room, "kit.attach(1, 'r')", await_promise=True),
                         {"error": "Esa terminal es de otro proyecto."})
        self.assertEqual(self.call(app, room, "zorva_term_list"), {"ok": []})
        self.assertEqual(self.call(app, room, "zorva_term_input", '{id: 1, data: "x"}'),
                         {"error": "Esa terminal es de otro proyecto."})
        local = self.open_window(app, page, f"http://localhost:{start['port']}/salas")
        self.assertEqual(self.call(app, local, "zorva_term_close", "{id: 1}"),
                         {"error": "Command zorva_term_close not allowed by ACL"})
        outside = self.open_window(app, page, f"http://127.0.0.1:{start['port']}/manual")
        self.assertEqual(self.call(app, outside, "zorva_term_list")["ok"][0]["id"], 1,
                         "every page on the server's port belongs to its home")
        for p in (page, room):
            self.assertEqual(self.call(app, p, "zorva_term_close", "{id: 77}"),
                             {"error": "Esa terminal ya no existe."} if p is page
                             else {"error": "Esa terminal ya no existe."})
        self.assertEqual(self.call(app, page, "zorva_term_open", '{cols: "80", rows: 24}'),
                         {"error": "invalid args `cols` for command `zorva_term_open`: "
                                   "invalid type: string \"80\", expected u16"})

    def test_terminal_windows(self):
        app, page, _ = self.start()
        self.call(app, page, "zorva_term_open", "{cols: 80, rows: 24}")
        self.assertEqual(self.call(app, page, "zorva_term_popout", "{id: 1}"), {"ok": None})
        home = os.path.basename(app.home)
        win_page = app.wait_page(lambda u: u.startswith("zorva://localhost/terminal.html"),
                                 what="the terminal window")
        self.assertEqual(win_page[1], "zorva://localhost/terminal.html?id=1&title=bash+%C2%B7+"
                         + home + "&solo=0")
        wid = wait_until(lambda: app.x_windows(f"bash · {home}"), what="its X window")[0]
        geo = app.geometry(wid)
        self.assertEqual((geo["width"], geo["height"]), (860, 520))
        self.assertIn("minimum size: 420 by 240", app.size_hints(wid))
        self.assertTrue(self.call(app, page, "zorva_term_list")["ok"][0]["window"])
        # Its own window may act on its session; a second popout builds nothing.
        self.assertEqual(self.call(app, page, "zorva_term_popout", "{id: 1}"), {"ok": None})
        time.sleep(0.5)
        self.assertEqual(len(app.x_windows(f"bash · {home}")), 1)
        self.assertEqual(self.call(app, page, "zorva_term_dock", "{id: 1}"), {"ok": None})
        wait_until(lambda: not app.x_windows(f"bash · {home}"), what="the window to go")
        listed = self.call(app, page, "zorva_term_list")["ok"]
        self.assertEqual([(s["id"], s["window"], s["alive"]) for s in listed], [(1, False, True)])
        self.assertEqual(self.call(app, page, "zorva_term_dock", "{id: 1}"), {"ok": None})

    def test_closing_main_minimizes_it(self):
        app, page, _ = self.start(wm=True)
        wid = app.x_windows()[0]

        def state():
            return app.desktop.run("xprop", "-id", str(wid), "_NET_WM_STATE").stdout
        # Alt+F4 as a user presses it, again when the window manager had not given
        # main the focus yet.
        for _ in range(5):
            app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
            app.desktop.run("xdotool", "key", "--clearmodifiers", "alt+F4")
            try:
                wait_until(lambda: "_NET_WM_STATE_HIDDEN" in state(), timeout=4, what="main to be minimized")
                break
            except AssertionError:
                continue
        self.assertIn("_NET_WM_STATE_HIDDEN", state(), "main was never minimized")
        self.assertIsNone(app.proc.poll())
        self.assertEqual(len(app.pages()), 1, "main still exists")

    def test_exit_hangs_up_every_shell_before_the_server_stops(self):
        app, page, log = self.start()
        marks = []
        for i in (1, 2):
            self.call(app, page, "zorva_term_open", "{cols: 80, rows: 24}")
            mark = os.path.join(self.tmp, f"hup-{i}")
            marks.append(mark)
            # An interactive bash leaves at a hang-up without running traps; the
            # program in its foreground records the hang-up that reaches it.
            data = (f"sh -c 'trap \"date +%s%3N > {mark}; exit\" HUP; echo re\"\"ady-{i} $$; "
                    f"while :; do sleep 0.05; done'\r")
            app.evaluate(page, f"kit.attach({i}, 's{i}')", await_promise=True)
            self.call(app, page, "zorva_term_input", json.dumps({"id": i, "data": data}))
            self.wait_text(app, page, f"s{i}", f"ready-{i} ")
        pids = [int(re.search(rf"ready-{i} (\d+)", self.text(app, page, f"s{i}")).group(1)) for i in (1, 2)]
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0)
        server_sig = log.events("signal")[0]["t"]
        for mark in marks:
            with open(mark) as f:
                self.assertLessEqual(int(f.read()), server_sig)
        self.assertFalse([p for p in pids if alive(p)])

    def test_every_subscriber_gets_each_piece_once_in_order(self):
        app, page, log = self.start()
        start = log.events("start")[0]
        other = self.open_window(app, page, f"http://127.0.0.1:{start['port']}/salas?other=1")
        self.call(app, page, "zorva_term_open", "{cols: 200, rows: 50}")
        app.evaluate(page, "kit.attach(1, 'first')", await_promise=True)
        self.call(app, page, "zorva_term_input",
                  json.dumps({"id": 1, "data": "seq 1 200000 | sed 's/^/L/'; echo D\"\"ONE\r"}))
        time.sleep(0.05)
        app.evaluate(other, "kit.attach(1, 'other')", await_promise=True)
        time.sleep(0.1)
        # Attaching again from the same page replaces its earlier subscription.
        app.evaluate(page, "kit.attach(1, 'second')", await_promise=True)
        for p, key in ((page, "second"), (other, "other")):
            self.wait_text(app, p, key, "DONE", timeout=60)
        stopped = self.text(app, page, "first")
        time.sleep(0.3)
        self.assertEqual(self.text(app, page, "first"), stopped, "a replaced channel gets nothing more")

        for p, key in ((page, "second"), (other, "other"), (page, "first")):
            text = self.text(app, p, key)
            numbers = [int(n) for n in re.findall(r"(?m)^L(\d+)\r$", text)]
            self.assertTrue(numbers, key)
            # The replay may begin inside a line; from the first whole line on,
            # every number follows the one before.
            self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), key)
            if key != "first":
                self.assertEqual(numbers[-1], 200000, key)

        # A subscriber whose page went away is dropped; the others still get output.
        app.evaluate(other, "(location.href = 'about:blank', 1)")
        time.sleep(0.5)
        self.call(app, page, "zorva_term_input", json.dumps({"id": 1, "data": "echo A\"\"FTER\r"}))
        self.wait_text(app, page, "second", "AFTER")

    def test_output_travels_through_memory_let_go_with_its_channel(self):
        """The page's web process loads the application's page extension and reads
        terminal output from memory shared with the application; a channel's region is
        let go on both sides once the channel is replaced or its session closed, so a
        page that attaches again and again does not pile up mappings."""
        app, page, _ = self.start()

        def regions(pid):
            """Inodes of the channel regions mapped in process pid."""
            try:
                with open(f"/proc/{pid}/maps") as f:
                    return {line.split()[4] for line in f if "memfd:zorva-channel" in line}
            except OSError:
                return set()

        def web_processes():
            out = []
            for pid in descendants(app.pid):
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().startswith("WebKitWebProces"):
                            out.append(pid)
                except OSError:
                    pass
            return out

        def mapped_everywhere():
            return regions(app.pid), set().union(*(regions(p) for p in web_processes()))

        def maps_text(pid):
            try:
                with open(f"/proc/{pid}/maps") as f:
                    return f.read()
            except OSError:
                return ""

        sid = self.open_attached(app, page, "a")
        self.call(app, page, "zorva_term_input", json.dumps({"id": sid, "data": "seq 1 30000 | sed 's/^/L/'; echo D\"\"ONE\r"}))
        self.wait_text(app, page, "a", "DONE", timeout=30)
        self.assertTrue(any("libzorva_page_delivery.so" in maps_text(p) for p in web_processes()),
                        "no web process loaded the page extension")
        ours, theirs = mapped_everywhere()
        self.assertEqual(len(ours), 1, ours)
        self.assertEqual(theirs, ours)

        # Attaching again from the same page replaces the channel and its region.
        for key in ("b", "c", "d"):
            app.evaluate(page, f"kit.attach({sid}, {json.dumps(key)})", await_promise=True)
            self.call(app, page, "zorva_term_input", json.dumps({"id": sid, "data": f"echo {key.upper()}\"\"X\r"}))
            self.wait_text(app, page, key, f"{key.upper()}X")
        wait_until(lambda: len(mapped_everywhere()[0]) == 1 and mapped_everywhere()[1] == mapped_everywhere()[0],
                   what="the replaced channels' regions to go on both sides")
        # The text reached the page whole: every number once, in order.
        numbers = [int(n) for n in re.findall(r"L(\d+)\r\n", self.text(app, page, "a"))]
        self.assertEqual(numbers, list(range(1, 30001)))

        self.assertEqual(self.call(app, page, "zorva_term_close", json.dumps({"id": sid})), {"ok": None})
        wait_until(lambda: mapped_everywhere() == (set(), set()),
                   what="the closed session's region to go on both sides")

    def test_no_output_is_lost_when_the_shell_ends_at_once(self):
        script = os.path.join(self.tmp, "burst-shell")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nhead -c 20480 /dev/zero | tr '\\0' x\n")
        os.chmod(script, stat.S_IRWXU)
        app, page, _ = self.start(env_extra={"SHELL": script})
        runs = 200
        app.evaluate(page, """(async () => {
            window.burst = [];
            for (let i = 0; i < %d; i++) {
              const opened = await kit.call('zorva_term_open', {cols: 80, rows: 24});
              const key = 'b' + i;
              const id = opened.ok.id;
              await kit.attach(id, key);
              while (!kit.text(key).includes('[La terminal terminó]')) await new Promise(r => setTimeout(r, 5));
              burst.push(kit.text(key));
              await kit.call('zorva_term_close', {id: id});
            }
            return 1; })()""" % runs, await_promise=True)
        results = app.evaluate(page, "burst")
        self.assertEqual(len(results), runs)
        for i, text in enumerate(results):
            self.assertEqual(text, "x" * 20480 + END, f"run {i}")

    def test_ended_sessions_replay_their_end(self):
        app, page, _ = self.start()
        self.call(app, page, "zorva_term_open", "{cols: 80, rows: 24}")
        self.call(app, page, "zorva_term_input", '{id: 1, data: "exit\\r"}')
        wait_until(lambda: self.call(app, page, "zorva_term_list")["ok"][0]["alive"] is False,
                   what="the session to end")
        attached = app.evaluate(page, "kit.attach(1, 'late')", await_promise=True)
        self.assertEqual(attached["ok"]["alive"], False)
        self.assertTrue(self.wait_text(app, page, "late", "terminó").endswith(END))
        self.assertEqual(self.call(app, page, "zorva_term_close", "{id: 1}"), {"ok": None})


    # ----- input order and isolation

    def open_attached(self, app, page, key, cols=80, rows=24):
        sid = self.call(app, page, "zorva_term_open", json.dumps({"cols": cols, "rows": rows}))["ok"]["id"]
        self.assertEqual(app.evaluate(page, f"kit.attach({sid}, {json.dumps(key)})", await_promise=True)["ok"]["id"],
                         sid)
        return sid

    def test_typed_input_arrives_in_order(self):
        """Each key is its own call, sent without waiting: the shell gets them in order,
        also while another session floods the page with output."""
        app, page, _ = self.start()
        alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        keys = [alphabet[i % len(alphabet)] for i in range(400)]
        for flood in (False, True):
            with self.subTest(flood=flood):
                if flood:
                    fid = self.call(app, page, "zorva_term_open", "{cols: 120, rows: 40}")["ok"]["id"]
                    app.evaluate(page, f"kit.attachCounting({fid}, 'flood')", await_promise=True)
                    self.call(app, page, "zorva_term_input",
                              json.dumps({"id": fid, "data": "yes \"$(printf '%0100d' 1)\"\r"}))
                    wait_until(lambda: app.evaluate(page, "kit.counted.flood") > 1_000_000, what="the flood")
                sid = self.open_attached(app, page, f"typed-{flood}")
                target = os.path.join(self.tmp, f"typed-{flood}")
                self.call(app, page, "zorva_term_input",
                          json.dumps({"id": sid, "data": f"stty -echo; echo RE\"\"ADY; cat > {target}\r"}))
                self.wait_text(app, page, f"typed-{flood}", "READY")
                refused = app.evaluate(page, """(async () => {
                    const calls = %s.map(k => kit.call('zorva_term_input', {id: %d, data: k}));
                    return (await Promise.all(calls)).filter(r => !('ok' in r)).map(r => r.error);
                })()""" % (json.dumps(keys), sid), await_promise=True)
                self.assertEqual(refused, [])
                self.call(app, page, "zorva_term_input", json.dumps({"id": sid, "data": "\r\x04"}))
                self.call(app, page, "zorva_term_input", json.dumps({"id": sid, "data": "echo FI\"\"LED\r"}))
                self.wait_text(app, page, f"typed-{flood}", "FILED", timeout=30)
                with open(target) as f:
                    got = f.read()
                self.assertEqual(got, "".join(keys) + "\n",
                                 f"{sum(a != b for a, b in zip(got, keys))} keys out of place")
                if flood:
                    self.call(app, page, "zorva_term_close", json.dumps({"id": fid}))

    def test_resizes_fired_together_leave_the_last_size(self):
        app, page, _ = self.start()
        sid = self.open_attached(app, page, "r")
        for trial in range(5):
            last = (100 + trial, 30 + trial)  # columns, rows
            sizes = [(40 + (i * 7) % 150, 5 + (i * 3) % 60) for i in range(59)] + [last]
            refused = app.evaluate(page, """(async () => {
                const calls = %s.map(([c, r]) => kit.call('zorva_term_resize', {id: %d, cols: c, rows: r}));
                return (await Promise.all(calls)).filter(r => !('ok' in r)).map(r => r.error);
            })()""" % (json.dumps(sizes), sid), await_promise=True)
            self.assertEqual(refused, [])
            self.call(app, page, "zorva_term_input",
                      json.dumps({"id": sid, "data": f"echo \"T{trial}:$(stty size)\"\r"}))
            found = wait_until(lambda: re.search(rf"T{trial}:(\d+) (\d+)\r", self.text(app, page, "r")),
                               what=f"the size after trial {trial}")
            self.assertEqual((int(found.group(2)), int(found.group(1))), last, f"trial {trial}")

    def test_a_stuck_shell_stalls_only_itself(self):
        """A shell that reads none of its input holds up only its own input: another
        session is answered at once, the stuck one's queue refuses what goes past its
        bound, and the process does not grow a thread per waiting call."""
        app, page, _ = self.start()
        stuck = self.open_attached(app, page, "stuck")
        other = self.open_attached(app, page, "other")
        self.call(app, page, "zorva_term_input",
                  json.dumps({"id": stuck, "data": "stty -icanon -echo; echo SL\"\"EEPING; sleep 600\r"}))
        self.wait_text(app, page, "stuck", "SLEEPING")

        def threads():
            with open(f"/proc/{app.pid}/status") as f:
                return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        before = threads()
        app.evaluate(page, """(() => {
            window.flood = [];
            const block = 'x'.repeat(4096);
            for (let i = 0; i < 1000; i++) kit.call('zorva_term_input', {id: %d, data: block}).then(r => flood.push(r));
            window.second = null;
            const t0 = performance.now();
            kit.call('zorva_term_input', {id: %d, data: 'echo SE""COND\\r'})
               .then(r => { window.second = {r: r, ms: performance.now() - t0}; });
            return 1;
        })()""" % (stuck, other))
        most = before
        deadline = time.time() + 10
        while time.time() < deadline:
            most = max(most, threads())
            if app.evaluate(page, "window.second !== null") and "SECOND" in self.text(app, page, "other"):
                break
            time.sleep(0.05)
        second = app.evaluate(page, "window.second")
        self.assertIsNotNone(second, "the other session's input was not answered")
        self.assertEqual(second["r"], {"ok": None})
        self.assertLess(second["ms"], 2000, "the other session's input waited for the stuck one")
        self.wait_text(app, page, "other", "SECOND", timeout=2)
        # What waits for the stuck shell is bounded (1 MiB): the rest is refused at once.
        wait_until(lambda: app.evaluate(page, "flood.length") >= 700, timeout=20,
                   what="the inputs past the stuck shell's bound to be refused")
        for _ in range(20):
            most = max(most, threads())
            time.sleep(0.05)
        self.assertLess(most, before + 20, f"threads: {before} before, {most} at most")
        answers = app.evaluate(page, "flood.map(r => 'ok' in r ? 'ok' : r.error)")
        self.assertLess(len(answers), 1000, "the queued inputs wait for the shell")
        # The terminal's own input buffer takes the first few kilobytes.
        self.assertLessEqual(answers.count("ok"), 4)
        self.assertEqual(set(answers) - {"ok"}, {"La terminal no está leyendo lo que se escribe."})
        # Closing the session answers what still waited: nothing is left pending.
        self.call(app, page, "zorva_term_close", json.dumps({"id": stuck}))
        wait_until(lambda: app.evaluate(page, "flood.length") == 1000, what="every queued input to be answered")
        self.assertEqual(self.call(app, page, "zorva_term_input",
                                   json.dumps({"id": other, "data": "echo AF\"\"TER\r"})), {"ok": None})
        self.wait_text(app, page, "other", "AFTER")

    def test_a_terminal_window_acts_only_on_its_own_session(self):
        app, page, _ = self.start()
        own = self.open_attached(app, page, "own")
        foreign = self.open_attached(app, page, "foreign")
        self.assertEqual(self.call(app, page, "zorva_term_popout", json.dumps({"id": own})), {"ok": None})
        win = app.wait_page(lambda u: u.startswith(f"zorva://localhost/terminal.html?id={own}&"),
                            what="the terminal window")
        wait_until(lambda: app.evaluate(win, "document.readyState === 'complete' && !!window.__zorvaBridge"),
                   what="the terminal window's page")
        app.evaluate(win, PAGE_KIT)
        refused = {"error": "Esta página no es de un proyecto de ZORVA."}
        self.assertEqual(self.call(app, win, "zorva_term_input",
                                   json.dumps({"id": foreign, "data": "echo WR\"\"ONG\r"})), refused)
        self.assertEqual(app.evaluate(win, f"kit.attach({foreign}, 'f')", await_promise=True), refused)
        self.assertEqual(self.call(app, win, "zorva_term_resize",
                                   json.dumps({"id": foreign, "cols": 50, "rows": 10})), refused)
        self.assertEqual(self.call(app, win, "zorva_term_close", json.dumps({"id": foreign})), refused)
        self.assertEqual(self.call(app, win, "zorva_term_input",
                                   json.dumps({"id": own, "data": "echo MI\"\"NE\r"})), {"ok": None})
        self.wait_text(app, page, "own", "MINE")
        self.call(app, page, "zorva_term_input", json.dumps({"id": foreign, "data": "echo AL\"\"IVE\r"}))
        self.wait_text(app, page, "foreign", "ALIVE")
        self.assertNotIn("WRONG", self.text(app, page, "foreign"))
        listed = self.call(app, page, "zorva_term_list")["ok"]
        self.assertEqual([(s["id"], s["window"]) for s in listed], [(own, True), (foreign, False)])


if __name__ == "__main__":
    unittest.main()
