"""What one page may open is kept per party, the page's origin across its windows: page
windows, terminal windows and outside terminals each take from that origin's allowance
and share, under an overall cap that the descriptors and the memory carry. A page at its
bound leaves the other origins and the user their windows, the user hears of a refusal
they caused, and "main" keeps answering, even with standard output a pipe nobody reads.

The caps follow the descriptor limit, so each test runs under a limit that makes them
small: at 1,024 descriptors a party has 24 windows of 48; at 704, 14 of 28; at 512, 8 of
16 (machines with at least 4 GiB; less memory makes them smaller still)."""
import json
import os
import stat
import tempfile
import time
import unittest

from desktop_handler import RecordingHandler
from harness import APP_BIN, E2ETest, descendants, wait_until, web_processes
from test_hostile_bounds import KIT, MAIN_BOUND_MS, TOO_FAST, TOO_MANY_WINDOWS, fd_count, pss_kib, proc_status

# Openings past any bound stop here: on code without the bound the test fails there
# instead of taking the machine's memory with it.
PAST_ANY_BOUND = 16


def limit(descriptors):
    return ["prlimit", f"--nofile={descriptors}:{descriptors}"]


class WindowBoundsTest(E2ETest):
    def start(self, descriptors=None, extra_env=None, bash=False, wrap=None):
        env, log = self.project_env(1, bash=bash)
        env.update(extra_env or {})
        app = self.start_app(env=env, wrap=(wrap or []) + (limit(descriptors) if descriptors else []))
        main = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        self.ready(app, main)
        self.main_wid = wait_until(lambda: app.x_windows(), what="the main window")[0]
        return app, main, log.events("start")[0]

    def ready(self, app, page):
        wait_until(lambda: app.evaluate(page, "document.readyState === 'complete' && "
                                              "!!window.__zorvaBridge"), what="the page at " + page[1])
        app.evaluate(page, KIT)

    def call(self, app, page, cmd, args=None):
        return app.evaluate(page, f"kit.call({json.dumps(cmd)}, {json.dumps(args or {})})",
                            await_promise=True)

    def window_at(self, app, opener, url):
        """A zorva-<n> window at url, opened by the page `opener`, with the kit."""
        self.assertEqual(self.call(app, opener, "zorva_open", {"url": url, "fresh": True}), {"ok": None})
        page = app.wait_page(lambda u: u == url, what=url)
        self.ready(app, page)
        return page

    def go(self, app, page, url):
        app.evaluate(page, f"(location.href = {json.dumps(url)}, 1)")
        page = app.wait_page(lambda u: u == url, what=url)
        self.ready(app, page)
        return page

    def flood(self, app, page, cmd, args_list, patient=False):
        """Calls cmd with each of args_list in turn, stopping after PAST_ANY_BOUND refusals
        or successes: how many were answered ok, and the refusals' texts in order. A patient
        page waits out the allowance: each "too fast" is tried again a second later."""
        return app.evaluate(page, """(async (cmd, list, past, patient, tooFast) => {
            let ok = 0; const errors = [];
            for (const args of list) {
              let r = await kit.call(cmd, args);
              for (let i = 0; patient && r.error === tooFast && i < 5; i++) {
                await new Promise(w => setTimeout(w, 1100));
                r = await kit.call(cmd, args);
              }
              if ('ok' in r) ok++; else errors.push(r.error);
              if (errors.length >= past || ok >= past) break;
            }
            return {ok, errors};
          })(%s, %s, %d, %s, %s)""" % (json.dumps(cmd), json.dumps(args_list), PAST_ANY_BOUND,
                                       json.dumps(patient), json.dumps(TOO_FAST)), await_promise=True)

    def figures(self, app, what):
        tree = sum(pss_kib(p) for p in descendants(app.pid)) + pss_kib(app.pid)
        print(f"\n{what}: {len(app.pages())} web views, "
              f"{len(web_processes(app))} web processes, {proc_status(app.pid, 'Threads')} threads, "
              f"{fd_count(app.pid)} descriptors, Pss with children {tree // 1024} MiB", flush=True)

    def main_answered(self, app, main, what):
        wait_until(lambda: app.evaluate(main, "kit.gaps.length") >= 5, what="main's answers")
        gaps = app.evaluate(main, "(kit.probing = false, kit.gaps)")
        self.assertIsNone(app.proc.poll(), "the application died:\n" + app.stderr_text()[-3000:])
        self.assertGreater(len(gaps), 3, f"{what}: main answered too rarely: {gaps}")
        print(f"{what}: main answered {len(gaps)} calls meanwhile, the slowest in {max(gaps):.0f} ms",
              flush=True)
        self.assertLess(max(gaps), MAIN_BOUND_MS, f"{what}: main answered slowly")

    # ------------------------------------------------------------------ page windows

    def test_a_page_at_its_bound_leaves_the_user_their_conversation_windows(self):
        # 704 descriptors: 14 windows for each party, 28 in all.
        app, main, start = self.start(descriptors=704)
        room = f"http://127.0.0.1:{start['rooms'][0]['port']}/"
        plain = self.plain_server()
        main = self.go(app, main, room)
        # A page of another origin (another port of 127.0.0.1), opened from the room.
        other = self.window_at(app, main, f"http://127.0.0.1:{plain}/")
        outcome = self.flood(app, other, "zorva_open", [
            {"url": f"http://127.0.0.1:{plain}/own-{i}", "fresh": True} for i in range(30)], patient=True)
        print(f"the other origin's openings: {outcome['ok']} ok, then {outcome['errors'][:1]}", flush=True)
        self.assertEqual(outcome["ok"], 14, outcome)
        self.assertEqual(set(outcome["errors"]), {TOO_MANY_WINDOWS})
        self.figures(app, "one origin at its bound")

        # The user opens conversations of the room from buttons of its page, one after
        # another at a user's pace: all thirteen open.
        app.evaluate(main, """(() => {
            for (let i = 1; i <= 14; i++) {
              const b = document.createElement('button');
              b.id = 'conv-' + i; b.textContent = 'c' + i;
              b.style.cssText = 'position:fixed;z-index:2147483646;width:90px;height:36px;' +
                                'left:' + (20 + ((i - 1) % 7) * 100) + 'px;top:' + (120 + Math.floor((i - 1) / 7) * 50) + 'px';
              b.addEventListener('click', () => window.__zorvaApp.openConversation('c' + i));
              document.body.appendChild(b);
            }
            return 1; })()""")
        for i in range(1, 14):
            clicked = time.time()
            self.click(app, main, f"#conv-{i}")
            app.wait_page(lambda u, i=i: u.endswith(f"?pane=split&chat=c{i}"), what=f"conversation c{i}")
            # A user goes back to the room's window between two: about a second.
            time.sleep(max(0.0, 1.05 - (time.time() - clicked)))
        # The fourteenth is past the room's own share: the page says so.
        self.click(app, main, "#conv-14")
        told = wait_until(lambda: app.evaluate(main, "(document.querySelector('.zorva-notice') || {}).textContent"),
                          what="the notice of the refusal")
        self.assertEqual(told, TOO_MANY_WINDOWS)
        self.assertFalse([p for p in app.pages() if p[1].endswith("chat=c14")])
        self.figures(app, "the user's conversations beside it")

    def click(self, app, page, selector):
        """A real click in the middle of an element of the main window's page."""
        x, y = app.evaluate(page, f"""(() => {{
            const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(outerHeight - innerHeight + r.top + r.height / 2)];
        }})()""")
        wid = str(self.main_wid)
        r = app.desktop.run("xdotool", "windowraise", wid, "mousemove", "--window", wid, str(x), str(y), "click", "1")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_the_allowance_is_the_origins_across_its_windows(self):
        handler = RecordingHandler(self.tmp)
        app, main, start = self.start(extra_env=handler.env)
        plain = self.plain_server()
        first = self.window_at(app, main, f"http://127.0.0.1:{plain}/a")
        second = self.window_at(app, main, f"http://127.0.0.1:{plain}/b")
        # The first window spends the allowance through the command, the second then
        # tries both roads: the command and its own script's window.open.
        outside = [{"url": f"https://example.com/first-{i}", "fresh": False} for i in range(30)]
        one = self.flood(app, first, "zorva_open", outside)
        two = self.flood(app, second, "zorva_open",
                         [{"url": f"https://example.com/second-{i}", "fresh": False} for i in range(30)])
        app.evaluate(second, "(() => { for (let i = 0; i < 30; i++) window.open('https://example.com/script-' + i);"
                             " return 1; })()")
        print(f"first window: {one['ok']} ok; second window: {two['ok']} ok", flush=True)
        self.assertLessEqual(one["ok"] + two["ok"], 10, (one, two))
        self.assertEqual(set(one["errors"] + two["errors"]), {TOO_FAST})
        wait_until(lambda: [line for line in app.stdout_text().splitlines()
                            if TOO_FAST in line and f"127.0.0.1:{plain}" in line],
                   what="the refused window.open on standard output")
        wait_until(lambda: len(handler.opened()) >= one["ok"] + two["ok"], what="the handler's launches")
        time.sleep(1)
        self.assertLessEqual(len(handler.opened()), 11, handler.opened())

    # ------------------------------------------------------------------ standard output

    def test_a_full_standard_output_never_stops_main(self):
        handler = RecordingHandler(self.tmp)
        fifo = os.path.join(tempfile.mkdtemp(dir=self.tmp), "out")
        os.mkfifo(fifo)
        # Held open for reading and never read, and full before the application starts.
        held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, held)
        try:
            while True:
                os.write(held, b"x" * 65536)
        except BlockingIOError:
            pass
        app, main, start = self.start(extra_env=handler.env, wrap=["sh", "-c", 'exec "$@" > "$0"', fifo])
        page = self.window_at(app, main, f"http://127.0.0.1:{self.plain_server()}/")
        app.evaluate(main, "kit.probe()")
        # Refused openings that no page can be told of (each a line on standard output
        # at most once a second), and the browser panel's line of every open.
        app.evaluate(page, """(async () => {
            for (let i = 0; i < 40; i++) window.open('https://example.com/refused-' + i);
            for (let i = 0; i < 300; i++)
              await kit.call('zorva_browser_open', {tab: 't' + i, url: 'https://example.com/' + i,
                                                    x: 0, y: 0, width: 10, height: 10});
            return 1; })()""", await_promise=True)
        time.sleep(2)
        self.main_answered(app, main, "a full standard output")

    def test_the_browser_panels_lines_are_bounded_per_origin(self):
        app, main, start = self.start()
        began = time.time()
        app.evaluate(main, """(async () => {
            for (let i = 0; i < 300; i++)
              await kit.call('zorva_browser_open', {tab: 't' + i, x: 0, y: 0, width: 10, height: 10});
            return 1; })()""", await_promise=True)
        took = time.time() - began
        lines = wait_until(lambda: [line for line in app.stdout_text().splitlines()
                                    if "el navegador no pudo abrir" in line], what="the lines")
        print(f"300 opens in {took:.1f} s: {len(lines)} lines", flush=True)
        # A few at once, then one a second.
        self.assertGreaterEqual(len(lines), 1)
        self.assertLessEqual(len(lines), 8 + int(took) + 2, lines[:3])

    # ------------------------------------------------------------------ terminal windows

    def test_terminal_popouts_count_against_the_pages_bounds(self):
        # 512 descriptors: 8 windows for each party, 16 in all.
        app, main, start = self.start(descriptors=512, bash=True)
        room = self.window_at(app, main, f"http://127.0.0.1:{start['rooms'][0]['port']}/")
        ids = app.evaluate(room, """(async () => { const ids = [];
            for (let i = 0; i < 12; i++) ids.push((await kit.call('zorva_term_open', {cols: 80, rows: 24})).ok.id);
            return ids; })()""", await_promise=True)
        self.figures(app, "popouts, before")
        outcome = self.flood(app, room, "zorva_term_popout", [{"id": i} for i in ids])
        print(f"twelve popouts: {outcome}", flush=True)
        self.assertEqual(outcome["ok"], 8, outcome)
        self.assertEqual(set(outcome["errors"]), {TOO_MANY_WINDOWS})
        # Bringing a window that is out forward costs nothing, at the bound and with the
        # allowance spent.
        self.assertEqual(self.call(app, room, "zorva_term_popout", {"id": ids[0]}), {"ok": None})
        # Dock and pop out again, over and over: the allowance says no soon.
        cycles = app.evaluate(room, """(async (id) => { const seen = {};
            for (let i = 0; i < 30; i++) {
              await kit.call('zorva_term_dock', {id});
              const r = await kit.call('zorva_term_popout', {id});
              const k = 'ok' in r ? 'ok' : r.error; seen[k] = (seen[k] || 0) + 1;
            }
            return seen; })(%d)""" % ids[1], await_promise=True)
        print(f"thirty dock and popout cycles: {cycles}", flush=True)
        self.assertLessEqual(cycles.get("ok", 0), 8, cycles)
        self.assertIn(TOO_FAST, cycles)
        self.figures(app, "popouts, at the bound")
        # Each popout let through builds a window on the main loop (half a second on a
        # loaded machine; 64 of them once held "main" for 8 s). What the page asks for
        # past its bounds costs the main loop nothing: "main" answers meanwhile.
        app.evaluate(main, "kit.probe()")
        app.evaluate(room, """(async (ids) => {
            for (let i = 0; i < 100; i++) await kit.call('zorva_term_popout', {id: ids[8 + i %% 4]});
            return 1; })(%s)""" % json.dumps(ids), await_promise=True)
        self.main_answered(app, main, "popouts past the bounds")

    def test_a_refused_popout_is_told_in_the_panel(self):
        handler = RecordingHandler(self.tmp)
        app, main, start = self.start(extra_env=handler.env, bash=True)
        main = self.go(app, main, f"http://127.0.0.1:{start['rooms'][0]['port']}/")
        app.evaluate(main, "window.__zorvaTerminal.toggle()", await_promise=True)
        app.evaluate(main, "window.__zorvaTerminal.create()", await_promise=True)
        wait_until(lambda: app.evaluate(main, "!!document.querySelector('#zorva-term .mt-screen.on .xterm-rows')"),
                   what="the panel's terminal")
        # The room's pages spend their allowance on outside addresses.
        spent = self.flood(app, main, "zorva_open",
                           [{"url": f"https://example.com/{i}", "fresh": False} for i in range(12)])
        self.assertEqual(set(spent["errors"]), {TOO_FAST})
        # The user's click on the panel's window key is refused: the session stays in
        # the panel, which says why.
        self.click(app, main, "#zorva-term .surface-mode.window")
        rows = ("[...document.querySelectorAll('#zorva-term .mt-screen.on .xterm-rows > div')]"
                ".map(d => d.textContent.replace(/\\u00a0/g, ' ')).join(' ')")
        wait_until(lambda: "demasiado deprisa" in (app.evaluate(main, rows) or ""), what="the refusal in the panel")
        self.assertFalse(app.evaluate(main, "!!document.querySelector('#zorva-term .mt-away')"))
        self.assertFalse([p for p in app.pages() if "terminal.html" in p[1]])

    # ------------------------------------------------------------------ outside terminals

    def test_outside_terminals_take_from_the_allowance_and_share_one_collector(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        stop = os.path.join(self.tmp, "stop")
        started = os.path.join(self.tmp, "started")
        os.makedirs(started)
        emulator = os.path.join(bin_dir, "kitty")
        with open(emulator, "w") as f:
            # Runs until the test lets it go, as a user's terminal would.
            f.write(f"#!/bin/sh\n: > {started}/$$\nwhile [ ! -e {stop} ]; do sleep 0.1; done\n")
        os.chmod(emulator, stat.S_IRWXU)
        app, main, start = self.start(extra_env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
        self.addCleanup(lambda: open(stop, "w").close())
        app.evaluate(main, "kit.probe()")
        # The first start brings what every later one shares.
        self.assertEqual(self.call(app, main, "zorva_term_outside"), {"ok": "kitty"})
        wait_until(lambda: os.listdir(started), what="the first emulator")
        threads = proc_status(app.pid, "Threads")
        self.figures(app, "outside terminals, one running")
        outcome = self.flood(app, main, "zorva_term_outside", [{}] * 60)
        print(f"sixty more outside terminals: {outcome['ok']} ok, refused {set(outcome['errors'])}",
              flush=True)
        self.assertLessEqual(outcome["ok"], 9, outcome)
        self.assertEqual(set(outcome["errors"]), {TOO_FAST})
        pids = wait_until(lambda: len(os.listdir(started)) >= outcome["ok"] + 1 and os.listdir(started),
                          what="the emulators to start")
        self.figures(app, "outside terminals, all running")
        self.assertLessEqual(proc_status(app.pid, "Threads"), threads + 2, "a thread for each emulator")
        self.main_answered(app, main, "outside terminals")
        # Once they end, every one is collected: none stays a zombie.
        open(stop, "w").close()
        for pid in pids:
            wait_until(lambda pid=pid: not os.path.exists(f"/proc/{pid}"), what=f"emulator {pid} collected")


if __name__ == "__main__":
    unittest.main()
