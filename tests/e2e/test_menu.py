"""The application menu with real input: keys typed with xdotool into focused windows
under a real window manager (openbox), the menu bar read and its items clicked through
the accessibility bus, the clipboard read with xclip."""
import json
import os
import re
import stat
import subprocess
import time
import unittest

from desktop_handler import RecordingHandler
from harness import HERE, ROOT, E2ETest, alive, descendants, require, wait_until

SYSTEM_PYTHON = "/usr/bin/python3"

CALL = ("window.__zorvaBridge.invoke({cmd}, {args})"
        ".then(v => ({{ok: v}}), e => ({{error: e}}))")

# A stand-in for the terminal panel's page global: it writes down what it is asked.
FAKE_PANEL = """(() => {
  window.__panelCalls = [];
  window.__zorvaTerminal = {
    create() { window.__panelCalls.push('create'); },
    toggle() { window.__panelCalls.push('toggle'); },
    outside() { window.__panelCalls.push('outside'); },
  };
  return 1;
})()"""

# Writes down the folder it was started in, as an outside terminal would open there.
RECORDER = "#!/bin/sh\npwd > '{log}'/$$.cwd\n"

EXPECTED_MENUS = [
    ("ZORVA", [("Acerca de ZORVA", ""), ("Buscar actualizaciones…", ""), None,
               ("Salir de ZORVA", "<Primary>q")]),
    ("Archivo", [("Nueva conversación", "<Primary><Shift>n"), ("Agregar proyecto…", ""), None,
                 ("Cerrar ventana", "<Primary><Shift>w")]),
    ("Edición", [("Cortar", "<Primary>x"), ("Copiar", "<Primary>c"), ("Pegar", "<Primary>v"),
                 ("Seleccionar todo", "<Primary>a")]),
    ("Visualización", [("Recargar", "F5"), ("Atrás", "<Alt>Left"), ("Adelante", "<Alt>Right"),
                       None, ("Acercar", "<Primary>KP_Add"), ("Alejar", "<Primary>minus"),
                       ("Tamaño real", "<Primary>0"), None, ("Pantalla completa", "F11")]),
    ("Terminal", [("Nueva terminal", "<Primary><Shift>t"),
                  ("Mostrar u ocultar la terminal", "<Primary>j"), None,
                  ("Abrir en kitty", "")]),
    ("Ventana", [("Minimizar", ""), ("Maximizar", ""), None, ("Inicio", "<Primary>1")]),
    ("Ayuda", [("Manual de ZORVA", ""), ("zorva.app", "")]),
]


def menu_popups(app):
    """The application's menus on show (X windows of the pop-up menu type)."""
    r = app.desktop.run("xdotool", "search", "--onlyvisible", "--pid", str(app.pid), "")
    return [w for w in r.stdout.split()
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in app.desktop.run(
                "xprop", "-id", w, "_NET_WM_WINDOW_TYPE").stdout]


def open_menu_bar(app):
    """F10 to the focused window; waits for the menu bar's first menu to show, since
    the key goes to the page first and comes back to the menu bar only after it."""
    app.desktop.run("xdotool", "key", "F10")
    wait_until(lambda: menu_popups(app), what="the menu bar's first menu")


def call(app, page, cmd, args):
    return app.evaluate(page, CALL.format(cmd=json.dumps(cmd), args=json.dumps(args)),
                        await_promise=True)


class MenuTest(E2ETest):
    def start(self, rooms=1, a11y=False, env_extra=None):
        require("openbox", "xdotool", "xprop")
        self.desktop.start_window_manager()
        env, log = self.project_env(rooms, bash=True)
        if a11y:
            # The accessibility bridge is what a screen reader reads the menu through.
            env["NO_AT_BRIDGE"] = None
            env["XDG_RUNTIME_DIR"] = self.private_a11y_bus()
        env.update(env_extra or {})
        app = self.start_app(env=env)
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        start = log.events("start")[0]
        wid = wait_until(lambda: app.x_windows(), what="main's X window")[0]
        return app, page, log, start, wid

    # ----- input
    def activate(self, app, wid):
        app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
        wait_until(lambda: app.desktop.run("xdotool", "getactivewindow").stdout.strip() == str(wid),
                   what=f"window {wid} to be active")

    def key(self, app, wid, keys):
        self.activate(app, wid)
        app.desktop.run("xdotool", "key", "--clearmodifiers", keys)

    def net_state(self, app, wid):
        return app.desktop.run("xprop", "-id", str(wid), "_NET_WM_STATE").stdout

    def loaded(self, app, page):
        wait_until(lambda: app.evaluate(page, "document.readyState") == "complete",
                   what="the page to finish loading")

    def solo_terminals(self, app):
        """X windows of terminals in the home folder ("bash · <home>", "bash 2 · <home>")."""
        r = app.desktop.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(app.pid),
                            "--name", r"^bash( [0-9]+)? · " + re.escape(os.path.basename(app.home))
                            + "$")
        return [int(w) for w in r.stdout.split()]

    def url_of(self, app, predicate):
        return [p[1] for p in app.pages() if predicate(p[1])]

    # ----- accessibility
    def private_a11y_bus(self):
        """The desktop's runtime folder, where its session bus keeps the accessibility
        bus's socket: the program reads the accessibility bus from there too."""
        return self.desktop.runtime

    def a11y(self, app, *args):
        # The accessibility bus is started on demand by the session bus; on a busy
        # machine the first connections may find it still starting: try again then.
        # A read that gets stuck (the registry or the bus not answering yet) is
        # ended and made again by a fresh reader.
        r = None
        for attempt in range(5):
            try:
                r = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "a11y.py"), *args],
                                   env=dict(os.environ, **app.desktop.env()), capture_output=True,
                                   text=True, timeout=30)
            except subprocess.TimeoutExpired:
                continue
            if r.returncode == 0:
                return json.loads(r.stdout)
            if "accessibility bus" not in r.stderr and "Did not receive a reply" not in r.stderr:
                break
            time.sleep(1.0)
        raise AssertionError(f"a11y.py {args} failed: {r.stderr if r else 'every read timed out'}")

    def recorder_path(self):
        """A folder on PATH whose kitty writes down the folder it starts in."""
        folder = os.path.join(self.tmp, "emulators")
        self.recorded = os.path.join(self.tmp, "recorded")
        os.makedirs(folder)
        os.makedirs(self.recorded)
        path = os.path.join(folder, "kitty")
        with open(path, "w") as f:
            f.write(RECORDER.format(log=self.recorded))
        os.chmod(path, stat.S_IRWXU)
        return folder + ":" + os.environ.get("PATH", "/usr/bin:/bin")

    def recorded_folders(self):
        out = []
        for name in sorted(os.listdir(self.recorded)):
            with open(os.path.join(self.recorded, name)) as f:
                out.append(f.read().strip())
        return out

    # ----- tests
    def test_menu_bar_about_box_and_edit_items(self):
        require("xclip")
        app, page, log, start, wid = self.start(
            a11y=True, env_extra={"PATH": self.recorder_path()})
        windows = wait_until(lambda: [w for w in self.a11y(app, "menus", str(app.pid))
                                      if w["menus"]], what="an accessible menu bar")
        got = []
        for menu in windows[0]["menus"]:
            items = [None if i.get("separator") else (i["label"], i["shortcut"])
                     for i in menu["items"]]
            got.append((menu["label"], items))
        self.assertEqual(got, EXPECTED_MENUS)

        # The outside-terminal item opens the emulator in the home folder for "main".
        self.activate(app, wid)
        self.a11y(app, "click", str(app.pid), "ZORVA", "Terminal", "Abrir en kitty")
        wait_until(lambda: self.recorded_folders(), what="the outside terminal to start")
        self.assertEqual(self.recorded_folders(), [app.home])

        # About: the name and the version text of the running package.
        with open(os.path.join(ROOT, "config", "app.json")) as f:
            version = json.load(f)["version"]
        self.a11y(app, "click", str(app.pid), "ZORVA", "ZORVA", "Acerca de ZORVA")
        about = wait_until(lambda: [w for w in self.a11y(app, "texts", str(app.pid))
                                    if version in w["texts"] or
                                    any(version in t for t in w["texts"])],
                           what="the About box")
        self.assertIn("ZORVA", about[0]["texts"])
        self.assertTrue(any(t == version for t in about[0]["texts"]), about[0]["texts"])
        self.assertTrue(any("zorva.app" in t for t in about[0]["texts"]), about[0]["texts"])
        # The About item starts no application action: the page is untouched.
        self.assertIn("/salas?ficha=", app.evaluate(page, "location.href"))
        app.desktop.run("xdotool", "key", "Escape")

        # Copy puts the page's selection on the clipboard; the key does the same.
        for way, text in (("menu", "texto del menú"), ("key", "texto de la tecla")):
            app.evaluate(page, f"""(() => {{
                const p = document.createElement('p');
                p.id = 'pick-{way}';
                p.textContent = {json.dumps(text)};
                document.body.appendChild(p);
                getSelection().selectAllChildren(p);
                return 1; }})()""")
            if way == "menu":
                self.activate(app, wid)
                self.a11y(app, "click", str(app.pid), "ZORVA", "Edición", "Copiar")
            else:
                self.key(app, wid, "ctrl+c")
            wait_until(lambda t=text: app.desktop.run(
                "xclip", "-o", "-selection", "clipboard").stdout == t,
                what=f"the clipboard to hold {text!r} ({way})")

        # In a terminal window it opens the folder of that window's session: here a
        # project's session, moved into a window of its own.
        room = start["rooms"][0]
        room_url = f"http://127.0.0.1:{room['port']}/salas"
        self.assertEqual(call(app, page, "zorva_open", {"url": room_url, "fresh": True}),
                         {"ok": None})
        room_page = app.wait_page(lambda u: u == room_url, what="the room's window")
        opened = call(app, room_page, "zorva_term_open", {"cols": 80, "rows": 24})
        self.assertIn("ok", opened)
        self.assertEqual(call(app, room_page, "zorva_term_popout", {"id": opened["ok"]["id"]}),
                         {"ok": None})
        title = opened["ok"]["title"] + " · " + os.path.basename(room["root"])
        term = wait_until(lambda: app.x_windows(title), what="the session's window")[0]
        self.activate(app, term)
        self.a11y(app, "click", str(app.pid), title, "Terminal", "Abrir en kitty")
        wait_until(lambda: len(self.recorded_folders()) == 2, what="the second outside terminal")
        self.assertEqual(sorted(self.recorded_folders()), sorted([app.home, room["root"]]))

    def test_items_chosen_from_the_menu_bar(self):
        handler = RecordingHandler(self.tmp)
        env = dict(handler.env, ZORVA_STANDIN_LANG="en-GB")
        app, page, log, start, wid = self.start(a11y=True, env_extra=env)
        base = f"http://127.0.0.1:{start['port']}"
        wait_until(lambda: [w for w in self.a11y(app, "menus", str(app.pid)) if w["menus"]],
                   what="an accessible menu bar")

        def choose(submenu, item):
            self.activate(app, wid)
            self.a11y(app, "click", str(app.pid), "ZORVA", submenu, item)

        # Maximize turns on, and a second time restores.
        choose("Ventana", "Maximizar")
        wait_until(lambda: "MAXIMIZED_VERT" in self.net_state(app, wid), what="maximized")
        choose("Ventana", "Maximizar")
        wait_until(lambda: "MAXIMIZED_VERT" not in self.net_state(app, wid), what="restored")
        choose("Ventana", "Minimizar")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in self.net_state(app, wid), what="minimized")

        # Add project shows main and clicks its own button.
        choose("Archivo", "Agregar proyecto…")
        wait_until(lambda: [e for e in log.events("report")
                            if (e.get("body") or {}).get("id") == "sm-add"],
                   what="the add-project click")

        # The manual opens in a window of its own, in the page's language.
        choose("Ayuda", "Manual de ZORVA")
        app.wait_page(lambda u: u == base + "/manual?lang=en", what="the manual window")
        self.assertIn("/salas?ficha=", app.evaluate(page, "location.href"))

        # The site goes to the desktop's browser.
        choose("Ayuda", "zorva.app")
        wait_until(lambda: handler.opened(), what="the site to open")
        self.assertEqual([u.rstrip("/") for u in handler.opened()], ["https://zorva.app"])

        # Update checks run off the main thread; the application goes on either way.
        choose("ZORVA", "Buscar actualizaciones…")
        time.sleep(0.5)
        self.assertIsNone(app.proc.poll())

        # Quit from the menu: exit code 0.
        choose("ZORVA", "Salir de ZORVA")
        self.assertEqual(app.wait(30), 0)

    def test_accelerators_of_the_main_window(self):
        app, page, log, start, wid = self.start()
        port = start["port"]
        base = f"http://127.0.0.1:{port}"

        # F5 reloads the page.
        loads = len([e for e in log.events("request") if e["path"].startswith("/salas?ficha=")])
        self.key(app, wid, "F5")
        wait_until(lambda: len([e for e in log.events("request")
                                if e["path"].startswith("/salas?ficha=")]) == loads + 1,
                   what="the reload")

        # Alt+Left and Alt+Right go back and forward. A page that moves on before it
        # finished loading replaces its history entry: each load is waited for.
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="main again")
        self.loaded(app, page)
        app.evaluate(page, f"(location.href = {json.dumps(base + '/manual')}, 1)")
        self.loaded(app, app.wait_page(lambda u: u == base + "/manual", what="main at the manual"))
        self.key(app, wid, "alt+Left")
        self.loaded(app, app.wait_page(lambda u: "/salas?ficha=" in u, what="back at the home"))
        self.key(app, wid, "alt+Right")
        page = app.wait_page(lambda u: u == base + "/manual", what="forward at the manual")

        # Ctrl+1 (home) in "main" away from home navigates to /salas without the query.
        self.key(app, wid, "ctrl+1")
        page = app.wait_page(lambda u: u == base + "/salas", what="main at /salas")
        requests = len(log.events("request"))
        # Already home: nothing is loaded again.
        self.key(app, wid, "ctrl+1")
        time.sleep(1.0)
        self.assertEqual(self.url_of(app, lambda u: u.startswith(base)), [base + "/salas"])
        self.assertEqual([e["path"] for e in log.events("request")[requests:]
                          if e["path"].startswith("/salas")], [])

        # Zoom: keypad plus zooms in, the main keyboard's minus zooms out, 0 resets.
        width = app.evaluate(page, "innerWidth")

        def zoom_is(factor):
            return wait_until(lambda: abs(app.evaluate(page, "innerWidth") * factor - width) <= 2,
                              what=f"zoom {factor}")
        self.key(app, wid, "ctrl+KP_Add")
        zoom_is(1.1)
        self.key(app, wid, "ctrl+KP_Add")
        zoom_is(1.2)
        # The main keyboard's plus and equals are not bound.
        self.key(app, wid, "ctrl+plus")
        self.key(app, wid, "ctrl+equal")
        time.sleep(0.5)
        zoom_is(1.2)
        self.key(app, wid, "ctrl+minus")
        zoom_is(1.1)
        self.key(app, wid, "ctrl+0")
        zoom_is(1.0)
        self.key(app, wid, "ctrl+minus")
        zoom_is(0.9)
        self.key(app, wid, "ctrl+0")
        zoom_is(1.0)

        # F11 toggles full screen.
        self.key(app, wid, "F11")
        wait_until(lambda: "FULLSCREEN" in self.net_state(app, wid), what="full screen")
        self.key(app, wid, "F11")
        wait_until(lambda: "FULLSCREEN" not in self.net_state(app, wid), what="full screen off")

        # Ctrl+Shift+T in "main" opens a solo terminal in the home folder.
        self.key(app, wid, "ctrl+shift+t")
        term = wait_until(lambda: self.solo_terminals(app), what="a solo terminal")
        self.assertEqual(len(term), 1)
        term_page = app.wait_page(lambda u: u.startswith("zorva://localhost/terminal.html"),
                                  what="the terminal page")
        self.assertIn("solo=1", term_page[1])

        # In that terminal window Ctrl+J (toggle) does nothing and Ctrl+Shift+T opens
        # another solo terminal in the same folder.
        self.key(app, term[0], "ctrl+j")
        time.sleep(1.0)
        self.assertEqual(len(self.solo_terminals(app)), 1)
        self.key(app, term[0], "ctrl+shift+t")
        wait_until(lambda: len(self.solo_terminals(app)) == 2,
                   what="a second solo terminal in the same folder")
        # Ctrl+J in "main" opens a solo terminal too.
        self.key(app, wid, "ctrl+j")
        wait_until(lambda: len(self.solo_terminals(app)) == 3,
                   what="a third solo terminal, from main's toggle")

        # Ctrl+Shift+W on "main": without a tray it is minimized, the application runs on.
        self.key(app, wid, "ctrl+shift+w")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in self.net_state(app, wid),
                   what="main to be minimized")
        self.assertIsNone(app.proc.poll())
        self.assertTrue(self.url_of(app, lambda u: u == base + "/salas"), "main still exists")

        # Ctrl+Q in a terminal window ends the application with code 0, leaving no process.
        tree = descendants(app.pid)
        self.assertTrue(tree)
        self.key(app, term[0], "ctrl+q")
        self.assertEqual(app.wait(30), 0)
        wait_until(lambda: not [p for p in tree if alive(p)], what="every child to end")
        self.assertEqual(log.events("exit")[-1]["why"], "SIGTERM")

    def test_each_window_keeps_its_zoom_and_its_terminal_panel_is_driven(self):
        app, page, log, start, main_wid = self.start()
        room = start["rooms"][0]["port"]
        room_url = f"http://127.0.0.1:{room}/salas"
        before = set(app.x_windows())
        self.assertEqual(call(app, page, "zorva_open", {"url": room_url, "fresh": True}),
                         {"ok": None})
        room_page = app.wait_page(lambda u: u == room_url, what="zorva-1 at the room")
        other = wait_until(lambda: set(app.x_windows()) - before, what="zorva-1's X window")
        zorva1 = next(iter(other))
        main_width = app.evaluate(page, "innerWidth")
        room_width = app.evaluate(room_page, "innerWidth")

        def zoom_is(p, width, factor):
            wait_until(lambda: abs(app.evaluate(p, "innerWidth") * factor - width) <= 2,
                       what=f"zoom {factor}")
        self.key(app, zorva1, "ctrl+KP_Add")
        self.key(app, zorva1, "ctrl+KP_Add")
        zoom_is(room_page, room_width, 1.2)
        self.key(app, main_wid, "ctrl+minus")
        zoom_is(page, main_width, 0.9)
        time.sleep(0.3)
        zoom_is(room_page, room_width, 1.2)
        # zorva-1 goes on from its own factor, not main's.
        self.key(app, zorva1, "ctrl+minus")
        zoom_is(room_page, room_width, 1.1)
        zoom_is(page, main_width, 0.9)

        # A project page's terminal panel is driven through its page global.
        app.evaluate(room_page, FAKE_PANEL)
        self.key(app, zorva1, "ctrl+j")
        self.key(app, zorva1, "ctrl+shift+t")
        wait_until(lambda: app.evaluate(room_page, "window.__panelCalls.join()") == "toggle,create",
                   what="the panel's toggle and create")
        self.assertEqual(self.solo_terminals(app), [])
        # New conversation clicks the page's own button.
        self.key(app, zorva1, "ctrl+shift+n")
        wait_until(lambda: [e for e in log.events("report")
                            if (e.get("body") or {}).get("id") == "chats-new"
                            and e.get("port") == room],
                   what="the room page's new-conversation click")

    def test_f10_opens_the_menu_bar_where_no_terminal_has_the_focus(self):
        """F10 opens the menu bar as GTK does, so the items without a key (here
        Ventana > Minimizar and Ayuda > Manual de ZORVA) are reached from the keyboard;
        where a terminal emulator has the focus, F10 is the terminal's."""
        app, page, log, start, wid = self.start()
        base = f"http://127.0.0.1:{start['port']}"
        self.loaded(app, page)
        # From ZORVA, Left goes round to Ayuda, then to Ventana; its first item is Minimizar.
        self.activate(app, wid)
        open_menu_bar(app)
        app.desktop.run("xdotool", "key", "--delay", "100", "Left", "Left", "Down", "Return")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in self.net_state(app, wid),
                   what="main minimized from the keyboard")
        app.desktop.run("xdotool", "windowactivate", "--sync", str(wid))
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in self.net_state(app, wid), what="main back")

        # A page's text field has the focus: F10 still opens the menu bar (the page
        # leaves the key alone). Ayuda > Manual de ZORVA opens the manual's window.
        app.evaluate(page, """(() => { const i = document.createElement('input');
            i.id = 'f10-field'; document.body.prepend(i); i.focus(); return 1; })()""")
        self.activate(app, wid)
        open_menu_bar(app)
        app.desktop.run("xdotool", "key", "--delay", "100", "Left", "Down", "Return")
        app.wait_page(lambda u: u == base + "/manual?lang=es", what="the manual from the keyboard")
        self.assertEqual(app.evaluate(page, "document.getElementById('f10-field').value"), "")

        # In a terminal window the emulator has the focus: F10 and the keys after it go
        # to the program that reads them, and no menu opens.
        self.key(app, wid, "ctrl+shift+t")
        term = wait_until(lambda: self.solo_terminals(app), what="a solo terminal")[0]
        term_page = app.wait_page(lambda u: u.startswith("zorva://localhost/terminal.html"),
                                  what="the terminal page")
        rows = ("[...document.querySelectorAll('.xterm-rows > div')]"
                ".map(d => d.textContent).join('\\n')")
        wait_until(lambda: app.evaluate(term_page, "document.readyState") == "complete",
                   what="the terminal page to load")
        self.activate(app, term)
        app.desktop.run("xdotool", "type", "--delay", "30", "cat -v")
        app.desktop.run("xdotool", "key", "Return")
        wait_until(lambda: "cat -v" in app.evaluate(term_page, rows), what="cat to start")
        app.desktop.run("xdotool", "key", "F10")
        app.desktop.run("xdotool", "type", "--delay", "30", "after")
        app.desktop.run("xdotool", "key", "Return")
        wait_until(lambda: "^[[21~after" in app.evaluate(term_page, rows),
                   what="F10 and the keys after it in the terminal")
        self.assertEqual(menu_popups(app), [])

    def test_home_from_a_conversation_window_brings_main_back(self):
        app, page, log, start, main_wid = self.start()
        base = f"http://127.0.0.1:{start['port']}"
        before = set(app.x_windows())
        self.assertEqual(call(app, page, "zorva_open_conversation", {"chat": "abc"}), {"ok": None})
        conv = app.wait_page(lambda u: "pane=split&chat=abc" in u, what="the conversation")
        conv_wid = next(iter(wait_until(lambda: set(app.x_windows()) - before,
                                        what="the conversation's X window")))
        self.key(app, main_wid, "ctrl+shift+w")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in self.net_state(app, main_wid),
                   what="main to be minimized")
        requests = len(log.events("request"))
        self.key(app, conv_wid, "ctrl+1")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in self.net_state(app, main_wid),
                   what="main to come back")
        wait_until(lambda: app.desktop.run("xdotool", "getactivewindow").stdout.strip()
                   == str(main_wid), what="main to have the focus")
        # Nothing navigated: main still shows the address it had, the conversation its own.
        self.assertEqual(self.url_of(app, lambda u: u.startswith(base + "/salas")),
                         [page[1]])
        self.assertEqual(self.url_of(app, lambda u: "pane=split" in u), [conv[1]])
        self.assertEqual([e["path"] for e in log.events("request")[requests:]
                          if not e["path"].startswith("/__")], [])

    def test_home_before_the_server_is_known_does_nothing(self):
        require("openbox", "xdotool")
        self.desktop.start_window_manager()
        hold = os.path.join(self.tmp, "go")
        env, log = self.project_env(1)
        env["ZORVA_STANDIN_HOLD_UNTIL"] = hold
        app = self.start_app(env=env)
        splash = wait_until(lambda: app.x_windows(), what="the splash")[0]
        wait_until(lambda: log.events("hold"), what="the stand-in to hold its address")
        self.key(app, splash, "ctrl+1")
        time.sleep(1.0)
        self.assertIsNone(app.proc.poll())
        self.assertEqual([p[1] for p in app.pages()], ["zorva://localhost/index.html"])
        open(hold, "w").close()
        main = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        # Once main is there, home from it (already home on its port and path) loads nothing.
        main_wid = wait_until(lambda: [w for w in app.x_windows() if w != splash],
                              what="main's X window")[0]
        requests = len(log.events("request"))
        self.key(app, main_wid, "ctrl+1")
        time.sleep(1.0)
        self.assertEqual(app.evaluate(main, "location.href"), main[1])
        self.assertEqual([e["path"] for e in log.events("request")[requests:]], [])


if __name__ == "__main__":
    unittest.main()
