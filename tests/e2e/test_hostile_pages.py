"""One hostile page against the whole application: a page on 127.0.0.1 that belongs
to no project, in a window of its own, under the common desktop limit of 1,024
descriptors, drives a table of attacks (lookups in a loop, argument bodies that cost
far more than their size, a terminal look whose values fetch). Each attack must end
in clear answers, bounded memory and no request the page could use, and while it
runs the main window's own calls must still be answered promptly."""
import json
import os
import re
import time
import unittest

from harness import MAIN_BOUND_MS, E2ETest, PlainPage, wait_until
from test_companion import peak_resident_kib

CALL = ("window.__zorvaBridge.invoke({cmd}, {args})"
        ".then(v => ({{ok: v}}), e => ({{error: e}}))")
NOT_A_PROJECT = "Esta página no es de un proyecto de ZORVA."
TOO_MANY_CALLS = "Esta página tiene demasiadas llamadas en curso; espera a que terminen."
# What the application's peak resident size may grow by during one attack.
MEMORY_BOUND_KIB = 400 * 1024

# The main window's probe: zorva_term_list in a loop, each answer timed.
PROBE_START = """(() => {
  const probe = window.__probe = {run: true, times: [], failures: []};
  (async () => {
    while (probe.run) {
      const began = performance.now();
      try { await window.__zorvaBridge.invoke('zorva_term_list', {}); }
      catch (e) { probe.failures.push(String(e)); }
      probe.times.push(performance.now() - began);
      await new Promise(r => setTimeout(r, 20));
    }
  })();
  return 1; })()"""
PROBE_STOP = "(window.__probe.run = false, {times: window.__probe.times, failures: window.__probe.failures})"

# Each attack starts in the hostile page and records into window.__attack; the
# test waits for `done`. Answers are counted by their text.
ATTACK_FRAME = """(() => {
  const attack = window.__attack = {done: false, answers: {}, count: 0};
  const count = (p) => p.then(() => 'ok', e => String(e)).then(text => {
    attack.answers[text] = (attack.answers[text] || 0) + 1; attack.count++; });
  const invoke = window.__zorvaBridge.invoke;
  // Started after this evaluation has answered: an attack's synchronous part (100,000
  // calls made in one loop) can keep the page busy longer than one inspector call.
  setTimeout(() => (async () => { %s })().then(() => { attack.done = true; },
                                              e => { attack.error = String(e); attack.done = true; }), 0);
  return 1; })()"""

LOOKUPS = """
  const calls = [];
  for (let i = 0; i < 100000; ++i) calls.push(count(invoke('zorva_term_list', {})));
  await Promise.all(calls);"""
# 16 MiB of "[0,0,...]" each: to a command that takes any JSON value, and to one
# that takes text.
ARRAYS = """
  const zeros = new Array(8 * 1024 * 1024 - 64).fill(0);
  const calls = [];
  for (let i = 0; i < 14; ++i) {
    calls.push(count(invoke('zorva_term_look_set', {look: zeros})));
    calls.push(count(invoke('zorva_term_input', {id: 1, data: zeros})));
  }
  await Promise.all(calls);"""
# 16 MiB pastes, all at once: text a command takes, up to what one page may have
# in progress.
PASTES = """
  const text = 'x'.repeat(16 * 1024 * 1024 - 64);
  const calls = [];
  for (let i = 0; i < 28; ++i) calls.push(count(invoke('zorva_term_input', {id: 1, data: text})));
  await Promise.all(calls);"""


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


class Recorder(PlainPage):
    """The hostile page's own server: a plain page at every path, and every path
    asked of it."""
    paths = None

    def do_GET(self):
        self.paths.append(self.path)
        super().do_GET()


class HostilePageTest(E2ETest):
    def recorder(self):
        paths = []
        return self.plain_server(type("PageRecorder", (Recorder,), {"paths": paths})), paths

    def call(self, app, page, cmd, args):
        return app.evaluate(page, CALL.format(cmd=json.dumps(cmd), args=json.dumps(args)),
                            await_promise=True)

    def run_attack(self, app, main, hostile, name, body, timeout=240):
        """Runs one attack in the hostile page while "main" keeps asking; gives the
        attack's answers, main's answer times and the memory figures."""
        peak_before = peak_resident_kib(app.pid)
        app.evaluate(main, PROBE_START)
        wait_until(lambda: app.evaluate(main, "window.__probe.times.length") >= 3,
                   what="the main window's first answers")
        began = time.monotonic()
        app.evaluate(hostile, ATTACK_FRAME % body)
        def attack_done():
            try:
                return app.evaluate(hostile, "window.__attack.done")
            except (TimeoutError, OSError):
                return False  # the page is busy making its calls: ask again
        wait_until(attack_done, timeout=timeout, interval=0.25, what=f"the {name} attack to be answered")
        took = time.monotonic() - began
        probe = app.evaluate(main, PROBE_STOP)
        attack = app.evaluate(hostile, "window.__attack")
        self.assertIsNone(app.proc.poll(), "the application died:\n" + app.stderr_text()[-3000:])
        grown = peak_resident_kib(app.pid) - peak_before
        worst = max(probe["times"])
        print(f"\n{name}: answered in {took:.1f} s; main window: worst answer {worst:.0f} ms "
              f"over {len(probe['times'])} calls; peak resident size grew by {grown // 1024} MiB "
              f"(Pss now {pss_kib(app.pid) // 1024} MiB); answers {attack['answers']}")
        self.assertNotIn("error", attack, attack)
        self.assertEqual(probe["failures"], [], "a call of the main window failed")
        self.assertLess(worst, MAIN_BOUND_MS, f"the main window waited during the {name} attack")
        self.assertLess(grown, MEMORY_BOUND_KIB, f"memory during the {name} attack")
        return attack

    def test_a_hostile_page_cannot_starve_or_restyle_the_application(self):
        env, log = self.project_env(bash=True)
        app = self.start_app(env=env, wrap=["prlimit", "--nofile=1024:1024", "--"])
        main = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        port, paths = self.recorder()
        hostile_url = f"http://127.0.0.1:{port}/"
        self.assertEqual(self.call(app, main, "zorva_open", {"url": hostile_url, "fresh": True}),
                         {"ok": None})
        hostile = app.wait_page(lambda u: u == hostile_url, what="the hostile page")
        wait_until(lambda: app.evaluate(hostile, "!!window.__zorvaBridge"), what="its bridge")
        self.assertEqual(self.call(app, hostile, "zorva_term_list", {}), {"error": NOT_A_PROJECT})

        # Each attack: its calls, and the answers they may get (patterns).
        cases = [
            ("argument arrays", ARRAYS, 28, [
                r"the arguments of command `zorva_term_look_set` could not be read: the body is "
                r"\d+ bytes long, more than the limit of 65536",
                r"the arguments of command `zorva_term_input` could not be read: the body holds "
                r"more than the limit of 64 values"]),
            ("16 MiB pastes", PASTES, 28, [
                re.escape(NOT_A_PROJECT),
                r"the arguments of command `zorva_term_input` could not be read: more than "
                r"33554432 bytes of this page's arguments are in progress"]),
            ("lookups in a loop", LOOKUPS, 100000, [re.escape(NOT_A_PROJECT),
                                                    re.escape(TOO_MANY_CALLS)]),
        ]
        for name, body, calls, expected in cases:
            with self.subTest(name):
                asked_before = len(log.events("salas"))
                attack = self.run_attack(app, main, hostile, name, body)
                self.assertEqual(attack["count"], calls, "every call is answered")
                for answer in attack["answers"]:
                    self.assertTrue(any(re.fullmatch(p, answer) for p in expected),
                                    f"{name}: the answer {answer!r}")
                asked = len(log.events("salas")) - asked_before
                if name == "lookups in a loop":
                    # A list per second at most, whatever the page asks.
                    self.assertLess(asked, 100, f"the server was asked {asked} times")

        with self.subTest("a look whose values fetch"):
            beacon = f"url(http://127.0.0.1:{port}/beacon)"
            look = {
                "scheme": "dark",
                "font": "monospace; } body { background: " + beacon + " } x {",
                "line": beacon, "hover": beacon + " #000", "muted": "rgb(90, 91, 92)",
                "theme": {"background": beacon + " #000", "foreground": "rgb(1, 2, 3)",
                          "cursor": "image-set(\"http://127.0.0.1:%d/beacon\" 1x)" % port},
            }
            attack = self.run_attack(
                app, main, hostile, "a look whose values fetch",
                "await count(invoke('zorva_term_look_set', %s));" % json.dumps({"look": look}))
            self.assertEqual(attack["answers"], {"ok": 1})
            # A terminal window opened afterwards wears what is a colour of it, and
            # nothing else.
            sid = self.call(app, main, "zorva_term_open", {"cols": 80, "rows": 24})["ok"]["id"]
            self.assertEqual(self.call(app, main, "zorva_term_popout", {"id": sid}), {"ok": None})
            win = app.wait_page(lambda u: u.startswith(f"zorva://localhost/terminal.html?id={sid}&"),
                                what="the terminal window")
            wait_until(lambda: app.evaluate(
                win, "getComputedStyle(document.documentElement).getPropertyValue('--fg').trim()")
                == "rgb(1, 2, 3)", what="the stored look on the terminal window")
            shown = app.evaluate(win, """new Promise(done => requestAnimationFrame(() =>
                requestAnimationFrame(() => {
                  const root = document.documentElement, css = getComputedStyle(root);
                  const images = [...document.querySelectorAll('*')].map(
                      e => getComputedStyle(e).backgroundImage).filter(i => i !== 'none');
                  done({images, vars: ['--bg', '--line', '--hover', '--muted'].map(
                          v => css.getPropertyValue(v).trim()),
                        fetched: performance.getEntriesByType('resource').map(e => e.name)
                          .filter(n => n.includes('beacon'))});
                })))""", await_promise=True)
            self.assertEqual(shown["images"], [], "a style of the window loads an image")
            self.assertEqual(shown["fetched"], [])
            # What was no colour keeps the page's fallback (dark or light, as the
            # desktop prefers); the one colour among them is worn.
            bg, line, hover, muted = shown["vars"]
            self.assertIn(bg, ("#1d1f1d", "#ffffff"))
            self.assertIn(line, ("rgba(255, 255, 255, .07)", "rgba(20, 30, 20, .09)"))
            self.assertIn(hover, ("rgba(255, 255, 255, .06)", "rgba(20, 30, 20, .05)"))
            self.assertEqual(muted, "rgb(90, 91, 92)")
            self.assertNotIn("/beacon", paths, "the look made a window fetch from the page's server")


if __name__ == "__main__":
    unittest.main()
