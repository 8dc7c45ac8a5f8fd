"""The window commands from real pages: zorva_open, the conversation windows and
zorva_window_scheme."""
import json
import time
import unittest

from desktop_handler import RecordingHandler
from harness import E2ETest, wait_until

CALL = ("window.__zorvaBridge.invoke({cmd}, {args})"
        ".then(v => ({{ok: v}}), e => ({{error: e}}))")


def call(app, page, cmd, args):
    return app.evaluate(page, CALL.format(cmd=json.dumps(cmd), args=json.dumps(args)),
                        await_promise=True)


def fire(app, page, cmd, args):
    """Calls without waiting: the call's own page goes away when it loads in place or
    its window is destroyed, which may take the inspector's connection along; the
    effect is checked afterwards, so a dropped connection here is no failure."""
    try:
        app.session(page).evaluate(
            f"(window.__zorvaBridge.invoke({json.dumps(cmd)}, {json.dumps(args)}), 1)")
    except ConnectionError:
        pass


class WindowCommandsTest(E2ETest):
    def start(self, rooms=1, extra_env=None):
        env, log = self.project_env(rooms)
        env.update(extra_env or {})
        app = self.start_app(env=env)
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        start = log.events("start")[0]
        return app, page, log, start

    def page_count(self, app):
        return len(app.pages())

    def test_open_decides_between_in_place_new_window_and_browser(self):
        handler = RecordingHandler(self.tmp)
        app, page, log, start = self.start(extra_env=handler.env)
        port = start["port"]
        self.assertEqual(call(app, page, "zorva_open", {"url": "/salas", "fresh": False}),
                         {"error": "relative URL without a base"})
        for url in (f"https://127.0.0.1:{port}/salas", "zorva://localhost/index.html"):
            self.assertEqual(call(app, page, "zorva_open", {"url": url, "fresh": False}), {"ok": None})
            wait_until(lambda u=url: u in handler.opened(), what=f"the handler for {url}")
        self.assertEqual(len(app.x_windows()), 1)

        # The home with fresh false loads in place.
        home = f"http://127.0.0.1:{port}/salas?again=1"
        fire(app, page, "zorva_open", {"url": home, "fresh": False})
        page = app.wait_page(lambda u: u == home, what="main at the home page")
        self.assertEqual(len(app.x_windows()), 1)
        # fresh true, or a page that is not a project's home, opens zorva-<n>.
        for n, (url, fresh) in enumerate([(f"http://127.0.0.1:{port}/salas?new=1", True),
                                          (f"http://127.0.0.1:{port}/chat/x", False)], start=2):
            self.assertEqual(call(app, page, "zorva_open", {"url": url, "fresh": fresh}), {"ok": None})
            app.wait_page(lambda u, w=url: u == w, what=url)
            wait_until(lambda n=n: len(app.x_windows()) == n, what=f"{n} windows")
        self.assertEqual(app.evaluate(page, "location.href"), home)

    def test_conversation_windows(self):
        app, page, log, start = self.start(rooms=2)
        rooms = [r["port"] for r in start["rooms"]]
        # Invalid identifiers are refused before any address is read.
        for chat in ("", "ABC", "a-b"):
            self.assertEqual(call(app, page, "zorva_open_conversation", {"chat": chat}),
                             {"error": "Esa conversación no existe."})
        # main shows the home page: the server's own port is a project page.
        self.assertEqual(call(app, page, "zorva_open_conversation", {"chat": "abc"}), {"ok": None})
        conv = app.wait_page(lambda u: "pane=split" in u, what="the conversation window")
        self.assertEqual(conv[1], f"http://127.0.0.1:{start['port']}/?pane=split&chat=abc")
        wid = wait_until(lambda: [w for w in app.x_windows()
                                  if app.geometry(w).get("width") == 760], what="its size")[0]
        self.assertEqual(app.geometry(wid)["height"], 860)
        self.assertIn("minimum size: 480 by 420", app.size_hints(wid))
        # The same conversation again: no new window.
        self.assertEqual(call(app, page, "zorva_open_conversation", {"chat": "abc"}), {"ok": None})
        time.sleep(0.5)
        self.assertEqual(len(app.x_windows()), 2)

        # Two rooms, one conversation identifier: two windows, from pages of the rooms.
        for n, room in enumerate(rooms, start=3):
            room_page_url = f"http://127.0.0.1:{room}/salas?x=1#frag"
            self.assertEqual(call(app, page, "zorva_open", {"url": room_page_url, "fresh": True}),
                             {"ok": None})
            room_page = app.wait_page(lambda u, w=room_page_url: u == w, what="the room window")
            self.assertEqual(call(app, room_page, "zorva_open_conversation", {"chat": "abc"}),
                             {"ok": None})
            app.wait_page(lambda u, r=room: u == f"http://127.0.0.1:{r}/?pane=split&chat=abc",
                          what=f"the conversation of room {room}")
        wait_until(lambda: len(app.x_windows()) == 6, what="six windows")

        # A page that is not a project's home cannot open conversations.
        self.assertEqual(call(app, page, "zorva_open", {"url": f"http://127.0.0.1:{start['port']}/manual",
                                                        "fresh": False}), {"ok": None})
        manual = app.wait_page(lambda u: u.endswith("/manual"), what="the manual window")
        self.assertEqual(call(app, manual, "zorva_open_conversation", {"chat": "abc"}), {"ok": None},
                         "any page on the server's port belongs to its home")

    def test_beside_goes_back_to_the_room_window(self):
        app, page, log, start = self.start()
        room = start["rooms"][0]["port"]
        # Without a room window, the conversation window loads its own address bare.
        self.assertEqual(call(app, page, "zorva_open", {"url": f"http://127.0.0.1:{room}/salas",
                                                        "fresh": True}), {"ok": None})
        room_page = app.wait_page(lambda u: u == f"http://127.0.0.1:{room}/salas", what="room at /salas")
        self.assertEqual(call(app, room_page, "zorva_open_conversation", {"chat": "q1"}), {"ok": None})
        conv = app.wait_page(lambda u: u.endswith("pane=split&chat=q1"), what="the conversation")
        fire(app, conv, "zorva_conversation_beside", {"chat": "q1"})
        app.wait_page(lambda u: u == f"http://127.0.0.1:{room}/", what="the bare address")

        # With the room's home in a window of its own, the conversation goes beside it.
        fire(app, room_page, "zorva_open", {"url": f"http://127.0.0.1:{room}/", "fresh": False})
        wait_until(lambda: sum(1 for p in app.pages() if p[1] == f"http://127.0.0.1:{room}/") == 2,
                   what="two windows on the room's home")
        before = len(app.x_windows())
        bare = [p for p in app.pages() if p[1] == f"http://127.0.0.1:{room}/"]
        self.assertEqual(call(app, bare[0], "zorva_open_conversation", {"chat": "q2"}), {"ok": None})
        conv = app.wait_page(lambda u: u.endswith("pane=split&chat=q2"), what="conversation q2")
        wait_until(lambda: len(app.x_windows()) == before + 1, what="the new window")
        fire(app, conv, "zorva_conversation_beside", {"chat": "q2"})
        wait_until(lambda: len(app.x_windows()) == before, what="the conversation window to go")
        beside = wait_until(lambda: [e for e in log.events("report")
                                     if (e.get("body") or {}).get("what") == "beside"],
                            what="the room's beside call")
        self.assertEqual(beside[0]["body"]["chat"], "q2")
        self.assertEqual(call(app, page, "zorva_conversation_beside", {"chat": "Q"}),
                         {"error": "Esa conversación no existe."})

    def test_window_scheme_sets_the_title_bar_variant(self):
        # A page without data-scheme reports nothing of its own meanwhile.
        app, page, log, start = self.start(extra_env={"ZORVA_STANDIN_SCHEME": ""})
        wid = app.x_windows()[0]

        def variant():
            return app.desktop.run("xprop", "-id", str(wid), "_GTK_THEME_VARIANT").stdout.strip()

        for scheme, expected in [("dark", '"dark"'), ("light", '"light"'), ("Dark", "not found"),
                                 ("dark", '"dark"'), ("auto", "not found")]:
            self.assertEqual(call(app, page, "zorva_window_scheme", {"scheme": scheme}), {"ok": None})
            wait_until(lambda e=expected: e in variant(), what=f"variant {expected} for {scheme}")


if __name__ == "__main__":
    unittest.main()
