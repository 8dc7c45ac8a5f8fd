"""One page cannot exhaust the application: a hostile page on 127.0.0.1 (which holds
the local rights by design) opens sessions, keeps deliveries unsettled, opens windows
from frames of other origins and floods window openings, under the common desktop
limit of 1,024 descriptors. Each attack must end in a clear error or a refusal while
"main" keeps answering within a bound, and what the attack took must come back."""
import http.server
import json
import os
import re
import signal
import time
import unittest

from desktop_handler import RecordingHandler
from harness import E2ETest, descendants, wait_until, web_processes

KIT = """(() => {
  if (window.kit) return 1;
  window.kit = {};
  kit.call = (cmd, args) => __zorvaBridge.invoke(cmd, args).then(v => ({ok: v}), e => ({error: e}));
  // Times "main"'s own calls while an attack runs elsewhere.
  kit.probe = () => {
    kit.gaps = []; kit.probing = true;
    (async () => {
      while (kit.probing) {
        const t0 = performance.now();
        await kit.call('zorva_window_scheme', {scheme: 'auto'});
        kit.gaps.push(performance.now() - t0);
        await new Promise(r => setTimeout(r, 20));
      }
    })();
    return 1;
  };
  return 1;
})()"""

# The descriptor limit the attacks run under: the common desktop default.
LIMIT = ["prlimit", "--nofile=1024:1024"]
# How long one answer of "main" may take while an attack runs elsewhere (a loaded CI
# machine shows a few hundred ms now and then; a starved application took seconds).
MAIN_BOUND_MS = 1500

TOO_MANY_WINDOWS = "Hay demasiadas ventanas abiertas; cierra alguna antes de abrir otra."
TOO_FAST = "Esta página abre ventanas demasiado deprisa; espera un momento y vuelve a intentarlo."
# Attacks stop once they have clearly gone past a bound: on code without the bound the
# test fails there instead of taking the machine's memory with it.
PAST_ANY_BOUND = 16
# A page gets its whole allowance of openings back in this time.
REFILL_S = 8.5

TOO_MANY_SESSIONS = "Hay demasiadas terminales abiertas; cierra alguna antes de abrir otra."
TOO_MANY_IN_PROJECT = ("Este proyecto tiene demasiadas terminales abiertas; cierra alguna antes "
                       "de abrir otra.")


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{key}:\s+(\d+)", f.read(), re.M).group(1))


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            return int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M).group(1))
    except OSError:
        return 0


def kill_marked(marker):
    """Ends the processes whose command line holds the marker (what a test's shells
    left running on purpose)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    os.kill(int(entry), signal.SIGKILL)
        except OSError:
            pass


# The page a frame of another origin shows: it asks for windows, loads outside pages
# in frames of its own and moves itself, all without a user's gesture.
FRAME_ATTACK = """<!doctype html><html><body><script>
const P = %(plain)d;
const done = [];
const nav = (f, url) => { const i = document.createElement('iframe'); i.src = url;
                          document.body.appendChild(i); };
for (let i = 0; i < 20; i++) { try { window.open('https://example.com/hostile-open-' + i); } catch (e) {} }
for (let i = 0; i < 5; i++) { try { window.open('https://example.com/hostile-noref-' + i, '_blank', 'noreferrer'); } catch (e) {} }
for (let i = 0; i < 5; i++) { const a = document.createElement('a'); a.href = 'https://example.com/hostile-link-' + i;
                              a.target = '_blank'; document.body.appendChild(a); a.click(); }
for (let i = 0; i < 5; i++) { const a = document.createElement('a'); a.href = 'http://127.0.0.1:' + P + '/hostile-link-' + i;
                              a.target = '_blank'; a.rel = 'noreferrer'; document.body.appendChild(a); a.click(); }
for (let i = 0; i < 20; i++) nav(null, 'https://example.com/hostile-sub-' + i);
for (let i = 0; i < 20; i++) { try { window.open('http://127.0.0.1:' + P + '/hostile-local-' + i); } catch (e) {} }
try { document.open('https://example.com/hostile-docopen', 'x', ''); } catch (e) {}
setTimeout(() => { location.href = 'https://example.com/hostile-self'; }, 300);
</script></body></html>"""


class FramePages(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


class HostileBoundsTest(E2ETest):
    def start(self, rooms=1, extra_env=None, limit=True):
        env, log = self.project_env(rooms, bash=True)
        env.update(extra_env or {})
        app = self.start_app(env=env, wrap=LIMIT if limit else None)
        main = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        app.evaluate(main, KIT)
        return app, main, log.events("start")[0]

    def call(self, app, page, cmd, args):
        return app.evaluate(page, f"kit.call({json.dumps(cmd)}, {json.dumps(args)})",
                            await_promise=True)

    def window_at(self, app, main, url):
        """A zorva-<n> window at url (opened from "main"), with the kit."""
        self.assertEqual(self.call(app, main, "zorva_open", {"url": url, "fresh": True}), {"ok": None})
        page = app.wait_page(lambda u: u == url, what=url)
        wait_until(lambda: app.evaluate(page, "document.readyState === 'complete' && "
                                              "!!window.__zorvaBridge"), what="the page at " + url)
        app.evaluate(page, KIT)
        return page

    def main_gaps(self, app, main):
        return app.evaluate(main, "(kit.probing = false, kit.gaps)")

    def assert_main_answered(self, app, main, gaps, what):
        self.assertIsNone(app.proc.poll(), "the application died:\n" + app.stderr_text()[-3000:])
        self.assertGreater(len(gaps), 5, f"{what}: main answered too rarely: {gaps}")
        print(f"{what}: main answered {len(gaps)} calls meanwhile, the slowest in {max(gaps):.0f} ms",
              flush=True)
        self.assertLess(max(gaps), MAIN_BOUND_MS, f"{what}: main answered slowly: {max(gaps):.0f} ms")
        # And it still answers now.
        t0 = time.time()
        self.assertEqual(self.call(app, main, "zorva_window_scheme", {"scheme": "auto"}), {"ok": None})
        self.assertLess(time.time() - t0, MAIN_BOUND_MS / 1000)

    def figures(self, app, what):
        tree = sum(pss_kib(p) for p in descendants(app.pid)) + pss_kib(app.pid)
        print(f"\n{what}: {fd_count(app.pid)} descriptors, {proc_status(app.pid, 'Threads')} threads, "
              f"Pss {pss_kib(app.pid) // 1024} MiB (with its children {tree // 1024} MiB)", flush=True)

    # ------------------------------------------------------------------ sessions

    def test_sessions_are_bounded_and_stuck_shells_give_back_their_threads(self):
        app, main, start = self.start(rooms=4)
        marker = f"zorva-hup-{os.getpid()}-{time.time_ns()}"
        self.addCleanup(kill_marked, marker)
        rooms = [self.window_at(app, main, f"http://127.0.0.1:{r['port']}/") for r in start["rooms"]]
        time.sleep(1)
        self.figures(app, "sessions, before")
        threads_before = proc_status(app.pid, "Threads")
        fds_before = fd_count(app.pid)
        app.evaluate(main, "kit.probe()")

        # Each room page opens sessions in a loop, as the hostile page did, one room
        # after another: the project's bound, then the bound of all, answer first.
        opened = {}
        for n, page in enumerate(rooms):
            outcome = app.evaluate(page, """(async () => {
                const ids = [], errors = {};
                for (let i = 0; i < 100; i++) {
                  const r = await kit.call('zorva_term_open', {cols: 80, rows: 24});
                  if ('ok' in r) ids.push(r.ok.id); else errors[r.error] = (errors[r.error] || 0) + 1;
                }
                window.ids = ids;
                return {ids, errors};
              })()""", await_promise=True)
            opened[n] = outcome
            self.assertIsNone(app.proc.poll(), "the application died:\n" + app.stderr_text()[-3000:])
        self.figures(app, "sessions, at the bound")
        counts = [len(o["ids"]) for o in opened.values()]
        errors = set().union(*(o["errors"].keys() for o in opened.values()))
        print(f"sessions per room: {counts}; errors: {errors}", flush=True)
        self.assertTrue(all(c <= 64 for c in counts), counts)
        self.assertLessEqual(sum(counts), 256)
        self.assertEqual(counts[0], 64, "a project's own bound")
        self.assertLess(sum(counts), 4 * 64, "the bound of all sessions, below 1,024 descriptors")
        self.assertEqual(errors, {TOO_MANY_IN_PROJECT, TOO_MANY_SESSIONS})
        self.assertLess(fd_count(app.pid), 1024 - 128, "descriptors are kept in reserve")
        gaps = self.main_gaps(app, main)
        self.assert_main_answered(app, main, gaps, "sessions")
        # "main" can still open a window (it aborted the application inside WebKit).
        extra = self.window_at(app, main, f"http://127.0.0.1:{start['port']}/salas")
        self.assertIsNotNone(extra)

        # Shells that ignore the hang-up, and background jobs that keep the terminal
        # open after their shell has gone, then every session closed.
        first = opened[0]["ids"]
        for sid in first[:16]:
            self.call(app, rooms[0], "zorva_term_input", {
                "id": sid, "data": f"trap '' HUP; (trap '' HUP; exec -a {marker} sleep 600) &\r"})
        time.sleep(1)
        for n, page in enumerate(rooms):
            closed = app.evaluate(page, """(async () => {
                const out = [];
                for (const id of window.ids) out.push(await kit.call('zorva_term_close', {id}));
                return out; })()""", await_promise=True)
            self.assertTrue(all(c == {"ok": None} for c in closed), closed[:3])

        def settled():
            t, f = proc_status(app.pid, "Threads"), fd_count(app.pid)
            return (t, f) if t <= threads_before + 8 and f <= fds_before + 16 else None
        # The pool lets idle threads go after 10 s.
        try:
            wait_until(settled, timeout=60, interval=0.5, what="threads and descriptors back near "
                                                               f"{threads_before} and {fds_before}")
        except AssertionError as e:
            raise AssertionError(f"{e}: still {proc_status(app.pid, 'Threads')} threads and "
                                 f"{fd_count(app.pid)} descriptors") from None
        self.figures(app, "sessions, after closing them all")
        # The bound counts open sessions: once closed, a project opens sessions again.
        again = self.call(app, rooms[0], "zorva_term_open", {"cols": 80, "rows": 24})
        self.assertIn("ok", again)

    # ------------------------------------------------------------------ deliveries

    def memory_files(self, pid):
        n = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("/memfd:")
            except OSError:
                pass
        return n

    def held_by_pages(self, app):
        webs = web_processes(app)
        return {"app_memfds": self.memory_files(app.pid), "app_fds": fd_count(app.pid),
                "web_fds": max([fd_count(p) for p in webs] or [0]),
                "web_pss_mib": sum(pss_kib(p) for p in webs) // 1024}

    def test_deliveries_a_page_never_settles_hold_little(self):
        app, main, start = self.start()
        page = self.window_at(app, main, f"http://127.0.0.1:{start['rooms'][0]['port']}/")
        # Sessions with output in their scrollback: every attach replays it, in the
        # shared memory of a channel of its own.
        opened = app.evaluate(page, """(async () => {
            window.ids = []; window.seen = {};
            for (let i = 0; i < 48; i++) {
              const r = await kit.call('zorva_term_open', {cols: 80, rows: 24});
              const id = r.ok.id; ids.push(id); seen[id] = 0;
              const ch = new __zorvaBridge.Channel(m => { seen[id] += m.length; });
              await kit.call('zorva_term_attach', {id, channel: ch});
              await kit.call('zorva_term_input', {id, data: i ? 'seq 1 3000\\r' : 'seq 1 70000\\r'});
            }
            return ids.length; })()""", await_promise=True)
        self.assertEqual(opened, 48)
        wait_until(lambda: app.evaluate(page, "ids.every((id, i) => seen[id] > (i ? 12000 : 400000))"),
                   timeout=90, what="the sessions' output")
        time.sleep(1)
        before = self.held_by_pages(app)
        self.figures(app, "deliveries, before")
        print(f"held before: {before}", flush=True)
        app.evaluate(main, "kit.probe()")
        never = "new __zorvaBridge.Channel(m => new Promise(() => {}))"
        attacks = [
            ("a channel never settled on each of 48 sessions", """(async () => {
                for (const id of ids) await kit.call('zorva_term_attach', {id, channel: %s});
                return 1; })()""" % never),
            ("1,300 attaches to one session with a full scrollback", """(async () => {
                for (let i = 0; i < 1300; i++) await kit.call('zorva_term_attach', {id: ids[0], channel: %s});
                return 1; })()""" % never),
        ]
        for what, script in attacks:
            app.evaluate(page, script, await_promise=True)
            held = self.held_by_pages(app)
            self.figures(app, f"deliveries, after {what}")
            print(f"held after {what}: {held}", flush=True)
            self.assertNotIn("crashed", app.stderr_text(), what)
            # What the page holds stays far from the descriptor limit, on both sides.
            self.assertLessEqual(held["app_memfds"], before["app_memfds"] + 16, what)
            self.assertLess(held["app_fds"], before["app_fds"] + 32, what)
            self.assertLess(held["web_fds"], before["web_fds"] + 64, what)
        self.assert_main_answered(app, main, self.main_gaps(app, main), "deliveries")
        # The page still gets its terminal's output on a channel that it settles. The
        # deliveries it abandoned count against it until its collector frees them (an
        # idle page collects late), so it churns a little memory, as a live page does,
        # and follows again on a new channel while the old one was refused.
        def output_after_attack():
            app.evaluate(page, """(() => { window.fresh = '';
                for (let i = 0; i < 64; i++) new ArrayBuffer(1 << 20);
                const ch = new __zorvaBridge.Channel(m => { window.fresh += m; });
                kit.call('zorva_term_attach', {id: ids[1], channel: ch}); return 1; })()""")
            self.call(app, page, "zorva_term_input", {"id": app.evaluate(page, "ids[1]"),
                                                      "data": "echo AF''TER\r"})
            try:
                wait_until(lambda: "AFTER" in app.evaluate(page, "window.fresh"), timeout=10,
                           what="output after the attack")
                return True
            except AssertionError:
                return False
        wait_until(output_after_attack, timeout=120, what="output after the attack on a fresh channel")
        # A reload lets go of everything the page held.
        app.evaluate(page, "(location.reload(), 1)")
        wait_until(lambda: self.memory_files(app.pid) <= before["app_memfds"],
                   what="the memory files let go after the reload")

    # ------------------------------------------------------------------ frames

    def frame_server(self, body):
        return self.plain_server(type("Pages", (FramePages,), {"body": body.encode()}))

    def test_a_frame_of_another_origin_opens_nothing(self):
        handler = RecordingHandler(self.tmp)
        app, main, start = self.start(extra_env=handler.env)
        plain = self.plain_server()
        frames = self.frame_server(FRAME_ATTACK % {"plain": plain})
        page = self.window_at(app, main, f"http://127.0.0.1:{start['rooms'][0]['port']}/")
        windows_before = len(app.x_windows())
        app.evaluate(main, "kit.probe()")
        app.evaluate(page, """(() => { const f = document.createElement('iframe');
            f.src = 'http://localhost:%d/frame'; f.id = 'hostile'; document.body.appendChild(f);
            return 1; })()""" % frames)
        # The frame's work is done once it has moved itself (its own load, in the frame).
        wait_until(lambda: app.evaluate(page, "performance.getEntriesByType('resource')"
                                              ".some(e => e.name.includes('/frame'))"),
                   what="the frame's page")
        time.sleep(3)
        self.assertEqual(handler.opened(), [], "the desktop handler was launched for a frame")
        self.assertEqual(len(app.x_windows()), windows_before, "a frame opened windows")
        self.assertFalse([p for p in app.pages() if "/hostile-" in p[1]], app.pages())
        # The page itself is where it was.
        self.assertTrue(app.evaluate(page, "location.port === '%d'" % start["rooms"][0]["port"]))
        self.assert_main_answered(app, main, self.main_gaps(app, main), "frames")

        # The main frame's own openings and navigations follow the local/outside rule
        # as before, without a gesture: the browser for outside addresses, a window
        # for local ones (from a blank frame of its own origin, past the windows script).
        app.evaluate(page, "(window.open('https://example.com/main-open'), 1)")
        wait_until(lambda: handler.opened() == ["https://example.com/main-open"],
                   what="the main frame's outside opening")
        app.evaluate(page, """(() => { const f = document.body.appendChild(document.createElement('iframe'));
            f.contentWindow.open('http://127.0.0.1:%d/main-own-frame'); return 1; })()""" % plain)
        app.wait_page(lambda u: u.endswith("/main-own-frame"), what="the window of a frame of its own origin")
        app.evaluate(page, "(location.href = 'https://example.com/main-nav', 1)")
        wait_until(lambda: "https://example.com/main-nav" in handler.opened(), what="the main frame's navigation")
        time.sleep(1)
        self.assertTrue(app.evaluate(page, "location.port === '%d'" % start["rooms"][0]["port"]),
                        "the main frame left for an outside address: " + str(app.pages()))
        self.assertEqual(len(handler.opened()), 2, handler.opened())

    # ------------------------------------------------------------------ windows

    def page_windows(self, app):
        return [p for p in app.pages() if "/hostile-" in p[1] or p[1].startswith("http://127.0.0.1:")]

    def test_a_page_opens_windows_and_outside_addresses_within_bounds(self):
        handler = RecordingHandler(self.tmp)
        app, main, start = self.start(extra_env=handler.env)
        plain = self.plain_server()
        page = self.window_at(app, main, f"http://127.0.0.1:{start['rooms'][0]['port']}/")
        windows_before = len(app.x_windows())
        self.figures(app, "windows, before")
        app.evaluate(main, "kit.probe()")
        burst = """(async (urls) => {
            const errors = {}; let ok = 0;
            for (const url of urls) {
              const r = await kit.call('zorva_open', {url, fresh: true});
              if ('ok' in r) { if (++ok >= %d) break; } else errors[r.error] = (errors[r.error] || 0) + 1;
            }
            return {ok, errors};
          })(%%s)""" % PAST_ANY_BOUND
        cases = [
            ("sixty fresh windows", [f"http://127.0.0.1:{plain}/hostile-{i}" for i in range(60)]),
            ("sixty outside addresses", [f"https://example.com/hostile-{i}" for i in range(60)]),
        ]
        for what, urls in cases:
            # The allowance is time: each case starts with the page's whole burst back.
            time.sleep(REFILL_S)
            outcome = app.evaluate(page, burst % json.dumps(urls), await_promise=True)
            print(f"{what}: {outcome}", flush=True)
            self.assertLessEqual(outcome["ok"], 10, what)
            self.assertEqual(set(outcome["errors"]), {TOO_FAST}, what)
        wait_until(lambda: len(handler.opened()) >= 1, what="the handler's launches")
        self.assertLessEqual(len(handler.opened()), 10, handler.opened())

        # Window openings from the page's own script go the same way, from the same
        # allowance: past it nothing more is built, and the refusal is told on standard
        # output.
        time.sleep(REFILL_S)
        # The page's own open (from a blank frame of its own origin, past the windows
        # script) meets the new-window policy, which builds the window itself.
        app.evaluate(page, """(() => {
            const f = document.body.appendChild(document.createElement('iframe'));
            for (let i = 0; i < 60; i++) f.contentWindow.open('http://127.0.0.1:%d/hostile-script-' + i);
            return 1; })()""" % plain)
        # "main" is another origin, with an allowance and a share of the windows of its
        # own: what the page took leaves it its windows.
        more = app.evaluate(main, burst % json.dumps(
            [f"http://127.0.0.1:{plain}/hostile-main-{i}" for i in range(20)]), await_promise=True)
        print(f"from main afterwards: {more}", flush=True)
        self.assertGreaterEqual(more["ok"], 8, more)
        self.assertEqual(set(more["errors"]), {TOO_FAST}, more)
        def told():
            return [line for line in app.stdout_text().splitlines()
                    if line.startswith("ZORVA app: ") and (TOO_MANY_WINDOWS in line or TOO_FAST in line)]
        lines = wait_until(told, what="the refusals of the page's script on standard output")
        # One line a second at most, however many openings were refused.
        self.assertLessEqual(len(lines), 3, lines)
        opened = len(app.x_windows()) - windows_before
        self.figures(app, "windows, at the bound")
        # The attacker's own window, two bursts of its allowance and one of main's.
        self.assertLessEqual(opened, 1 + 3 * 10, f"{opened} windows were opened")
        self.assert_main_answered(app, main, self.main_gaps(app, main), "windows")


if __name__ == "__main__":
    unittest.main()
