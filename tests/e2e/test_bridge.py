"""The page bridge end to end: command calls, the access check, the invoke key,
frames of other origins, alert and confirm."""
import json
import time
import unittest
import urllib.parse

from harness import E2ETest, wait_until

CALL = ("window.__zorvaBridge.invoke({cmd}, {args})"
        ".then(v => ({{ok: v}}), e => ({{error: e}}))")


def call(app, page, cmd, args="{}"):
    return app.evaluate(page, CALL.format(cmd=json.dumps(cmd), args=args), await_promise=True)


class MainPageTest(E2ETest):
    """Tests that start the application with the stand-in and work in "main"."""

    def start(self):
        env, log = self.standin_env()
        app = self.start_app(env=env)
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        return app, page, log


class BridgeTest(MainPageTest):
    def test_commands_are_admitted_or_refused_by_window_and_origin(self):
        app, page, log = self.start()
        self.assertEqual(call(app, page, "zorva_term_look_set", '{look: {scheme: "dark"}}'),
                         {"ok": None})
        self.assertEqual(call(app, page, "zorva_term_look_get"),
                         {"error": "Command zorva_term_look_get not allowed by ACL"})
        self.assertEqual(call(app, page, "zorva_term_look_set", "{}"),
                         {"error": "invalid args `look` for command `zorva_term_look_set`: "
                                   "command zorva_term_look_set missing required key look"})
        # Names match exactly; anything else never reaches a body.
        for name in ("ZORVA_TERM_LOOK_SET", "zorva_term_look_set ", "zorva_term_look"):
            self.assertEqual(call(app, page, name, "{look: 1}"),
                             {"error": f"Command {name} not allowed by ACL"})
        # The shell's dialog, opener and updater commands are granted to no page.
        self.assertEqual(app.evaluate(page, "window.__zorvaBridge.opener.openUrl('https://example.com/')"
                                            ".then(() => 'opened', e => e)", await_promise=True),
                         "Command opener:open_url not allowed by ACL")

        # The same server reached through localhost: its pages stay, their calls are refused.
        port = log.events("start")[0]["port"]
        app.evaluate(page, f"(location.href = 'http://localhost:{port}/salas', 1)")
        local = app.wait_page(lambda u: u.startswith("http://localhost:"), what="the localhost page")
        self.assertEqual(call(app, local, "zorva_term_look_set", "{look: 1}"),
                         {"error": "Command zorva_term_look_set not allowed by ACL"})

    def test_calls_without_the_invoke_key_get_no_answer(self):
        app, page, _ = self.start()
        outcome = app.evaluate(page, """
            Promise.race([
              window.webkit.messageHandlers.zorvaInvoke.postMessage(
                  {cmd: 'zorva_term_look_set', json: '{"look":1}', key: 'not-the-key'})
                .then(() => 'answered', () => 'rejected'),
              new Promise(r => setTimeout(() => r('no answer'), 1500))])""", await_promise=True)
        self.assertEqual(outcome, "no answer")
        self.assertIn("without the page's invoke key", app.stderr_text())

    def test_frames_of_another_origin_get_nothing_through(self):
        app, page, log = self.start()
        room = log.events("start")[0]["rooms"][0]["port"]
        script = """
            (async () => {
              const seen = {bridge: typeof window.__zorvaBridge,
                            internals: typeof window.__zorvaInternals};
              try { seen.parent = typeof parent.__zorvaInternals.invoke; }
              catch (e) { seen.parent = 'blocked'; }
              const h = window.webkit && window.webkit.messageHandlers.zorvaInvoke;
              seen.call = h ? await Promise.race([
                  h.postMessage({cmd: 'zorva_term_look_set', json: '{"look":"frame"}', key: ''})
                    .then(() => 'answered', () => 'rejected'),
                  new Promise(r => setTimeout(() => r('no answer'), 1500))]) : 'no handler';
              standin.report({frame: seen});
            })();"""
        src = f"http://127.0.0.1:{room}/__page?script=" + urllib.parse.quote(script)
        # The page may be found before its body is parsed: add the frame once it is.
        app.evaluate(page, f"""new Promise(done => {{ const add = () => {{
            const f = document.createElement('iframe'); f.src = {json.dumps(src)};
            document.body.appendChild(f); done(1); }};
            if (document.body) add(); else document.addEventListener('DOMContentLoaded', add);
            }})""", await_promise=True)
        report = wait_until(lambda: [e for e in log.events("report") if "frame" in (e.get("body") or {})],
                            what="the frame's report")[0]["body"]["frame"]
        self.assertEqual(report, {"bridge": "undefined", "internals": "undefined",
                                  "parent": "blocked", "call": "no answer"})

    def test_alert_shows_nothing_and_confirm_is_refused(self):
        app, page, _ = self.start()
        started = time.time()
        self.assertEqual(app.evaluate(page, "(alert('hola'), 'after alert')"), "after alert")
        self.assertLess(time.time() - started, 5)
        self.assertEqual(app.evaluate(page, "confirm('¿Seguro?').then(() => 'yes', e => e)",
                                      await_promise=True),
                         "Command dialog:message not allowed by ACL")
        time.sleep(0.5)
        self.assertEqual(len(app.x_windows("ZORVA")), 1)
        r = app.desktop.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(app.pid),
                            "--name", ".*")
        self.assertEqual(len(r.stdout.split()), 1, "no dialog window appeared")


if __name__ == "__main__":
    unittest.main()
