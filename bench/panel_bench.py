"""The terminal panel, end to end with rendering, in the real application under Xvfb.

1. Throughput: `cat` of a large text file in a panel tab, from the command's input to
   xterm.js having parsed every byte up to a mark echoed after the file, against
   (a) xterm.js writing the same bytes in the same page with no transport (the page's
       own ceiling) and
   (b) a peer stack built as web terminals usually are (node-pty and a ws WebSocket,
       bench/peer/server.mjs), feeding xterm.js in the same WebKitGTK window.
   The three alternate in each repetition; medians and spread are printed.
2. Keystroke to echo: real keys (xdotool) into the panel's front tab, from the page's
   keydown event to the echoed character showing in the emulator's rows, with the
   page otherwise idle and while another tab of the page runs `yes`; the peer's page
   the same way (its emulator, and a second one of its page running `yes`), the two
   sides alternating in blocks of keys.

The emulators are watched from outside the product: the benchmark loads the same
library texts into the page first and hands the panel a Terminal subclass that
reports the parse of the chunk holding the mark. Nothing of this is in the product.

    python3 bench/panel_bench.py          (bench/panel.sh builds what it needs first)
Settings: MIB (50), RUNS (5), KEYS (60 per side and condition), PEER_DIR (node_modules
of the peer stack). `MIB=1 RUNS=1 KEYS=4` is the short mode CI runs: it only has to
measure. Exit status 0 when everything was measured, whatever the figures.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
os.environ.setdefault("ZORVA_APP_BIN", os.path.join(BUILD, "zorva-app"))

import harness  # noqa: E402

MIB = int(os.environ.get("MIB", "50"))
RUNS = int(os.environ.get("RUNS", "5"))
KEYS = int(os.environ.get("KEYS", "60"))
PEER_DIR = os.environ.get("PEER_DIR", os.path.join(BUILD, "bench-peer"))
XTERM_DIR = os.path.join(BUILD, "dist", "vendor", "xterm")
MARK = "ZORVA-BENCH-DONE"
# The command echoes the mark split, so only its output holds it whole.
COMMAND = "cat {path}; echo ZORVA-BENCH\"\"-DONE\r"

# One line of the file; the same text is made in the page for the ceiling.
LINE_JS = "(i) => String(i).padStart(8, '0') + ' the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnop'"


def line_py(i):
    return str(i).rjust(8, "0") + " the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnop"


INSTRUMENT = """(() => {
  if (window.bench) return 1;
  const src = window.__zorvaXtermSource;
  const style = document.createElement('style'); style.textContent = src.css; document.head.appendChild(style);
  for (const t of [src.js, src.fit]) { const s = document.createElement('script'); s.textContent = t; document.head.appendChild(s); }
  const Base = window.Terminal;
  window.bench = {terms: [], watch: null, keys: [], arrivals: [], pending: null, typed: '',
                  decoder: new TextDecoder()};
  window.Terminal = class extends Base {
    constructor(options) { super(options); bench.terms.push(this); }
    write(data, cb) {
      const p = bench.pending;
      if (p && p.arrived === null && this === bench.terms[bench.frontIndex]) p.arrived = performance.now();
      const w = bench.watch;
      if (w && w.term === this && !w.seen) {
        // The panel writes its output as bytes: only their end is decoded.
        const text = typeof data === 'string' ? data : bench.decoder.decode(data.subarray(-160));
        w.tail = (w.tail + text).slice(-128);
        if (w.tail.includes(w.mark)) {
          w.seen = true;
          return super.write(data, () => { w.done(performance.now() - w.t0); if (cb) cb(); });
        }
      }
      return super.write(data, cb);
    }
  };
  return 1;
})()"""

# Runs the command in the front tab through the panel's own input path.
PRODUCT_RUN = """(() => new Promise((done) => {
  const id = Number(document.querySelector('#zorva-term .mt-tab.on').dataset.id);
  const term = bench.terms[bench.frontIndex];
  bench.watch = {term, mark: %(mark)s, tail: '', seen: false, done, t0: performance.now()};
  __zorvaBridge.invoke('zorva_term_input', {id, data: %(command)s});
}))()"""

# The same bytes the pseudo-terminal gives (lines ended CR LF), written by xterm.js in
# the same page, in a box of the panel screen's size, with no transport at all.
CEILING_SETUP = """(() => {
  const make = %(line)s;
  const lines = [];
  let size = 0, i = 0;
  while (size < %(bytes)d) { const l = make(i++) + '\\r\\n'; lines.push(l); size += l.length; }
  const text = lines.join('') + '%(mark)s\\r\\n';
  bench.chunks = [];
  for (let at = 0; at < text.length; at += 65536) bench.chunks.push(text.slice(at, at + 65536));
  return text.length;
})()"""

CEILING_RUN = """(() => new Promise((done) => {
  const screen = document.querySelector('#zorva-term .mt-screen.on').getBoundingClientRect();
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;z-index:50;background:#1d1f1d;left:' + screen.left + 'px;top:' +
    screen.top + 'px;width:' + screen.width + 'px;height:' + screen.height + 'px';
  document.body.appendChild(box);
  const front = bench.terms[bench.frontIndex];
  const term = new Terminal({fontFamily: front.options.fontFamily, fontSize: 12.5, lineHeight: 1.25,
    cursorBlink: true, scrollback: 5000, theme: front.options.theme, macOptionIsMeta: true});
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(box);
  fit.fit();
  // xterm.js throws away writes past 50 MB waiting; keep at most 4 MiB in its queue.
  const chunks = bench.chunks;
  let next = 0, queued = 0;
  const t0 = performance.now();
  function pump() {
    while (next < chunks.length && queued < 64) {
      const last = next === chunks.length - 1;
      queued++;
      term.write(chunks[next++], () => {
        queued--;
        if (last) {
          const ms = performance.now() - t0;
          const size = [term.cols, term.rows];
          term.dispose(); box.remove();
          done({ms, size});
        } else if (queued < 32) {
          pump();
        }
      });
    }
  }
  pump();
}))()"""

# Keystroke to echo: keydown of a letter in the emulator to the letter showing in its
# rows (%(rows)s: the rows of the side's emulator). Installed once per page; the
# emulator's own write hook (the panel's subclass, the peer page's socket handler)
# notes when the echo arrives.
KEY_WATCH = """(() => {
  window.bench = window.bench || {keys: [], arrivals: [], pending: null, typed: ''};
  if (bench.keyWatch) return 1;
  bench.keyWatch = true;
  const rows = document.querySelector(%(rows)s);
  const text = () => rows.textContent;
  addEventListener('keydown', (e) => {
    if (e.key.length === 1 && /[a-z]/.test(e.key)) {
      bench.pending = {t0: performance.now(), want: bench.typed + e.key, key: e.key, arrived: null};
    }
  }, true);
  new MutationObserver(() => {
    const p = bench.pending;
    if (p && text().includes(p.want)) {
      bench.keys.push(performance.now() - p.t0);
      if (p.arrived !== null) bench.arrivals.push(p.arrived - p.t0);
      bench.typed = p.want;
      bench.pending = null;
    }
  }).observe(rows, {childList: true, subtree: true, characterData: true});
  return 1;
})()"""

PANEL_ROWS = "#zorva-term .mt-screen.on .xterm-rows"
PANEL_SCREEN = "#zorva-term .mt-screen.on"
PEER_ROWS = "#box .xterm-rows"
PEER_SCREEN = "#box"
KEY_BLOCK = 10  # keys of one side before the other side's turn


def spread(values):
    values = sorted(values)
    return f"median {statistics.median(values):.0f} ms (min {values[0]:.0f}, max {values[-1]:.0f})"


def percentile(values, p):
    values = sorted(values)
    k = max(0, min(len(values) - 1, int(round(p / 100 * (len(values) - 1)))))
    return values[k]


class Bench(harness.E2ETest):
    def runTest(self):
        pass


def open_panel(t, project, instrument=True):
    """The application with the companion stand-in, its main window on the room page of
    `project` (bash as the sessions' shell) and the terminal panel open: (app, page).
    With instrument, the benchmark's Terminal subclass is in the page first."""
    env, log = t.standin_env(room_roots=project)
    t.bash_shells(env)
    app = t.start_app(env=env)
    main_page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
    start = log.events("start")[0]
    room = f"http://127.0.0.1:{start['rooms'][0]['port']}/"
    app.evaluate(main_page, f"(location.href = {json.dumps(room)}, 1)")
    page = app.wait_page(lambda u: u == room, what="the room page")
    harness.wait_until(lambda: app.evaluate(page, "document.getElementById('zorva-term') !== null"),
                       what="the panel")
    if instrument:
        app.evaluate(page, INSTRUMENT)
    app.evaluate(page, "window.__zorvaTerminal.toggle()", await_promise=True)
    harness.wait_until(lambda: app.evaluate(page, f"document.querySelector({json.dumps(PANEL_ROWS)}) !== null"),
                       what="the panel's emulator")
    return app, page


class Typist:
    """One side of the keystroke figure: a page, its window and its emulator's rows."""

    def __init__(self, name, t, app, page, wid, rows, screen):
        self.name, self.t, self.app, self.page, self.wid = name, t, app, page, wid
        self.rows, self.screen = json.dumps(rows), json.dumps(screen)
        self.typed = 0

    def start(self):
        self.app.evaluate(self.page, KEY_WATCH % {"rows": self.rows})
        self.app.evaluate(self.page, "(bench.keys = [], bench.arrivals = [], bench.typed = '', bench.pending = null, 1)")

    def clear(self):
        self.t.desktop.run("xdotool", "key", "ctrl+u")
        time.sleep(0.3)
        self.app.evaluate(self.page, "(bench.typed = '', bench.pending = null, 1)")
        self.typed = 0

    def focus(self):
        where = self.app.evaluate(self.page, f"(() => {{ const r = document.querySelector({self.screen})"
                                             ".getBoundingClientRect(); return [r.left + 40, r.top + r.height / 2, innerHeight]; })()")
        # The page starts below the window's menu bar: the window's height less the page's.
        where[1] += self.app.geometry(self.wid)["height"] - where[2]
        wid = str(self.wid)
        self.t.desktop.run("xdotool", "windowraise", wid)
        self.t.desktop.run("xdotool", "mousemove", "--window", wid, str(int(where[0])), str(int(where[1])),
                           "click", "1")
        self.clear()

    def keys(self, n):
        letters = "qwertyuiopasdfghjklzxcvbnm"
        for _ in range(n):
            if self.typed and self.typed % 40 == 0:
                self.clear()
            before = self.app.evaluate(self.page, "bench.keys.length")
            self.t.desktop.run("xdotool", "key", letters[self.typed % len(letters)])
            harness.wait_until(lambda: self.app.evaluate(self.page, "bench.keys.length") > before, timeout=10,
                               interval=0.01, what=f"the echo in the {self.name}")
            self.typed += 1

    def report(self, name, label):
        lat = self.app.evaluate(self.page, "bench.keys")
        print(f"panel bench: {name} keystroke to echo ({label}, {len(lat)} keys): median "
              f"{statistics.median(lat):.1f} ms, p95 {percentile(lat, 95):.1f} ms, max {max(lat):.1f} ms "
              f"(goals: median < 10, p95 < 50)", flush=True)
        arrivals = self.app.evaluate(self.page, "bench.arrivals")
        if arrivals:
            print(f"panel bench:   of which the echo reaching {name}'s emulator ({len(arrivals)} keys): median "
                  f"{statistics.median(arrivals):.1f} ms, p95 {percentile(arrivals, 95):.1f} ms; the rest is "
                  f"xterm.js drawing it on its next frame", flush=True)
        return statistics.median(lat), percentile(lat, 95)


def main():
    for need in (os.environ["ZORVA_APP_BIN"], os.path.join(PEER_DIR, "node_modules", "node-pty"), XTERM_DIR):
        if not os.path.exists(need):
            sys.exit(f"panel bench: missing {need}; run bench/panel.sh")
    t = Bench()
    t.setUp()
    peer = None
    try:
        project = os.path.join(t.tmp, "project")
        os.makedirs(project)
        big = os.path.join(project, "big.txt")
        target = MIB * 1024 * 1024
        with open(big, "w") as f:
            size, i, block = 0, 0, []
            while size < target:
                line = line_py(i) + "\n"
                block.append(line)
                size += len(line) + 1  # the terminal adds a CR to each line
                i += 1
            f.write("".join(block))
        app, page = open_panel(t, project)
        app.evaluate(page, "bench.frontIndex = bench.terms.length - 1")
        panel_wid = harness.wait_until(lambda: app.x_windows(), what="the main window")[0]
        screen = app.evaluate(page, f"(() => {{ const r = document.querySelector({json.dumps(PANEL_SCREEN)})"
                                    ".getBoundingClientRect(); return [r.width, r.height]; })()")

        # The peer's page, in another window of the same WebKitGTK, its emulator in a box
        # of the panel screen's size (the same grid).
        peer = subprocess.Popen(["node", os.path.join(HERE, "peer", "server.mjs"), XTERM_DIR, project],
                                cwd=PEER_DIR, env=dict(os.environ, NODE_PATH=os.path.join(PEER_DIR, "node_modules")),
                                stdout=subprocess.PIPE, text=True)
        port = int(peer.stdout.readline().split()[-1])
        font = app.evaluate(page, "bench.terms[bench.frontIndex].options.fontFamily")
        peer_url = (f"http://127.0.0.1:{port}/?width={screen[0]:.0f}&height={screen[1]:.0f}"
                    f"&font={json.dumps(font)[1:-1]}")
        before = set(app.x_windows(title=".*"))
        app.evaluate(page, f"__zorvaBridge.invoke('zorva_open', {{url: {json.dumps(peer_url)}, fresh: true}})",
                     await_promise=True)
        peer_page = app.wait_page(lambda u: u.startswith(f"http://127.0.0.1:{port}/"), what="the peer page")
        harness.wait_until(lambda: app.evaluate(peer_page, "typeof window.peer === 'object'"), what="the peer")
        app.evaluate(peer_page, "peer.ready()", await_promise=True)
        peer_wid = harness.wait_until(lambda: sorted(set(app.x_windows(title=".*")) - before),
                                      what="the peer's window")[0]

        # ----- keystroke to echo, the panel and the peer alternating in blocks of keys
        sides = [("panel", Typist("panel", t, app, page, panel_wid, PANEL_ROWS, PANEL_SCREEN)),
                 ("peer", Typist("peer", t, app, peer_page, peer_wid, PEER_ROWS, PEER_SCREEN))]
        echo = {}
        for label, busy in (("idle", False), ("beside yes", True)):
            if busy:
                app.evaluate(page, "window.__zorvaTerminal.create()", await_promise=True)
                other = app.evaluate(page, "Number(document.querySelector('#zorva-term .mt-tab.on').dataset.id)")
                app.evaluate(page, f"__zorvaBridge.invoke('zorva_term_input', {{id: {other}, data: 'yes\\r'}})",
                             await_promise=True)
                app.evaluate(page, "(document.querySelector('#zorva-term .mt-tab').click(), 1)")
                app.evaluate(peer_page, "peer.busy('yes\\r')", await_promise=True)
                time.sleep(1.0)
            for _, side in sides:
                side.start()
            done, block = 0, 0
            while done < KEYS:
                n = min(KEY_BLOCK, KEYS - done)
                for _, side in (sides if block % 2 == 0 else sides[::-1]):
                    side.focus()
                    side.keys(n)
                done += n
                block += 1
            if busy:
                # The busy tab goes; its cross ends the session and `yes` with it.
                app.evaluate(page, f"(document.querySelector('#zorva-term .mt-tab[data-id=\"{other}\"] .mt-x').click(), 1)")
                harness.wait_until(lambda: app.evaluate(page, "document.querySelectorAll('#zorva-term .mt-tab').length") == 1,
                                   what="the busy tab to close")
                app.evaluate(peer_page, "peer.calm()")
            for name, side in sides:
                echo[(name, label)] = side.report(name, label)
        for label in ("idle", "beside yes"):
            (pm, p95), (qm, q95) = echo[("panel", label)], echo[("peer", label)]
            print(f"panel bench: keystroke to echo ({label}): panel / peer median {pm / qm:.2f}, "
                  f"p95 {p95 / q95:.2f} (below 1: the panel is ahead)", flush=True)

        # ----- throughput
        chars = app.evaluate(page, CEILING_SETUP % {"line": LINE_JS, "bytes": target, "mark": MARK})
        product, ceiling, peers, sizes = [], [], [], {}
        command = COMMAND.format(path=big)
        for run in range(RUNS + 1):
            p = app.evaluate(page, PRODUCT_RUN % {"mark": json.dumps(MARK), "command": json.dumps(command)},
                             await_promise=True)
            c = app.evaluate(page, CEILING_RUN, await_promise=True)
            q = app.evaluate(peer_page, f"peer.run({json.dumps(command)}, {json.dumps(MARK)})", await_promise=True)
            sizes = {"panel": app.evaluate(page, "[bench.terms[bench.frontIndex].cols, bench.terms[bench.frontIndex].rows]"),
                     "ceiling": c["size"], "peer": app.evaluate(peer_page, "peer.size()")}
            if run == 0:
                continue  # warm-up
            product.append(p)
            ceiling.append(c["ms"])
            peers.append(q)
            print(f"panel bench: run {run}: panel {p:.0f} ms, ceiling {c['ms']:.0f} ms, peer {q:.0f} ms", flush=True)
        mib = chars / (1024 * 1024)
        print(f"panel bench: {mib:.1f} MiB through emulators of {sizes}")
        print(f"panel bench: panel   {spread(product)}, {mib / (statistics.median(product) / 1000):.1f} MiB/s")
        print(f"panel bench: ceiling {spread(ceiling)}, {mib / (statistics.median(ceiling) / 1000):.1f} MiB/s")
        print(f"panel bench: peer    {spread(peers)}, {mib / (statistics.median(peers) / 1000):.1f} MiB/s")
        print(f"panel bench: panel / ceiling rate {statistics.median(ceiling) / statistics.median(product):.2f} "
              f"(goal >= 0.9); panel / peer rate {statistics.median(peers) / statistics.median(product):.2f} "
              f"(goal > 1)")

    finally:
        if peer is not None:
            peer.terminate()
            peer.wait(10)
        t.doCleanups()


if __name__ == "__main__":
    main()
