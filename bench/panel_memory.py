"""Memory of the application while a terminal panel tab takes a flood of output.

The real application (Xvfb, session bus, the companion stand-in), its main window on a
room page of a project folder with the terminal panel open, exactly as a user has it
(nothing of the benchmark is loaded into the page). The panel's front tab runs `yes`
for MEMORY_SECONDS seconds (typed through the panel's input command), then Ctrl-C; the
figures are sampled every half second before, during and after:

- Pss (/proc/PID/smaps_rollup) of every process of the application: the program
  itself, its web processes and its network process. The shells, `yes` and the
  companion server are not the application's and are left out;
- the figure each sample is compared with is the one taken just before the output
  started (the panel open and idle), not a sample taken while it ran;
- it reports the web processes' peak under the flood against their idle Pss, and
  where they are MEMORY_SECONDS seconds after the output stopped; the same for the whole.

    python3 bench/panel_memory.py          (bench/terminal.sh runs it after its throughput)
Settings: MEMORY_SECONDS (10; the flood, and the wait after it), IDLE_SECONDS (3; idle
samples before the flood). `MEMORY_SECONDS=2 IDLE_SECONDS=1` is the short mode CI runs:
it only has to measure. Exit status 0 when everything was measured, whatever the figures.
"""
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import panel_bench  # noqa: E402  (it puts tests/e2e on the path)
import harness  # noqa: E402

SECONDS = float(os.environ.get("MEMORY_SECONDS", "10"))
IDLE = float(os.environ.get("IDLE_SECONDS", "3"))
STEP = 0.5

FRONT_ID = "Number(document.querySelector('#zorva-term .mt-tab.on').dataset.id)"


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise OSError(f"no Pss for {pid}")


def sample(app):
    """(program, web processes, network process) Pss in KiB, and the web process count."""
    own = pss_kib(app.pid)
    web = net = 0
    count = 0
    for pid in harness.descendants(app.pid):
        try:
            with open(f"/proc/{pid}/comm", encoding="ascii") as f:
                comm = f.read().strip()
            if comm.startswith("WebKitWebProces"):
                web += pss_kib(pid)
                count += 1
            elif comm.startswith("WebKitNetworkPr"):
                net += pss_kib(pid)
        except OSError:
            pass  # a process that ended between the listing and the read
    if count == 0:
        raise AssertionError("the application has no web process to measure")
    return own, web, net, count


def mib(kib):
    return kib / 1024


def series(samples, k):
    return " ".join(f"{mib(s[k]):.0f}" for s in samples)


def main():
    t = panel_bench.Bench()
    t.setUp()
    try:
        project = os.path.join(t.tmp, "project")
        os.makedirs(project)
        app, page = panel_bench.open_panel(t, project, instrument=False)
        tab = app.evaluate(page, FRONT_ID)
        rows = f"document.querySelector({json.dumps(panel_bench.PANEL_ROWS)}).textContent"
        # The shell is up once its prompt is drawn; then the page is left alone.
        harness.wait_until(lambda: app.evaluate(page, rows).strip(), timeout=30, what="the shell's prompt")

        idle = []
        end = time.monotonic() + IDLE
        while True:
            idle.append(sample(app))
            if time.monotonic() >= end:
                break
            time.sleep(STEP)
        before = idle[-1]

        app.evaluate(page, f"__zorvaBridge.invoke('zorva_term_input', {{id: {tab}, data: 'yes\\r'}})",
                     await_promise=True)
        flood = []
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            time.sleep(STEP)
            flood.append(sample(app))
        # It measured only if the flood reached the emulator.
        harness.wait_until(lambda: "yyyyyyyy" in app.evaluate(page, rows).replace("\u00a0", ""),
                           timeout=10, what="the output of yes in the panel")
        app.evaluate(page, f"__zorvaBridge.invoke('zorva_term_input', {{id: {tab}, data: '\\u0003'}})",
                     await_promise=True)
        stopped = time.monotonic()
        after = []
        while time.monotonic() < stopped + SECONDS:
            time.sleep(STEP)
            after.append(sample(app))
        last = after[-1]

        total = [s[0] + s[1] + s[2] for s in idle + flood + after]
        peak_web = max(s[1] for s in flood + after)
        peak_total = max(total)
        before_total = sum(before[:3])
        last_total = sum(last[:3])
        print(f"panel memory: a real panel tab, yes for {SECONDS:g} s, sampled every {STEP:g} s; "
              f"{before[3]} web process(es)", flush=True)
        print(f"panel memory: web processes (MiB): idle {series(idle, 1)} | yes {series(flood, 1)} | "
              f"after {series(after, 1)}")
        print(f"panel memory: program (MiB): idle {series(idle, 0)} | yes {series(flood, 0)} | "
              f"after {series(after, 0)}")
        print(f"panel memory: network process (MiB): idle {mib(before[2]):.0f}, peak "
              f"{mib(max(s[2] for s in flood + after)):.0f}, last {mib(last[2]):.0f}")
        print(f"panel memory: web processes: idle {mib(before[1]):.0f} MiB, peak {mib(peak_web):.0f} MiB "
              f"({peak_web / before[1]:.2f} x idle; goal <= 1.5), {SECONDS:g} s after {mib(last[1]):.0f} MiB "
              f"({mib(last[1] - before[1]):+.0f} MiB; goal within 20)")
        print(f"panel memory: all of the application: idle {mib(before_total):.0f} MiB, peak "
              f"{mib(peak_total):.0f} MiB ({peak_total / before_total:.2f} x idle), {SECONDS:g} s after "
              f"{mib(last_total):.0f} MiB ({mib(last_total - before_total):+.0f} MiB); median under yes "
              f"{mib(statistics.median(total[len(idle):len(idle) + len(flood)])):.0f} MiB", flush=True)
    finally:
        t.doCleanups()


if __name__ == "__main__":
    main()
