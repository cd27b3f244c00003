#!/usr/bin/env python3
"""`orvantis.exe tray` under Wine on an Xvfb display, against the Control Plane
test server: the icon appears in the notification area, its menu opens, pause
and resume reach the worker, "start with Windows" writes and removes the Run
value, and quitting stops newt. A screenshot of the open menu is saved in the
Windows build folder (tray-menu.png)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import (EXE, WINDOWS_BUILD, WINE, Proc, eventually, wine_env)  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SECRET = "trayS3cr3t-991"
# The icon's fill colours: connected, starting, paused.
ICON_COLOURS = {"connected": (16, 185, 129), "starting": (245, 158, 11), "paused": (100, 116, 139)}
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def grant():
    return {"ok": True, "data": {"endpoint": "https://pangolin.test:8443", "wildcard_domain": "*.p.test",
                                 "site_id": "s1", "pangolin_site_id": 7, "nice_id": "brave-otter",
                                 "newt_id": "newt-abc", "newt_secret": SECRET, "tunnels": []}}


def display_in_use(n):
    """A display whose lock names a live process; a killed server's lock and socket Xvfb replaces itself."""
    try:
        with open(f"/tmp/.X{n}-lock") as lock:
            pid = int(lock.read().strip() or 0)
    except (FileNotFoundError, ValueError):
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def free_display():
    for n in range(77, 120):
        if not display_in_use(n):
            for stale in (f"/tmp/.X{n}-lock", f"/tmp/.X11-unix/X{n}"):  # else the socket seems ready at once
                try:
                    os.unlink(stale)
                except FileNotFoundError:
                    pass
            return n
    raise AssertionError("no free X display number")


def newt_processes():
    """Unix pids of running Wine processes whose image is the carried newt."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().decode("utf-8", "replace").lower()
        except OSError:
            continue
        if "newt-1.20.0.exe" in cmdline:
            pids.append(int(pid))
    return pids


def pace(seconds):
    """A gap between two synthetic input events, as a person leaves one: Wine's
    notification area misses a click whose halves arrive together, and a hover
    takes a moment to register. The time itself is what is wanted."""
    time.sleep(seconds)  # check-tests: allow fixed-sleep (input pacing, not a wait for something)


def run_value_present(env):
    query = subprocess.run([WINE, "reg", "query", RUN_KEY, "/v", "Orvantis"], env=env, capture_output=True)
    return query.returncode == 0


class Screen:
    def __init__(self, display, work):
        self.display = display
        self.work = work
        self.count = 0

    def shot(self):
        self.count += 1
        path = os.path.join(self.work, f"shot{self.count}.png")
        subprocess.run(["import", "-display", f":{self.display}", "-window", "root", path], check=True,
                       capture_output=True)
        return Image.open(path).convert("RGB")

    def settled_shot(self):
        """A screenshot once drawing has stopped: two in a row alike."""
        shots = [self.shot()]

        def alike():
            shots.append(self.shot())
            return ImageChops.difference(shots[-2], shots[-1]).getbbox() is None
        eventually(alike, 10, 0.2)
        return shots[-1]

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env={**os.environ, "DISPLAY": f":{self.display}"},
                       check=True, capture_output=True)


def find_colour(image, colour, box):
    """Centre of the pixels of `colour` (within a small tolerance) inside `box`, or None."""
    x0, y0, x1, y1 = box
    hits = []
    pixels = image.load()
    for y in range(y0, y1):
        for x in range(x0, x1):
            r, g, b = pixels[x, y]
            if abs(r - colour[0]) + abs(g - colour[1]) + abs(b - colour[2]) <= 24:
                hits.append((x, y))
    if len(hits) < 4:
        return None
    return (sum(x for x, _ in hits) // len(hits), sum(y for _, y in hits) // len(hits))


class Tray(unittest.TestCase):
    def test_icon_menu_pause_autostart_and_quit(self):
        with tempfile.TemporaryDirectory() as work:
            display = free_display()
            xvfb = Proc(["Xvfb", f":{display}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"], work, "xvfb")
            cp = None
            tray = None
            try:
                self.assertTrue(eventually(lambda: os.path.exists(f"/tmp/.X11-unix/X{display}"), 20))
                script = os.path.join(work, "script.json")
                with open(script, "w") as f:
                    json.dump({"routes": {"GET /api/v1/pangolin/grant": {"status": 200, "json": grant()}}}, f)
                cp = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tools/control-plane/server.py"),
                                       "--script", script, "--log", os.path.join(work, "cp.log")],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                port = cp.stdout.readline().decode().split()[1]
                env = wine_env({"DISPLAY": f":{display}"})
                subprocess.run([WINE, "reg", "delete", RUN_KEY, "/v", "Orvantis", "/f"], env=env, capture_output=True)
                tray = Proc([WINE, "explorer", "/desktop=shell,1024x768", EXE, "--control-url",
                             f"http://127.0.0.1:{port}", "--token", "tok", "tray"], work, "tray", env=env)
                screen = Screen(display, work)
                tray_area = (600, 700, 1024, 768)

                found = {}

                def icon_shown(state):
                    at = find_colour(screen.shot(), ICON_COLOURS[state], tray_area)
                    if at:
                        found["at"] = at
                    return at is not None
                self.assertTrue(eventually(lambda: icon_shown("connected"), 90, 0.5),
                                "no connected icon in the notification area\n" + tray.out() + tray.err())
                self.assertTrue(eventually(lambda: len(newt_processes()) == 1, 30))
                x, y = found["at"]

                # The menu opens on a right click.
                before = screen.shot()
                screen.xdotool("mousemove", x, y, "click", "3")
                self.assertTrue(eventually(lambda: ImageChops.difference(before, screen.shot()).getbbox() is not None,
                                           10, 0.2))
                menu = screen.settled_shot()
                menu.save(os.path.join(WINDOWS_BUILD, "tray-menu.png"))
                box = ImageChops.difference(before, menu).getbbox()
                self.assertGreater(box[3] - box[1], 100, "the menu is taller than the tooltip")
                # Pause, from the menu that is open: the worker stops newt and the
                # icon turns grey; resume brings it back.
                self.click_item(screen, box, "pause")
                self.assertTrue(eventually(lambda: icon_shown("paused"), 30, 0.5))
                self.assertTrue(eventually(lambda: not newt_processes(), 30))
                self.choose(screen, x, y, menu_box=box, item="pause")
                self.assertTrue(eventually(lambda: icon_shown("connected"), 60, 0.5))
                # Start with Windows, on and off again.
                self.choose(screen, x, y, menu_box=box, item="autostart")
                self.assertTrue(eventually(lambda: run_value_present(env), 20, 0.5))
                self.choose(screen, x, y, menu_box=box, item="autostart")
                self.assertTrue(eventually(lambda: not run_value_present(env), 20, 0.5))
                # Quit: the program ends and takes newt with it.
                self.choose(screen, x, y, menu_box=box, item="quit")
                self.assertTrue(eventually(lambda: not newt_processes(), 30))
                self.assertTrue(eventually(lambda: tray_program_gone(), 30))
                self.assertNotIn(SECRET, tray.out() + tray.err())
            finally:
                if tray:
                    tray.stop()
                if cp:
                    cp.kill()
                xvfb.stop()

    # The menu without tunnels, top to bottom: status, separator, "no tunnels",
    # separator, dashboard, pause, start with Windows, separator, quit. In
    # Wine's menus a separator is half an item high; the menu has a 2-pixel frame.
    LAYOUT = ["status", "-", "none", "-", "dashboard", "pause", "autostart", "-", "quit"]

    def item_centre(self, menu_box, item):
        # The menu keeps its height but its width follows its texts; it stays
        # against the right edge of the screen, so rows are clicked from there.
        _, top, right, bottom = menu_box
        units = [0.5 if kind == "-" else 1.0 for kind in self.LAYOUT]
        unit = (bottom - top - 4) / sum(units)
        index = self.LAYOUT.index(item)
        return right - 120, int(top + 2 + unit * (sum(units[:index]) + 0.5))

    def menu_open(self, screen, menu_box):
        """The menu is drawn: its top right corner shows the menu's light background."""
        pixel = screen.shot().getpixel((menu_box[2] - 12, menu_box[1] + 5))
        return sum(pixel) > 600

    def click_item(self, screen, menu_box, item):
        self.assertTrue(self.menu_open(screen, menu_box), "menu not open")
        screen.xdotool("mousemove", *self.item_centre(menu_box, item))
        pace(0.3)
        screen.xdotool("mousedown", "1")
        pace(0.2)
        screen.xdotool("mouseup", "1")
        self.assertTrue(eventually(lambda: not self.menu_open(screen, menu_box), 5, 0.1), "menu still open")

    def choose(self, screen, x, y, menu_box, item):
        for _ in range(3):  # a click that lands while the tooltip comes up can be lost
            screen.xdotool("mousemove", x - 30, y - 60)
            pace(0.3)
            screen.xdotool("mousemove", x, y)
            pace(0.3)
            # A press and a release apart: Wine's notification area can miss a click
            # whose two halves arrive together.
            screen.xdotool("mousedown", "3")
            pace(0.2)
            screen.xdotool("mouseup", "3")
            if eventually(lambda: self.menu_open(screen, menu_box), 5, 0.3):
                break
        self.click_item(screen, menu_box, item)


def tray_program_gone():
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"orvantis.exe" in f.read().lower():
                    return False
        except OSError:
            continue
    return True


if __name__ == "__main__":
    unittest.main(verbosity=2)
