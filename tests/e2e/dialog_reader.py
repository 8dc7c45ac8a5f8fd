"""Reads the dialogs a program shows through the accessibility bus, as a screen
reader would: each dialog's size, texts and buttons with their place on screen.

Run as its own process with the test's DISPLAY and DBUS_SESSION_BUS_ADDRESS (the
accessibility library binds to the session bus it finds when it starts):

    python3 dialog_reader.py PID

prints {"registered": whether the process is on the accessibility bus at all,
"dialogs": the list of its dialogs}.
"""
import json
import sys

import pyatspi

DIALOG_ROLES = {pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG}


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    for i in range(node.childCount):
        try:
            yield from walk(node.getChildAtIndex(i), depth + 1)
        except Exception:
            continue


def dialogs_of(pid):
    found = []
    registered = False
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        registered = True
        for win in app:
            try:
                if win.getRole() not in DIALOG_ROLES:
                    continue
                if not win.getState().contains(pyatspi.STATE_SHOWING):
                    continue
            except Exception:
                continue
            texts, buttons = [], []
            for node in walk(win):
                role = node.getRole()
                if role == pyatspi.ROLE_LABEL and node.name:
                    texts.append(node.name)
                elif role == pyatspi.ROLE_PUSH_BUTTON:
                    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    buttons.append({"name": node.name, "x": box.x, "y": box.y,
                                    "width": box.width, "height": box.height})
            box = win.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            found.append({"texts": texts, "buttons": buttons,
                          "width": box.width, "height": box.height})
    return {"registered": registered, "dialogs": found}


if __name__ == "__main__":
    print(json.dumps(dialogs_of(int(sys.argv[1]))))
