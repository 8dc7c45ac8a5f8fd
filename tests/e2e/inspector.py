"""A small client for WebKit's remote inspector, used to read what a page shows.

WebKitGTK serves its remote inspector when WEBKIT_INSPECTOR_HTTP_SERVER names an
address; the product itself has no switch for it. The page list is an HTML page; each
page is reached over a WebSocket that speaks the inspector protocol, multiplexed
through the Target domain.
"""
import base64
import html
import json
import os
import re
import socket
import struct
import time
import urllib.request


def list_pages(port):
    """[(title, url, socket_path)] of the inspectable pages."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as r:
        body = r.read().decode("utf-8", "replace")
    pages = []
    for row in re.findall(r"<tr>(.*?)</tr>", body, re.S):
        name = re.search(r'class="targetname">(.*?)</div>', row, re.S)
        url = re.search(r'class="targeturl">(.*?)</div>', row, re.S)
        sock = re.search(r"/socket/[^'\"]+", row)
        if name and url and sock:
            pages.append((html.unescape(name.group(1)), html.unescape(url.group(1)), sock.group(0)))
    return pages


class WebSocket:
    def __init__(self, port, path, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("inspector closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(head.decode("latin-1"))

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        n = len(data)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("inspector closed the connection")
            buf += chunk
        return buf

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exact(8))[0]
            if b1 & 0x80:
                mask = self._exact(4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._exact(n)))
            else:
                payload = self._exact(n)
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise ConnectionError("inspector closed the connection")
            if opcode in (0x9, 0xA):
                continue
            message += payload
            if b0 & 0x80:
                return message.decode("utf-8", "replace")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class PageSession:
    """One inspector connection to one page; evaluate() runs script in it."""

    def __init__(self, port, socket_path):
        self.ws = WebSocket(port, socket_path)
        self.next_id = 1
        self.target = None
        deadline = time.time() + 10
        while self.target is None and time.time() < deadline:
            msg = json.loads(self.ws.recv())
            if msg.get("method") == "Target.targetCreated":
                self.target = msg["params"]["targetInfo"]["targetId"]
        if self.target is None:
            raise TimeoutError("the inspector announced no page target")

    def call(self, method, params=None, timeout=10):
        inner_id = self.next_id
        self.next_id += 1
        inner = json.dumps({"id": inner_id, "method": method, "params": params or {}})
        outer_id = self.next_id
        self.next_id += 1
        self.ws.send(json.dumps({"id": outer_id, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": inner}}))
        self.ws.sock.settimeout(timeout)
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("method") == "Target.dispatchMessageFromTarget":
                reply = json.loads(msg["params"]["message"])
                if reply.get("id") == inner_id:
                    if "error" in reply:
                        raise RuntimeError(reply["error"])
                    return reply["result"]

    def evaluate(self, expression, await_promise=False):
        """The JSON value of an expression evaluated in the page."""
        if not await_promise:
            result = self.call("Runtime.evaluate",
                               {"expression": f"JSON.stringify(({expression}))",
                                "returnByValue": True})
        else:
            # WebKit's protocol awaits a promise in a second step.
            made = self.call("Runtime.evaluate",
                             {"expression": f"(async () => JSON.stringify(await ({expression})))()"})
            if made.get("wasThrown"):
                raise RuntimeError(made["result"].get("description", "script error"))
            result = self.call("Runtime.awaitPromise",
                               {"promiseObjectId": made["result"]["objectId"],
                                "returnByValue": True}, timeout=60)
        if result.get("wasThrown"):
            raise RuntimeError(result["result"].get("description", "script error"))
        value = result["result"].get("value")
        return None if value is None else json.loads(value)

    def close(self):
        self.ws.close()
