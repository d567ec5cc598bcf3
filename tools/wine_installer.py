#!/usr/bin/python3
"""The Windows installer as a user meets it, under Wine on a virtual desktop in Xvfb.

In a new Wine prefix: the installer with its pages (a screenshot of each in --out), clicked
through with the keyboard, then checks from outside:
  - the finish page starts the hub, which opens its panel in the browser (the shell's "open"
    verb, seen by a stand-in browser), and its icon is in the notification area;
  - the Start-menu entry, with the hub running, makes that hub show its panel again and ends
    (one hub runs, it started once);
  - an upgrade (the installer again, silently) over the running hub asks it to end through the
    panel's quit, installs, and leaves the new program running;
  - a silent uninstall ends the hub the same way and removes the program.
Prints a PASS/FAIL line per check; exit 1 when one fails. Run it in a network namespace of its
own (the hub's panel listens on a fixed port).

Usage: wine_installer.py --setup varnitel-tavlo-setup-0.9.7.exe --out DIR
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_tray_shot import WINE, Shot, H, W, say  # noqa: E402

PORT = 8769


class Installer(Shot):
    def __init__(self, args):
        args.prefix = None
        args.panel_port = PORT
        super().__init__(args)
        self.home = None

    def wait_screen(self, name, since, seconds=60, box=(0, 0, W, H)):
        """The screen once it differs from `since` within box and has settled; its path or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(1)
            shot = self.screen(name)
            if self.changed(since, shot, box):
                time.sleep(1.5)
                again = self.screen(name)
                if self.changed(shot, again, box) is None:
                    return again
        return None

    def keep(self, path, name):
        shutil.copy(path, os.path.join(self.args.out, name))

    def key(self, *keys):
        subprocess.run(["xdotool", "key", *keys], env=self.env, check=True)

    def opened_text(self):
        return open(self.opened).read() if os.path.exists(self.opened) else ""

    def wait_opened(self, count, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.opened_text().count("http://127.0.0.1:%d/" % PORT) >= count:
                return True
            time.sleep(0.5)
        return False

    def log(self):
        try:
            with open(os.path.join(self.data, "tavlo.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def panel_answers(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/api/panel" % PORT, timeout=3) as r:
                return r.status == 200
        except OSError:
            return False

    def wait_for(self, what, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if what():
                return True
            time.sleep(0.5)
        return False

    def run(self):
        before = self.start_desktop()
        self.home = os.path.join(self.env["WINEPREFIX"], "drive_c", "users", os.environ.get("USER", "root"))
        if not os.path.isdir(self.home):
            self.home = os.path.join(self.env["WINEPREFIX"], "drive_c", "users",
                                     sorted(d for d in os.listdir(os.path.dirname(self.home)) if d != "Public")[0])
        self.data = os.path.join(self.home, "AppData", "Local", "VarnitelTavlo")
        program = os.path.join(self.home, "AppData", "Local", "Programs", "Varnitel Hub", "varnitel-tavlo.exe")
        # The hub's own folder, with a panel port of this run's (the rest as a first start makes it).
        os.makedirs(self.data, mode=0o700)
        with open(os.path.join(self.data, "settings.json"), "w") as f:
            json.dump({"panelPort": PORT}, f)

        # The pages, one after the other (the one that installs goes on by itself when done):
        # Enter is each page's default button.
        setup = self.start([WINE, self.args.setup])
        pages = [("installer-welcome.png", "Return"), ("installer-folder.png", "Return"),
                 ("installer-finish.png", "Return")]
        last = before
        for name, key in pages:
            shot = self.wait_screen(name, last, 90)
            self.check("installer page " + name[10:-4], shot)
            if not shot:
                return
            self.keep(shot, name)
            last = shot
            self.key(key)
        setup.wait(60)
        self.check("installer ends with 0", setup.returncode == 0, "exit %s" % setup.returncode)

        self.check("the first start opens the panel in the browser", self.wait_opened(1), self.opened_text().strip())
        self.check("the hub runs and started once", self.wait_for(self.panel_answers, 60) and
                   self.log().count("başlıyor") == 1, "%d start lines" % self.log().count("başlıyor"))
        tray = self.wait_screen("installed-tray.png", before, 30, (W // 2, H - 30, W, H))
        if tray:
            self.keep(tray, "installed-tray.png")
        self.check("its icon is in the notification area", tray)

        # The Start-menu entry while the hub runs: that hub shows its panel.
        link = os.path.join(self.home, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                            "Varnitel Hub.lnk")
        entry = subprocess.run([WINE, "start", "/wait", "/unix", link], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=120)
        self.check("the Start-menu entry makes the running hub show its panel",
                   entry.returncode == 0 and self.wait_opened(2), self.opened_text().strip().replace("\n", " "))
        self.check("... and starts no second hub", self.log().count("başlıyor") == 1 and self.panel_answers())

        # An upgrade over the running hub.
        before_upgrade = os.stat(program).st_ctime
        time.sleep(1)
        upgrade = subprocess.run([WINE, self.args.setup, "/S"], env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, timeout=300)
        log = self.log()
        self.check("an upgrade asks the running hub to end through its panel",
                   upgrade.returncode == 0 and "Panelden çıkış istendi" in log, "installer exit %d" % upgrade.returncode)
        self.check("... installs the new program", os.stat(program).st_ctime > before_upgrade)
        started = self.wait_for(lambda: self.log().count("başlıyor") == 2 and self.panel_answers(), 60)
        self.check("... and leaves the new one running", started,
                   "%d start lines, panel %s" % (self.log().count("başlıyor"), self.panel_answers()))

        uninstall = subprocess.run([WINE, os.path.join(os.path.dirname(program), "uninstall.exe"), "/S"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        gone = self.wait_for(lambda: not os.path.exists(program), 30)
        self.check("a silent uninstall ends the hub through its panel and removes the program",
                   uninstall.returncode == 0 and gone and self.log().count("Panelden çıkış istendi") == 2 and
                   not self.panel_answers())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--setup", required=True, help="varnitel-tavlo-setup-<version>.exe")
    ap.add_argument("--out", required=True, help="folder for the screenshots")
    args = ap.parse_args()
    args.setup = os.path.abspath(args.setup)
    os.makedirs(args.out, exist_ok=True)
    run = Installer(args)
    code = 0
    try:
        run.run()
    except Exception as e:  # noqa: BLE001 - reported, then everything is stopped
        say("FAIL  %s" % e)
        code = 1
    finally:
        say(run.log()[-3000:] if code or not all(run.results) else "")
        run.stop()
    return 1 if code or not run.results or not all(run.results) else 0


if __name__ == "__main__":
    sys.exit(main())
