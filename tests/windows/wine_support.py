"""Shared by the Windows end-to-end tests: the program under Wine, child
processes whose output is kept in files, and waiting with a deadline."""
import os
import signal
import subprocess
import time
import urllib.request

WINE = "/usr/lib/wine/wine64"
WINDOWS_BUILD = os.path.abspath(os.environ.get("ORV_WINDOWS_BUILD", "build-windows"))
LINUX_BUILD = os.path.abspath(os.environ.get("ORV_LINUX_BUILD", "build-asan"))
EXE = os.path.join(WINDOWS_BUILD, "orvantis.exe")


def eventually(predicate, timeout=30.0, step=0.05):
    """True as soon as `predicate` holds, False once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if predicate():
                return True
        except Exception:  # a server not up yet, a file not written yet
            pass
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)  # check-tests: allow fixed-sleep (the poll step of eventually itself)


def wine_env(extra=None):
    env = dict(os.environ)
    env.update({"WINEDEBUG": "-all", "ORVANTIS_NO_AUTO_UPDATE": "1", "NO_COLOR": "1"})
    env.update(extra or {})
    return env


def wine_command(args, exe=EXE):
    return [WINE, exe] + list(args)


def user_folder(relative):
    """A folder of the Wine user's profile, as a Linux path."""
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    user = os.environ.get("USER") or "root"
    return os.path.join(prefix, "drive_c", "users", user, relative)


def fetch(url, timeout=30):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=timeout) as response:
        return response.read()


class Proc:
    """A child process with standard output and error in files under `work`."""

    def __init__(self, argv, work, name, env=None):
        self.out_path = os.path.join(work, name + ".out")
        self.err_path = os.path.join(work, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, timeout=30):
        if not eventually(lambda: text in self.out() or self.proc.poll() is not None, timeout):
            raise AssertionError(f"timed out waiting for {text!r}:\n{self.out()}\n{self.err()}")
        if text not in self.out():
            raise AssertionError(f"exited before {text!r}:\n{self.out()}\n{self.err()}")

    def line_after(self, prefix):
        for line in self.out().splitlines():
            if line.startswith(prefix):
                return line[len(prefix):]
        raise AssertionError(f"no line starts with {prefix!r}:\n{self.out()}")

    def wait_line_after(self, start, marker, timeout=30):
        """The rest of the first line that starts with `start` and holds `marker`, after the marker."""
        found = []

        def has_line():
            for line in self.out().splitlines():
                if line.startswith(start) and marker in line:
                    found.append(line.split(marker, 1)[1].strip())
                    return True
            return False
        if not eventually(has_line, timeout):
            raise AssertionError(f"no line {start!r}...{marker!r}:\n{self.out()}")
        return found[0]

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_dev_edge(work, build=LINUX_BUILD):
    edge = Proc([os.path.join(build, "orvantis-dev-edge"), "--listen", "127.0.0.1:0",
                 "--cert-out", os.path.join(work, "edge.pem")], work, "edge")
    edge.wait_for("ready")
    return edge, edge.line_after("listening ")


def start_site(work, files):
    site = os.path.join(work, "site")
    os.makedirs(site, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(site, name), "wb") as f:
            f.write(data)
    server = Proc(["/usr/bin/python3", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site],
                  work, "site")
    server.wait_for("Serving HTTP")
    port = server.out().split("port ")[1].split(" ")[0]
    return server, port
