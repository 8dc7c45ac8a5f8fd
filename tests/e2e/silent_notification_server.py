"""A notification server that takes every Notify call and never answers it, as a
hung desktop service would; GetServerInformation is answered. Run with Debian's
python3 (it needs gi); prints "ready" once it owns the name, and ends on SIGTERM.
With --slow-info, GetServerInformation is answered only after that many seconds, as
by a service that is busy.

    silent_notification_server.py [--slow-info SECONDS]
"""
import signal
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
</interface></node>"""

held = []
info_delay_ms = 0


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetServerInformation":
        def answer():
            invocation.return_value(GLib.Variant("(ssss)", ("silent", "test", "1", "1.2")))
            return False
        if info_delay_ms:
            GLib.timeout_add(info_delay_ms, answer)
        else:
            answer()
    else:
        held.append(invocation)  # never answered


def main():
    global info_delay_ms
    if sys.argv[1:2] == ["--slow-info"]:
        info_delay_ms = int(float(sys.argv[2]) * 1000)
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object("/org/freedesktop/Notifications", info, on_call, None, None)

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                   Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
