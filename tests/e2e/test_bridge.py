"""The page bridge end to end: command calls, the access check, the invoke key,
frames of other origins, alert and confirm."""
import json
import os
import time
import unittest
import urllib.parse

from harness import ROOT, E2ETest, wait_until

BRIDGE_JS = os.path.join(ROOT, "src", "shell", "js", "page_bridge.js")

CALL = ("window.__zorvaBridge.invoke({cmd}, {args})"
        ".then(v => ({{ok: v}}), e => ({{error: e}}))")


# Calls a command (%s) over and over in the page, timing each answer into
# window.__gaps, until window.__run is set false.
PINGS = """(() => {
  window.__gaps = []; window.__run = true;
  (async () => {
    let last = performance.now();
    while (window.__run) {
      await window.__zorvaBridge.invoke('%s', {}).catch(() => {});
      const now = performance.now();
      window.__gaps.push(now - last);
      last = now;
      await new Promise(r => setTimeout(r, 10));
    }
  })();
  return 1; })()"""


def call(app, page, cmd, args="{}"):
    return app.evaluate(page, CALL.format(cmd=json.dumps(cmd), args=args), await_promise=True)


def in_bridge(app, page, expression):
    """The value of `expression` evaluated inside the page bridge, where it sends a
    call (its key and its post function in reach), reached out of band with the
    inspector's debugger, which no page can do."""
    s = app.session(page)
    fn = s.call("Runtime.evaluate", {"expression": "window.__zorvaBridge.invoke"})["result"]
    s.call("Debugger.enable")
    s.call("Debugger.setBreakpointsActive", {"active": True})
    script = s.call("Debugger.getFunctionDetails",
                    {"functionId": fn["objectId"]})["details"]["location"]["scriptId"]
    with open(BRIDGE_JS, encoding="utf-8") as f:
        line = next(i for i, text in enumerate(f) if "const message =" in text)
    bp = s.call("Debugger.setBreakpoint",
                {"location": {"scriptId": script, "lineNumber": line}})["breakpointId"]
    # Start a call without waiting for it: it stops at the breakpoint.
    inner = json.dumps({"id": 900001, "method": "Runtime.evaluate",
                        "params": {"expression": "window.__zorvaBridge.invoke('zorva_term_list', {}), 1"}})
    s.ws.send(json.dumps({"id": 900002, "method": "Target.sendMessageToTarget",
                          "params": {"targetId": s.target, "message": inner}}))
    frame = None
    deadline = time.time() + 10
    while frame is None and time.time() < deadline:
        msg = json.loads(s.ws.recv())
        if msg.get("method") == "Target.dispatchMessageFromTarget":
            event = json.loads(msg["params"]["message"])
            if event.get("method") == "Debugger.paused":
                frame = event["params"]["callFrames"][0]["callFrameId"]
    if frame is None:
        raise AssertionError("the bridge never reached its breakpoint")
    value = s.call("Debugger.evaluateOnCallFrame",
                   {"callFrameId": frame, "expression": expression,
                    "returnByValue": True})["result"].get("value")
    s.call("Debugger.removeBreakpoint", {"breakpointId": bp})
    s.call("Debugger.resume")
    s.call("Debugger.disable")
    return value


def read_invoke_key(app, page):
    """The bridge's current key."""
    return in_bridge(app, page, "key")


# What a text posted with the bridge's own post function gets within 1.5 s.
RAW_OUTCOME = """(window.__raw = Promise.race([
    post(%s).then(() => 'answered', () => 'rejected'),
    new Promise(r => setTimeout(() => r('no answer'), 1500))]), 1)"""


def post_raw(app, page, text):
    """Posts `text` as it is through the page bridge's own road to the application
    (as if a page had got hold of it), and tells whether it was answered."""
    in_bridge(app, page, RAW_OUTCOME % json.dumps(text))
    return app.evaluate(page, "window.__raw", await_promise=True)


class MainPageTest(E2ETest):
    """Tests that start the application with the stand-in and work in "main"."""

    def start(self):
        env, log = self.standin_env()
        app = self.start_app(env=env)
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        return app, page, log

    def pinging_window(self, app, page, log, command):
        """A second window (the first room's page) that calls `command` over and over
        (PINGS), timing each answer."""
        room_port = log.events("start")[0]["rooms"][0]["port"]
        app.evaluate(page, f"(window.open('http://127.0.0.1:{room_port}/'), 1)")
        other = app.wait_page(lambda u: u.startswith(f"http://127.0.0.1:{room_port}/"),
                              what="the second window")
        app.evaluate(other, PINGS % command)
        return other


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
        # Page code has no road of its own to the application: no script message
        # handler, and the page module's post function went to the bridge alone.
        self.assertEqual(app.evaluate(page, """[
            typeof (window.webkit && window.webkit.messageHandlers.zorvaInvoke),
            typeof window.__zorvaPost, Object.getOwnPropertyNames(window).includes('__zorvaPost')]"""),
                         ["undefined", "undefined", False])
        # Through the bridge's own road, a call without the key gets no answer.
        self.assertEqual(post_raw(app, page, 'j\nnot-the-key\nx\n"zorva_term_look_set"\n{"look":1}'),
                         "no answer")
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
              seen.post = typeof window.__zorvaPost;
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
                                  "parent": "blocked", "post": "undefined", "call": "no handler"})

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
