"""The run command on a first run: it builds what running needs (the application and
the module its web processes load) and no test or benchmark, then starts the
application; and npm's chatter stays out of the build's console.

The scripts run for real, in a copy of dev/ with stand-ins for the programs
that would take minutes (cmake, the set-up, the application): the stand-ins record
how they were called. A real full build is what dev/test.sh does anyway.
"""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import ROOT


def write_program(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class FirstRunTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zorva-first-run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def tree(self):
        """A copy of the run and build scripts, a set-up that does nothing, a cmake
        that records its arguments, and an application that says it started."""
        root = os.path.join(self.tmp, "clone")
        os.makedirs(os.path.join(root, "dev"))
        for name in ("run.sh", "build.sh"):
            shutil.copy(os.path.join(ROOT, "dev", name), os.path.join(root, "dev", name))
        write_program(os.path.join(root, "dev", "setup.sh"), "#!/bin/sh\nexit 0\n")
        tools = os.path.join(self.tmp, "tools")
        os.makedirs(tools)
        self.calls = os.path.join(self.tmp, "calls")
        write_program(os.path.join(tools, "cmake"),
                      f'#!/bin/sh\nprintf "cmake %s\\n" "$*" >> "{self.calls}"\n')
        os.makedirs(os.path.join(root, "build"))
        write_program(os.path.join(root, "build", "zorva-app"),
                      f'#!/bin/sh\nprintf "app started\\n" >> "{self.calls}"\n')
        return root, tools

    def test_the_run_command_builds_the_application_alone_then_starts_it(self):
        root, tools = self.tree()
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"], DISPLAY=":0",
                   ZORVA_SOURCE=os.path.join(self.tmp, "server"))
        env.pop("ZORVA_BUILD_TARGETS", None)
        r = subprocess.run(["bash", os.path.join(root, "dev", "run.sh")], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(self.calls, encoding="utf-8") as f:
            calls = f.read().splitlines()
        self.assertEqual(len(calls), 3, calls)
        self.assertTrue(calls[0].startswith("cmake -S . -B build"), calls)
        build = calls[1].split()
        self.assertEqual(build[:3], ["cmake", "--build", "build"], calls)
        targets = [build[i + 1] for i, word in enumerate(build) if word == "--target"]
        self.assertEqual(sorted(targets), ["zorva-app", "zorva_page_delivery"], calls)
        self.assertEqual(calls[2], "app started")

    def test_the_build_script_alone_still_builds_everything(self):
        root, tools = self.tree()
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        env.pop("ZORVA_BUILD_TARGETS", None)
        r = subprocess.run(["bash", os.path.join(root, "dev", "build.sh"), "-DZORVA_WERROR=ON"],
                           env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(self.calls, encoding="utf-8") as f:
            calls = f.read().splitlines()
        self.assertIn("-DZORVA_WERROR=ON", calls[0])
        self.assertNotIn("--target", calls[1])

    def test_npm_says_nothing_unless_it_fails(self):
        fake = os.path.join(self.tmp, "npm")
        script = os.path.join(ROOT, "cmake", "npm_ci_quiet.cmake")
        cases = [
            # (npm's output and status, what the build's console may show, cmake's status)
            ("echo; echo 'added 2 packages in 607ms'; echo 'npm notice New major version' >&2; exit 0",
             None, 0),
            ("echo 'npm error code EUSAGE'; echo 'npm error lock file out of date' >&2; exit 1",
             "npm error lock file out of date", 1),
        ]
        for body, shown, status in cases:
            with self.subTest(body=body):
                write_program(fake, f"#!/bin/sh\n{body}\n")
                r = subprocess.run(["cmake", f"-DNPM={fake}", "-P", script], cwd=self.tmp,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode != 0, status != 0, r.stdout + r.stderr)
                if shown is None:
                    self.assertEqual(r.stdout + r.stderr, "")
                else:
                    self.assertIn(shown, r.stderr)
                    self.assertIn("EUSAGE", r.stderr)


if __name__ == "__main__":
    unittest.main()
