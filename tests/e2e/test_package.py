"""The Debian package that dev/package.sh builds (CI builds it with the companion
stand-in as the shipped server, before the tests run): its control fields and file
list, Debian's own checker (lintian) on it, its documents (copyright, changelog,
manual page), its desktop entry against desktop-file-validate, its icons, and the
application started from the package's unpacked tree, where it finds its resource
folder and the companion server in it without being told.
"""
import glob
import gzip
import json
import os
import re
import struct
import subprocess
import unittest

from harness import COMPANION, ROOT, E2ETest, descendants, require, wait_until

PACKAGE_DIR = os.environ.get("ZORVA_PACKAGE_DIR", os.path.join(ROOT, "build-package"))
ICON_SIZES = (32, 64, 128, 512)


def config():
    with open(os.path.join(ROOT, "config", "app.json"), encoding="utf-8") as f:
        return json.load(f)


def the_package():
    debs = glob.glob(os.path.join(PACKAGE_DIR, "*.deb"))
    if len(debs) != 1:
        raise AssertionError(
            f"expected one package in {PACKAGE_DIR}, found {debs}; build it with "
            "ZORVA_COMPANION_DIR=$PWD/tests/fixtures/companion bash dev/package.sh")
    return debs[0]


def companion_files():
    out = set()
    for folder, _, files in os.walk(COMPANION):
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), COMPANION)
            out.add("usr/lib/ZORVA/zorva/" + rel)
    return out


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class PackageTest(E2ETest):
    def setUp(self):
        super().setUp()
        require("dpkg-deb", "desktop-file-validate")
        self.deb = the_package()

    def dpkg_deb(self, *args):
        r = subprocess.run(["dpkg-deb", *args], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def unpack(self):
        tree = os.path.join(self.tmp, "tree")
        self.dpkg_deb("-x", self.deb, tree)
        return tree

    def test_control_fields_come_from_the_configuration(self):
        cfg = config()
        fields = {}
        for line in self.dpkg_deb("-f", self.deb).splitlines():
            if ":" in line and not line.startswith(" "):
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        self.assertEqual(fields["Package"], cfg["package"]["package_name"])
        self.assertEqual(fields["Version"], f"{cfg['version']}-{cfg['bundle']['deb_release']}")
        self.assertEqual(fields["Description"], cfg["package"]["description"])
        self.assertEqual(fields["Maintainer"], cfg["bundle"]["deb_maintainer"])
        self.assertRegex(fields["Maintainer"], r"^\S.* <[^<>@\s]+@[^<>@\s]+\.[a-z]+>$")
        self.assertEqual(fields["Section"], "x11")
        # The libraries the executable links, found by dpkg-shlibdeps.
        for lib in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libglib2.0-0"):
            self.assertIn(lib, fields["Depends"])
        self.assertEqual(os.path.basename(self.deb),
                         f"{fields['Package']}_{fields['Version']}_{fields['Architecture']}.deb")

    def test_file_list(self):
        files = set()
        for line in self.dpkg_deb("-c", self.deb).splitlines():
            mode, path = line.split()[0], line.split()[-1]
            if not mode.startswith("d"):
                files.add(path[2:] if path.startswith("./") else path)
        expected = {"usr/bin/zorva-app", "usr/share/applications/ZORVA.desktop",
                    "usr/lib/ZORVA/web-extensions/libzorva_page_delivery.so",
                    "usr/share/doc/zorva-app/copyright",
                    "usr/share/doc/zorva-app/changelog.Debian.gz",
                    "usr/share/man/man1/zorva-app.1.gz",
                    "usr/share/lintian/overrides/zorva-app"}
        expected |= {f"usr/share/icons/hicolor/{n}x{n}/apps/zorva-app.png" for n in ICON_SIZES}
        expected |= companion_files()
        self.assertEqual(sorted(files), sorted(expected))

    def test_lintian_finds_no_error_and_no_warning(self):
        require("lintian")
        r = subprocess.run(["lintian", "--pedantic", "--display-info", self.deb],
                           capture_output=True, text=True, timeout=600)
        tags = [line for line in r.stdout.splitlines() if re.match(r"^[EWIPXO]: ", line)]
        # Errors and warnings fail; so do the hardening notes (a release build carries
        # the distribution's flags). The pedantic and informational notes left are
        # explained in the README's package section.
        bad = [t for t in tags if t[:2] in ("E:", "W:") or ": hardening-" in t]
        self.assertEqual(bad, [], r.stdout + r.stderr)
        self.assertNotIn(r.returncode, (2,), r.stderr)  # 2: lintian itself failed

    def test_copyright_changelog_and_manual_page(self):
        tree = self.unpack()
        doc = os.path.join(tree, "usr/share/doc/zorva-app")
        with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
            text = f.read()
        paragraphs = [dict(re.findall(r"^([A-Za-z-]+):[ ]?(.*)$", p, re.M))
                      for p in text.split("\n\n")]
        self.assertTrue(paragraphs[0]["Format"].startswith(
            "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"))
        licences = {p["Files"]: p["License"] for p in paragraphs if "Files" in p}
        self.assertEqual(licences["vendor/node_modules/@xterm/xterm/*"], "Expat")
        for addon in ("addon-fit", "addon-unicode11"):
            self.assertEqual(licences[f"vendor/node_modules/@xterm/{addon}/*"], "Expat")
        # Every licence named by a Files paragraph has its text in a paragraph of its own.
        texts = {p["License"] for p in paragraphs if "Files" not in p and "License" in p}
        self.assertLessEqual(set(licences.values()), texts)

        version = self.dpkg_deb("-f", self.deb, "Version").strip()
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt", encoding="utf-8") as f:
            self.assertTrue(f.readline().startswith(f"zorva-app ({version}) "))

        with gzip.open(os.path.join(tree, "usr/share/man/man1/zorva-app.1.gz"), "rt",
                       encoding="utf-8") as f:
            page = f.read()
        for section in ("NAME", "DESCRIPTION", "ENVIRONMENT", "EXIT STATUS"):
            self.assertIn(f".SH {section}", page)
        # Every variable the program reads is described.
        sources = os.path.join(ROOT, "src")
        read = set()
        for folder, _, files in os.walk(sources):
            for name in files:
                if name.endswith(".cpp"):
                    with open(os.path.join(folder, name), encoding="utf-8") as f:
                        read |= set(re.findall(r'(?:getenv|env_text|env_value)\("([A-Z_]+)"\)',
                                               f.read()))
        self.assertIn("ZORVA_SOURCE", read)
        for name in read:
            self.assertIn(f"{name}", page, f"{name} is read by the program but not in the manual")

    def test_desktop_entry_and_icons(self):
        tree = self.unpack()
        entry = os.path.join(tree, "usr/share/applications/ZORVA.desktop")
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(entry, encoding="utf-8") as f:
            keys = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        # Notifications name the entry ZORVA and the icon zorva-app: both must exist.
        self.assertEqual((keys["Name"], keys["Exec"], keys["Icon"], keys["Type"]),
                         ("ZORVA", "zorva-app", "zorva-app", "Application"))
        for n in ICON_SIZES:
            self.assertEqual(png_size(os.path.join(tree, f"usr/share/icons/hicolor/{n}x{n}/apps/zorva-app.png")),
                             (n, n))
        self.assertTrue(os.access(os.path.join(tree, "usr/bin/zorva-app"), os.X_OK))

    def test_the_unpacked_application_finds_its_resource_folder(self):
        tree = self.unpack()
        env, log = self.standin_env()
        # No ZORVA_SOURCE: the server comes from the resource folder beside the executable.
        app = self.start_app(env=env, source=None, binary=os.path.join(tree, "usr/bin/zorva-app"))
        page = app.wait_page(lambda u: "/salas?ficha=" in u, what="the main page of the packaged app")
        started = log.events("env")[0]
        self.assertEqual(started["script"],
                         os.path.join(tree, "usr/lib/ZORVA/zorva/bin/zorva.mjs"))
        self.assertEqual(started["argv"], ["lobby", "--no-open"])
        wait_until(lambda: app.evaluate(page, "document.readyState") == "complete",
                   what="the main page to load")
        # The packaged pages get the application's scripts too.
        self.assertEqual(app.evaluate(page, "typeof Notification.openSettings"), "function")
        # Its web processes load the page extension from the package's own folder.
        extension = os.path.join(tree, "usr/lib/ZORVA/web-extensions/libzorva_page_delivery.so")

        def loaded():
            for pid in descendants(app.pid):
                try:
                    with open(f"/proc/{pid}/maps") as f:
                        if extension in f.read():
                            return True
                except OSError:
                    pass
            return False
        wait_until(loaded, what="a web process with the packaged page extension")


if __name__ == "__main__":
    unittest.main()
