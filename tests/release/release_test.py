#!/usr/bin/env python3
"""The release files of dist/ (scripts/release), on Linux.

Run by scripts/test-release inside a network namespace of its own (loopback
only, port 53 free for the test's name server), as root. ORV_DIST names the
release folder, ORV_LINUX_BUILD a build holding orvantis-dev-edge and the
previous (dynamic) orvantis that updates itself.
"""
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from release_support import (DIST, LINUX_ASSETS, LINUX_BUILD, DownloadServer, NameServer, Proc, dist_files,
                             eventually, fetch, make_pki, manifest, newer_manifest, sha256_file, start_dev_edge,
                             start_site, version, write_ca_bundle)

VERSION = version()
X86 = os.path.join(DIST, LINUX_ASSETS["x86_64"])
ARM = os.path.join(DIST, LINUX_ASSETS["aarch64"])
DEB = os.path.join(DIST, f"orvantis_{VERSION}_amd64.deb")
QEMU = "qemu-aarch64-static"


def program_headers(path):
    return subprocess.run(["readelf", "-lhd", path], capture_output=True, text=True, check=True).stdout


def clean_env(extra):
    env = {"PATH": "/usr/bin:/bin", "NO_COLOR": "1", "ORVANTIS_NO_AUTO_UPDATE": "1"}
    env.update(extra)
    return env


class Files(unittest.TestCase):
    """The five files, the manifest the updater reads, static executables."""

    def test_manifest_lists_each_asset_with_its_digest_and_the_build_version(self):
        m = manifest()
        self.assertEqual(m["version"], VERSION)
        for name in ["orvantis-linux-x86_64", "orvantis-linux-aarch64", "orvantis-windows-x86_64.exe"]:
            digest = sha256_file(os.path.join(DIST, name))
            self.assertEqual(m["sha256"][name], digest, name)
            self.assertEqual(m["artifacts"][name]["sha256"], digest, name)
        self.assertTrue(os.path.isfile(DEB))

    def test_linux_programs_are_static_executables_of_their_processor(self):
        for path, machine in [(X86, "X86-64"), (ARM, "AArch64")]:
            headers = program_headers(path)
            self.assertIn(machine, headers, path)
            self.assertNotIn("INTERP", headers, path)  # no dynamic loader
            self.assertNotIn("(NEEDED)", headers, path)  # no shared library
            self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR, path)


class EmptyRoot(unittest.TestCase):
    """The x86-64 program in a root that holds only itself and a CA bundle: names
    resolve (through the test's name server), TLS to the dev Edge and the Control
    Plane, its files, and the carried newt."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.pki = make_pki(cls.work)
        cls.dns = NameServer(["localhost"])
        cls.edge, edge_addr = start_dev_edge(cls.work)
        cls.edge_port = edge_addr.rsplit(":", 1)[1]
        cls.root = os.path.join(cls.work, "root")
        os.makedirs(os.path.join(cls.root, "etc/ssl/certs"))
        os.makedirs(os.path.join(cls.root, "home"))
        shutil.copy(X86, os.path.join(cls.root, "orvantis"))
        # One bundle: the test CA (Control Plane) and the dev Edge's own certificate.
        with open(os.path.join(cls.root, "etc/ssl/certs/ca-certificates.crt"), "w") as bundle:
            for pem in (cls.pki[0], os.path.join(cls.work, "edge.pem")):
                with open(pem) as f:
                    bundle.write(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()
        cls.dns.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def chrooted(self, args, name, extra_env=None):
        env = clean_env({"HOME": "/home", "SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
        env.update(extra_env or {})
        return Proc(["unshare", "--root", self.root, "--wd", "/", "/orvantis"] + args, self.work, name, env=env)

    def test_the_root_holds_only_the_program_and_the_bundle(self):
        found = sorted(os.path.relpath(os.path.join(d, f), self.root)
                       for d, _, files in os.walk(self.root) for f in files
                       if not os.path.relpath(d, self.root).startswith("home"))
        self.assertEqual(found, ["etc/ssl/certs/ca-certificates.crt", "orvantis"])

    def test_version_and_help(self):
        version = self.chrooted(["-V"], "version")
        self.assertEqual(version.wait(), 0, version.err())
        self.assertEqual(version.out(), f"orvantis {VERSION}\n")
        usage = self.chrooted(["--help"], "help")
        self.assertEqual(usage.wait(), 0, usage.err())
        self.assertIn("Orvantis CLI", usage.out())

    def test_project_file_and_credentials_through_the_dev_edge_by_name(self):
        page = "<p>Xin chào từ gốc rỗng</p>".encode()
        site, port = start_site(self.work, {"index.html": page})
        home = os.path.join(self.root, "home")
        with open(os.path.join(home, "credentials.toml"), "w") as f:
            f.write(f'control_url = "https://localhost:1"\nedge_addr = "localhost:{self.edge_port}"\n'
                    'token = "dev-token"\n')
        with open(os.path.join(home, "orvantis.toml"), "w") as f:
            f.write(f'[[tunnels]]\nname = "web"\nprotocol = "http"\nlocal_port = {port}\n')
        client = self.chrooted(["--backend", "native", "--creds-file", "/home/credentials.toml", "up",
                                "/home/orvantis.toml", "--allow-config-edge"], "up")
        try:
            client.wait_for("Nhấn Ctrl+C", timeout=60)
            public = self.edge.wait_line_after("tunnel ", " http public ")
            self.assertEqual(fetch(f"http://{public}/"), page)
            self.assertIn("localhost", self.dns.asked)
            client.interrupt()
            self.assertEqual(client.wait(), 0, client.out() + client.err())
        finally:
            client.stop()
            site.stop()

    def test_tray_supervises_the_carried_newt(self):
        grant = {"ok": True, "data": {"endpoint": "https://pangolin.test:8443", "wildcard_domain": "*.p.test",
                                      "site_id": "s1", "pangolin_site_id": 7, "nice_id": "brave-otter",
                                      "newt_id": "newt-abc", "newt_secret": "s3cr3t-empty-root", "tunnels": []}}
        cp = DownloadServer(self.work, self.pki, {}, {"GET /api/v1/pangolin/grant": {"status": 200, "json": grant}})
        # No SSL_CERT_FILE: the Control Plane client finds the bundle at the system's usual place.
        tray = self.chrooted(["--control-url", cp.url("localhost"), "--token", "tok", "tray"], "tray",
                             {"SSL_CERT_FILE": "", "ORVANTIS_CREDS_FILE": "/home/tray-creds.toml"})
        newt = os.path.join(self.root, "home/.local/share/Orvantis/bin/newt-1.20.0")
        try:
            tray.wait_for("Orvantis • Đang kết nối (Newt 1.20.0)\n", timeout=60)
            self.assertTrue(os.access(newt, os.X_OK))
            tray.interrupt()
            self.assertEqual(tray.wait(), 0, tray.out() + tray.err())
            self.assertIn("[Orvantis] Đang tắt tiến trình newt an toàn...", tray.out())
            self.assertNotIn("s3cr3t-empty-root", tray.out() + tray.err())
        finally:
            tray.stop()
            cp.stop()


class Aarch64UnderQemu(unittest.TestCase):
    """The cross-built program under qemu-user: help, version, a tunnel."""

    def test_help_version_and_a_tunnel_through_the_dev_edge(self):
        with tempfile.TemporaryDirectory() as work:
            run = subprocess.run([QEMU, ARM, "-V"], capture_output=True, text=True, timeout=120)
            self.assertEqual((run.returncode, run.stdout), (0, f"orvantis {VERSION}\n"), run.stderr)
            run = subprocess.run([QEMU, ARM, "http", "--help"], capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("--subdomain", run.stdout)

            page = os.urandom(256 * 1024)
            edge, edge_addr = start_dev_edge(work)
            site, port = start_site(work, {"blob": page})
            client = Proc([QEMU, ARM, "--token", "dev-token", "--edge-addr", edge_addr, "--backend", "native",
                           "--creds-file", os.path.join(work, "creds.toml"), "http", port, "--no-inspect"],
                          work, "client", env=clean_env({"HOME": work, "SSL_CERT_FILE": os.path.join(work, "edge.pem")}))
            try:
                client.wait_for("Nhấn Ctrl+C", timeout=120)
                public = edge.wait_line_after("tunnel ", " http public ")
                self.assertEqual(fetch(f"http://{public}/blob"), page)
                client.interrupt()
                self.assertEqual(client.wait(timeout=60), 0, client.out() + client.err())
            finally:
                client.stop()
                site.stop()
                edge.stop()


class UpdateChannel(unittest.TestCase):
    """A previous build (the dynamic one of ORV_LINUX_BUILD) updates itself from
    dist/ served over HTTPS: by hand with --force, and by the automatic check."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.pki = make_pki(self.work)
        self.exe = os.path.join(self.work, "bin", "orvantis")
        os.makedirs(os.path.dirname(self.exe))
        shutil.copy(os.path.join(LINUX_BUILD, "orvantis"), self.exe)
        os.chmod(self.exe, 0o750)
        self.env = clean_env({"HOME": os.path.join(self.work, "home"), "SSL_CERT_FILE": self.pki[0]})

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def assert_installed(self):
        self.assertEqual(sha256_file(self.exe), sha256_file(X86))
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o750)
        self.assertEqual(os.listdir(os.path.dirname(self.exe)), ["orvantis"])  # no backup, no temporary file
        run = subprocess.run([self.exe, "-V"], capture_output=True, text=True, env=self.env)
        self.assertEqual((run.returncode, run.stdout), (0, f"orvantis {VERSION}\n"))

    def test_update_force_installs_the_portable_program(self):
        server = DownloadServer(self.work, self.pki, dist_files())
        try:
            run = subprocess.run([self.exe, "update", "--force", "--base-url", server.url() + "/"],
                                 capture_output=True, text=True, env=self.env, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            sha = manifest()["git_sha"]
            suffix = f" ({sha})" if sha else ""
            self.assertEqual(run.stdout, f"[Orvantis] Đã cập nhật thành công: v{VERSION} -> v{VERSION}{suffix}\n"
                                         f"  Gói tải : orvantis-linux-x86_64\n  Vị trí  : {self.exe}\n")
            self.assertEqual(server.requests(), ["/artifact-manifest.json", "/orvantis-linux-x86_64"])
            self.assert_installed()
        finally:
            server.stop()

    def test_automatic_check_installs_a_newer_release_while_a_tunnel_runs(self):
        server = DownloadServer(self.work, self.pki, dist_files(newer_manifest(self.work, "99.0.0")))
        edge, edge_addr = start_dev_edge(self.work)
        bundle = write_ca_bundle(self.work, self.pki)
        # Switched on as a user has it, even though CI is set.
        env = dict(self.env, ORVANTIS_NO_AUTO_UPDATE="", ORVANTIS_AUTO_UPDATE="1", CI="1",
                   ORVANTIS_UPDATE_URL=server.url(), SSL_CERT_FILE=bundle)
        client = Proc([self.exe, "--token", "dev-token", "--edge-addr", edge_addr, "--backend", "native",
                       "--creds-file", os.path.join(self.work, "creds.toml"), "tcp", "9"], self.work, "client", env=env)
        try:
            notice = "[Orvantis] Đã tự động cập nhật CLI lên v99.0.0 (áp dụng từ lần chạy tiếp theo).\n"
            self.assertTrue(eventually(lambda: notice in client.err(), timeout=120), client.out() + client.err())
            self.assertIsNone(client.proc.poll())  # the tunnel command goes on
            client.interrupt()
            self.assertEqual(client.wait(timeout=60), 0, client.err())
            self.assert_installed()
            state = os.path.join(self.work, "home/.local/share/Orvantis/auto-update-state.json")
            self.assertTrue(os.path.isfile(state))
        finally:
            client.stop()
            edge.stop()
            server.stop()


class DebianPackage(unittest.TestCase):
    """dpkg -i installs a working program, its man page and completions; dpkg -r removes them."""

    FILES = ["/usr/bin/orvantis", "/usr/share/man/man1/orvantis.1.gz",
             "/usr/share/bash-completion/completions/orvantis", "/usr/share/zsh/vendor-completions/_orvantis",
             "/usr/share/doc/orvantis/README.md", "/usr/share/doc/orvantis/copyright"]

    def bash_complete(self, line):
        script = ("source /usr/share/bash-completion/completions/orvantis\n"
                  f"COMP_WORDS=({line}); COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))\n"
                  '[[ "$1" == *" " ]] && { COMP_WORDS+=(""); COMP_CWORD=$((COMP_CWORD + 1)); }\n'
                  '_orvantis; printf "%s\\n" "${COMPREPLY[@]}"\n')
        out = subprocess.run(["bash", "-c", script, "bash", line], capture_output=True, text=True, check=True).stdout
        return sorted(out.split())

    def test_install_use_and_remove(self):
        if subprocess.run(["dpkg-query", "-W", "orvantis"], capture_output=True).returncode == 0:
            self.skipTest("an orvantis package is installed on this machine already")
        subprocess.run(["dpkg", "-i", DEB], check=True, capture_output=True)
        try:
            for path in self.FILES:
                self.assertTrue(os.path.isfile(path), path)
            run = subprocess.run(["/usr/bin/orvantis", "-V"], capture_output=True, text=True)
            self.assertEqual(run.stdout, f"orvantis {VERSION}\n")
            page = subprocess.run(["man", "-P", "cat", "-l", "/usr/share/man/man1/orvantis.1.gz"],
                                  capture_output=True, text=True,
                                  env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")).stdout
            for text in ("Orvantis CLI", "orvantis http", "orvantis service install", "--base-url", "--origin-ca"):
                self.assertIn(text, page)
            cases = [
                ("orvantis ht", ["http"]),
                ("orvantis service ", ["help", "install", "status", "uninstall"]),
                ("orvantis update --f", ["--force"]),
                ("orvantis --backend ", ["auto", "native", "pangolin"]),
                ("orvantis http 3000 --no-", ["--no-inspect"]),
                ("orvantis http 3000 --proxy-protocol ", ["v1", "v2"]),
                ("orvantis tcp 22 --proxy-protocol ", ["v1", "v2"]),
                ("orvantis http 3000 --origin-", ["--origin-ca", "--origin-insecure", "--origin-server-name"]),
            ]
            for line, expected in cases:
                self.assertEqual(self.bash_complete(line), expected, line)
            zsh = subprocess.run(["zsh", "-n", "/usr/share/zsh/vendor-completions/_orvantis"], capture_output=True)
            self.assertEqual(zsh.returncode, 0, zsh.stderr)
        finally:
            subprocess.run(["dpkg", "-r", "orvantis"], check=True, capture_output=True)
        for path in self.FILES:
            self.assertFalse(os.path.exists(path), path)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    unittest.main(verbosity=2)
