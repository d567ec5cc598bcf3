#!/usr/bin/python3
"""The Windows program end to end under Wine, against the demo's peers on Linux loopback.

Runs the demo's account (Auth emulator, Cloud Firestore emulator), relay stand-in, three
simulated Bambu Lab printers (MQTT over TLS, FTPS, cameras) and two Creality printers (WebSocket,
HTTP still images) on their own addresses (127.0.44.x), and the Windows hub under Wine with a
throw-away data folder, and checks from outside:
  0. with --plain-hub, a copy built without an account project says so on its panel and in its
     log, in the user's words;
  1. the hub serves its panel and signs in through it against the Auth emulator (with
     --built-in-project, through the account project it was built with: no account variables);
  2. the refresh token is in the Windows credential store ("VarnitelTavlo/firebase_refresh_token"
     in the Wine prefix's registry) and in no file of the data folder;
  3. a Bambu Lab and a Creality printer each finish a print: "print_finished" documents in the
     account with grams per colour;
  4. the relay session: the hub connects, a phone's pause command reaches a printer and is
     answered, pictures of a chamber camera and a Creality camera arrive (JPEG) on request, and
     the X1's RTSPS video arrives as H.264 keyframes (the hub's own RTSP client);
  5. a second copy started beside the first hands over (exit 0) and the first opens its panel in
     the browser (the shell's "open" verb, seen by a stand-in browser);
  6. two copies started at the same moment: one runs, the other hands over and ends;
  7. after that restart the hub is signed in again from the credential store, without the panel.
Prints one PASS/FAIL line per check and exits 1 when one fails. Needs root (as the demo) and a
network namespace of its own (every test here runs in one: the peers listen on fixed ports).

Usage: wine_e2e.py --hub build/windows/varnitel-tavlo.exe [--built-in-project P] [--plain-hub EXE]
                   [--prefix WINEPREFIX] [--round 130]
"""
import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402

# Addresses of this run, apart from the demo's own (127.0.3.x) and the soak's (127.0.40-42.x).
demo.ACCOUNT = "127.0.44.1"
for _p in demo.BAMBU + demo.CREALITY:
    _p["ip"] = _p["ip"].replace("127.0.3.", "127.0.44.")
from demo import ROOT, Demo, http, say, wait_port  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
CREDENTIAL = "VarnitelTavlo/firebase_refresh_token"


def win_path(path):
    """A Linux path as Wine's programs name it (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineRun(Demo):
    def __init__(self, args):
        super().__init__(args)
        self.prefix = os.path.abspath(args.prefix)
        self.results = []
        self.data = os.path.join(self.tmp, "hub")
        self.opened = os.path.join(self.tmp, "browser-opened.txt")
        self.hub = None
        self.hub_runs = 0
        # A copy built with the tests' account project: the emulators serve that project.
        if args.built_in_project:
            self.project = args.built_in_project

    # ---- Wine ----

    def wine_env(self):
        # A stand-in browser first on PATH: Wine's shell hands "open" of a URL to xdg-open.
        bindir = os.path.join(self.tmp, "bin")
        if not os.path.isdir(bindir):
            os.makedirs(bindir)
            opener = os.path.join(bindir, "xdg-open")
            with open(opener, "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
            os.chmod(opener, 0o755)
        return {"WINEPREFIX": self.prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
                "PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

    def wine_quiet(self, argv, timeout=300):
        env = dict(os.environ)
        env.update(self.wine_env())
        return subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)

    def ensure_prefix(self):
        if not os.path.isfile(os.path.join(self.prefix, "system.reg")):
            say("making the Wine prefix " + self.prefix)
            os.makedirs(self.prefix, exist_ok=True)
            self.wine_quiet([WINE, "wineboot", "--init"], timeout=600)
        # A credential left by an earlier run would sign the hub in without the panel.
        self.wine_quiet([WINE, "reg", "delete", "HKCU\\Software\\Wine\\Credential Manager", "/f"])
        self.wine_quiet([WINESERVER, "-w"])

    def hub_env(self, data=None):
        # Empty: the project the copy was built with, not one from the environment.
        built_in = bool(self.args.built_in_project)
        env = {
            "TAVLO_DATA_DIR": win_path(data or self.data),
            "TAVLO_FIREBASE_API_KEY": "" if built_in else demo.API_KEY,
            "TAVLO_FIREBASE_PROJECT_ID": "" if built_in else self.project,
            "FIREBASE_AUTH_EMULATOR_HOST": "%s:%d" % (demo.ACCOUNT, demo.AUTH_PORT),
            "FIRESTORE_EMULATOR_HOST": "%s:%d" % (demo.ACCOUNT, demo.DOCS_PORT),
            "VARNITEL_RELAY_URL": "wss://%s:%d/v1/relay" % (demo.ACCOUNT, demo.RELAY_PORT),
            "SSL_CERT_FILE": win_path(self.relay_ca),
            "VARNITEL_UPDATE_URL": "http://127.0.0.1:9/hub-version.json",
            "VARNITEL_PAIR_URL": "http://127.0.0.1:9/v1/pair",
            "TAVLO_DEV_PRINTERS_JSON": "",
        }
        env.update(self.wine_env())
        return env

    # ---- the hub ----

    def start_hub(self, together=False):
        """Starts the hub; with `together`, two copies at the same moment, of which one must run
        and the other hand over to it and end with 0."""
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        settings = os.path.join(self.data, "settings.json")
        if not os.path.exists(settings):
            with open(settings, "w") as f:
                json.dump({"panelHost": "127.0.0.1", "panelPort": self.args.panel_port}, f)
        copies = []
        for _ in range(2 if together else 1):
            self.hub_runs += 1
            copies.append(self.children.start("hub-%d" % self.hub_runs, [WINE, self.args.hub, "-no-tray"],
                                              env=self.hub_env()))
        self.panel = "http://127.0.0.1:%d/" % self.args.panel_port
        self.hub = copies[0]
        if together:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and all(p.poll() is None for p in copies):
                time.sleep(0.5)
            ended = [p for p in copies if p.poll() is not None]
            running = [p for p in copies if p.poll() is None]
            self.check("two copies started together: one ends (exit 0), one runs",
                       len(ended) == 1 and len(running) == 1 and ended[0].returncode == 0,
                       "exits %s" % [p.poll() for p in copies])
            self.children.procs = [(n, p) for n, p in self.children.procs if p not in ended]
            self.hub = running[0] if running else copies[0]
        if not wait_port("127.0.0.1", self.args.panel_port, 120, self.hub):
            raise RuntimeError("the hub did not serve its panel:\n" + self.hub_log())
        if together:
            time.sleep(3)
            self.check("... and only the one that runs started up",
                       self.hub.poll() is None and self.hub_log().count("başlıyor") == self.hub_runs - 1,
                       "%d start lines in the log" % self.hub_log().count("başlıyor"))

    def check_plain_hub(self):
        """A copy built without an account project, as the panel and the log show it."""
        data = os.path.join(self.tmp, "plain")
        os.makedirs(data, mode=0o700)
        port = self.args.panel_port + 10
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"panelHost": "127.0.0.1", "panelPort": port}, f)
        env = self.hub_env(data)
        env.update({"TAVLO_FIREBASE_API_KEY": "", "TAVLO_FIREBASE_PROJECT_ID": ""})
        plain = self.children.start("plain-hub", [WINE, self.args.plain_hub, "-no-tray"], env=env)
        try:
            if not wait_port("127.0.0.1", port, 120, plain):
                raise RuntimeError("the copy without an account project did not serve its panel")
            url = "http://127.0.0.1:%d/" % port
            code, body = http("GET", url + "api/panel", timeout=10)
            note = json.loads(body).get("accountProblem", "") if code == 200 else ""
            self.check("a copy without an account project says so on its panel, in the user's words",
                       "hesap hizmetine bağlı değil" in note and "TAVLO_" not in note, note)
            code, body = http("POST", url + "api/login", {"email": "a@b.test", "password": "x"},
                              headers={"X-Tavlo": "1"}, timeout=10)
            body = body.decode("utf-8", "replace")
            self.check("... and in its answer to a sign-in", code == 503 and note and note in body, "%d %s" % (code, body))
            with open(os.path.join(data, "tavlo.log"), errors="replace") as f:
                logged = f.read()
            self.check("... and in its log", note and note in logged)
        finally:
            os.killpg(plain.pid, signal.SIGTERM)
            plain.wait(30)
            self.children.procs = [(n, p) for n, p in self.children.procs if p is not plain]

    def stop_hub(self):
        # The program has no orderly stop (the tray's quit ends the process): end it, then let
        # Wine write its registry out, as a log-off would.
        os.killpg(self.hub.pid, signal.SIGTERM)
        self.hub.wait(30)
        self.children.procs = [(n, p) for n, p in self.children.procs if p is not self.hub]
        self.wine_quiet([WINESERVER, "-w"], timeout=60)

    def hub_log(self):
        try:
            with open(os.path.join(self.data, "tavlo.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def status(self):
        code, body = http("GET", self.panel + "api/status", headers={"X-Tavlo": "1"}, timeout=10)
        return json.loads(body) if code == 200 else {}

    # ---- checks ----

    def check(self, name, ok, detail=""):
        self.results.append((name, bool(ok)))
        say("%s  %s%s" % ("PASS" if ok else "FAIL", name, ("  (" + detail + ")") if detail else ""))

    def wait_for(self, what, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = what()
            if got:
                return got
            gone = self.children.check()
            if gone:
                raise RuntimeError("%s ended on its own:\n%s" % (gone, self.children.log(gone)[-3000:]))
            time.sleep(1)
        return None

    def events(self):
        try:
            return self.db.documents("users/%s/events/" % self.uid)
        except (OSError, RuntimeError, ValueError):
            return {}

    def finished_with_grams(self, printer_ids):
        """Per printer id, the colours and grams of its first finished print, once every one has one."""
        found = {}
        for doc in self.events().values():
            f = doc.get("fields", {})
            if f.get("type", {}).get("stringValue") != "print_finished":
                continue
            pid = f.get("printerId", {}).get("stringValue")
            if pid not in printer_ids or pid in found:
                continue
            job = f.get("job", {}).get("mapValue", {}).get("fields", {})
            grams = []
            for v in job.get("filaments", {}).get("arrayValue", {}).get("values", []):
                ff = v.get("mapValue", {}).get("fields", {})
                g = ff.get("grams", {})
                g = float(g.get("doubleValue", g.get("integerValue", 0)))
                colour = ff.get("colorHex", {}).get("stringValue", "")
                if g > 0 and colour:
                    grams.append("%s %.1f g" % (colour, g))
            if grams:
                found[pid] = grams
        return found if len(found) == len(printer_ids) else None

    def relay(self, method, path, body=None):
        code, out = http(method, "http://%s:%d%s" % (demo.ACCOUNT, demo.RELAY_CTL_PORT, path), body, timeout=10)
        return json.loads(out) if code == 200 and out else None

    def relay_messages(self, pred):
        return [m["msg"] for m in (self.relay("GET", "/_messages") or []) if pred(m.get("msg") or {})]

    def credential_in_registry(self):
        try:
            with open(os.path.join(self.prefix, "user.reg"), errors="replace") as f:
                return CREDENTIAL in f.read()
        except OSError:
            return False

    def token_in_data_folder(self):
        for dirpath, _, files in os.walk(self.data):
            for name in files:
                with open(os.path.join(dirpath, name), "rb") as f:
                    text = f.read()
                if b"refresh_token" in text.lower() or b"refreshtoken" in text.lower():
                    return os.path.join(dirpath, name)
        return None

    # ---- the run ----

    def run(self):
        self.ensure_prefix()
        self.start_peers()
        if self.args.plain_hub:
            self.check_plain_hub()
        started = time.monotonic()
        self.start_hub()
        self.check("hub serves its panel under Wine", True, "%.1f s after start" % (time.monotonic() - started))
        self.sign_in()
        st = self.status()
        self.check("signed in through the panel", st.get("signedIn") and st.get("email") == demo.DEMO_EMAIL)
        self.start_bambu_sims()

        # The relay session, while the jobs run.
        ready = self.wait_for(lambda: (self.relay("GET", "/_state") or {}).get("ready", 0) >= 1, 60)
        self.check("relay session authenticated", ready)
        bambu = demo.BAMBU[1]  # the P1S: its chamber camera speaks TLS, no video needed
        # The command needs the printer connected: under Wine its MQTT session may come up after the relay's.
        self.wait_for(lambda: any(p.get("ip") == bambu["ip"] and p.get("lastSeen", 0) > 0
                                  for p in self.status().get("printers", [])), 60)
        self.relay("POST", "/_send", {"msg": {"t": "cmd", "id": "wine-1", "printerId": bambu["id"], "action": "pause"}})
        answer = self.wait_for(lambda: self.relay_messages(
            lambda m: m.get("t") == "cmdResult" and m.get("id") == "wine-1"), 30)
        self.check("phone's pause command answered over the relay", answer and answer[0].get("status") == "done",
                   json.dumps(answer[0]) if answer else "no answer")
        # Pictures through the relay: a chamber camera (TLS), a Creality still image and the X1's
        # RTSPS video (H.264 keyframes), as on Linux.
        cams = {bambu["id"]: "jpeg", demo.CREALITY[0]["id"]: "jpeg", demo.BAMBU[0]["id"]: "h264"}
        for pid in cams:
            self.relay("POST", "/_send", {"msg": {"t": "cam", "printerId": pid, "on": True}})

        def picture(m, kind):
            if kind not in m:
                return False
            data = base64.b64decode(m[kind])
            # A JPEG's start of image; a keyframe that begins with its SPS.
            return data[:2] == b"\xff\xd8" if kind == "jpeg" else data[:5] == b"\0\0\0\1\x67"

        def frames_of(pid, kind):
            return self.relay_messages(lambda m: m.get("t") == "frame" and m.get("printerId") == pid and
                                       picture(m, kind))

        for pid, kind in cams.items():
            got = self.wait_for(lambda pid=pid, kind=kind: frames_of(pid, kind), 60)
            self.check("camera of %s over the relay: %s" % (pid, "JPEG pictures" if kind == "jpeg" else
                                                             "H.264 keyframes"),
                       got, "%d frames" % len(got or []))
        for pid in cams:
            self.relay("POST", "/_send", {"msg": {"t": "cam", "printerId": pid, "on": False}})

        # Finished prints with grams per colour: one Bambu Lab, one Creality with a filament system.
        want = [demo.BAMBU[0]["id"], demo.CREALITY[0]["id"]]
        tick, start = 0, time.monotonic()
        found = None
        while time.monotonic() - start < 3 * self.args.round + 60:
            t = tick % int(self.args.round)
            self.creality_round(t, tick // int(self.args.round) + 1)
            found = self.finished_with_grams(want)
            if found:
                break
            gone = self.children.check()
            if gone:
                raise RuntimeError("%s ended on its own:\n%s" % (gone, self.children.log(gone)[-3000:]))
            tick += 1
            time.sleep(max(0.0, start + tick - time.monotonic()))
        for pid in want:
            self.check("print_finished with grams per colour from " + pid, found and pid in found,
                       ", ".join(found[pid]) if found and pid in found else "none within %d s" % (3 * self.args.round))

        # A second copy hands over to the first, which opens its panel in the browser.
        env = dict(os.environ)
        env.update(self.hub_env())
        second = subprocess.run([WINE, self.args.hub], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, timeout=120)
        opened = self.wait_for(lambda: os.path.exists(self.opened) and open(self.opened).read(), 30)
        self.check("second copy hands over and ends with 0", second.returncode == 0, "exit %d" % second.returncode)
        self.check("panel opened in the browser through the shell", opened and self.panel in opened,
                   (opened or "nothing opened").strip())

        # The token: in the credential store, in no file; found again after a restart.
        self.stop_hub()
        self.check("refresh token in the credential store", self.credential_in_registry(), CREDENTIAL)
        leak = self.token_in_data_folder()
        self.check("no refresh token in the data folder", leak is None, leak or "")
        self.start_hub(together=True)
        st = self.wait_for(lambda: (lambda s: s if s.get("signedIn") else None)(self.status()), 60) or {}
        self.check("signed in again after a restart, from the credential store",
                   st.get("signedIn") and st.get("email") == demo.DEMO_EMAIL)
        again = self.wait_for(lambda: (self.relay("GET", "/_state") or {}).get("ready", 0) >= 2, 60)
        self.check("relay session again after the restart", again)

    def save_hub_log(self):
        log = self.hub_log()
        if log:
            with open(os.path.join(self.logs, "tavlo.log"), "w") as f:
                f.write(log)

    def stop(self):
        super().stop()
        self.wine_quiet([WINESERVER, "-k"], timeout=60)


def main():
    ap = argparse.ArgumentParser(description="the Windows hub end to end under Wine")
    ap.add_argument("--hub", required=True, help="varnitel-tavlo.exe")
    ap.add_argument("--prefix", default=os.path.join(ROOT, "build/windows/wine"), help="the Wine prefix")
    ap.add_argument("--panel-port", type=int, default=8766)
    ap.add_argument("--round", type=int, default=130)
    ap.add_argument("--built-in-project", help="the account project the hub was built with (no account variables)")
    ap.add_argument("--plain-hub", help="a copy built without an account project, checked first")
    ap.add_argument("--keep", help="copy the logs here at the end")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root (the printers' FTPS servers serve as a local user)")
    args.hub = os.path.abspath(args.hub)
    if args.plain_hub:
        args.plain_hub = os.path.abspath(args.plain_hub)
    args.round = max(args.round, 130)
    args.seconds = 0
    run = WineRun(args)
    demo.stop_on_signals(run.stopping)
    code = 0
    try:
        run.run()
    except KeyboardInterrupt:
        code = 1
    except Exception:
        traceback.print_exc()
        say("hub log:\n" + run.hub_log()[-4000:])
        code = 1
    finally:
        demo.ignore_stop_signals()
        run.save_hub_log()
        if args.keep:
            shutil.rmtree(args.keep, ignore_errors=True)
            shutil.copytree(run.logs, args.keep)
        run.stop()
    failed = [n for n, ok in run.results if not ok]
    say("wine e2e: %d checks, %d failed%s" % (len(run.results), len(failed), (": " + "; ".join(failed)) if failed else ""))
    return 1 if code or failed or not run.results else code


if __name__ == "__main__":
    sys.exit(main())
