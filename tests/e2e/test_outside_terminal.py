"""Outside terminal emulators from real pages: zorva_term_outside starts the first
emulator on the application's PATH in the page's project folder (here a recording
stand-in named kitty), and zorva_term_outside_name tells its name."""
import json
import os
import shutil
import stat
import unittest

from harness import E2ETest, wait_until

CALL = ("window.__zorvaBridge.invoke({cmd}, {args})"
        ".then(v => ({{ok: v}}), e => ({{error: e}}))")

NOT_A_PROJECT = "Esta página no es de un proyecto de ZORVA."
NO_TERMINAL = "No encontré una terminal en esta computadora."

# What the application pretends to run from: an application image's mount folder.
IMAGE = "/tmp/.mount_fake"

# Writes down, per start, the command line, working folder, standard streams and
# environment, then a done marker. The streams are read before any redirection,
# since the shell may redirect its own while it runs a redirected command.
RECORDER = r"""#!/bin/sh
out='{log}'/$$
in=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
stderr=$(readlink /proc/$$/fd/2)
printf '%s\n' "$in" > "$out.stdin"
printf '%s\n' "$stdout" > "$out.stdout"
printf '%s\n' "$stderr" > "$out.stderr"
cat /proc/$$/cmdline > "$out.cmdline"
readlink /proc/$$/cwd > "$out.cwd"
cat /proc/$$/environ > "$out.environ"
: > "$out.done"
"""


def call(app, page, cmd, args=None):
    return app.evaluate(page, CALL.format(cmd=json.dumps(cmd), args=json.dumps(args or {})),
                        await_promise=True)


def cleaned(value):
    """A list variable as the application image clean-up leaves it."""
    return ":".join(p for p in value.split(":") if p and IMAGE not in p)


class OutsideTerminalTest(E2ETest):
    def write_exec(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU)
        return path

    def login_shell(self, search_path):
        """A SHELL that answers the login-shell probe with search_path."""
        return self.write_exec(os.path.join(self.tmp, "login-shell"),
                               "#!/bin/sh\nprintf '__ZORVA_PATH__%s__ZORVA_PATH__' '"
                               + search_path + "'\n")

    def node_folder(self):
        node = shutil.which("node")
        return os.path.dirname(os.path.realpath(node))

    def starts(self):
        """The stand-in's starts written down so far, by pid."""
        out = {}
        for name in os.listdir(self.log):
            if not name.endswith(".done"):
                continue
            pid = name[:-len(".done")]
            base = os.path.join(self.log, pid)

            def read(ext):
                with open(base + ext, "rb") as f:
                    return f.read()

            cmdline = read(".cmdline").split(b"\0")[:-1]
            env = {}
            for kv in read(".environ").split(b"\0"):
                if b"=" in kv:
                    k, v = kv.split(b"=", 1)
                    env[k.decode()] = v.decode()
            out[pid] = {
                # After the interpreter and the script's own path.
                "args": [a.decode() for a in cmdline[2:]],
                "cwd": read(".cwd").decode().rstrip("\n"),
                "stdin": read(".stdin").decode().rstrip("\n"),
                "stdout": read(".stdout").decode().rstrip("\n"),
                "stderr": read(".stderr").decode().rstrip("\n"),
                "env": env,
            }
        return out

    def next_start(self, seen):
        """The one start that was not among seen, waited for."""
        new = wait_until(lambda: {p: s for p, s in self.starts().items() if p not in seen},
                         what="the emulator to start")
        self.assertEqual(len(new), 1, new)
        return next(iter(new.items()))

    def assert_reaped(self, pid):
        # An exited child stays in /proc as a zombie until its parent waits for it.
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10,
                   what=f"the emulator {pid} to be reaped")

    def test_opens_the_project_folder_in_the_emulator_on_path(self):
        bin_dir = os.path.join(self.tmp, "bin")
        self.log = os.path.join(self.tmp, "recorded")
        os.makedirs(bin_dir)
        os.makedirs(self.log)
        self.write_exec(os.path.join(bin_dir, "kitty"), RECORDER.format(log=self.log))
        room_root = os.path.join(self.tmp, "project-0")
        os.makedirs(room_root)

        own_path = f"{bin_dir}:{IMAGE}/usr/bin:{os.environ.get('PATH', '/usr/bin:/bin')}"
        env, log = self.standin_env(room_roots=room_root)
        env.update({
            "PATH": own_path,
            "SHELL": self.login_shell(f"{self.node_folder()}:/usr/bin:/bin"),
            "APPDIR": IMAGE,
            "APPIMAGE": "/tmp/fake/ZORVA.AppImage",
            "ARGV0": "ZORVA.AppImage",
            "OWD": self.tmp,
            "XDG_DATA_DIRS": f"{IMAGE}/share:/usr/share",
            "ZORVA_E2E_IMAGE_FILE": f"{IMAGE}/usr/lib/thing.so",
        })
        app = self.start_app(env=env)
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        start = log.events("start")[0]

        self.assertEqual(call(app, page, "zorva_term_outside_name"), {"ok": "kitty"})

        # main at the server's home: the folder is HOME.
        self.assertEqual(call(app, page, "zorva_term_outside"), {"ok": "kitty"})
        pid, rec = self.next_start(set())
        self.assertEqual(rec["args"], ["--directory", app.home])
        self.assertEqual(rec["cwd"], os.path.realpath(app.home))
        self.assertEqual(rec["stdin"], "/dev/null")
        self.assertEqual(rec["stdout"], os.path.realpath(app.stdout_path))
        self.assertEqual(rec["stderr"], os.path.realpath(app.stderr_path))
        child_env = rec["env"]
        for gone in ("APPDIR", "APPIMAGE", "ARGV0", "OWD", "ZORVA_E2E_IMAGE_FILE"):
            self.assertIsNone(child_env.get(gone), gone)
        self.assertEqual(child_env["XDG_DATA_DIRS"], "/usr/share")
        self.assertEqual(child_env["PATH"], cleaned(own_path))
        self.assertEqual(child_env["HOME"], app.home)
        self.assert_reaped(pid)

        # A room's page: the room's folder.
        room = start["rooms"][0]["port"]
        room_url = f"http://127.0.0.1:{room}/salas"
        self.assertEqual(call(app, page, "zorva_open", {"url": room_url, "fresh": True}),
                         {"ok": None})
        room_page = app.wait_page(lambda u: u == room_url, what="the room window")
        self.assertEqual(call(app, room_page, "zorva_term_outside"), {"ok": "kitty"})
        pid, rec = self.next_start({pid})
        self.assertEqual(rec["args"], ["--directory", room_root])
        self.assertEqual(rec["cwd"], os.path.realpath(room_root))
        self.assert_reaped(pid)

        # A page on 127.0.0.1 that is neither the server's nor a room's is refused,
        # and nothing starts; its name is still told.
        plain_url = f"http://127.0.0.1:{self.plain_server()}/"
        self.assertEqual(call(app, page, "zorva_open", {"url": plain_url, "fresh": True}),
                         {"ok": None})
        plain = app.wait_page(lambda u: u == plain_url, what="the plain page's window")
        before = set(self.starts())
        self.assertEqual(call(app, plain, "zorva_term_outside"), {"error": NOT_A_PROJECT})
        self.assertEqual(call(app, plain, "zorva_term_outside_name"), {"ok": "kitty"})
        self.assertEqual(set(self.starts()), before)

    def test_without_path_there_is_no_emulator(self):
        env, log = self.standin_env()
        env.update({
            "PATH": None,
            "SHELL": self.login_shell(f"{self.node_folder()}:/usr/bin:/bin"),
        })
        app = self.start_app(env=env)
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page")
        self.assertEqual(call(app, page, "zorva_term_outside_name"), {"ok": "tu terminal"})
        self.assertEqual(call(app, page, "zorva_term_outside"), {"error": NO_TERMINAL})


if __name__ == "__main__":
    unittest.main()
