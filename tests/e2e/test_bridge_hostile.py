"""The page bridge against hostile pages: pages that replace builtins, put setters on
Object.prototype, send malformed or huge bodies, flood the bridge's road, or reuse the key
of an earlier page. The application must stay up, answer clearly, keep the key out of
reach and keep its main loop running."""
import json
import time
import unittest

from harness import wait_until
from test_bridge import MainPageTest, call, in_bridge, post_raw, read_invoke_key


class HostileBridgeTest(MainPageTest):
    def assert_alive(self, app, page):
        self.assertIsNone(app.proc.poll(), "the application died:\n" + app.stderr_text()[-3000:])
        self.assertEqual(call(app, page, "zorva_term_list"), {"ok": []})

    def test_a_refused_page_cannot_crash_the_application(self):
        app, page, log = self.start()
        port = log.events("start")[0]["port"]
        app.evaluate(page, f"(location.href = 'http://localhost:{port}/salas', 1)")
        local = app.wait_page(lambda u: u.startswith("http://localhost:"), what="the localhost page")
        # Once made the bridge read a buffer through the page's own Array.from, and a
        # non-number item threw inside the message handler.
        outcome = app.evaluate(local, """(() => {
            const from = Array.from;
            Array.from = () => [null];
            try {
              return window.__zorvaBridge.invoke('x', new Uint8Array(1))
                .then(v => ({ok: v}), e => ({error: e}));
            } finally { Array.from = from; }
          })()""", await_promise=True)
        self.assertEqual(outcome, {"error": "Command x not allowed by ACL"})
        self.assertIsNone(app.proc.poll())
        app.evaluate(local, f"(location.href = 'http://127.0.0.1:{port}/salas', 1)")
        home = app.wait_page(lambda u: u.startswith(f"http://127.0.0.1:{port}/"), what="the home page")
        self.assert_alive(app, home)

    def test_deep_nesting_is_refused_and_the_application_stays(self):
        app, page, _ = self.start()
        # The page's own JSON.stringify used to make the body: 200,000 levels.
        outcome = app.evaluate(page, """(() => {
            const stringify = JSON.stringify;
            JSON.stringify = () => '{"look":' + '['.repeat(2e5) + ']'.repeat(2e5) + '}';
            try {
              return window.__zorvaBridge.invoke('zorva_term_look_set', {look: {scheme: 'dark'}})
                .then(v => ({ok: v}), e => ({error: e}));
            } finally { JSON.stringify = stringify; }
          })()""", await_promise=True)
        self.assertEqual(outcome, {"ok": None}, "the page's replacement is never used")
        self.assert_alive(app, page)

        # Real values: at the bound they pass, past it they are refused.
        deep = "(n => { let v = 1; for (let i = 0; i < n; ++i) v = [v]; return {look: v}; })(%d)"
        self.assertEqual(call(app, page, "zorva_term_look_set", deep % 255), {"ok": None},
                         "256 levels in all are read")
        self.assertEqual(call(app, page, "zorva_term_look_set", deep % 256),
                         {"error": "the arguments of command `zorva_term_look_set` could not be "
                                   "read: the body is nested deeper than the limit of 256 levels"})
        self.assertEqual(call(app, page, "zorva_term_look_set", deep % 5000)["error"],
                         "the arguments of command `zorva_term_look_set` could not be read: "
                         "the body is nested deeper than the limit of 256 levels")
        self.assert_alive(app, page)

    def test_prototype_traps_and_replaced_builtins_see_no_key(self):
        app, page, _ = self.start()
        seen = app.evaluate(page, """(async () => {
            const seen = [];
            const saved = {from: Array.from, stringify: JSON.stringify, parse: JSON.parse,
                           then: Promise.prototype.then, bind: Function.prototype.bind,
                           call: Function.prototype.call, apply: Function.prototype.apply};
            const names = ['key', 'cmd', 'page', 'json', 'bytes', 'hello', 'name', 'body', 'next'];
            for (const name of names) {
              Object.defineProperty(Object.prototype, name, {
                configurable: true, get() { return undefined; },
                set(v) { seen.push(name + '=' + String(v));
                         Object.defineProperty(this, name, {value: v, writable: true,
                                                            enumerable: true, configurable: true}); }});
            }
            const show = x => { try { return typeof x === 'string' ? x : saved.stringify.call(JSON, x); }
                                catch (e) { return typeof x; } };
            const spy = (what, f) => function (...a) {
              seen.push(what + ':' + a.map(show).join(','));
              return saved.apply.call(f, this, a);
            };
            Array.from = spy('Array.from', saved.from);
            JSON.stringify = spy('JSON.stringify', saved.stringify);
            JSON.parse = spy('JSON.parse', saved.parse);
            Promise.prototype.then = spy('then', saved.then);
            Function.prototype.bind = spy('bind', saved.bind);
            const outcome = {json: null, bytes: null};  // own fields: no trap fires
            try {
              try { outcome.json = await window.__zorvaBridge.invoke('zorva_term_list', {}); }
              catch (e) { outcome.json = {error: e}; }
              try { outcome.bytes = await window.__zorvaBridge.invoke('zorva_term_list', new Uint8Array(3)); }
              catch (e) { outcome.bytes = {error: e}; }
            } finally {
              for (const name of names) delete Object.prototype[name];
              Array.from = saved.from; JSON.stringify = saved.stringify; JSON.parse = saved.parse;
              Promise.prototype.then = saved.then; Function.prototype.bind = saved.bind;
            }
            return {seen, outcome};
          })()""", await_promise=True)
        self.assertEqual(seen["outcome"], {"json": [], "bytes": []})
        key = read_invoke_key(app, page)
        self.assertRegex(key, r"^[0-9a-f]{32}$")
        # Asking for a key again gets nothing: the bridge's own request was the first
        # and the only one of this page load.
        self.assertEqual(post_raw(app, page, "h"), "no answer")
        self.assertNotIn(key, json.dumps(seen["seen"]), "page code saw the key")
        for name in ("key", "cmd", "page", "json", "bytes", "hello", "name", "body", "next"):
            self.assertFalse([e for e in seen["seen"] if e.startswith(name + "=")],
                             f"a setter of Object.prototype.{name} saw the bridge at work")

    def test_call_texts_of_the_wrong_shape_get_no_answer(self):
        app, page, _ = self.start()
        key = read_invoke_key(app, page)
        name = json.dumps("zorva_term_list")
        # With the right key, the bridge's text works; cut short or of another kind,
        # it is nobody's call and gets no answer, like a call without the key.
        cases = [
            ("j\n%s\nx\n%s\n{}" % (key, name), "answered"),
            ("j\n%s\nx\n%s" % (key, name), "no answer"),
            ("j\n%s\nx" % key, "no answer"),
            ("j\n%s" % key, "no answer"),
            ("x\n%s\nx\n%s\n{}" % (key, name), "no answer"),
            ("j%s\nx\n%s\n{}" % (key, name), "no answer"),
            ("j\n%s \nx\n%s\n{}" % (key, name), "no answer"),
            ("j\n\nx\n%s\n{}" % name, "no answer"),
        ]
        for text, expected in cases:
            self.assertEqual(post_raw(app, page, text), expected, repr(text))
        # A body longer than any command takes is refused in the page's own process,
        # at once, and never reaches the application.
        self.assertEqual(in_bridge(app, page, """(() => {
            try { post('j\\n' + key + '\\nx\\n"zorva_term_list"\\n' + 'x'.repeat(16 * 1024 * 1024 + 1));
                  return 'sent'; }
            catch (e) { return String(e && e.message || e); } })()"""),
                         "the body is 16777217 bytes long, more than the limit of 16777216")
        # A name that is not JSON text is refused by name, as from the bridge itself.
        in_bridge(app, page, "(window.__raw = post(%s).then(JSON.parse), 1)"
                  % json.dumps("j\n%s\nx\nzorva_term_list\n{}" % key))
        refused = app.evaluate(page, "window.__raw", await_promise=True)
        self.assertTrue(refused["error"].startswith("the command name could not be read: "), refused)
        self.assert_alive(app, page)

    def test_the_key_of_an_earlier_page_stops_working(self):
        app, page, log = self.start()
        home_port = log.events("start")[0]["port"]
        room_port = log.events("start")[0]["rooms"][0]["port"]

        def forged(key):
            # The message as the bridge sends it.
            return "j\n%s\nx\n%s\n{}" % (key, json.dumps("zorva_term_list"))

        def arrive(prefix):
            """The new page once its load replaced the marked old one."""
            def ready():
                for p in app.pages():
                    if not p[1].startswith(prefix):
                        continue
                    try:
                        if app.evaluate(p, "window.__old === undefined && document.readyState "
                                           "=== 'complete' && typeof window.__zorvaBridge"):
                            return p
                    except Exception:
                        pass
                return None
            return wait_until(ready, timeout=30, what="the page at " + prefix)

        old_key = read_invoke_key(app, page)
        # Within its own page the key works (shown with the message the bridge sends).
        self.assertEqual(post_raw(app, page, forged(old_key)), "answered")

        # Reloads, moves between origins (other processes), the own scheme, and history.
        steps = [
            ("location.reload()", f"http://127.0.0.1:{home_port}/"),
            (f"location.href = 'http://127.0.0.1:{room_port}/'", f"http://127.0.0.1:{room_port}/"),
            (f"location.href = 'http://localhost:{home_port}/salas'", "http://localhost:"),
            ("history.back()", f"http://127.0.0.1:{room_port}/"),
            ("history.forward()", "http://localhost:"),
            ("location.href = 'zorva://localhost/index.html'", "zorva://localhost/"),
            (f"location.href = 'http://127.0.0.1:{home_port}/salas'", f"http://127.0.0.1:{home_port}/"),
        ]
        current = page
        for script, prefix in steps:
            app.evaluate(current, f"(window.__old = 1, {script}, 1)")
            current = arrive(prefix)
            # The new page has a key of its own; the old one gets no answer at all.
            # Each call is judged by the origin of the page on show, whichever
            # origin the window's previous page had.
            if prefix.startswith("http://localhost:"):
                self.assertEqual(call(app, current, "zorva_term_list"),
                                 {"error": "Command zorva_term_list not allowed by ACL"}, prefix)
            else:
                self.assertIn("ok", call(app, current, "zorva_term_list"), prefix)
            self.assertEqual(post_raw(app, current, forged(old_key)), "no answer",
                             f"the old key still works on {prefix}")
            new_key = read_invoke_key(app, current)
            self.assertNotEqual(new_key, old_key)
            old_key = new_key

        # Many loads in quick succession: each ends with a bridge that works.
        app.evaluate(current, "(() => { window.__old = 1; for (let i = 0; i < 5; ++i) "
                              "setTimeout(() => location.reload(), i * 30); return 1; })()")
        time.sleep(1.5)
        current = arrive(f"http://127.0.0.1:{home_port}/")
        self.assertEqual(call(app, current, "zorva_term_list"), {"ok": []})

    def test_a_four_megabyte_buffer_leaves_the_main_loop_running(self):
        app, page, log = self.start()
        # A second window whose page keeps asking the main thread a question that it
        # answers at once (a refused command), timing each answer.
        other = self.pinging_window(app, page, log, "zorva_ping")
        time.sleep(1)
        quiet = app.evaluate(other, "window.__gaps.splice(0)")
        started = time.time()
        outcome = app.evaluate(page, """(() => {
            const bytes = new Uint8Array(4 * 1024 * 1024);
            for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
            return window.__zorvaBridge.invoke('zorva_term_input', bytes)
              .then(v => ({ok: v}), e => ({error: e}));
          })()""", await_promise=True)
        elapsed = time.time() - started
        time.sleep(0.5)
        gaps = app.evaluate(other, "(window.__run = false, window.__gaps)")
        self.assertEqual(outcome, {"error": "invalid args `id` for command `zorva_term_input`: "
                                            "command zorva_term_input expected a value for key "
                                            "id but the IPC call used a bytes payload"})
        self.assertGreater(len(gaps), 20)
        worst = max(gaps)
        print(f"\n4 MiB buffer: answered in {elapsed * 1000:.0f} ms; worst gap between answers "
              f"of the other window {worst:.0f} ms over {len(gaps)} answers (before it, "
              f"{max(quiet):.0f} ms over {len(quiet)})")
        # Quiet stretches of a loaded machine show gaps of a few hundred ms already;
        # a main loop held by the body took seconds.
        self.assertLess(worst, 1000)

        # Past the size bound: a clear error, and the page is still served.
        too_big = call(app, page, "zorva_term_input", "new Uint8Array(16 * 1024 * 1024 + 1)")
        self.assertEqual(too_big, {"error": "the arguments of command `zorva_term_input` could not "
                                            "be read: the body is 16777217 bytes long, more than the "
                                            "limit of 16777216"})
        self.assert_alive(app, page)

    def test_text_reaches_a_command_whole_or_not_at_all(self):
        app, page, _ = self.start()
        lone = call(app, page, "zorva_term_input", "{id: 1, data: 'ls\\ud800\\r'}")
        self.assertTrue(lone.get("error", "").startswith(
            "the arguments of command `zorva_term_input` could not be read: "), lone)
        self.assertIn("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF", lone["error"])
        nested = call(app, page, "zorva_term_look_set", "{look: {name: ['x', {y: '\\udc00'}]}}")
        self.assertIn("surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF", nested.get("error", ""))
        # A NUL in the name no longer cuts it short.
        self.assertEqual(call(app, page, "zorva_term_list\u0000junk"),
                         {"error": "the command name could not be read: the name holds a NUL character"})
        lone_name = call(app, page, "zorva_term_list\ud800")["error"]
        self.assertTrue(lone_name.startswith("the command name could not be read: "), lone_name)
        self.assertIn("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF", lone_name)
        # A well-formed pair and a NUL inside text are text like any other.
        self.assertEqual(call(app, page, "zorva_term_look_set", "{look: {name: 'a\\u0000\\ud83d\\ude00'}}"),
                         {"ok": None})
        self.assert_alive(app, page)

    def test_a_flood_of_keyless_messages_gives_few_lines(self):
        app, page, _ = self.start()
        sent = in_bridge(app, page, """(() => {
            for (let i = 0; i < 2000; ++i) post('j\\nk' + i + '\\nx\\n"zorva_term_list"\\n{}');
            return 2000; })()""")
        self.assertEqual(sent, 2000)

        def notices():
            return [line for line in app.stderr_text().splitlines()
                    if "without the page's invoke key" in line]

        lines = wait_until(lambda: (lambda n: n if len(n) >= 2 else None)(notices()), timeout=15,
                           what="the summary of dropped messages")
        time.sleep(0.5)
        lines = notices()
        self.assertLessEqual(len(lines), 3, lines)
        self.assertIn("dropped a page command without the page's invoke key (main)", lines[0])
        counted = 1 + sum(int(line.split("dropped ")[1].split(" more")[0]) for line in lines[1:])
        self.assertEqual(counted, 2000, lines)
        self.assert_alive(app, page)


if __name__ == "__main__":
    unittest.main()
