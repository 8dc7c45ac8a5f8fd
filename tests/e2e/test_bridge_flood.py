"""Huge texts posted at the application: by a frame of an outside origin (127.0.0.2)
inside "main", and by the main page itself, through every road page code can find.
Meanwhile a page keeps calling a command and times each answer. The application
must keep answering at once and its peak memory (VmHWM) must stay within 256 MiB of
what it was before: a frame gets no road at all, and the main page's texts are
refused before they reach the application's main loop."""
import http.server
import json
import threading
import time
import unittest

from harness import MAIN_BOUND_MS, wait_until
from test_bridge import PINGS, MainPageTest

# 20 texts of 64 MiB: a quarter of what a page could post, enough that copying them
# on the application's main loop shows in seconds and gigabytes.
COUNT = 20
SIZE = 64 * 1024 * 1024
PEAK_MARGIN = 256 * 1024 * 1024

# Posts COUNT texts of SIZE characters through whatever road the page finds, then
# reports what it found and how many it sent. `report` is a function of the page.
ATTACK = """
  (async (report) => {
    const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.zorvaInvoke;
    const post = window.__zorvaPost;
    const seen = {handler: typeof handler, post: typeof post, sent: 0, errors: []};
    const text = 'j\\nk\\nx\\n"zorva_term_list"\\n' + 'x'.repeat(%(size)d);
    for (let i = 0; i < %(count)d; ++i) {
      try {
        if (handler) handler.postMessage(text).catch(() => {});
        else if (typeof post === 'function') post(text, () => {});
        else break;
        seen.sent += 1;
      } catch (e) {
        seen.errors.push(String(e && e.message || e));
      }
    }
    return await report(seen);
  })""" % {"size": SIZE, "count": COUNT}

def peak_memory(pid):
    """The process's peak resident size (VmHWM), in bytes."""
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for the application")


class OutsideSite:
    """A site on 127.0.0.2, which the application treats as outside: its page runs
    ATTACK and posts what it found to /report."""

    def __init__(self, test):
        self.reports = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = ("<!doctype html><html><body><script>%s(seen => fetch('/report', "
                        "{method: 'POST', body: JSON.stringify(seen)}));</script></body></html>"
                        % ATTACK).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                site.reports.append(json.loads(self.rfile.read(length)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()

        def stop():
            self.server.shutdown()
            self.server.server_close()
            thread.join()
        test.addCleanup(stop)
        self.url = f"http://127.0.0.2:{self.server.server_address[1]}/attack"


class BridgeFloodTest(MainPageTest):
    def settled_pings(self, app, page, started):
        """Waits until the page has had 50 more answers after `started` answers (or
        its calls stop coming back), then stops it and returns every gap."""
        wait_until(lambda: len(app.evaluate(page, "window.__gaps")) >= started + 50, timeout=120,
                   what="50 more answers")
        return app.evaluate(page, "(window.__run = false, window.__gaps)")

    def test_a_frame_of_an_outside_origin_has_no_road_and_costs_nothing(self):
        app, page, _ = self.start()
        site = OutsideSite(self)
        app.evaluate(page, PINGS % "zorva_term_list")
        wait_until(lambda: len(app.evaluate(page, "window.__gaps")) >= 20, what="the first answers")
        before = peak_memory(app.pid)
        quiet = app.evaluate(page, "window.__gaps.length")
        started = time.time()
        app.evaluate(page, f"""(() => {{
            const f = document.createElement('iframe'); f.src = {json.dumps(site.url)};
            document.body.appendChild(f); return 1; }})()""")
        found = wait_until(lambda: site.reports, timeout=120, what="the frame's report")[0]
        gaps = self.settled_pings(app, page, app.evaluate(page, "window.__gaps.length"))
        after = peak_memory(app.pid)
        worst = max(gaps[quiet:])
        print(f"\nframe of 127.0.0.2, {COUNT} x {SIZE >> 20} MiB: found {found}; worst answer of "
              f"main {worst:.0f} ms over {len(gaps) - quiet} answers in {time.time() - started:.1f} s; "
              f"VmHWM {before >> 20} -> {after >> 20} MiB")
        self.assertEqual((found["handler"], found["post"], found["sent"]),
                         ("undefined", "undefined", 0), "the frame found a road to the application")
        self.assertLess(worst, MAIN_BOUND_MS)
        self.assertLess(after - before, PEAK_MARGIN)
        self.assertIsNone(app.proc.poll())

    def test_the_main_page_s_huge_texts_are_refused_before_the_main_loop(self):
        app, page, log = self.start()
        # A second window times the application's answers meanwhile.
        other = self.pinging_window(app, page, log, "zorva_term_list")
        wait_until(lambda: len(app.evaluate(other, "window.__gaps")) >= 20, what="the first answers")
        before = peak_memory(app.pid)
        quiet = app.evaluate(other, "window.__gaps.length")
        # Page code's own roads: none is left to it.
        found = app.evaluate(page, "(%s)(seen => seen)" % ATTACK, await_promise=True)
        # The bridge: bodies past any bound are refused in the page, and a body past
        # its command's bound (a list takes no 12 MiB) is refused without being read.
        refusals = app.evaluate(page, """(async () => {
            const huge = 'x'.repeat(%d), big = 'x'.repeat(12 * 1024 * 1024);
            const out = [];
            for (let i = 0; i < %d; ++i) {
              out.push(await window.__zorvaBridge.invoke('zorva_term_look_set', {look: {name: huge}})
                .then(() => 'taken', e => String(e)));
              out.push(await window.__zorvaBridge.invoke('zorva_term_list', {pad: big})
                .then(() => 'taken', e => String(e)));
            }
            return out; })()""" % (SIZE, COUNT // 2), await_promise=True)
        gaps = self.settled_pings(app, other, app.evaluate(other, "window.__gaps.length"))
        after = peak_memory(app.pid)
        worst = max(gaps[quiet:])
        print(f"\nmain page, {COUNT} x {SIZE >> 20} MiB: found {found}; worst answer of the other "
              f"window {worst:.0f} ms; VmHWM {before >> 20} -> {after >> 20} MiB")
        self.assertEqual((found["handler"], found["post"], found["sent"]),
                         ("undefined", "undefined", 0), "page code found a road of its own")
        # The first body past the list's bound is refused by the application, which
        # tells the bridge the bound; the bridge refuses the next ones itself.
        lists = refusals[1::2]
        first = "the arguments of command `zorva_term_list` could not be read: the body is %d bytes " \
                "long, more than the limit of " % (12 * 1024 * 1024 + 10)
        self.assertTrue(lists[0].startswith(first), lists[0])
        bound = lists[0][len(first):]
        self.assertRegex(bound, r"^[0-9]+$")
        self.assertEqual(lists[1:], [lists[0] + " or more"] * (len(lists) - 1))
        self.assertEqual(refusals[0::2], ["the arguments of command `zorva_term_look_set` could not be "
                                          f"read: the body is {SIZE + 20} bytes long, more than the "
                                          "limit of 16777216 or more"] * (COUNT // 2))
        self.assertLess(worst, MAIN_BOUND_MS)
        self.assertLess(after - before, PEAK_MARGIN)
        self.assertIsNone(app.proc.poll())


if __name__ == "__main__":
    unittest.main()
