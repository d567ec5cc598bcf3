#!/usr/bin/python3
"""The Windows program's notification-area icon under Wine, on a virtual desktop in Xvfb.

Starts Xvfb, a Wine virtual desktop with its taskbar, then the hub (not signed in, a throw-away
data folder) and checks from outside:
  - an icon appears in the taskbar's notification area (found by comparing the screen before and
    after the hub started), saved as wine-tray.png;
  - a right click on it opens the icon's menu, saved as wine-tray-menu.png;
  - a left click opens the panel in the browser (the shell's "open" verb, seen by a stand-in).
Prints a PASS/FAIL line per check; exit 1 when one fails.

Usage: wine_tray_shot.py --hub varnitel-tavlo.exe --out DIR [--prefix WINEPREFIX]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
W, H = 1024, 768


def say(text):
    print(text, flush=True)


def free_display():
    for n in range(90, 140):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return ":%d" % n
    raise RuntimeError("no free X display")


class Shot:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="varnitel-wine-tray-")
        self.display = free_display()
        self.procs = []
        self.results = []
        self.opened = os.path.join(self.tmp, "opened.txt")
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        # A new Wine prefix each run: a virtual desktop left in one does not come up again there.
        prefix = os.path.abspath(args.prefix) if args.prefix else os.path.join(self.tmp, "prefix")
        self.env = dict(os.environ, DISPLAY=self.display, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin"))

    def start(self, argv, env=None):
        log = open(os.path.join(self.tmp, "%s-%d.log" % (os.path.basename(argv[-1]), len(self.procs))), "wb")
        p = subprocess.Popen(argv, env=env or self.env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        log.close()
        self.procs.append(p)
        return p

    def wine(self, *argv, timeout=300):
        return subprocess.run([WINE, *argv], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout)

    def screen(self, name):
        path = os.path.join(self.tmp, name)
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools/x_screenshot.py"), path], env=self.env,
                       check=True, timeout=30)
        return path

    @staticmethod
    def painted(path):
        p = GdkPixbuf.Pixbuf.new_from_file(path)
        i = (H // 2) * p.get_rowstride() + (W // 2) * p.get_n_channels()
        return p.get_pixels()[i:i + 3] != b"\0\0\0"

    @staticmethod
    def changed(a, b, box):
        """The bounding box of the pixels that differ between two screenshots within box."""
        pa, pb = GdkPixbuf.Pixbuf.new_from_file(a), GdkPixbuf.Pixbuf.new_from_file(b)
        da, db = pa.get_pixels(), pb.get_pixels()
        stride, n = pa.get_rowstride(), pa.get_n_channels()
        x0, y0, x1, y1 = box
        found = None
        for y in range(y0, y1):
            row = y * stride
            for x in range(x0, x1):
                i = row + x * n
                if da[i:i + 3] != db[i:i + 3]:
                    if found is None:
                        found = [x, y, x, y]
                    else:
                        found = [min(found[0], x), min(found[1], y), max(found[2], x), max(found[3], y)]
        return found

    def check(self, name, ok, detail=""):
        self.results.append(ok)
        say("%s  %s%s" % ("PASS" if ok else "FAIL", name, ("  (" + detail + ")") if detail else ""))

    def start_desktop(self):
        """Xvfb and the prefix's virtual desktop with its taskbar, settled; its screenshot's path."""
        self.start(["Xvfb", self.display, "-screen", "0", "%dx%dx24" % (W, H), "-noreset", "-nolisten", "tcp"])
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X" + self.display[1:]):
                break
            time.sleep(0.1)
        time.sleep(1)
        if not os.path.isfile(os.path.join(self.env["WINEPREFIX"], "system.reg")):
            os.makedirs(self.env["WINEPREFIX"], exist_ok=True)
            self.wine("wineboot", "--init", timeout=600)
        # Every program of this prefix on one virtual desktop with a taskbar, as on Windows.
        self.wine("reg", "add", "HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/d", "shell", "/f")
        self.wine("reg", "add", "HKCU\\Software\\Wine\\Explorer\\Desktops", "/v", "shell", "/d", "%dx%d" % (W, H), "/f")
        self.start([WINE, "explorer", "/desktop=shell,%dx%d" % (W, H)])
        # The desktop as it settles: painted (not the bare black screen) and two screens alike, 2 s apart.
        before = self.screen("before.png")
        for _ in range(45):
            time.sleep(2)
            os.replace(before, os.path.join(self.tmp, "before-0.png"))
            before = self.screen("before.png")
            if self.painted(before) and self.changed(os.path.join(self.tmp, "before-0.png"), before, (0, 0, W, H)) is None:
                break
        return before

    def run(self):
        before = self.start_desktop()

        data = os.path.join(self.tmp, "hub")
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"panelHost": "127.0.0.1", "panelPort": self.args.panel_port}, f)
        env = dict(self.env, TAVLO_DATA_DIR="Z:" + data.replace("/", "\\"), TAVLO_FIREBASE_API_KEY="demo-api-key",
                   TAVLO_FIREBASE_PROJECT_ID="demo-tavlo", FIREBASE_AUTH_EMULATOR_HOST="127.0.0.1:9",
                   FIRESTORE_EMULATOR_HOST="127.0.0.1:9", VARNITEL_RELAY_URL="wss://127.0.0.1:9/v1/relay",
                   VARNITEL_UPDATE_URL="http://127.0.0.1:9/hub-version.json", VARNITEL_PAIR_URL="http://127.0.0.1:9/v1/pair")
        hub = self.start([WINE, self.args.hub], env=env)

        # The notification area: the right part of the taskbar at the bottom of the desktop.
        tray_box = (W // 2, H - 30, W, H)
        icon = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and hub.poll() is None:
            time.sleep(2)
            icon = self.changed(before, self.screen("tray.png"), tray_box)
            # An icon is small; a larger change is the taskbar still being drawn.
            if icon and (icon[2] - icon[0] > 40 or icon[3] - icon[1] > 40):
                icon = None
            if icon:
                time.sleep(2)  # the status colour and tip are set just after the icon is added
                break
        if icon:
            shutil.copy(self.screen("tray.png"), os.path.join(self.args.out, "wine-tray.png"))
        self.check("icon in the notification area", icon, "at %s" % icon if icon else "hub exit %s" % hub.poll())
        if not icon:
            return
        x, y = (icon[0] + icon[2]) // 2, (icon[1] + icon[3]) // 2
        xdo = ["xdotool", "mousemove", str(x), str(y), "sleep", "0.3", "click"]
        subprocess.run(xdo + ["3"], env=self.env, check=True)
        time.sleep(2)
        box = self.changed(os.path.join(self.tmp, "tray.png"), self.screen("menu.png"), (0, 0, W, H - 30))
        ok = box and box[3] - box[1] > 40
        if ok:
            # The pointer onto the menu: the icon's tip goes and the item under it lights up.
            subprocess.run(["xdotool", "mousemove", str((box[0] + box[2]) // 2), str((box[1] + box[3]) // 2)],
                           env=self.env, check=True)
            time.sleep(1)
        shutil.copy(self.screen("menu.png"), os.path.join(self.args.out, "wine-tray-menu.png"))
        self.check("right click opens the icon's menu", ok, "menu at %s" % box)
        # Closed by a click beside it, then a left click on the icon.
        subprocess.run(["xdotool", "mousemove", str(W // 2), str(H // 2), "click", "1"], env=self.env, check=True)
        time.sleep(2)
        subprocess.run(xdo + ["1"], env=self.env, check=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not os.path.exists(self.opened):
            time.sleep(0.5)
        opened = open(self.opened).read().strip() if os.path.exists(self.opened) else ""
        self.check("left click opens the panel in the browser", opened.startswith("http://127.0.0.1:%d/" %
                                                                                 self.args.panel_port), opened)

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait(10)
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hub", required=True)
    ap.add_argument("--out", required=True, help="folder for the screenshots")
    ap.add_argument("--prefix", help="a Wine prefix to use (default: a new one, removed at the end)")
    ap.add_argument("--panel-port", type=int, default=8767)
    args = ap.parse_args()
    args.hub = os.path.abspath(args.hub)
    os.makedirs(args.out, exist_ok=True)
    shot = Shot(args)
    code = 0
    try:
        shot.run()
    except Exception as e:  # noqa: BLE001 - reported, then everything is stopped
        say("FAIL  %s" % e)
        code = 1
    finally:
        shot.stop()
    return 1 if code or not shot.results or not all(shot.results) else 0


if __name__ == "__main__":
    sys.exit(main())
