"""Start-up of the real binary: the splash window, the single instance, exit signals."""
import os
import signal
import time
import unittest

from harness import E2ETest, wait_until


class StartupTest(E2ETest):
    def start_without_server(self, name="app"):
        empty = os.path.join(self.tmp, "no-server")
        os.makedirs(empty, exist_ok=True)
        return self.start_app(source=empty, name=name)

    def test_splash_window_maps_with_its_title_and_size(self):
        app = self.start_without_server()
        wid = wait_until(lambda: app.x_windows("ZORVA"), timeout=60, what="the splash window")[0]
        geo = app.geometry(wid)
        self.assertEqual(geo["map_state"], "IsViewable")
        self.assertEqual((geo["width"], geo["height"]), (1360, 880))
        # The splash has no minimum size (GTK may state a minimum of 0 by 0).
        hints = app.size_hints(wid)
        self.assertTrue("minimum size" not in hints or "minimum size: 0 by 0" in hints, hints)
        page = app.wait_page(lambda u: u.startswith("zorva://localhost/"), what="the splash page")
        self.assertEqual(page[1], "zorva://localhost/index.html")
        self.assertEqual(app.evaluate(page, "document.title"), "ZORVA")
        self.assertEqual(app.evaluate(page, "document.documentElement.lang"), "es")

    def test_second_launch_hands_over_and_exits_zero(self):
        first = self.start_without_server(name="first")
        wait_until(lambda: first.x_windows("ZORVA"), what="the first instance's splash")
        second = self.start_without_server(name="second")
        self.assertEqual(second.wait(timeout=30), 0)
        self.assertFalse(second.x_windows("ZORVA"))
        time.sleep(0.5)
        self.assertIsNone(first.proc.poll(), "the first instance must keep running")
        self.assertEqual(len(first.x_windows("ZORVA")), 1)

    def test_a_background_job_of_the_login_profile_does_not_hold_start_up(self):
        # A real login bash whose profile leaves a job holding the probe's
        # output open for 25 s: the probe reads against its own deadline, so
        # "main" opens within a few seconds, with the profile's search path.
        env, log = self.standin_env()
        home = os.path.join(self.tmp, "app-home")
        os.makedirs(home)
        with open(os.path.join(home, ".bash_profile"), "w") as f:
            f.write('export PATH="$HOME/probe-bin:$PATH"\nsleep 25 &\necho $! > "$HOME/job.pid"\n')
        self.addCleanup(self.kill_job, os.path.join(home, "job.pid"))
        env["SHELL"] = "/bin/bash"
        began = time.monotonic()
        app = self.start_app(env=env)
        app.wait_page(lambda u: u.startswith("http://127.0.0.1:") and "/salas?ficha=" in u,
                      timeout=8, what="the main window within 8 s")
        self.assertLess(time.monotonic() - began, 8)
        self.assertTrue(log.events("env")[0]["PATH"].startswith(os.path.join(home, "probe-bin") + ":"))

    @staticmethod
    def kill_job(pid_file):
        try:
            with open(pid_file) as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def test_exit_signals_end_with_code_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                app = self.start_without_server(name=sig.name)
                wait_until(lambda: app.x_windows("ZORVA"), timeout=60, what="the splash window")
                app.signal(sig)
                self.assertEqual(app.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
