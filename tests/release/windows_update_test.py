#!/usr/bin/env python3
"""The Windows program of dist/ installed by `orvantis.exe update` under Wine,
from the release folder served over HTTPS: by hand with --force, and by the
automatic check while a tunnel runs, both replacing the running executable
with the signed one.

Run by scripts/test-release with WINEPREFIX set and a Wine server up; ORV_DIST
names the release folder, ORV_LINUX_BUILD a build holding orvantis-dev-edge.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from release_support import (DIST, WINDOWS_ASSET, DownloadServer, Proc, dist_files, eventually, make_pki,
                             newer_manifest, sha256_file, start_dev_edge, verify_signature, version, write_ca_bundle)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "windows"))
from wine_support import WINE, user_folder, wine_env  # noqa: E402

VERSION = version()
NEW = os.path.join(DIST, WINDOWS_ASSET)


class WindowsUpdate(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.pki = make_pki(self.work)
        self.exe = os.path.join(self.work, "bin", "orvantis.exe")
        os.makedirs(os.path.dirname(self.exe))
        # A previous build: the same program with other bytes (data after the
        # image, which Windows ignores), so that the swap shows in the digest.
        with open(NEW, "rb") as f, open(self.exe, "wb") as out:
            out.write(f.read() + b"previous build" * 64)
        # The automatic check runs at most every six hours: no state from earlier runs.
        shutil.rmtree(user_folder("AppData/Local/Orvantis"), ignore_errors=True)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_exe(self, args, env):
        return subprocess.run([WINE, self.exe] + args, capture_output=True, env=env, timeout=180)

    def assert_installed_and_backup_cleared(self):
        self.assertEqual(sha256_file(self.exe), sha256_file(NEW))
        signed = verify_signature(self.exe)  # the release's signed exe, whole
        self.assertEqual(signed.returncode, 0, signed.stdout + signed.stderr)
        run = self.run_exe(["-V"], wine_env())
        self.assertEqual(run.stdout.decode().replace("\r\n", "\n"), f"orvantis {VERSION}\n")
        # The next start of any other command removes the old image's backup.
        self.run_exe(["service", "status"], wine_env())
        self.assertEqual(os.listdir(os.path.dirname(self.exe)), ["orvantis.exe"])

    def test_update_force_swaps_the_running_executable(self):
        server = DownloadServer(self.work, self.pki, dist_files())
        try:
            run = self.run_exe(["update", "--force", "--base-url", server.url()],
                               wine_env({"SSL_CERT_FILE": self.pki[0]}))
            out = run.stdout.decode("utf-8")
            self.assertEqual(run.returncode, 0, out + run.stderr.decode("utf-8", "replace"))
            self.assertIn(f"[Orvantis] Đã cập nhật thành công: v{VERSION} -> v{VERSION}", out)
            self.assertIn(f"  Gói tải : {WINDOWS_ASSET}", out)
            self.assertEqual(server.requests(), ["/artifact-manifest.json", "/" + WINDOWS_ASSET])
            self.assert_installed_and_backup_cleared()
        finally:
            server.stop()

    def test_automatic_check_installs_a_newer_release_while_a_tunnel_runs(self):
        server = DownloadServer(self.work, self.pki, dist_files(newer_manifest(self.work, "99.0.0")))
        edge, edge_addr = start_dev_edge(self.work)
        bundle = write_ca_bundle(self.work, self.pki)
        env = wine_env({"ORVANTIS_NO_AUTO_UPDATE": "", "ORVANTIS_AUTO_UPDATE": "1",
                        "ORVANTIS_UPDATE_URL": server.url(), "SSL_CERT_FILE": bundle})
        client = Proc([WINE, self.exe, "--token", "dev-token", "--edge-addr", edge_addr, "--backend", "native",
                       "--creds-file", os.path.join(self.work, "creds.toml"), "tcp", "9"], self.work, "client", env=env)
        try:
            notice = "[Orvantis] Đã tự động cập nhật CLI lên v99.0.0 (áp dụng từ lần chạy tiếp theo)."
            self.assertTrue(eventually(lambda: notice in client.err(), timeout=180), client.out() + client.err())
            self.assertIsNone(client.proc.poll())
            client.interrupt()
            self.assertEqual(client.wait(timeout=60), 0, client.err())
            self.assert_installed_and_backup_cleared()
        finally:
            client.stop()
            edge.stop()
            server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
