"""Shared pieces of the end-to-end tests: a private X display and session bus for each
test case, the real binary started with a temporary HOME, windows read from X, pages
read through WebKit's remote inspector, and the companion stand-in's log.

Every process a test starts is ended by the test's clean-up.
"""
import fcntl
import http.server
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import inspector

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
APP_BIN = os.environ.get("ZORVA_APP_BIN", os.path.join(ROOT, "build", "zorva-app"))
FIXTURES = os.environ.get("ZORVA_FIXTURES", os.path.join(ROOT, "tests", "fixtures"))
COMPANION = os.path.join(FIXTURES, "companion")
# A session bus that activates no service: see the file.
BUS_CONFIG = os.path.join(HERE, "session_bus.conf")


def require(*programs):
    for p in programs:
        if shutil.which(p) is None:
            raise AssertionError(f"{p} is needed by this test and is missing; run dev/setup.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# WebKit's inspector listens on the port it is given and cannot report one the system
# chose. Its ports come from below the range the system hands out for port 0 (where
# the stand-in's servers, every other listener of the tests and every outgoing
# connection get theirs), and each is held by a lock file while its application runs,
# so that tests running side by side never pick the same one.
INSPECTOR_PORTS = range(20000, 32000)
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "zorva-e2e-inspector-ports")


def system_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            low, high = (int(v) for v in f.read().split())
            return range(low, high + 1)
    except (OSError, ValueError):
        return range(32768, 61000)


def reserve_inspector_port():
    """(port, lock descriptor): a port nobody listens on that no other test of this
    machine will take until the descriptor is closed."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    system = system_port_range()
    ports = [p for p in INSPECTOR_PORTS if p not in system] or list(INSPECTOR_PORTS)
    random.shuffle(ports)
    for port in ports:
        fd = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))  # free now (a program outside the tests may hold it)
            return port, fd
        except OSError:
            os.close(fd)
    raise AssertionError(f"no free inspector port in {INSPECTOR_PORTS}")


# While a page attacks, another window keeps asking, and the slowest answer it gets
# must stay under this. A machine under load answers in tens of milliseconds; the
# attacks held such calls for many seconds. The sanitizer build copies and checks
# every byte several times slower: it gets three times the bound.
MAIN_BOUND_MS = 2000 * (3 if "ASAN_OPTIONS" in os.environ else 1)


def wait_until(predicate, timeout=20.0, interval=0.1, what="condition"):
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what} (last: {last!r})")


def descendants(pid):
    """Pids of every living process below pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            state = stat[stat.rindex(")") + 2:].split()[0]
        except (OSError, ValueError, IndexError):
            continue
        if state != "Z":
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def web_processes(app):
    """Pids of the application's web processes."""
    found = []
    for pid in descendants(app.pid):
        try:
            with open(f"/proc/{pid}/comm", encoding="ascii") as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(pid)
        except OSError:
            pass
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rindex(")") + 2] != "Z"
    except OSError:
        return False


class Desktop:
    """A private Xvfb display and session bus."""

    def __init__(self):
        require("Xvfb", "dbus-daemon", "xdotool", "xwininfo")
        self.procs = []
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24",
                                 "-nolisten", "tcp"], pass_fds=(w,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = f":{number}"
        # The bus starts one service on demand, the accessibility bus (GTK asks for
        # it; tests read menus and dialogs through it), from the machine's own
        # service file; the configuration lists no other service folder.
        self.conf_dir = tempfile.mkdtemp(prefix="zorva-bus-")
        services = os.path.join(self.conf_dir, "services")
        os.makedirs(services)
        a11y = "/usr/share/dbus-1/services/org.a11y.Bus.service"
        if os.path.exists(a11y):
            os.symlink(a11y, os.path.join(services, "org.a11y.Bus.service"))
        with open(BUS_CONFIG) as f:
            conf = f.read().replace("</busconfig>", f"  <servicedir>{services}</servicedir>\n</busconfig>")
        conf_path = os.path.join(self.conf_dir, "session_bus.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        # What the bus starts inherits its environment. The accessibility bus marks
        # its address on the root window of DISPLAY and names its socket after the
        # display's number in the runtime folder: with the test runner's own DISPLAY
        # (xvfb-run's), tests running side by side overwrote each other's mark, and
        # the registry then joined another test's bus and never answered on this one.
        # So the bus gets this desktop's display and a runtime folder of its own.
        self.runtime = tempfile.mkdtemp(prefix="zorva-run-")
        bus_env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=self.runtime)
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={conf_path}", "--nofork",
                                "--print-address=1"], env=bus_env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        if not self.bus_address:
            raise AssertionError("dbus-daemon did not start")
        self.wm = None

    def env(self):
        return {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address}

    def start_window_manager(self):
        require("openbox")
        env = dict(os.environ, **self.env())
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.wm)
        time.sleep(0.5)

    def run(self, *args, **kw):
        env = dict(os.environ, **self.env())
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=30, **kw)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self._end_started_by_bus()
        shutil.rmtree(self.conf_dir, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def _end_started_by_bus(self):
        """Ends what the bus started (the accessibility bus and its registry), which
        would otherwise outlive the bus for a while on a busy machine."""
        marker = f"XDG_RUNTIME_DIR={self.runtime}".encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        os.kill(int(entry), signal.SIGTERM)
            except OSError:
                pass


class App:
    """The real binary, with HOME in a temporary folder."""

    def __init__(self, desktop, tmp, env=None, source=COMPANION, name="app", binary=APP_BIN,
                 wrap=None, argv=None):
        self.desktop = desktop
        self.name = name
        self.inspector_port, self._port_lock = reserve_inspector_port()
        self.home = os.path.join(tmp, name + "-home")
        os.makedirs(self.home, exist_ok=True)
        self.stdout_path = os.path.join(tmp, name + ".out")
        self.stderr_path = os.path.join(tmp, name + ".err")
        full = dict(os.environ)
        for k in [k for k in full if k.startswith("ZORVA_STANDIN_")]:
            del full[k]
        full.update(desktop.env())
        full.update({
            "HOME": self.home,
            "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{self.inspector_port}",
            "NO_AT_BRIDGE": "1",
            # The stand-in's room folders land here and go with the test.
            "TMPDIR": tmp,
        })
        if source is not None:
            full["ZORVA_SOURCE"] = source
        full.update(env or {})
        full = {k: v for k, v in full.items() if v is not None}
        self.env = full
        self.out = open(self.stdout_path, "w")
        self.err = open(self.stderr_path, "w")
        # wrap: a program that sets something up and then executes the binary in
        # its own process (so the pid stays the application's); argv: the whole
        # command line, when the program takes arguments.
        self.proc = subprocess.Popen(list(wrap or []) + (argv or [binary]), env=full, stdout=self.out,
                                     stderr=self.err,
                                     stdin=subprocess.DEVNULL, cwd=self.home)
        self.pid = self.proc.pid
        self._sessions = {}

    # ----- X windows
    def x_windows(self, title="ZORVA"):
        r = self.desktop.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.pid),
                             "--name", f"^{title}$")
        return [int(w) for w in r.stdout.split()]

    def geometry(self, wid):
        r = self.desktop.run("xwininfo", "-id", str(wid))
        info = {}
        for line in r.stdout.splitlines():
            line = line.strip()
            if line.startswith("Width:"):
                info["width"] = int(line.split()[1])
            elif line.startswith("Height:"):
                info["height"] = int(line.split()[1])
            elif line.startswith("Map State:"):
                info["map_state"] = line.split()[2]
        return info

    def size_hints(self, wid):
        r = self.desktop.run("xprop", "-id", str(wid), "WM_NORMAL_HINTS")
        return r.stdout

    # ----- pages
    def pages(self):
        try:
            return inspector.list_pages(self.inspector_port)
        except OSError:
            return []

    def wait_page(self, predicate, timeout=30, what="page"):
        """The first page (title, url, socket) whose url satisfies predicate."""
        def find():
            for p in self.pages():
                if predicate(p[1]):
                    return p
            return None
        return wait_until(find, timeout=timeout, what=what)

    def session(self, page):
        # The inspector serves one client per page at a time: keep one connection.
        s = self._sessions.get(page[2])
        if s is None:
            s = inspector.PageSession(self.inspector_port, page[2])
            self._sessions[page[2]] = s
        return s

    def evaluate(self, page, expression, await_promise=False):
        try:
            return self.session(page).evaluate(expression, await_promise=await_promise)
        except (ConnectionError, OSError):
            # The inspector now and then drops a connection when another page of the
            # process goes away; the page itself is still there: connect again.
            stale = self._sessions.pop(page[2], None)
            if stale:
                stale.close()
            return self.session(page).evaluate(expression, await_promise=await_promise)

    # ----- output
    def stdout_text(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr_text(self):
        # Also read after close, so a failed start can still show why.
        if not self.err.closed:
            self.err.flush()
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # ----- ending
    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        return self.proc.wait(timeout)

    def close(self):
        for sess in self._sessions.values():
            sess.close()
        self._sessions.clear()
        tree = descendants(self.pid) if self.proc.poll() is None else []
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pid in tree:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.out.close()
        self.err.close()
        if self._port_lock is not None:
            os.close(self._port_lock)
            self._port_lock = None


class StandinLog:
    """The companion stand-in's JSON-lines log."""

    def __init__(self, path):
        self.path = path

    def events(self, ev=None):
        try:
            with open(self.path, encoding="utf-8") as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in lines if ev is None or e.get("ev") == ev]


class PlainPage(http.server.BaseHTTPRequestHandler):
    """A page on 127.0.0.1 that belongs to no project."""

    def do_GET(self):
        body = b"<!doctype html><html><head><title>plain</title></head><body>plain</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class E2ETest(unittest.TestCase):
    """Each test gets its own display, bus and temporary folder."""

    def setUp(self):
        require("node")
        if not os.access(APP_BIN, os.X_OK):
            raise AssertionError(f"the application binary is missing: {APP_BIN}")
        self.tmp = tempfile.mkdtemp(prefix="zorva-e2e-")
        self.desktop = Desktop()
        self.apps = []
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = result is not None and any(
            t is self for t, _ in getattr(result, "errors", []) + getattr(result, "failures", []))
        if failed:
            # A failed case shows what its programs said: on a CI machine that is
            # often all there is to go on.
            for a in self.apps:
                sys.stderr.write(f"---- {a.name}: pid {a.pid}, exit status {a.proc.poll()}, "
                                 f"last of its stderr:\n{a.stderr_text()[-3000:]}\n")
        for a in self.apps:
            a.close()
        self.desktop.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_app(self, env=None, source=COMPANION, name="app", binary=APP_BIN, wrap=None, argv=None):
        app = App(self.desktop, self.tmp, env=env, source=source, name=name, binary=binary, wrap=wrap,
                  argv=argv)
        self.apps.append(app)
        return app

    def plain_server(self, handler=PlainPage, host="127.0.0.1"):
        """The port of a web server on `host` that is no project (its pages served by
        `handler`); stopped at clean-up."""
        server = http.server.ThreadingHTTPServer((host, 0), handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()

        def stop():
            server.shutdown()
            server.server_close()
            thread.join()
        self.addCleanup(stop)
        return server.server_address[1]

    def project_env(self, rooms=1, bash=False):
        """The stand-in's environment with `rooms` project folders (project-0, ...) in the
        temporary folder. With bash, terminal shells are bash, and as login shells they
        run no profile of the machine's (HOME is the test's already)."""
        roots = []
        for i in range(rooms):
            root = os.path.join(self.tmp, f"project-{i}")
            os.makedirs(root)
            roots.append(root)
        env, log = self.standin_env(room_roots=":".join(roots))
        if bash:
            self.bash_shells(env)
        return env, log

    def bash_shells(self, env):
        """Makes bash the shell of every session in `env`; as login shells they run no
        profile of the machine's (HOME is the test's already)."""
        env["SHELL"] = "/bin/bash"
        empty = os.path.join(self.tmp, "empty-env")
        if not os.path.exists(empty):
            open(empty, "w").close()
        env["ENV"] = empty
        env["BASH_ENV"] = empty

    def standin_env(self, **scenario):
        """Environment for the stand-in: its log file plus scenario variables."""
        log = os.path.join(self.tmp, "standin.log")
        env = {"ZORVA_STANDIN_LOG": log}
        for k, v in scenario.items():
            env["ZORVA_STANDIN_" + k.upper()] = str(v)
        return env, StandinLog(log)
