#!/usr/bin/env python3
"""The MSI of dist/ under Wine: `msiexec /i /qn` installs the program for the
machine under Program Files and on PATH, the installed program updates itself,
a newer MSI replaces the installed one in place (and an older one is refused),
and `msiexec /x /qn` leaves no file, PATH entry or uninstall entry behind.

Run by scripts/test-release with WINEPREFIX set and a Wine server up; ORV_DIST
names the release folder.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from release_support import DIST, ROOT, WINDOWS_ASSET, DownloadServer, dist_files, make_pki, sha256_file, version

sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
from wine_support import WINE, wine_env  # noqa: E402

VERSION = version()
MSI = os.path.join(DIST, f"orvantis-{VERSION}-x64.msi")
PREFIX = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
INSTALL_DIR = os.path.join(PREFIX, "drive_c", "Program Files", "Orvantis")
WINDOWS_INSTALL_DIR = "C:\\Program Files\\Orvantis"
ENVIRONMENT_KEY = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"


def wine(args, cwd=None, env=None):
    return subprocess.run([WINE] + args, capture_output=True, env=env or wine_env(), cwd=cwd, timeout=300)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def msiexec(action, msi):
    run = wine(["msiexec", action, windows_path(msi), "/qn"])
    return run.returncode, run.stdout.decode("utf-8", "replace") + run.stderr.decode("utf-8", "replace")


def registry_value(key, name):
    run = wine(["reg", "query", key, "/v", name])
    for line in run.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0].lower() == name.lower():
            return parts[2]
    return None


def path_entries():
    return [e.rstrip("\\").lower() for e in (registry_value(ENVIRONMENT_KEY, "PATH") or "").split(";") if e]


def product_code(msi):
    table = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True, check=True).stdout
    return next(line.split("\t")[1].strip() for line in table.splitlines() if line.startswith("ProductCode\t"))


def installed_version(code):
    return registry_value(f"{UNINSTALL_KEY}\\{code}", "DisplayVersion")


class Msi(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        msiexec("/x", MSI)  # a run that failed half-way may have left it installed
        self.path_value = registry_value(ENVIRONMENT_KEY, "PATH")
        self.path_before = path_entries()

    def tearDown(self):
        msiexec("/x", MSI)
        # Wine's msi leaves the separator of a removed PATH entry (";;" after a
        # few rounds, which its cmd does not search past): the next test starts
        # from the value this one found.
        wine(["reg", "add", ENVIRONMENT_KEY, "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d", self.path_value, "/f"])
        shutil.rmtree(self.work, ignore_errors=True)

    def assert_installed(self, code, expected_version):
        self.assertEqual(installed_version(code), expected_version)
        self.assertEqual(path_entries(), self.path_before + [WINDOWS_INSTALL_DIR.lower()])
        run = wine([os.path.join(INSTALL_DIR, "orvantis.exe"), "-V"])
        self.assertEqual(run.stdout.decode().replace("\r\n", "\n"), f"orvantis {VERSION}\n", run.stderr)

    def assert_found_on_path(self):
        """A new process finds the program by name, from any folder."""
        run = wine(["cmd", "/c", "orvantis -V"], cwd=self.work)
        self.assertEqual(run.stdout.decode().replace("\r\n", "\n"), f"orvantis {VERSION}\n", run.stderr)

    def assert_removed(self, code):
        self.assertFalse(os.path.exists(INSTALL_DIR), os.listdir(INSTALL_DIR) if os.path.isdir(INSTALL_DIR) else "")
        self.assertEqual(path_entries(), self.path_before)
        self.assertIsNone(installed_version(code))

    def test_install_update_itself_and_uninstall(self):
        code = product_code(MSI)
        status, out = msiexec("/i", MSI)
        self.assertEqual(status, 0, out)
        exe = os.path.join(INSTALL_DIR, "orvantis.exe")
        self.assertEqual(sha256_file(exe), sha256_file(os.path.join(DIST, WINDOWS_ASSET)))
        self.assert_installed(code, VERSION)
        self.assert_found_on_path()

        # The self-updater swaps the installed exe as anywhere else; what it
        # leaves (the old image's backup) goes with the uninstall.
        pki = make_pki(self.work)
        server = DownloadServer(self.work, pki, dist_files())
        try:
            run = wine([exe, "update", "--force", "--base-url", server.url()],
                       env=wine_env({"SSL_CERT_FILE": pki[0]}))
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn(f"  Gói tải : {WINDOWS_ASSET}", run.stdout.decode("utf-8"))
        finally:
            server.stop()
        self.assertEqual(sorted(os.listdir(INSTALL_DIR)), ["orvantis.exe", "orvantis.exe.old"])

        status, out = msiexec("/x", MSI)
        self.assertEqual(status, 0, out)
        self.assert_removed(code)

    def test_a_newer_msi_replaces_the_installed_one_and_an_older_is_refused(self):
        newer = os.path.join(self.work, "orvantis-99.0.0-x64.msi")
        subprocess.run(["bash", os.path.join(ROOT, "packaging", "windows", "make-msi"), "99.0.0",
                        os.path.join(DIST, WINDOWS_ASSET), newer, "https://example.invalid", "LicenseRef-Test"],
                       check=True, capture_output=True)
        old_code, new_code = product_code(MSI), product_code(newer)
        self.assertNotEqual(old_code, new_code)
        status, out = msiexec("/i", MSI)
        self.assertEqual(status, 0, out)
        status, out = msiexec("/i", newer)
        self.assertEqual(status, 0, out)
        try:
            self.assertIsNone(installed_version(old_code))
            # One PATH entry still. (Wine's msi leaves the removed entry's
            # separator, and its cmd searches no further than an empty entry:
            # the search by name is checked on a fresh install only.)
            self.assert_installed(new_code, "99.0.0")
            # The older one is refused and changes nothing.
            status, _ = msiexec("/i", MSI)
            self.assertNotEqual(status, 0)
            self.assertIsNone(installed_version(old_code))
            self.assert_installed(new_code, "99.0.0")
        finally:
            status, out = msiexec("/x", newer)
        self.assertEqual(status, 0, out)
        self.assert_removed(new_code)


if __name__ == "__main__":
    unittest.main(verbosity=2)
