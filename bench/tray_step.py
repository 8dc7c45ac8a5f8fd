#!/usr/bin/env python3
"""The tray step's cost on the main thread before the splash: build/bench/tray_step_bench
(the application built as the real one is, its set-up hook running the tray step alone)
in many fresh processes, each with a fresh HOME and run-time folder, and the medians of
the step's wall-clock time and of the main thread's CPU time during it.

Given a second program (the same bench built from another tree), the two alternate run
by run, the order swapped every other pair, and the ratio of the medians is printed.

    xvfb-run -a dbus-run-session -- python3 bench/tray_step.py [RUNS] [PROGRAM [OTHER]]

With THEME_FIRST=1 GTK's theme is set up before the clock starts (see the program).

A measurement, not a test: exit 0 whenever every run gave its figures.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def one_run(program):
    home = tempfile.mkdtemp(prefix="zorva-tray-bench-")
    try:
        run = os.path.join(home, "run")
        os.makedirs(run, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, XDG_CACHE_HOME=os.path.join(home, "cache"),
                   NO_AT_BRIDGE="1")
        r = subprocess.run([program], env=env, capture_output=True, text=True, timeout=60)
        for line in r.stderr.splitlines():
            if line.startswith("{\"wall_us\""):
                return json.loads(line)
        raise SystemExit(f"tray_step: {program} gave no figures: {r.stderr[-2000:]}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def summary(name, runs):
    wall = [r["wall_us"] / 1000 for r in runs]
    cpu = [r["main_cpu_us"] / 1000 for r in runs]
    print(f"tray_step: {name}: wall median {statistics.median(wall):.2f} ms "
          f"(min {min(wall):.2f}, max {max(wall):.2f}); main-thread CPU median "
          f"{statistics.median(cpu):.2f} ms (min {min(cpu):.2f}, max {max(cpu):.2f})")
    return statistics.median(wall), statistics.median(cpu)


def main():
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise SystemExit("tray_step: run it under xvfb-run and dbus-run-session")
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    programs = sys.argv[2:] or [os.path.join(ROOT, "build", "bench", "tray_step_bench")]
    for p in programs:
        one_run(p)  # warm-up: the page cache holds the libraries for every later run
    results = {p: [] for p in programs}
    for i in range(runs):
        order = programs if i % 2 == 0 else list(reversed(programs))
        for p in order:
            results[p].append(one_run(p))
    medians = [summary(p, results[p]) for p in programs]
    if len(programs) == 2:
        (wa, ca), (wb, cb) = medians
        print(f"tray_step: first / second: wall {wa / wb:.2f}, main-thread CPU {ca / cb:.2f}")


if __name__ == "__main__":
    main()
