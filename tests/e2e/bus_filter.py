#!/usr/bin/env python3
"""A session bus that does not answer one question, for tests: listens on a Unix
socket and relays every connection to the real bus, except that a message from the
client that asks NameHasOwner about org.kde.StatusNotifierWatcher is swallowed, so
its caller waits for an answer that never comes. Every swallowed call is recorded
as a JSON line with its time in the log file, and so is the next message of the same
connection: the moment its caller gave up waiting and went on.

    bus_filter.py <real bus address> <socket path> <log file>

Prints "ready" on standard output once it listens.
"""
import json
import os
import socket
import struct
import sys
import threading
import time

DROP = (b"NameHasOwner", b"org.kde.StatusNotifierWatcher")
MAX_MESSAGE = 128 * 1024 * 1024  # the bus's own limit


def connect_real(address):
    for part in address.split(";"):
        kind, _, rest = part.partition(":")
        fields = dict(kv.split("=", 1) for kv in rest.split(",") if "=" in kv)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if kind == "unix" and "path" in fields:
            s.connect(fields["path"])
            return s
        if kind == "unix" and "abstract" in fields:
            s.connect("\0" + fields["abstract"])
            return s
    raise SystemExit(f"bus_filter: cannot use the bus address {address}")


def message_length(buf):
    """Length of the first whole message in buf, or None while it is incomplete."""
    if len(buf) < 16:
        return None
    order = "<" if buf[0:1] == b"l" else ">"
    body_len, = struct.unpack(order + "I", buf[4:8])
    fields_len, = struct.unpack(order + "I", buf[12:16])
    total = 16 + ((fields_len + 7) & ~7) + body_len
    if total > MAX_MESSAGE:
        raise ValueError("message too long")
    return total if len(buf) >= total else None


def shut(*sockets):
    """Ends both directions of a relayed connection."""
    for s in sockets:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def record(log_path, entry):
    with open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def client_to_bus(client, bus, log_path):
    authenticated = False
    waiting = False
    buf = b""
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            buf += data
            if not authenticated:
                # The line-based authentication ends with BEGIN; messages follow.
                end = buf.find(b"BEGIN\r\n")
                if end < 0:
                    bus.sendall(buf)
                    buf = b""
                    continue
                bus.sendall(buf[:end + 7])
                buf = buf[end + 7:]
                authenticated = True
            while True:
                n = message_length(buf)
                if n is None:
                    break
                msg, buf = buf[:n], buf[n:]
                if all(word in msg for word in DROP):
                    record(log_path, {"dropped": "NameHasOwner", "t": time.time()})
                    waiting = True
                    continue
                if waiting:
                    # The caller got on with its work: its next message.
                    record(log_path, {"resumed": True, "t": time.time()})
                    waiting = False
                bus.sendall(msg)
    except (OSError, ValueError):
        pass
    finally:
        shut(client, bus)


def bus_to_client(bus, client):
    try:
        while True:
            data = bus.recv(65536)
            if not data:
                break
            client.sendall(data)
    except OSError:
        pass
    finally:
        shut(client, bus)


def main():
    real, path, log_path = sys.argv[1:4]
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    print("ready", flush=True)
    while True:
        client, _ = server.accept()
        bus = connect_real(real)
        threading.Thread(target=client_to_bus, args=(client, bus, log_path), daemon=True).start()
        threading.Thread(target=bus_to_client, args=(bus, client), daemon=True).start()


if __name__ == "__main__":
    main()
