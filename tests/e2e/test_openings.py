"""Who may open what: one table of openings and navigations asked for by the page in
"main" or by a frame of a second origin (127.0.0.2, which the application treats as
outside), with or without a real click (xdotool), with the Referer a page sends by
default or none at all (`noopener,noreferrer`, `Referrer-Policy: no-referrer`), for a
new window, the top window or a mail address. Each row ends in the desktop handler
called with the address, the window moved to the address, or nothing: the page stays
and no program is started.

A row that expects nothing is closed by a marker: a real click on a button of the
page that hands a marker address to the desktop handler. Once the marker has arrived,
whatever the row's own attempt would have started has had its turn."""
import html
import http.server
import json
import unittest
import urllib.parse

from desktop_handler import RecordingHandler
from harness import wait_until
from test_page_scripts import PageScriptTest, loaded

# The host page: the row's own part, and the marker button.
HOST = """<!doctype html><html><head><meta charset="utf-8"><title>host</title><style>
body { margin: 0 }
#go, #frame { position: fixed; left: 40px; top: 40px; width: 320px; height: 140px; border: 0;
              display: block; background: #ddd }
#marker { position: fixed; left: 40px; top: 320px; width: 200px; height: 60px }
</style></head><body>
<button id="marker" onclick='window.open(%(marker)s)'>marker</button>
<script>window.frameSaid = []; addEventListener('message', e => window.frameSaid.push(e.data));</script>
%(body)s
</body></html>"""

# The frame's page: a link that fills the frame when the row clicks, a script that acts
# at once when it does not; it tells the host once it is there.
FRAME = """<!doctype html><html><head><meta charset="utf-8"><title>frame</title><style>
body { margin: 0 } #go { position: fixed; inset: 0; display: block; background: #ddd }
</style></head><body>%(body)s<script>parent.postMessage('ready', '*');</script></body></html>"""

# What the page's script does with the row's address.
SCRIPT = {
    "open": "window.open(A)",
    "open noreferrer": "window.open(A, '_blank', 'noopener,noreferrer')",
    "top": "top.location = A",
    "self": "location.href = A",
}
LINK_TARGET = {"link _blank": "_blank", "link _top": "_top", "link": ""}


def part(action, address, click):
    """The HTML of the one who asks: a link or button to click, or a script that asks at
    once and then says so (to the host, from a frame)."""
    a = json.dumps(address)
    if action in LINK_TARGET:
        target = LINK_TARGET[action]
        link = (f'<a id="go" href="{address}"' + (f' target="{target}"' if target else "") + ">go</a>")
        if click:
            return link
        act = "document.getElementById('go').click()"
        return link + f"<script>{act}; parent.postMessage('tried', '*');</script>"
    if click:
        return f'<button id="go" onclick="{html.escape(f"const A = {a}; {SCRIPT[action]}")}">go</button>'
    # WebKit itself refuses some (a frame moving the top window to another site throws).
    return (f"<script>const A = {a}; try {{ {SCRIPT[action]}; }} catch (e) {{}}"
            " parent.postMessage('tried', '*');</script>")


NO_REFERRER = {"Referrer-Policy": "no-referrer"}
# The table: who asks, with a real click or not, the asker's headers, what it does,
# where to, and what comes of it. The rows are run in two groups, each by an
# application of its own: every row takes one address from the opening page's
# allowance (its own or its marker's), and a group stays within the allowance's burst.
ROWS = {
    "new windows": [
        # The user's click decides when the opening carries no Referer or an empty one.
        ("main", True, {}, "open noreferrer", "outside", "handler"),
        ("main", True, NO_REFERRER, "link _blank", "outside", "handler"),
        ("main", False, {}, "open noreferrer", "outside", "nothing"),
        # A frame of another origin: the user's click on its link is honoured, its
        # scripts' openings are not.
        ("frame", True, {}, "link _blank", "outside", "handler"),
        ("frame", False, {}, "open", "outside", "nothing"),
        ("frame", False, NO_REFERRER, "open noreferrer", "outside", "nothing"),
        ("frame", False, {}, "link _blank", "outside", "nothing"),
    ],
    "the top window and other programs": [
        # Such a frame moves the window only by the user's click; the main page's own
        # scripted navigations go on, with or without a Referer.
        ("frame", False, {}, "top", "local", "nothing"),
        ("frame", False, NO_REFERRER, "top", "local", "nothing"),
        ("frame", False, {}, "top", "outside", "nothing"),
        ("frame", True, {}, "link _top", "local", "moved"),
        ("main", False, {}, "self", "local", "moved"),
        ("main", False, NO_REFERRER, "self", "local", "moved"),
        ("main beside a frame", False, {}, "self", "local", "moved"),
        # Other programs' addresses: never from a frame's script.
        ("frame", False, {}, "top", "mail", "nothing"),
        ("frame", False, {}, "self", "mail", "nothing"),
        ("frame", False, {}, "open", "mail", "nothing"),
        ("frame", False, NO_REFERRER, "link", "mail", "nothing"),
        ("frame", True, {}, "link", "mail", "handler"),
    ],
}


class Pages(http.server.BaseHTTPRequestHandler):
    """The pages of both origins: each path answers what the test put there."""
    pages = None

    def do_GET(self):
        body, headers = self.pages.get(urllib.parse.urlsplit(self.path).path, ("nothing here", {}))
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class OpeningsTest(PageScriptTest):
    def test_new_windows(self):
        self.run_rows(ROWS["new windows"])

    def test_the_top_window_and_other_programs(self):
        self.run_rows(ROWS["the top window and other programs"])

    def run_rows(self, rows):
        handler = RecordingHandler(self.tmp)
        app, page = self.start(env=handler.env)
        pages = {}
        serving = type("Served", (Pages,), {"pages": pages})
        local = self.plain_server(serving)
        outside = self.plain_server(serving, host="127.0.0.2")
        for i, (who, click, headers, action, where, expected) in enumerate(rows):
            name = f"{i}: {who} {'click' if click else 'script'} {action} {where} {headers}"
            with self.subTest(name):
                address = {"outside": f"http://127.0.0.2:{outside}/out-{i}",
                           "local": f"http://127.0.0.1:{local}/landed-{i}",
                           "mail": f"mailto:row-{i}@example.com"}[where]
                marker = f"http://127.0.0.2:{outside}/marker-{i}"
                body = part(action, address, click)
                frame = f'<iframe id="frame" src="http://127.0.0.2:{outside}/frame-{i}"></iframe>'
                if who == "frame":
                    pages[f"/frame-{i}"] = (FRAME % {"body": body}, headers)
                    body = frame
                    host_headers = {}
                elif who == "main beside a frame":
                    # The page acts once the frame of the other origin is there.
                    pages[f"/frame-{i}"] = (FRAME % {"body": ""}, {})
                    act = body.replace("<script>", "").replace("</script>", "")
                    body = frame + ("<script>addEventListener('message', e => { if (e.data === 'ready') {"
                                    f" {act} }} }});</script>")
                    host_headers = headers
                else:
                    host_headers = headers
                pages[f"/host-{i}"] = (HOST % {"marker": json.dumps(marker), "body": body}, host_headers)
                host = f"http://127.0.0.1:{local}/host-{i}"
                before = handler.opened()
                # The window's page, wherever the row before left it.
                page = app.wait_page(lambda u: u.startswith("http://127.0.0.1:"), what="the main page")
                app.evaluate(page, f"(location.href = {json.dumps(host)}, 1)")
                # A page that moves itself at once may be gone before it is seen.
                page = app.wait_page(lambda u: u in (host, address), what=host)
                if page[1] == host:
                    loaded(app, page)
                new = lambda: handler.opened()[len(before):]
                moved = lambda: any(p[1] == address for p in app.pages())
                if click:
                    if who == "frame":
                        wait_until(lambda: "ready" in app.evaluate(page, "window.frameSaid"),
                                   what="the frame")
                    self.click(app, page, "#go" if who == "main" else "#frame")
                elif expected == "nothing":
                    wait_until(lambda: moved() or "tried" in app.evaluate(page, "window.frameSaid"),
                               what="the attempt")
                if expected == "handler":
                    wait_until(lambda: address in new(), what=f"{address} at the desktop handler")
                    self.assertEqual(new(), [address])
                elif expected == "moved":
                    page = app.wait_page(lambda u: u == address, what=f"the window at {address}")
                    self.assertEqual(new(), [])
                else:
                    try:
                        self.click(app, page, "#marker")
                    except RuntimeError:  # the marker has gone with its page
                        self.assertFalse(moved(), "the window moved")
                        raise
                    wait_until(lambda: marker in new() or address in new() or moved(),
                               what="the marker or the row's own attempt")
                    self.assertEqual(new(), [marker], "the row's attempt reached the handler")
                    self.assertFalse(moved(), "the window moved")
                    self.assertEqual(app.evaluate(page, "location.href"), host)


if __name__ == "__main__":
    unittest.main()
