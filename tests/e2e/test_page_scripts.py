"""The frame and windows page scripts in real windows: what they put on the pages, where
window openings and links of local pages go, and the head of a conversation shown in a
window of its own. Clicks and held keys are real input from xdotool.

The scripts' command calls show through what they do to the application's windows (a
page loaded in place, a new window, the desktop handler, the title bar's theme variant).
For the exact arguments of those calls the scripts' own files are also run in a
same-origin frame of a page: frames get none of the application's scripts, so there a
recorder can stand in for the bridge's internal object, for the page's window.open and
for the page's clock.
"""
import json
import os
import time
import unittest
import urllib.parse

from desktop_handler import RecordingHandler
from harness import ROOT, E2ETest, wait_until

FRAME_PREFIX = "window.__zorvaFramePlain = true;\n"
FRAME_RULES = (
    ":root.zorva-app :is(.arrange-pop, .arrange-veil) { display: none !important; }",
    ":root.zorva-plain.zorva-chat-window .zorva-chat-head { padding-left: 16px !important; }",
)
LABEL_ES = "Al lado de la conversación en la sala"
LABEL_EN = "Beside the conversation in the room"
# Long enough for a command call and a window build to show.
SETTLE = 1.0


def script_text(name):
    with open(os.path.join(ROOT, "scripts", name), encoding="utf-8") as f:
        return f.read()


def squeeze(text):
    return "".join(text.split())


def loaded(app, page):
    wait_until(lambda: app.evaluate(page, "document.readyState") == "complete",
               what=f"{page[1]} to load")


# A same-origin frame that runs one of the scripts' files. The recorder keeps each command
# call and answers it the way a refused call is answered; window.open and Date.now are
# stand-ins the test controls (clock null: the real clock).
SPY = """(async () => {
  const f = document.createElement('iframe');
  f.id = %(id)s;
  f.style.cssText = 'position:fixed;left:20px;top:20px;width:900px;height:520px;border:0;' +
                    'z-index:2147483647;background:#fff';
  const ready = new Promise(r => f.addEventListener('load', r, {once: true}));
  f.src = %(src)s;
  document.body.appendChild(f);
  await ready;
  const w = f.contentWindow;
  w.calls = [];
  w.fallback = [];
  w.failure = 'reject';
  w.clock = null;
  const realNow = w.Date.now.bind(w.Date);
  w.Date.now = () => (w.clock === null ? realNow() : w.clock);
  w.recorder = Object.freeze({invoke(cmd, args) {
    w.calls.push({cmd, args: JSON.parse(JSON.stringify(args))});
    if (w.failure === 'throw') throw new Error('Command ' + cmd + ' not found');
    return Promise.reject('Command ' + cmd + ' not found');
  }});
  if (%(bridge)s) w.__zorvaInternals = w.recorder;
  w.open = function (...a) { w.fallback.push(a.map(v => (v === undefined ? null : v))); return 'fallback answer'; };
  %(before)s
  w.eval(%(text)s);
  %(after)s
  return true;
})()"""


class PageScriptTest(E2ETest):
    def start(self, env=None, **scenario):
        full, log = self.standin_env(**scenario)
        full.update(env or {})
        app = self.start_app(env=full)
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        start = log.events("start")[0]
        self.log = log
        self.port = start["port"]
        self.room = start["rooms"][0]["port"]
        self.main = wait_until(lambda: app.x_windows(), what="the main window")[0]
        loaded(app, page)
        return app, page

    def home(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def go(self, app, page, url):
        """Loads url in main and waits for it."""
        app.evaluate(page, f"(location.href = {json.dumps(url)}, 1)")
        page = app.wait_page(lambda u: u == url, what=url)
        loaded(app, page)
        return page

    def page_errors(self):
        return [e["body"] for e in self.log.events("report")
                if (e.get("body") or {}).get("what") == "page-error"]

    def urls(self, app):
        return sorted(p[1] for p in app.pages())

    def click(self, app, page, selector, button=1, keys=(), wid=None, frame=None):
        """A real click in the middle of an element (of a frame of the page, when given),
        with keys held. The window is raised first: new windows open on top of it. The
        page starts below the window's menu bar: what the window has above the page."""
        where = app.evaluate(page, f"""(() => {{
            let doc = document, x = 0, y = outerHeight - innerHeight;
            const id = {json.dumps(frame)};
            if (id) {{
              const f = document.getElementById(id), r = f.getBoundingClientRect();
              x += r.left + f.clientLeft; y += r.top + f.clientTop; doc = f.contentDocument;
            }}
            const r = doc.querySelector({json.dumps(selector)}).getBoundingClientRect();
            return [Math.round(x + r.left + r.width / 2), Math.round(y + r.top + r.height / 2)];
        }})()""")
        wid = str(wid or self.main)
        args = ["xdotool", "windowraise", wid, "mousemove", "--window", wid, str(where[0]), str(where[1])]
        for k in keys:
            args += ["keydown", k]
        args += ["click", str(button)]
        for k in reversed(keys):
            args += ["keyup", k]
        r = app.desktop.run(*args)
        self.assertEqual(r.returncode, 0, r.stderr)

    # ----- frames running the scripts' files
    def spy(self, app, page, fid, path, text, bridge=True, before="", after=""):
        # A path alone: the frame shares the page's origin.
        app.evaluate(page, SPY % {"id": json.dumps(fid), "src": json.dumps(path), "text": json.dumps(text),
                                  "bridge": "true" if bridge else "false", "before": before, "after": after},
                     await_promise=True)

    def in_spy(self, app, page, fid, expression, await_promise=False):
        return app.evaluate(page, f"(w => ({expression}))(document.getElementById({json.dumps(fid)}).contentWindow)",
                            await_promise=await_promise)


class FrameScriptTest(PageScriptTest):
    STATE = """(() => {
        const styles = [...document.querySelectorAll('style')].filter(s => s.textContent.includes('zorva-app'));
        const shown = sel => { const e = document.querySelector(sel); return e && getComputedStyle(e).display; };
        return {classes: [...document.documentElement.classList], frame: window.__zorvaFrame,
                plain: window.__zorvaFramePlain, styles: styles.map(s => s.textContent),
                rules: styles.map(s => s.sheet.cssRules.length), pop: shown('.arrange-pop'),
                veil: shown('.arrange-veil')};
    })()"""

    def test_pages_are_marked_and_styled_on_both_local_hosts(self):
        app, page = self.start()
        pages = [(page[1], None),
                 (f"http://127.0.0.1:{self.room}/", "none"),
                 (f"http://localhost:{self.room}/", "none"),
                 (f"http://localhost:{self.port}/salas", None)]
        for url, hidden in pages:
            with self.subTest(url):
                if url != page[1]:
                    page = self.go(app, page, url)
                state = app.evaluate(page, self.STATE)
                self.assertEqual(state["classes"], ["zorva-app", "zorva-plain"])
                self.assertIs(state["frame"], True)
                self.assertIs(state["plain"], True)
                self.assertEqual(len(state["styles"]), 1, state["styles"])
                self.assertEqual(squeeze(state["styles"][0]), squeeze("".join(FRAME_RULES)))
                self.assertEqual(state["rules"], [2])
                # The room pages carry the arranging card and its veil; they never show.
                self.assertEqual((state["pop"], state["veil"]), (hidden, hidden))

        # A second run in the same page does nothing.
        app.evaluate(page, f"((0, eval)({json.dumps(FRAME_PREFIX + script_text('frame.js'))}), 1)")
        again = app.evaluate(page, self.STATE)
        self.assertEqual(again["classes"], ["zorva-app", "zorva-plain"])
        self.assertEqual(len(again["styles"]), 1)
        # The refused scheme report of the localhost pages was swallowed.
        time.sleep(0.3)
        self.assertEqual(self.page_errors(), [])

    def test_the_plain_class_needs_the_flag_exactly_true(self):
        app, page = self.start()
        body = script_text("frame.js")
        cases = [("true", "window.__zorvaFramePlain = true;\n", ["zorva-app", "zorva-plain"]),
                 ("absent", "", ["zorva-app"]),
                 ("the text true", "window.__zorvaFramePlain = 'true';\n", ["zorva-app"]),
                 ("one", "window.__zorvaFramePlain = 1;\n", ["zorva-app"])]
        for n, (name, prefix, classes) in enumerate(cases):
            with self.subTest(name):
                fid = f"plain-{n}"
                self.spy(app, page, fid, "/__page?title=plain", prefix + body)
                seen = self.in_spy(app, page, fid, """{
                    classes: [...w.document.documentElement.classList], frame: w.__zorvaFrame,
                    last: w.document.head.lastElementChild.textContent}""")
                self.assertEqual(seen["classes"], classes)
                self.assertIs(seen["frame"], True)
                # The head exists already: the rules go in at once.
                self.assertEqual(squeeze(seen["last"]), squeeze("".join(FRAME_RULES)))

    def test_scheme_reports(self):
        app, page = self.start()
        text = FRAME_PREFIX + script_text("frame.js")
        step = ("(async () => {{ const r = w.document.documentElement; {op}; "
                "await new Promise(d => setTimeout(d, 20)); return w.calls.map(c => c.args.scheme); }})()")

        def run(fid, op):
            return self.in_spy(app, page, fid, step.format(op=op), await_promise=True)

        # The first report comes from the zero-delay timer, not from the run itself.
        self.spy(app, page, "scheme", "/__page?title=s&theme=dark", text, after="w.sync = w.calls.length;")
        self.assertEqual(self.in_spy(app, page, "scheme", "w.sync"), 0)
        wait_until(lambda: self.in_spy(app, page, "scheme", "w.calls.length"), what="the first report")
        self.assertEqual(self.in_spy(app, page, "scheme", "w.calls"),
                         [{"cmd": "zorva_window_scheme", "args": {"scheme": "dark"}}])
        steps = [
            ("r.setAttribute('data-theme', 'dark')", ["dark"]),
            ("r.setAttribute('data-theme', 'light')", ["dark", "light"]),
            ("r.setAttribute('data-theme', 'system')", ["dark", "light", "auto"]),
            ("r.removeAttribute('data-theme')", ["dark", "light", "auto"]),
            ("r.setAttribute('data-theme', 'dark')", ["dark", "light", "auto", "dark"]),
            # Without a scheme the page follows nothing.
            ("r.setAttribute('data-scheme', ''); r.setAttribute('data-theme', 'light')",
             ["dark", "light", "auto", "dark"]),
            ("r.removeAttribute('data-scheme'); r.setAttribute('data-theme', 'system')",
             ["dark", "light", "auto", "dark"]),
            ("r.setAttribute('data-scheme', 'light')", ["dark", "light", "auto", "dark", "auto"]),
            ("r.setAttribute('data-theme', 'Dark')", ["dark", "light", "auto", "dark", "auto"]),
            ("r.setAttribute('data-theme', 'light')", ["dark", "light", "auto", "dark", "auto", "light"]),
        ]
        for op, expected in steps:
            with self.subTest(op):
                self.assertEqual(run("scheme", op), expected)

        # A root without data-scheme never reports, whatever its data-theme.
        self.spy(app, page, "no-scheme", "/__page?title=s&scheme=&theme=dark", text)
        self.assertEqual(run("no-scheme", "r.setAttribute('data-theme', 'light')"), [])
        self.assertEqual(run("no-scheme", "r.setAttribute('data-theme', 'system')"), [])
        self.assertEqual(run("no-scheme", "r.setAttribute('data-scheme', 'dark')"), ["auto"])

        # Missing bridge at report time, then a bridge whose call throws: nothing breaks.
        self.spy(app, page, "late", "/__page?title=s&theme=light", text, bridge=False)
        time.sleep(0.1)
        self.assertEqual(self.in_spy(app, page, "late", "[w.__zorvaFrame, w.calls.length]"), [True, 0])
        self.assertEqual(run("late", "w.__zorvaInternals = w.recorder; w.failure = 'throw'; "
                                     "r.setAttribute('data-theme', 'dark')"), ["dark"])
        self.assertEqual(run("late", "r.setAttribute('data-theme', 'light')"), ["dark", "light"])
        time.sleep(0.3)
        self.assertEqual(self.page_errors(), [], "failed calls are swallowed")

    def test_the_window_title_bar_follows_the_page_scheme(self):
        app, page = self.start()

        def variant():
            r = app.desktop.run("xprop", "-id", str(self.main), "_GTK_THEME_VARIANT")
            return r.stdout.strip()

        def mark():
            r = app.desktop.run("xprop", "-id", str(self.main), "-f", "_GTK_THEME_VARIANT", "8u",
                                "-set", "_GTK_THEME_VARIANT", "marker")
            self.assertEqual(r.returncode, 0, r.stderr)
            wait_until(lambda: '"marker"' in variant(), what="the marker")

        def root(op):
            app.evaluate(page, f"(r => ({op}, 1))(document.documentElement)")

        # The stand-in's pages follow a dark scheme.
        wait_until(lambda: '"dark"' in variant(), what="the dark variant")
        root("r.setAttribute('data-theme', 'light')")
        wait_until(lambda: '"light"' in variant(), what="the light variant")
        root("r.setAttribute('data-theme', 'system')")
        wait_until(lambda: not any(v in variant() for v in ('"light"', '"dark"')), what="the system's")

        # The same scheme again, or a root without data-scheme, reports nothing: a mark
        # put on the window by hand stays.
        mark()
        root("r.setAttribute('data-theme', 'system')")
        root("r.removeAttribute('data-scheme')")
        root("r.setAttribute('data-theme', 'dark')")
        time.sleep(SETTLE)
        self.assertIn('"marker"', variant())
        root("r.setAttribute('data-scheme', 'dark')")
        wait_until(lambda: '"dark"' in variant(), what="the report once data-scheme is back")

        # Each page starts anew: the same dark scheme is reported again after a load.
        mark()
        page = self.go(app, page, self.home("/salas?reload=1"))
        wait_until(lambda: '"dark"' in variant(), what="the report of the new page")
        mark()
        page = self.go(app, page, self.home("/salas?scheme=&theme=light"))
        time.sleep(SETTLE)
        self.assertIn('"marker"', variant(), "a page without data-scheme reports nothing")
        self.assertEqual(self.page_errors(), [])


class WindowsScriptTest(PageScriptTest):
    def test_only_pages_of_127_0_0_1_get_the_app_object(self):
        app, page = self.start()
        state = ("({app: typeof window.__zorvaApp, members: window.__zorvaApp ? Object.keys(window.__zorvaApp) : null,"
                 " conv: typeof (window.__zorvaApp && window.__zorvaApp.openConversation),"
                 " nativeOpen: /\\[native code\\]/.test(Function.prototype.toString.call(window.open)),"
                 " classes: [...document.documentElement.classList],"
                 " heads: document.querySelectorAll('.zorva-chat-head').length})")
        self.assertEqual(app.evaluate(page, state),
                         {"app": "object", "members": ["openConversation"], "conv": "function",
                          "nativeOpen": False, "classes": ["zorva-app", "zorva-plain"], "heads": 0})
        for url in (f"http://localhost:{self.port}/salas", f"http://localhost:{self.room}/?pane=split&chat=abc"):
            with self.subTest(url):
                page = self.go(app, page, url)
                self.assertEqual(app.evaluate(page, state),
                                 {"app": "undefined", "members": None, "conv": "undefined",
                                  "nativeOpen": True, "classes": ["zorva-app", "zorva-plain"], "heads": 0})

        # A second run in the same page does nothing.
        page = self.go(app, page, f"http://127.0.0.1:{self.room}/?pane=split&chat=abc")
        again = app.evaluate(page, f"""(() => {{
            const open = window.open, made = window.__zorvaApp;
            (0, eval)({json.dumps(script_text('windows.js'))});
            return [window.open === open, window.__zorvaApp === made,
                    document.querySelectorAll('.zorva-chat-head').length,
                    [...document.querySelectorAll('style')].filter(s => s.textContent.includes('zorva-chat-key')).length];
        }})()""")
        self.assertEqual(again, [True, True, 1, 1])

        # Without the bridge's internal object, or with __zorvaApp already there, it stops.
        text = script_text("windows.js")
        self.spy(app, page, "bare", "/__page?pane=split&chat=x", text, bridge=False,
                 before="w.keptOpen = w.open;")
        self.spy(app, page, "taken", "/__page?pane=split&chat=x", text,
                 before="w.keptOpen = w.open; w.__zorvaApp = {};")
        for fid in ("bare", "taken"):
            with self.subTest(fid):
                self.assertEqual(self.in_spy(app, page, fid, """[w.open === w.keptOpen,
                    w.document.querySelectorAll('.zorva-chat-head').length,
                    w.document.documentElement.classList.contains('zorva-chat-window')]"""), [True, 0, False])
        self.assertIsNone(self.in_spy(app, page, "bare", "w.__zorvaApp === undefined ? null : 1"))

    def test_window_open_arguments(self):
        app, page = self.start()
        port = self.port
        self.spy(app, page, "open", "/__page?title=open", script_text("windows.js"))
        nothing = (None, None, None)
        cases = [
            ("", nothing),
            ("''", nothing),
            ("'about:blank'", nothing),
            ("'about:srcdoc'", nothing),
            ("'about:blank#top', 'x'", nothing),
            ("'/salas'", (None, f"http://127.0.0.1:{port}/salas", None)),
            ("'manual?lang=en'", (None, f"http://127.0.0.1:{port}/manual?lang=en", None)),
            ("'//localhost:4100/a b#f'", (None, "http://localhost:4100/a%20b#f", None)),
            ("'HTTP://LOCALHOST:4100/'", (None, "http://localhost:4100/", None)),
            ("'http://127.0.0.1/x', 'name', 'popup'", (None, "http://127.0.0.1/x", None)),
            ("'https://127.0.0.1:4100/x', 'name', 'popup'",
             ("fallback answer", None, ["https://127.0.0.1:4100/x", "name", "popup"])),
            ("'http://127.0.0.2/'", ("fallback answer", None, ["http://127.0.0.2/", None, None])),
            ("'http://[::1]:4100/'", ("fallback answer", None, ["http://[::1]:4100/", None, None])),
            ("'http://localhost.example/'", ("fallback answer", None, ["http://localhost.example/", None, None])),
            ("'https://example.com/'", ("fallback answer", None, ["https://example.com/", None, None])),
            ("'http://[bad'", ("fallback answer", None, ["http://[bad", None, None])),
        ]
        for args, (answer, url, fallback) in cases:
            with self.subTest(args):
                got = self.in_spy(app, page, "open", f"""(() => {{
                    w.calls = []; w.fallback = [];
                    const answer = w.open({args});
                    return {{answer, calls: w.calls, fallback: w.fallback}};
                }})()""")
                self.assertEqual(got["answer"], answer)
                self.assertEqual(got["calls"], [] if url is None else
                                 [{"cmd": "zorva_open", "args": {"url": url, "fresh": False}}])
                self.assertEqual(got["fallback"], [] if fallback is None else [fallback])
        time.sleep(0.3)
        self.assertEqual(self.page_errors(), [], "refused calls are swallowed")

    def test_fresh_window_requests(self):
        app, page = self.start()
        self.spy(app, page, "fresh", "/__page?title=fresh", script_text("windows.js"),
                 before="w.clock = 1e12; const s = w.document.createElement('div'); s.id = 'stopper';"
                        " s.addEventListener('pointerdown', e => e.stopPropagation());"
                        " w.document.body.appendChild(s);")
        cases = [
            ("no event", None, None, {}, 0, False),
            ("Control press", "body", "PointerEvent:pointerdown", {"ctrlKey": True}, 0, True),
            ("Meta press", "body", "PointerEvent:pointerdown", {"metaKey": True}, 0, True),
            ("Shift press", "body", "PointerEvent:pointerdown", {"shiftKey": True}, 0, True),
            ("Alt press", "body", "PointerEvent:pointerdown", {"altKey": True}, 0, False),
            ("plain press", "body", "PointerEvent:pointerdown", {}, 0, False),
            ("middle press", "body", "PointerEvent:pointerdown", {"button": 1}, 0, True),
            ("right press", "body", "PointerEvent:pointerdown", {"button": 2}, 0, False),
            ("Control click", "body", "MouseEvent:click", {"ctrlKey": True}, 0, True),
            ("middle auxclick", "body", "MouseEvent:auxclick", {"button": 1}, 0, True),
            ("right auxclick", "body", "MouseEvent:auxclick", {"button": 2}, 0, False),
            ("Control mousedown", "body", "MouseEvent:mousedown", {"ctrlKey": True}, 0, False),
            ("Control key", "body", "KeyboardEvent:keydown", {"ctrlKey": True}, 0, False),
            ("stopped by the page", "#stopper", "PointerEvent:pointerdown", {"ctrlKey": True}, 0, True),
            ("999 ms later", "body", "PointerEvent:pointerdown", {"ctrlKey": True}, 999, True),
            ("1000 ms later", "body", "PointerEvent:pointerdown", {"ctrlKey": True}, 1000, False),
        ]
        for name, target, event, init, delay, fresh in cases:
            with self.subTest(name):
                dispatch = ""
                if event:
                    kind, type_ = event.split(":")
                    init = dict(init, bubbles=True, cancelable=True)
                    dispatch = (f"w.document.querySelector({json.dumps(target)}).dispatchEvent("
                                f"new w.{kind}({json.dumps(type_)}, {json.dumps(init)}));")
                got = self.in_spy(app, page, "fresh", f"""(() => {{
                    w.clock += 10000; w.calls = [];
                    {dispatch}
                    w.clock += {delay};
                    w.open('/salas');
                    return w.calls.map(c => c.args.fresh);
                }})()""")
                self.assertEqual(got, [fresh])

        # Real presses: the page's button opens on the release.
        app.evaluate(page, """(w => {
            w.clock = null;
            for (const [id, wait] of [['now', 0], ['soon', 400], ['late', 1200]]) {
              const b = w.document.createElement('button');
              b.id = id; b.textContent = id; b.style.cssText = 'display:block;width:160px;height:40px;margin:8px';
              b.addEventListener('mouseup', () => setTimeout(() => w.open('/salas?' + id), wait));
              w.document.body.appendChild(b);
            }
            w.calls = [];
            return 1;
        })(document.getElementById('fresh').contentWindow)""")
        presses = [("plain", "#now", 1, (), False),
                   ("Control", "#now", 1, ("ctrl",), True),
                   ("Shift", "#now", 1, ("shift",), True),
                   ("middle", "#now", 2, (), True),
                   ("Control, opened 400 ms later", "#soon", 1, ("ctrl",), True),
                   ("Control, opened 1200 ms later", "#late", 1, ("ctrl",), False)]
        for n, (name, selector, button, keys, fresh) in enumerate(presses, start=1):
            with self.subTest(name):
                self.click(app, page, selector, button=button, keys=keys, frame="fresh")
                calls = wait_until(lambda n=n: (c := self.in_spy(app, page, "fresh", "w.calls")) and
                                   len(c) >= n and c, what=f"the call for {name}")
                self.assertEqual(len(calls), n)
                self.assertEqual(calls[-1]["args"]["fresh"], fresh)
                self.assertEqual(calls[-1]["args"]["url"], self.home("/salas?" + selector[1:]))

    def test_link_arguments(self):
        app, page = self.start()
        port = self.port
        # The page's last word on each click: what the script did, then no navigation.
        self.spy(app, page, "links", "/__page?title=links", script_text("windows.js"))
        self.in_spy(app, page, "links", """(w.addEventListener('click', e => {
            w.prevented = e.defaultPrevented; e.preventDefault(); }), 1)""")
        blank = {"target": "_blank", "href": "/salas"}
        cases = [
            ("blank", blank, {}, "a", (f"http://127.0.0.1:{port}/salas", False), True),
            ("blank with Control", blank, {"ctrlKey": True}, "a", (f"http://127.0.0.1:{port}/salas", True), True),
            ("blank with Meta", blank, {"metaKey": True}, "a", (f"http://127.0.0.1:{port}/salas", True), True),
            ("blank with Shift", blank, {"shiftKey": True}, "a", (f"http://127.0.0.1:{port}/salas", True), True),
            ("blank with Alt", blank, {"altKey": True}, "a", (f"http://127.0.0.1:{port}/salas", False), True),
            ("named target", {"target": "other", "href": "manual?x=1"}, {}, "a",
             (f"http://127.0.0.1:{port}/manual?x=1", False), True),
            ("inside the link", blank, {}, "a span", (f"http://127.0.0.1:{port}/salas", False), True),
            ("localhost", {"target": "_blank", "href": "http://localhost:4100/x"}, {}, "a",
             ("http://localhost:4100/x", False), True),
            ("_self", {"target": "_self", "href": "/salas"}, {}, "a", None, False),
            ("no target", {"href": "/salas"}, {}, "a", None, False),
            ("empty target", {"target": "", "href": "/salas"}, {}, "a", None, False),
            ("download", dict(blank, download=""), {}, "a", None, False),
            ("no href", {"target": "_blank"}, {}, "a", None, False),
            ("middle button", blank, {"button": 1}, "a", None, False),
            ("cancelled by the page", dict(blank, cancel="1"), {}, "a", None, True),
            ("outside", {"target": "_blank", "href": "https://example.com/"}, {}, "a", None, False),
            ("https on 127.0.0.1", {"target": "_blank", "href": f"https://127.0.0.1:{port}/"}, {}, "a", None, False),
        ]
        for name, attrs, init, target, call, prevented in cases:
            with self.subTest(name):
                got = self.in_spy(app, page, "links", f"""(() => {{
                    const d = w.document, a = d.createElement('a'), attrs = {json.dumps(attrs)};
                    for (const k in attrs) if (k !== 'cancel') a.setAttribute(k, attrs[k]);
                    if (attrs.cancel) a.addEventListener('click', e => e.preventDefault());
                    a.innerHTML = '<span>link</span>';
                    const box = d.createElement('div'); box.appendChild(a); d.body.appendChild(box);
                    w.calls = [];
                    box.querySelector({json.dumps(target)}).dispatchEvent(new w.MouseEvent('click',
                        Object.assign({{bubbles: true, cancelable: true}}, {json.dumps(init)})));
                    box.remove();
                    return {{calls: w.calls, prevented: w.prevented}};
                }})()""")
                self.assertEqual(got["calls"], [] if call is None else
                                 [{"cmd": "zorva_open", "args": {"url": call[0], "fresh": call[1]}}])
                self.assertEqual(got["prevented"], prevented)

        # Real clicks on a link, plain and with Control held.
        self.in_spy(app, page, "links", """(() => {
            const a = w.document.createElement('a');
            a.id = 'real'; a.target = '_blank'; a.href = '/manual?real=1'; a.textContent = 'real';
            a.style.cssText = 'display:block;width:200px;height:40px;background:#ddd';
            w.document.body.prepend(a); w.calls = []; return 1; })()""")
        for n, (keys, fresh) in enumerate([((), False), (("ctrl",), True)], start=1):
            with self.subTest(keys=keys):
                self.click(app, page, "#real", keys=keys, frame="links")
                calls = wait_until(lambda n=n: (c := self.in_spy(app, page, "links", "w.calls")) and
                                   len(c) >= n and c, what="the link's call")
                self.assertEqual(calls[-1], {"cmd": "zorva_open",
                                             "args": {"url": self.home("/manual?real=1"), "fresh": fresh}})
        time.sleep(0.3)
        self.assertEqual(self.page_errors(), [])

    def test_window_open_effects(self):
        handler = RecordingHandler(self.tmp)
        # about: addresses too, so that one handed out would show.
        desktop = os.path.join(handler.env["XDG_DATA_HOME"], "applications", "zorva-recorder.desktop")
        with open(desktop) as f:
            entry = f.read()
        with open(desktop, "w") as f:
            f.write(entry.replace("MimeType=", "MimeType=x-scheme-handler/about;"))
        with open(os.path.join(handler.env["XDG_CONFIG_HOME"], "mimeapps.list"), "a") as f:
            f.write("x-scheme-handler/about=zorva-recorder.desktop\n")
        app, page = self.start(env=handler.env)
        main_url = page[1]
        # Nothing to open.
        self.assertEqual(app.evaluate(page, "[window.open(), window.open(''), window.open('about:blank')]"),
                         [None, None, None])
        # A local page that is not a project's home: a window of its own.
        self.assertIsNone(app.evaluate(page, "window.open('/manual?from=open')"))
        app.wait_page(lambda u: u == self.home("/manual?from=open"), what="the manual's window")
        wait_until(lambda: len(app.x_windows()) == 2, what="two windows")
        # Another host: the native policy hands it to the desktop handler.
        app.evaluate(page, "window.open('https://example.com/from-open')")
        wait_until(lambda: "https://example.com/from-open" in handler.opened(), what="the handler")
        time.sleep(SETTLE)
        self.assertEqual(self.urls(app), sorted([main_url, self.home("/manual?from=open")]))
        self.assertNotIn("about:blank", handler.opened())
        # A project's home without a fresh request loads in place (the native policy
        # alone would have opened a window).
        self.assertIsNone(app.evaluate(page, "window.open('/salas?from=open')"))
        page = app.wait_page(lambda u: u == self.home("/salas?from=open"), what="the home in place")
        time.sleep(SETTLE)
        self.assertEqual(self.urls(app), sorted([self.home("/salas?from=open"), self.home("/manual?from=open")]))
        self.assertEqual(len(app.x_windows()), 2)
        self.assertEqual(self.page_errors(), [])

    def test_fresh_requests_open_new_windows(self):
        app, page = self.start()
        main_url = page[1]
        app.evaluate(page, """(() => {
            let n = 0;
            const b = document.createElement('button');
            b.id = 'opener'; b.textContent = 'open';
            b.style.cssText = 'position:fixed;left:300px;top:200px;width:200px;height:60px;z-index:2147483647';
            b.addEventListener('mouseup', () => window.open('/salas?n=' + (++n)));
            document.body.appendChild(b);
            return 1; })()""")
        # Control and the middle button ask for a window of its own. Each press comes
        # after the request of the one before has run out.
        for n, (button, keys) in enumerate([(1, ("ctrl",)), (2, ())], start=1):
            with self.subTest(button=button, keys=keys):
                time.sleep(SETTLE)
                self.click(app, page, "#opener", button=button, keys=keys)
                app.wait_page(lambda u, n=n: u == self.home(f"/salas?n={n}"), what=f"window {n}")
                wait_until(lambda n=n: len(app.x_windows()) == n + 1, what=f"{n + 1} windows")
                self.assertEqual(app.evaluate(page, "location.href"), main_url)
        # A plain press: the home loads in place.
        time.sleep(SETTLE)
        self.click(app, page, "#opener")
        app.wait_page(lambda u: u == self.home("/salas?n=3"), what="the home in place")
        time.sleep(SETTLE)
        self.assertEqual(len(app.x_windows()), 3)
        self.assertEqual(self.urls(app), sorted(self.home(f"/salas?n={n}") for n in (1, 2, 3)))
        self.assertEqual(self.page_errors(), [])

    LINKS = """(() => {
        document.getElementById('zt-links')?.remove();
        const links = %s, panel = document.createElement('div');
        panel.id = 'zt-links';
        panel.style.cssText = 'position:fixed;left:400px;top:120px;z-index:2147483647;background:#fff;padding:8px';
        for (const [id, attrs] of Object.entries(links)) {
          const a = document.createElement('a');
          a.id = id; a.textContent = id;
          a.style.cssText = 'display:block;width:220px;height:30px;margin:6px;background:#eee;color:#000';
          for (const k in attrs) a.setAttribute(k, attrs[k]);
          panel.appendChild(a);
        }
        document.body.appendChild(panel);
        document.getElementById('cancelled').addEventListener('click', e => e.preventDefault());
        return 1; })()""" % json.dumps({
        "blank-home": {"target": "_blank", "href": "/salas?via=blank"},
        "blank-plain": {"target": "_blank", "href": "/salas?via=blank-plain"},
        "self": {"target": "_self", "href": "/manual?via=self"},
        "none": {"href": "/manual?via=none"},
        "download": {"target": "_blank", "download": "", "href": "/manual?via=download"},
        "cancelled": {"target": "_blank", "href": "/manual?via=cancelled"},
        "outside": {"target": "_blank", "href": "https://example.com/from-link"},
    })

    def test_link_effects(self):
        handler = RecordingHandler(self.tmp)
        app, page = self.start(env=handler.env)
        main_url = page[1]
        app.evaluate(page, self.LINKS)

        # Links left to the page or to the native policy: nothing of the application's.
        for link in ("download", "cancelled", "outside"):
            self.click(app, page, "#" + link)
        wait_until(lambda: "https://example.com/from-link" in handler.opened(), what="the handler")
        time.sleep(SETTLE)
        self.assertEqual(self.urls(app), [main_url])
        self.assertEqual(len(app.x_windows()), 1)

        # A local link with a target: Control asks for a window of its own...
        self.click(app, page, "#blank-home", keys=("ctrl",))
        app.wait_page(lambda u: u == self.home("/salas?via=blank"), what="the link's window")
        wait_until(lambda: len(app.x_windows()) == 2, what="two windows")
        self.assertEqual(app.evaluate(page, "location.href"), main_url)
        # ...and a plain click loads a project's home in place (the native policy alone
        # would have opened a window).
        time.sleep(SETTLE)
        self.click(app, page, "#blank-plain")
        page = app.wait_page(lambda u: u == self.home("/salas?via=blank-plain"), what="main in place")
        loaded(app, page)
        self.assertEqual(self.urls(app), sorted([self.home("/salas?via=blank"), self.home("/salas?via=blank-plain")]))

        # Links without a target, or with _self, keep their own default: in place (the
        # script's road would have opened the manual in a window of its own).
        for link in ("self", "none"):
            with self.subTest(link):
                app.evaluate(page, self.LINKS)
                self.click(app, page, "#" + link)
                page = app.wait_page(lambda u, link=link: u == self.home(f"/manual?via={link}"),
                                     what=f"the {link} link in place")
                loaded(app, page)
                time.sleep(SETTLE)
                self.assertEqual(len(app.pages()), 2)
                self.assertEqual(len(app.x_windows()), 2)
        self.assertEqual(self.page_errors(), [])


class ConversationHeadTest(PageScriptTest):
    HEAD = """(() => {
        const h = document.querySelector('.zorva-chat-head');
        if (!h) return {classes: [...document.documentElement.classList], head: null};
        const k = h.querySelector('button'), svg = k && k.querySelector('svg');
        const attrs = e => Object.fromEntries([...e.attributes].map(a => [a.name, a.value]));
        const cs = getComputedStyle(h), ks = getComputedStyle(k), line = svg.querySelector('.ic-k');
        const shell = document.querySelector('.shell');
        return {
          classes: [...document.documentElement.classList],
          first: document.body.firstElementChild === h,
          children: [...h.children].map(c => c.tagName.toLowerCase() + '.' + c.getAttribute('class')),
          name: h.querySelector('.zorva-chat-name').textContent,
          key: {type: k.type, title: k.title, label: k.getAttribute('aria-label'),
                width: ks.width, height: ks.height, padding: ks.padding, radius: ks.borderRadius,
                cursor: ks.cursor, shrink: ks.flexShrink, border: ks.borderTopStyle},
          svg: attrs(svg), shapes: [...svg.children].map(attrs),
          picture: [svg.getBoundingClientRect().width, svg.getBoundingClientRect().height],
          line: [getComputedStyle(line).transitionDuration, getComputedStyle(line).transitionTimingFunction],
          style: {position: cs.position, top: cs.top, left: cs.left, right: cs.right, z: cs.zIndex,
                  height: cs.height, display: cs.display, align: cs.alignItems, padding: cs.padding,
                  sizing: cs.boxSizing, weight: cs.fontWeight, size: cs.fontSize, white: cs.whiteSpace,
                  overflow: cs.overflow, ellipsis: cs.textOverflow, shadow: cs.boxShadow.includes('inset'),
                  background: cs.backgroundColor, color: cs.color},
          nameGrow: getComputedStyle(h.querySelector('.zorva-chat-name')).flexGrow,
          shell: shell && [getComputedStyle(shell).marginTop, shell.getBoundingClientRect().height, innerHeight],
        };
    })()"""

    def page_url(self, title, lang=None, chat="q1", extra=""):
        query = {"pane": "split", "shell": "1", "title": title}
        if chat is not None:
            query["chat"] = chat
        if lang is not None:
            query["lang"] = lang
        return self.home("/__page?" + urllib.parse.urlencode(query) + extra)

    def test_the_head_of_a_conversation_page(self):
        app, page = self.start()
        page = self.go(app, page, self.page_url("ZORVA · Conversación q1"))
        head = app.evaluate(page, self.HEAD)
        self.assertEqual(head["classes"], ["zorva-app", "zorva-plain", "zorva-chat-window"])
        self.assertTrue(head["first"])
        self.assertEqual(head["children"], ["span.zorva-chat-name", "button.zorva-chat-key"])
        self.assertEqual(head["name"], "Conversación q1")
        self.assertEqual(head["key"], {"type": "button", "title": LABEL_ES, "label": LABEL_ES,
                                       "width": "30px", "height": "30px", "padding": "0px",
                                       "radius": "8px", "cursor": "pointer", "shrink": "0",
                                       "border": "none"})
        self.assertEqual(head["svg"], {"viewBox": "0 0 20 20", "fill": "none", "stroke": "currentColor",
                                       "stroke-width": "1.6", "stroke-linecap": "round",
                                       "stroke-linejoin": "round", "aria-hidden": "true"})
        self.assertEqual(head["shapes"], [
            {"class": "ic-f", "x": "2.8", "y": "3.8", "width": "14.4", "height": "12.4", "rx": "3"},
            {"class": "ic-k", "d": "M10 6.4v7.2"}])
        self.assertEqual(head["picture"], [16, 16])
        self.assertEqual(head["line"], ["0.22s", "ease-out"])
        # The stand-in's --cs-canvas and --text; the frame script's 16px on the left.
        self.assertEqual(head["style"], {
            "position": "fixed", "top": "0px", "left": "0px", "right": "0px", "z": "60",
            "height": "48px", "display": "flex", "align": "center", "padding": "0px 16px",
            "sizing": "border-box", "weight": "600", "size": "14px", "white": "nowrap",
            "overflow": "hidden", "ellipsis": "ellipsis", "shadow": True,
            "background": "rgb(29, 31, 29)", "color": "rgb(238, 241, 234)"})
        self.assertEqual(head["nameGrow"], "1")
        margin, height, inner = head["shell"]
        self.assertEqual((margin, height), ("48px", inner - 48))
        # With the terminal panel open, the shell leaves it its height too.
        self.assertEqual(app.evaluate(page, """(() => {
            const r = document.documentElement;
            r.style.setProperty('--zorva-term-h', '100px'); r.classList.add('zorva-term-open');
            return innerHeight - document.querySelector('.shell').getBoundingClientRect().height; })()"""), 148)

        # Later title changes show in the head.
        for op, name in [("document.title = 'ZORVA · Renombrada'", "Renombrada"),
                         ("document.querySelector('title').firstChild.data = 'ZORVA · Otra'", "Otra"),
                         ("document.querySelector('title').textContent = 'ZORVA · '", "ZORVA"),
                         ("document.querySelector('title').textContent = 'Sin prefijo'", "Sin prefijo")]:
            with self.subTest(op):
                got = app.evaluate(page, f"""(async () => {{ {op};
                    await new Promise(r => setTimeout(r, 20));
                    return document.querySelector('.zorva-chat-name').textContent; }})()""", await_promise=True)
                self.assertEqual(got, name)

    def test_names_and_labels(self):
        app, page = self.start()
        cases = [("ZORVA · Conversación abc", "es", "Conversación abc", LABEL_ES),
                 ("ZORVA · ", "en", "ZORVA", LABEL_EN),
                 ("ZORVA · ZORVA · x", "", "ZORVA · x", LABEL_ES),
                 ("Notas del proyecto", "en-GB", "Notas del proyecto", LABEL_EN),
                 ("ZORVA ·x", "fr", "ZORVA ·x", LABEL_ES)]
        for title, lang, name, label in cases:
            with self.subTest(title=title, lang=lang):
                page = self.go(app, page, self.page_url(title, lang=lang))
                head = app.evaluate(page, self.HEAD)
                self.assertEqual((head["name"], head["key"]["title"], head["key"]["label"]), (name, label, label))
        # Only a conversation's own page (pane=split) gets a head.
        for query in ("pane=splitx&chat=q1", "chat=q1", "pane=Split&chat=q1"):
            with self.subTest(query):
                page = self.go(app, page, self.home("/__page?" + query))
                self.assertEqual(app.evaluate(page, self.HEAD),
                                 {"classes": ["zorva-app", "zorva-plain"], "head": None})

    def test_the_head_button_in_a_frame(self):
        app, page = self.start()
        text = script_text("windows.js")
        for fid, query, chat in [("with-chat", "pane=split&chat=q1&title=ZORVA%20%C2%B7%20Uno", "q1"),
                                 ("without-chat", "pane=split&title=x", ""),
                                 ("odd-chat", "pane=split&chat=A%20b", "A b")]:
            with self.subTest(fid):
                self.spy(app, page, fid, "/__page?" + query, text)
                got = self.in_spy(app, page, fid, """(() => {
                    const h = w.document.querySelector('.zorva-chat-head');
                    w.calls = []; h.querySelector('button').click();
                    return {calls: w.calls, padding: getComputedStyle(h).paddingLeft}; })()""")
                self.assertEqual(got["calls"], [{"cmd": "zorva_conversation_beside", "args": {"chat": chat}}])
                # No frame script here: the head keeps its own 96px on the left.
                self.assertEqual(got["padding"], "96px")
        # A real press; and openConversation turns its argument to text.
        self.click(app, page, ".zorva-chat-key", frame="odd-chat")
        calls = wait_until(lambda: len(c := self.in_spy(app, page, "odd-chat", "w.calls")) == 2 and c,
                           what="the press")
        self.assertEqual(calls[1], {"cmd": "zorva_conversation_beside", "args": {"chat": "A b"}})
        self.assertEqual(self.in_spy(app, page, "odd-chat", """(w.calls = [],
            [w.__zorvaApp.openConversation('abc'), w.__zorvaApp.openConversation(42)], w.calls)"""),
                         [{"cmd": "zorva_open_conversation", "args": {"chat": "abc"}},
                          {"cmd": "zorva_open_conversation", "args": {"chat": "42"}}])
        time.sleep(0.3)
        self.assertEqual(self.page_errors(), [])

    def test_pressing_the_head_button_in_a_window(self):
        app, page = self.start()
        # Without a chat parameter the command refuses the empty chat; nothing happens.
        page = self.go(app, page, self.page_url("ZORVA · Sin chat", chat=None))
        self.click(app, page, ".zorva-chat-key")
        time.sleep(SETTLE)
        self.assertEqual(self.urls(app), [self.page_url("ZORVA · Sin chat", chat=None)])
        self.assertEqual(len(app.x_windows()), 1)
        # With one and no room window, the window goes back to its page without the query.
        page = self.go(app, page, self.page_url("ZORVA · Con chat"))
        self.click(app, page, ".zorva-chat-key")
        app.wait_page(lambda u: u == self.home("/__page"), what="the page without its query")
        self.assertEqual(self.page_errors(), [])

    def test_a_conversation_window_goes_back_beside_its_room(self):
        app, page = self.start(lang="en")
        room_url = f"http://127.0.0.1:{self.room}/"
        chat_url = f"http://127.0.0.1:{self.room}/?pane=split&chat=abc"
        page = self.go(app, page, room_url)
        # The room's own button asks for the conversation's window.
        self.click(app, page, ".chat-window[data-chat='abc']")
        conv = app.wait_page(lambda u: u == chat_url, what="the conversation window")
        loaded(app, conv)
        wid = wait_until(lambda: [w for w in app.x_windows() if w != self.main], what="its X window")[0]
        head = wait_until(lambda: (h := app.evaluate(conv, self.HEAD)).get("name") and h, what="the head")
        self.assertEqual((head["name"], head["key"]["title"]), ("Conversación abc", LABEL_EN))
        app.evaluate(conv, "(document.title = 'ZORVA · Renombrada', 1)")
        wait_until(lambda: app.evaluate(conv, "document.querySelector('.zorva-chat-name').textContent")
                   == "Renombrada", what="the new name")

        self.click(app, conv, ".zorva-chat-key", wid=wid)
        beside = wait_until(lambda: [e for e in self.log.events("report")
                                     if (e.get("body") or {}).get("what") == "beside"], what="the room's call")
        self.assertEqual([(e["body"]["chat"], e["port"]) for e in beside], [("abc", self.room)])
        wait_until(lambda: self.urls(app) == [room_url], what="the conversation window to go")
        wait_until(lambda: app.x_windows() == [self.main], what="one X window")
        self.assertEqual(app.evaluate(page, "window.__zorvaRoom.calls"), ["abc"])
        self.assertEqual(self.page_errors(), [])


if __name__ == "__main__":
    unittest.main()
