"""The browser panel's eight commands, called from a project page of the companion
stand-in: on Linux no tab opens, so every command answers as it does without a tab,
and only an open writes its line on standard output."""
import json
import os

from harness import E2ETest, wait_until

OPEN_ON_LINUX = "En Linux el navegador del proyecto es el de ZORVA."
NO_TAB = "Esa pestaña no existe."
NO_PAGE = "Esa pestaña no tiene página."
NO_QUESTION = "Esa pregunta no existe."
FORTY = "Ab3" * 13 + "Z"  # 40 letters and digits
BOX = {"x": 10, "y": 20.5, "width": 300, "height": 200}

KIT = """(() => {
  window.kit = {
    call: (cmd, args) => __zorvaBridge.invoke(cmd, args).then(v => ({ok: v}), e => ({error: e})),
  };
  return 1;
})()"""


def missing(key, cmd):
    return {"error": f"invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"}


def open_line(url, tab, error):
    return f"ZORVA app: el navegador no pudo abrir {url} en {tab}: {error}"


class BrowserPanelTest(E2ETest):
    def start(self):
        root = os.path.join(self.tmp, "project")
        os.makedirs(root)
        env, log = self.standin_env(room_roots=root)
        app = self.start_app(env=env)
        main = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        app.evaluate(main, KIT)
        # The project's own page, in a window of its own.
        room = log.events("start")[0]["rooms"][0]["port"]
        url = f"http://127.0.0.1:{room}/salas"
        self.assertEqual(self.call(app, main, "zorva_open", {"url": url, "fresh": True}), {"ok": None})
        page = app.wait_page(lambda u: u == url, what="the project page")
        wait_until(lambda: app.evaluate(page, "document.readyState") == "complete", what="the page")
        app.evaluate(page, KIT)
        return app, page

    def call(self, app, page, cmd, args):
        return app.evaluate(page, f"kit.call({json.dumps(cmd)}, {json.dumps(args)})", await_promise=True)

    def test_every_command_answers_as_without_a_tab(self):
        app, page = self.start()
        windows = len(app.x_windows())
        cases = [
            # open: always refused with the message; the tab id is not looked at.
            ("zorva_browser_open", dict(tab="t1", **BOX), {"error": OPEN_ON_LINUX}),
            ("zorva_browser_open", dict(tab="t1", url=None, **BOX), {"error": OPEN_ON_LINUX}),
            ("zorva_browser_open", dict(tab="a-b", url="http://127.0.0.1:9/x", **BOX), {"error": OPEN_ON_LINUX}),
            ("zorva_browser_open", dict(tab="", url="https://example.com/", **BOX), {"error": OPEN_ON_LINUX}),
            ("zorva_browser_open", {"tab": "t1", "y": 1, "width": 1, "height": 1}, missing("x", "zorva_browser_open")),
            # bounds, close and go: a valid id finds no tab and answers null.
            ("zorva_browser_bounds", dict(tab="t1", **BOX), {"ok": None}),
            ("zorva_browser_bounds", dict(tab=FORTY, **BOX), {"ok": None}),
            ("zorva_browser_bounds", dict(tab="", **BOX), {"error": NO_TAB}),
            ("zorva_browser_bounds", dict(tab=FORTY + "a", **BOX), {"error": NO_TAB}),
            ("zorva_browser_bounds", dict(tab="a-b", **BOX), {"error": NO_TAB}),
            ("zorva_browser_bounds", {"tab": "t1", "y": 1, "width": 1, "height": 1},
             missing("x", "zorva_browser_bounds")),
            ("zorva_browser_bounds", dict(tab="t1", **dict(BOX, width="wide")), None),
            ("zorva_browser_close", {"tab": "t1"}, {"ok": None}),
            ("zorva_browser_close", {"tab": FORTY}, {"ok": None}),
            ("zorva_browser_close", {"tab": ""}, {"error": NO_TAB}),
            ("zorva_browser_close", {"tab": FORTY + "a"}, {"error": NO_TAB}),
            ("zorva_browser_close", {"tab": "a-b"}, {"error": NO_TAB}),
            ("zorva_browser_go", {"tab": "t1", "action": "back"}, {"ok": None}),
            ("zorva_browser_go", {"tab": "t1", "action": "sideways"}, {"ok": None}),
            ("zorva_browser_go", {"tab": FORTY, "action": "reload"}, {"ok": None}),
            ("zorva_browser_go", {"tab": "", "action": "back"}, {"error": NO_TAB}),
            ("zorva_browser_go", {"tab": FORTY + "a", "action": "stop"}, {"error": NO_TAB}),
            ("zorva_browser_go", {"tab": "a-b", "action": "forward"}, {"error": NO_TAB}),
            ("zorva_browser_go", {"tab": "t1"}, missing("action", "zorva_browser_go")),
            # snapshot and read: a valid id finds a tab without a page.
            ("zorva_browser_snapshot", {"tab": "t1"}, {"error": NO_PAGE}),
            ("zorva_browser_snapshot", {"tab": FORTY}, {"error": NO_PAGE}),
            ("zorva_browser_snapshot", {"tab": "a-b"}, {"error": NO_TAB}),
            ("zorva_browser_snapshot", {"tab": ""}, {"error": NO_TAB}),
            ("zorva_browser_read", {"tab": "t1", "what": "text"}, {"error": NO_PAGE}),
            ("zorva_browser_read", {"tab": "t1", "what": "errors"}, {"error": NO_PAGE}),
            ("zorva_browser_read", {"tab": "a-b", "what": "text"}, {"error": NO_TAB}),
            # The question is looked at before the tab id.
            ("zorva_browser_read", {"tab": "a-b", "what": "html"}, {"error": NO_QUESTION}),
            ("zorva_browser_read", {"tab": "t1", "what": "Text"}, {"error": NO_QUESTION}),
            ("zorva_browser_read", {"what": "text"}, missing("tab", "zorva_browser_read")),
            # hide: nothing to hide.
            ("zorva_browser_hide", {}, {"ok": None}),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd=cmd, args=args):
                got = self.call(app, page, cmd, args)
                if expected is None:
                    # A wrong type is refused by the reader, in its own words.
                    self.assertTrue(got.get("error", "").startswith(
                        "invalid args `width` for command `zorva_browser_bounds`: "), got)
                else:
                    self.assertEqual(got, expected)
        # Nothing was opened, moved or hidden.
        self.assertEqual(len(app.x_windows()), windows)
        self.assertEqual(len(app.pages()), 2)

        # One line per open that passed its arguments, in call order; nothing else.
        lines = [l for l in app.stdout_text().splitlines() if "el navegador" in l]
        self.assertEqual(lines, [
            open_line("su pestaña", "t1", OPEN_ON_LINUX),
            open_line("su pestaña", "t1", OPEN_ON_LINUX),
            open_line("http://127.0.0.1:9/x", "a-b", OPEN_ON_LINUX),
            open_line("https://example.com/", "", OPEN_ON_LINUX),
        ])

    def test_watch_takes_a_page_channel(self):
        app, page = self.start()
        for _ in range(2):
            self.assertEqual(app.evaluate(
                page, "kit.call('zorva_browser_watch', {channel: new __zorvaBridge.Channel(() => {})})",
                await_promise=True), {"ok": None})
        self.assertEqual(self.call(app, page, "zorva_browser_watch", {"channel": "nope"}),
                         {"error": "invalid channel value `nope`, expected a string in the "
                                   "`__ZORVA_CHANNEL__:ID` format"})
        self.assertEqual(self.call(app, page, "zorva_browser_watch", {}),
                         missing("channel", "zorva_browser_watch"))
        self.assertNotIn("el navegador", app.stdout_text())

    def test_a_page_cannot_forge_a_line_on_standard_output(self):
        app, page = self.start()
        forged = "ZORVA app: el escritorio no mostró el aviso: falso"
        cases = [
            ({"tab": "t1\n" + forged}, "su pestaña", "t1\\n" + forged),
            ({"tab": "t2", "url": "http://x/\r\n" + forged}, "http://x/\\r\\n" + forged, "t2"),
            ({"tab": "t3\u2028\u009b2J\u001b[31m", "url": "a\\nb"}, "a\\\\nb", "t3\u2028\\u009b2J\\x1b[31m"),
        ]
        for args, url, tab in cases:
            self.assertEqual(self.call(app, page, "zorva_browser_open", dict(args, **BOX)),
                             {"error": OPEN_ON_LINUX})
        expected = [open_line(url, tab, OPEN_ON_LINUX) for _, url, tab in cases]
        lines = lambda: [l for l in app.stdout_text().split("\n") if "ZORVA app:" in l]
        wait_until(lambda: len(lines()) >= len(expected), what="the lines")
        self.assertEqual(lines(), expected, "one line per call, nothing forged")
        self.assertNotIn("\r", app.stdout_text())
        self.assertNotIn("\x1b", app.stdout_text())
