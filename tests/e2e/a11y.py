"""Reads and drives the application's windows through the accessibility bus, as a
screen reader would. Runs as a program of its own (Debian's python3, which has the
AT-SPI bindings) in the test desktop's environment, so that it reaches that desktop's
bus; prints JSON.

  a11y.py menus PID          -> [{"window": title, "menus": [{"label", "items": [
                                   {"label", "shortcut"} or {"separator": true}]}]}]
  a11y.py click PID TITLE SUBMENU ITEM
                             -> clicks the item of the window titled TITLE
  a11y.py texts PID          -> [{"window": title, "role": role, "texts": [...]}] of
                                every top-level window's labels
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def children(node):
    out = []
    for i in range(node.get_child_count()):
        c = node.get_child_at_index(i)
        if c is not None:
            out.append(c)
    return out


def find(node, role, depth=0):
    if node.get_role() == role:
        return node
    if depth > 12:
        return None
    for c in children(node):
        hit = find(c, role, depth + 1)
        if hit is not None:
            return hit
    return None


def shortcut(node):
    action = node.get_action_iface()
    if action is None or action.get_n_actions() == 0:
        return ""
    # "<mnemonic>;<sequence>;<shortcut>"
    return action.get_key_binding(0).split(";")[-1]


def menus_of(frame):
    bar = find(frame, Atspi.Role.MENU_BAR)
    if bar is None:
        return None
    out = []
    for top in children(bar):
        items = []
        for item in children(top):
            if item.get_role() == Atspi.Role.SEPARATOR:
                items.append({"separator": True})
            else:
                items.append({"label": item.get_name(), "shortcut": shortcut(item)})
        out.append({"label": top.get_name(), "items": items})
    return out


def texts(node, depth=0, out=None):
    out = [] if out is None else out
    if node.get_role() == Atspi.Role.LABEL:
        out.append(node.get_name())
    if depth < 20:
        for c in children(node):
            texts(c, depth + 1, out)
    return out


def wait_app(pid):
    deadline = time.time() + 20
    while time.time() < deadline:
        app = application(pid)
        if app is not None and app.get_child_count() > 0:
            return app
        time.sleep(0.2)
    raise SystemExit(f"no accessible application with pid {pid}")


def main():
    mode, pid = sys.argv[1], int(sys.argv[2])
    # The library's own time limit for an answer (under a second) is too short for a
    # busy machine: wait as long as the test would.
    Atspi.set_timeout(20000, 60000)
    app = wait_app(pid)
    if mode == "menus":
        print(json.dumps([{"window": f.get_name(), "menus": menus_of(f)} for f in children(app)]))
    elif mode == "texts":
        print(json.dumps([{"window": f.get_name(), "role": f.get_role_name(), "texts": texts(f)}
                          for f in children(app)]))
    elif mode == "click":
        title, submenu, label = sys.argv[3:6]
        for frame in children(app):
            if frame.get_name() != title:
                continue
            bar = find(frame, Atspi.Role.MENU_BAR)
            for top in children(bar) if bar else []:
                if top.get_name() != submenu:
                    continue
                for item in children(top):
                    if item.get_name() == label:
                        item.get_action_iface().do_action(0)
                        print(json.dumps({"clicked": label}))
                        return
        raise SystemExit(f"no item {submenu} > {label} in a window titled {title!r}")
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
