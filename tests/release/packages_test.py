#!/usr/bin/env python3
"""The packages of dist/ (scripts/release) on Linux: the rpms installed into a
scratch root, the OCI image archive taken apart and its amd64 root file
system run on its own, the Authenticode signatures of the Windows files and
the winget, Scoop and Homebrew manifests against the files they install.

Run by scripts/test-release inside a network namespace of its own, as root (it
uses chroot). ORV_DIST names the release folder, ORV_LINUX_BUILD a build
holding orvantis-dev-edge, ORV_SIGN_CERT the signing certificate.
"""
import glob
import gzip
import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import yaml

from release_support import (DIST, LINUX_ASSETS, WINDOWS_ASSET, Proc, fetch, sha256_file, start_dev_edge, start_site,
                             verify_signature, version)

VERSION = version()
DEB = os.path.join(DIST, f"orvantis_{VERSION}_amd64.deb")
MSI = os.path.join(DIST, f"orvantis-{VERSION}-x64.msi")
OCI = os.path.join(DIST, f"orvantis-{VERSION}-oci.tar")
EXE = os.path.join(DIST, WINDOWS_ASSET)
QEMU = "qemu-aarch64-static"


def deb_field(name):
    return subprocess.run(["dpkg-deb", "-f", DEB, name], capture_output=True, text=True, check=True).stdout.strip()


def msi_property(name):
    table = subprocess.run(["msiinfo", "export", MSI, "Property"], capture_output=True, text=True, check=True).stdout
    for line in table.splitlines():
        key, _, value = line.partition("\t")
        if key == name:
            return value.strip()
    raise AssertionError(f"no {name} in the MSI")


def download_url(name):
    return "https://dl." + deb_field("Homepage").removeprefix("https://") + "/" + name


class Rpm(unittest.TestCase):
    """Each rpm carries the .deb's metadata and installs, runs and removes cleanly
    in a scratch root."""

    FILES = ["usr/bin/orvantis", "usr/share/bash-completion/completions/orvantis", "usr/share/doc/orvantis/README.md",
             "usr/share/licenses/orvantis/copyright", "usr/share/man/man1/orvantis.1.gz",
             "usr/share/zsh/site-functions/_orvantis"]

    def rpm_query(self, package, fmt):
        return subprocess.run(["rpm", "-qp", "--qf", fmt, package], capture_output=True, text=True, check=True).stdout

    def files_under(self, root, top="usr"):
        return sorted(os.path.relpath(os.path.join(d, f), root)
                      for d, _, files in os.walk(os.path.join(root, top)) for f in files)

    def test_metadata_is_the_debs_and_nothing_is_required(self):
        description = deb_field("Description").splitlines()
        for arch in LINUX_ASSETS:
            package = os.path.join(DIST, f"orvantis-{VERSION}-1.{arch}.rpm")
            with self.subTest(arch=arch):
                fields = self.rpm_query(package, "%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{SUMMARY}|%{URL}|%{PACKAGER}")
                self.assertEqual(fields.split("|"), ["orvantis", VERSION, "1", arch, description[0],
                                                     deb_field("Homepage"), deb_field("Maintainer")])
                self.assertEqual(self.rpm_query(package, "%{DESCRIPTION}").strip(), description[1].strip())
                requires = subprocess.run(["rpm", "-qp", "--requires", package], capture_output=True, text=True,
                                          check=True).stdout.split("\n")
                self.assertEqual([r for r in requires if r and not r.startswith("rpmlib(")], [])
                check = subprocess.run(["rpm", "-K", package], capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_installs_into_a_scratch_root_runs_and_is_removed(self):
        for arch in LINUX_ASSETS:
            package = os.path.join(DIST, f"orvantis-{VERSION}-1.{arch}.rpm")
            with self.subTest(arch=arch), tempfile.TemporaryDirectory() as root:
                rpm = ["rpm", "--root", root]
                subprocess.run(rpm + ["--initdb"], check=True)
                install = subprocess.run(rpm + ["-i", "--ignorearch", package], capture_output=True, text=True)
                self.assertEqual(install.returncode, 0, install.stderr)
                self.assertEqual(self.files_under(root), self.FILES)
                self.assertEqual(sha256_file(os.path.join(root, "usr/bin/orvantis")),
                                 sha256_file(os.path.join(DIST, LINUX_ASSETS[arch])))
                run = (["/usr/sbin/chroot", root, "/usr/bin/orvantis", "-V"] if arch == "x86_64" else
                       [QEMU, os.path.join(root, "usr/bin/orvantis"), "-V"])
                ran = subprocess.run(run, capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"}, timeout=120)
                self.assertEqual((ran.returncode, ran.stdout), (0, f"orvantis {VERSION}\n"), ran.stderr)
                zsh = subprocess.run(["zsh", "-n", os.path.join(root, "usr/share/zsh/site-functions/_orvantis")])
                self.assertEqual(zsh.returncode, 0)
                remove = subprocess.run(rpm + ["-e", "orvantis"], capture_output=True, text=True)
                self.assertEqual(remove.returncode, 0, remove.stderr)
                self.assertEqual(self.files_under(root), [])


class OciImage(unittest.TestCase):
    """The archive is an OCI layout whose index holds linux/amd64 and linux/arm64,
    each FROM scratch with the static program, a non-root user and no
    automatic update; the amd64 root file system runs the program on its own."""

    @classmethod
    def setUpClass(cls):
        with tarfile.open(OCI) as archive:
            cls.files = {m.name: archive.extractfile(m).read() for m in archive.getmembers() if m.isfile()}

    def blob(self, descriptor):
        data = self.files["blobs/sha256/" + descriptor["digest"].removeprefix("sha256:")]
        self.assertEqual(len(data), descriptor["size"])
        return data

    def images(self):
        """{(os, architecture): (manifest, config, layers)} reached from index.json."""
        found, pending = {}, json.loads(self.files["index.json"])["manifests"]
        while pending:
            descriptor = pending.pop()
            document = json.loads(self.blob(descriptor))
            if descriptor["mediaType"].endswith("image.index.v1+json"):
                pending += document["manifests"]
                continue
            platform = descriptor["platform"]
            config = json.loads(self.blob(document["config"]))
            layers = [gzip.decompress(self.blob(layer)) for layer in document["layers"]]
            found[(platform["os"], platform["architecture"])] = (document, config, layers)
        return found

    def test_layout_names_the_image_and_every_blob_has_its_digest(self):
        self.assertEqual(json.loads(self.files["oci-layout"]), {"imageLayoutVersion": "1.0.0"})
        top = json.loads(self.files["index.json"])["manifests"]
        self.assertEqual([m["annotations"]["org.opencontainers.image.ref.name"] for m in top], [f"orvantis:{VERSION}"])
        for name, data in self.files.items():
            if name.startswith("blobs/sha256/"):
                self.assertEqual(hashlib.sha256(data).hexdigest(), name.rsplit("/", 1)[1], name)

    def test_both_platforms_from_scratch_with_the_program_user_env_and_labels(self):
        images = self.images()
        self.assertEqual(sorted(images), [("linux", "amd64"), ("linux", "arm64")])
        for (_, arch), (_, config, layers) in images.items():
            with self.subTest(arch=arch):
                self.assertEqual(config["architecture"], arch)
                settings = config["config"]
                self.assertEqual(settings["Entrypoint"], ["/usr/bin/orvantis"])
                self.assertNotIn(settings.get("User", ""), ["", "0", "root", "0:0"])
                self.assertIn("ORVANTIS_NO_AUTO_UPDATE=1", settings["Env"])
                labels = settings["Labels"]
                self.assertEqual(labels["org.opencontainers.image.version"], VERSION)
                self.assertEqual(labels["org.opencontainers.image.source"], deb_field("Homepage"))
                self.assertTrue(labels["org.opencontainers.image.licenses"])
                diff_ids = ["sha256:" + hashlib.sha256(data).hexdigest() for data in layers]
                self.assertEqual(config["rootfs"]["diff_ids"], diff_ids)
                self.assertEqual(len(layers), 1)  # scratch: no base layer
                with tarfile.open(fileobj=io.BytesIO(layers[0])) as layer:
                    files = {m.name: m for m in layer.getmembers() if not m.isdir()}
                    self.assertEqual(list(files), ["usr/bin/orvantis"])
                    program = files["usr/bin/orvantis"]
                    self.assertEqual((program.uid, program.mode & 0o7777), (0, 0o755))
                    asset = LINUX_ASSETS["x86_64" if arch == "amd64" else "aarch64"]
                    self.assertEqual(hashlib.sha256(layer.extractfile(program).read()).hexdigest(),
                                     sha256_file(os.path.join(DIST, asset)))

    def test_a_container_engine_loads_each_platform(self):
        """buildah reads the archive with the library podman load uses."""
        with tempfile.TemporaryDirectory() as storage:
            engine = ["buildah", "--root", os.path.join(storage, "root"), "--runroot", os.path.join(storage, "run"),
                      "--storage-driver", "vfs"]
            for arch in ("amd64", "arm64"):
                with self.subTest(arch=arch):
                    pulled = subprocess.run(engine + ["pull", "-q", "--arch", arch, "oci-archive:" + OCI],
                                            capture_output=True, text=True)
                    self.assertEqual(pulled.returncode, 0, pulled.stderr)
                    shown = subprocess.run(engine + ["inspect", "--type", "image", "--format",
                                                     "{{.OCIv1.Architecture}} {{.OCIv1.Config.Entrypoint}}",
                                                     pulled.stdout.strip()], capture_output=True, text=True)
                    self.assertEqual(shown.stdout.strip(), f"{arch} [/usr/bin/orvantis]", shown.stderr)

    def test_amd64_root_file_system_runs_a_tunnel_as_the_image_user(self):
        _, config, layers = self.images()[("linux", "amd64")]
        settings = config["config"]
        work = tempfile.mkdtemp()
        try:
            root = os.path.join(work, "root")
            with tarfile.open(fileobj=io.BytesIO(layers[0])) as layer:
                layer.extractall(root, numeric_owner=True)
            env = dict(e.split("=", 1) for e in settings["Env"])
            env["NO_COLOR"] = "1"

            def run_in_image(args, name):
                command = ["/usr/sbin/chroot", f"--userspec={settings['User']}", root] + settings["Entrypoint"] + args
                return Proc(command, work, name, env=env)

            shown = run_in_image(["-V"], "version")
            self.assertEqual(shown.proc.wait(timeout=60), 0, shown.err())
            self.assertEqual(shown.out(), f"orvantis {VERSION}\n")

            edge, edge_addr = start_dev_edge(work)
            site, port = start_site(work, {"index.html": b"<p>tu anh OCI</p>"})
            client = run_in_image(["--token", "dev-token", "--edge-addr", edge_addr, "--backend", "native", "http",
                                   port, "--no-inspect", "--insecure-dev-tls"], "client")
            try:
                client.wait_for("Nhấn Ctrl+C", timeout=60)
                public = edge.wait_line_after("tunnel ", " http public ")
                self.assertEqual(fetch(f"http://{public}/"), b"<p>tu anh OCI</p>")
                client.interrupt()
                self.assertEqual(client.wait(), 0, client.out() + client.err())
            finally:
                client.stop()
                site.stop()
                edge.stop()
        finally:
            shutil.rmtree(work, ignore_errors=True)


class Signatures(unittest.TestCase):
    """The exe and the MSI carry an Authenticode signature that osslsigncode
    accepts with the signing certificate, and a changed byte breaks it; the MSI
    carries the signed exe, and the update manifest the signed exe's digest."""

    def test_exe_and_msi_verify_and_a_changed_byte_does_not(self):
        for path in (EXE, MSI):
            with self.subTest(path=os.path.basename(path)):
                checked = verify_signature(path)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                self.assertIn("Signature verification: ok", checked.stdout)
                with tempfile.TemporaryDirectory() as work:
                    changed = os.path.join(work, os.path.basename(path))
                    shutil.copy(path, changed)
                    with open(changed, "r+b") as f:
                        f.seek(os.path.getsize(changed) // 3)
                        byte = f.read(1)
                        f.seek(-1, os.SEEK_CUR)
                        f.write(bytes([byte[0] ^ 0xFF]))
                    self.assertNotEqual(verify_signature(changed).returncode, 0)

    def test_msi_carries_the_signed_exe_and_the_manifest_its_digest(self):
        with tempfile.TemporaryDirectory() as work:
            subprocess.run(["msiextract", "-C", work, MSI], check=True, capture_output=True)
            found = glob.glob(os.path.join(work, "**", "orvantis.exe"), recursive=True)
            self.assertEqual(len(found), 1, found)
            self.assertEqual(sha256_file(found[0]), sha256_file(EXE))
        with open(os.path.join(DIST, "artifact-manifest.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["sha256"][WINDOWS_ASSET], sha256_file(EXE))


# A stand-in for Homebrew's Formula class: records what the formula declares.
BREW_STUB = """
require "json"
class Formula
  CALLS = []
  class << self
    %i[desc homepage version license url sha256].each do |name|
      define_method(name) { |value| CALLS << [name.to_s, value] }
    end
    def on_linux; yield; end
    def on_intel; CALLS << ["arch", "x86_64"]; yield; end
    def on_arm; CALLS << ["arch", "aarch64"]; yield; end
    def test; end
  end
end
load ARGV[0]
puts JSON.generate(Formula::CALLS)
"""


class PackageManifests(unittest.TestCase):
    """winget, Scoop and Homebrew manifests parse, name this version and give the
    digests and download addresses of the files of dist/ they install; and
    SHA256SUMS gives every file's."""

    OUT = os.path.join(DIST, "packaging")

    def test_winget_installs_the_msi(self):
        docs = {}
        for name in ("Orvantis.OrvantisCLI.yaml", "Orvantis.OrvantisCLI.installer.yaml",
                     "Orvantis.OrvantisCLI.locale.vi-VN.yaml"):
            with open(os.path.join(self.OUT, "winget", name), encoding="utf-8") as f:
                doc = yaml.safe_load(f)
            docs[doc["ManifestType"]] = doc
        self.assertEqual(sorted(docs), ["defaultLocale", "installer", "version"])
        for doc in docs.values():
            self.assertEqual((doc["PackageIdentifier"], doc["PackageVersion"]), ("Orvantis.OrvantisCLI", VERSION))
        installer = docs["installer"]
        self.assertEqual((installer["InstallerType"], installer["Scope"]), ("wix", "machine"))
        msi = {"Architecture": "x64", "InstallerUrl": download_url(os.path.basename(MSI)),
               "InstallerSha256": sha256_file(MSI).upper()}
        self.assertEqual(installer["Installers"], [msi])
        self.assertEqual(installer["ProductCode"], msi_property("ProductCode"))
        self.assertEqual(installer["AppsAndFeaturesEntries"][0]["UpgradeCode"], msi_property("UpgradeCode"))
        self.assertEqual(docs["defaultLocale"]["ShortDescription"], deb_field("Description").splitlines()[0])
        self.assertEqual(docs["version"]["DefaultLocale"], docs["defaultLocale"]["PackageLocale"])

    def test_scoop_installs_the_exe(self):
        with open(os.path.join(self.OUT, "scoop", "orvantis.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(doc["version"], VERSION)
        self.assertEqual(doc["architecture"], {"64bit": {"url": download_url(WINDOWS_ASSET) + "#/orvantis.exe",
                                                         "hash": sha256_file(EXE)}})
        self.assertEqual(doc["bin"], "orvantis.exe")

    def test_sha256sums_lists_every_other_file(self):
        with open(os.path.join(DIST, "SHA256SUMS"), encoding="utf-8") as f:
            listed = dict(reversed(line.split("  ", 1)) for line in f.read().splitlines())
        files = sorted(os.path.relpath(os.path.join(d, n), DIST) for d, _, names in os.walk(DIST) for n in names)
        self.assertEqual(sorted(listed), [f for f in files if f != "SHA256SUMS"])
        for name, digest in listed.items():
            self.assertEqual(sha256_file(os.path.join(DIST, name)), digest, name)

    def test_homebrew_installs_the_linux_programs(self):
        formula = os.path.join(self.OUT, "homebrew", "orvantis.rb")
        syntax = subprocess.run(["ruby", "-c", formula], capture_output=True, text=True)
        self.assertEqual(syntax.returncode, 0, syntax.stderr)
        ran = subprocess.run(["ruby", "-e", BREW_STUB, formula], capture_output=True, text=True)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        calls, arch, sources = json.loads(ran.stdout), None, {}
        for name, value in calls:
            if name == "arch":
                arch = value
            elif name in ("url", "sha256"):
                sources.setdefault(arch, {})[name] = value
        self.assertIn(["version", VERSION], calls)
        self.assertEqual(sources, {a: {"url": download_url(n), "sha256": sha256_file(os.path.join(DIST, n))}
                                   for a, n in LINUX_ASSETS.items()})


if __name__ == "__main__":
    unittest.main(verbosity=2)
