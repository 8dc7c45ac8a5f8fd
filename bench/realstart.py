"""Real-start benchmark (run through bench/realstart.sh, which gives it a private X
display and session bus): from launch to the main window's first request of the
companion server's page, for the application and for two baselines that start the
same server (tests/fixtures/companion) themselves:

  app         build/zorva-app
  probe       build/bench/realstart_baseline probe     (one login-shell probe first)
  no-probe    build/bench/realstart_baseline no-probe  (the search path of its own
                                                        environment)

Also from launch to node's first output line, as each program copies it to its own
standard output (the application and the baselines alike copy every line at once).

The clock starts just before the program is started. The end is the time the server
itself logs for the first request of the page ("request" event of the stand-in's log,
milliseconds since the epoch, the same clock), so polling adds nothing to the figure.
Runs alternate between the three programs (the order rotates every round) after
warm-up runs of each; each run gets a fresh HOME with its XDG folders, and ends with
SIGTERM to the program and everything it started.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
APP = os.path.join(BUILD, "zorva-app")
BASE = os.path.join(BUILD, "bench", "realstart_baseline")
COMPANION = os.path.join(ROOT, "tests", "fixtures", "companion")
RUNS = int(os.environ.get("RUNS", "11"))
WARMUP = int(os.environ.get("WARMUP", "1"))
TIMEOUT = float(os.environ.get("TIMEOUT_S", "60"))
GOAL = os.environ.get("GOAL", "1.15")
KINDS = ("app", "probe", "no-probe")


def command(kind):
    if kind == "app":
        return [APP]
    return [BASE, kind, COMPANION]


def read_log(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def first_page_request(events):
    start = next((e for e in events if e.get("ev") == "start"), None)
    if not start:
        return None
    for e in events:
        if e.get("ev") == "request" and e.get("port") == start["port"]:
            return e
    return None


def stop(proc):
    """SIGTERM to the program's group, then SIGKILL to what is left of it."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_once(kind, work, tag):
    home = tempfile.mkdtemp(prefix=f"{tag}-", dir=work)
    log = os.path.join(home, "standin.jsonl")
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "ZORVA_SOURCE": COMPANION,
        "ZORVA_STANDIN_LOG": log,
        "TMPDIR": home,
        "SHELL": env.get("SHELL") or "/bin/bash",
    })
    first_line = {}
    err = open(os.path.join(work, f"{tag}.err"), "w")
    t0 = time.time()
    proc = subprocess.Popen(command(kind), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=err, cwd=home, start_new_session=True)

    def read_lines():
        for _ in proc.stdout:
            first_line.setdefault("t", time.time())

    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()
    request = None
    deadline = time.monotonic() + TIMEOUT
    try:
        while request is None:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{tag}: no page request within {TIMEOUT} s")
            if proc.poll() is not None:
                raise RuntimeError(f"{tag}: the program ended first ({proc.returncode})")
            time.sleep(0.01)
            request = first_page_request(read_log(log))
    finally:
        stop(proc)
        reader.join(5)
        proc.stdout.close()
        err.close()
    shutil.rmtree(home, ignore_errors=True)
    if "t" not in first_line:
        raise RuntimeError(f"{tag}: no output line")
    return (request["t"] - t0 * 1000.0, (first_line["t"] - t0) * 1000.0)


def spread(values):
    values = sorted(values)
    q = statistics.quantiles(values, n=10, method="inclusive")
    return f"median {statistics.median(values):.0f} ms (p10 {q[0]:.0f}, p90 {q[-1]:.0f}, " \
           f"min {values[0]:.0f}, max {values[-1]:.0f})"


def main():
    for path in (APP, BASE):
        if not os.access(path, os.X_OK):
            sys.exit(f"realstart: {path} is missing: build it first (dev/build.sh)")
    if shutil.which("node") is None:
        sys.exit("realstart: node is needed")
    work = tempfile.mkdtemp(prefix="zorva-realstart-")
    page = {k: [] for k in KINDS}
    node = {k: [] for k in KINDS}
    try:
        for i in range(WARMUP):
            for kind in KINDS:
                run_once(kind, work, f"warm-{kind}-{i}")
        for i in range(RUNS):
            order = KINDS[i % 3:] + KINDS[:i % 3]
            for kind in order:
                p, n = run_once(kind, work, f"{kind}-{i}")
                page[kind].append(p)
                node[kind].append(n)
    finally:
        if os.environ.get("KEEP_WORK") == "1":
            print(f"realstart: logs kept in {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    for kind in KINDS:
        print(f"realstart: {kind:8} page request runs (ms): {' '.join(f'{v:.0f}' for v in page[kind])}")
        print(f"realstart: {kind:8} node's first line runs (ms): {' '.join(f'{v:.0f}' for v in node[kind])}")
    for kind in KINDS:
        print(f"realstart: {kind:8} launch -> page request: {spread(page[kind])}")
        print(f"realstart: {kind:8} launch -> node's first line: {spread(node[kind])}")
    app = statistics.median(page["app"])
    for base in ("probe", "no-probe"):
        b = statistics.median(page[base])
        n = statistics.median(node["app"]) / statistics.median(node[base])
        print(f"realstart: app against {base}: page request ratio {app / b:.2f}"
              f"{' (goal <= ' + GOAL + ')' if base == 'probe' else ''}, node's first line ratio {n:.2f}")


if __name__ == "__main__":
    main()
