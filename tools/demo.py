#!/usr/bin/python3
"""The whole hub at work on one machine, without printers or a cloud account.

Starts on loopback, each on its own address:
  127.0.3.1   the account: Firebase Auth emulator (:9099) with a demo user, Google's Cloud
              Firestore emulator (:8081, behind the fault proxy :8080) holding that user's
              printers, spools and filament types in a project of this run, and the relay
              service stand-in (TLS :8443, control :8444)
  127.0.3.11  Bambu Lab X1 Carbon   (MQTT broker with TLS :8883, FTPS :990, RTSP camera :322)
  127.0.3.12  Bambu Lab P1S         (MQTT :8883, FTPS :990, chamber camera :6000)
  127.0.3.13  Bambu Lab A1 mini     (MQTT :8883, FTPS :990, chamber camera :6000)
  127.0.3.21  Creality K2 Plus with a filament system (WebSocket :9999, camera :8080/:8000)
  127.0.3.22  Creality Ender-3 V3 KE without one      (WebSocket :9999, camera :8080/:8000)
then the hub with a throw-away data folder, signs it in through the panel's own sign-in with the
demo credentials and plays jobs on a compressed timeline: within about two minutes a print
finishes, a spool is changed and a warning appears (and again every round). The terminal shows
the panel address, the credentials and one line per event as the account receives it.

Ctrl-C or SIGTERM stops everything started (each child in its own process group) and removes the
temporary folder. Needs root (vsftpd serves as a local user, as a printer's FTPS does). Under
ctest the run's Cloud Firestore emulator (TAVLO_FIRESTORE_STATE) stands in for its own.

Usage: demo.py --hub PATH [--panel-port 8765] [--seconds N] [--round SECONDS]
"""
import argparse
import ctypes
import datetime
import fcntl
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firestore_emulator  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"
ACCOUNT = "127.0.3.1"
API_KEY = "demo-api-key"
# DOCS_PORT: the fault proxy the hub talks to; DOCS_EMULATOR_PORT: the emulator behind it.
AUTH_PORT, DOCS_PORT, DOCS_EMULATOR_PORT, RELAY_PORT, RELAY_CTL_PORT = 9099, 8080, 8081, 8443, 8444
CREALITY_CTL_PORT = 7999
DEMO_EMAIL = "demo@varnitel.test"
# One access code for the three Bambu Lab printers: their FTPS servers serve as one local user.
ACCESS_CODE = "31415926"
NET_BAMBU = "Bambu Lab (MQTT)"
NET_CREALITY = "Creality (K1, K1 Max, Ender-3 V3)"

BAMBU = [
    {"id": "x1c", "ip": "127.0.3.11", "serial": "00M09A3A1000011", "name": "Atölye X1 Carbon", "model": "X1 Carbon",
     "base": "tests/data/bambu/openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json",
     "job": "tests/data/jobfiles/lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf",
     "jobname": "madeni_para", "camera": "rtsp", "spool": "spool-pla-black"},
    {"id": "p1s", "ip": "127.0.3.12", "serial": "01P00A3A1000012", "name": "Ofis P1S", "model": "P1S",
     "base": "tests/data/bambu/openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json",
     "job": "tests/data/jobfiles/lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf",
     "jobname": "anahtarlik", "camera": "chamber", "spool": "spool-petg-white"},
    {"id": "a1mini", "ip": "127.0.3.13", "serial": "0300AA3A1000013", "name": "Mutfak A1 mini", "model": "A1 mini",
     "base": "tests/data/bambu/bamburs_A1mini_N1_pushall_IDLE_AMSlite_ipcamdev0.json",
     "job": "tests/data/jobfiles/hzhao_BS2.04_A1mini_TPU_sliceinfo_v2format_gcodePostProcessed.gcode.3mf",
     "jobname": "tpu_conta", "camera": "chamber", "spool": "spool-tpu-red"},
]
CREALITY = [
    {"id": "k2plus", "ip": "127.0.3.21", "name": "Atölye K2 Plus", "model": "K2 Plus", "cfs": "k2",
     "spool": "spool-pla-black"},
    {"id": "ender3v3ke", "ip": "127.0.3.22", "name": "Depo Ender-3 V3 KE", "model": "Ender-3 V3 KE", "cfs": "none",
     "spool": "spool-pla-black"},
]
SPOOLS = {"spool-pla-black": "pla", "spool-petg-white": "petg", "spool-tpu-red": "tpu"}
FILAMENT_TYPES = {
    "pla": {"name": "PLA", "brand": "Bambu Lab", "density": 1.24, "diameter": 1.75},
    "petg": {"name": "PETG", "brand": "Bambu Lab", "density": 1.27, "diameter": 1.75},
    "tpu": {"name": "TPU 95A", "brand": "Bambu Lab", "density": 1.22, "diameter": 1.75},
}


def say(text=""):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def _die_with_parent():
    # A child is killed when the demo itself goes (even by SIGKILL); its own process group
    # lets the demo stop it together with whatever it started.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


class Children:
    """Every process the demo starts, each in its own process group, stopped in reverse order."""

    def __init__(self, logs, token):
        self.logs = logs
        self.token = token
        self.procs = []

    def start(self, name, argv, env=None, cwd=None):
        full = dict(os.environ)
        full.update(env or {})
        full["VARNITEL_DEMO_RUN"] = self.token  # lets a test find every descendant
        log = open(os.path.join(self.logs, name + ".log"), "ab")
        # Ctrl-C waits until the child is on the list, so that the stop finds it.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=full,
                                 cwd=cwd, start_new_session=True, preexec_fn=_die_with_parent)
            self.procs.append((name, p))
        finally:
            log.close()
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        return p

    def log(self, name):
        try:
            with open(os.path.join(self.logs, name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def check(self):
        """The name of a child that ended on its own, or None."""
        for name, p in self.procs:
            if p.poll() is not None:
                return name
        return None

    def stop_all(self):
        for _, p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        for _, p in reversed(self.procs):
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for _, p in self.procs:
            # The whole group: whatever a child started (the emulator's node processes) goes too.
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
        self.procs = []


def wait_port(host, port, seconds, proc=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.2)
    return False


def port_free(host, port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def http(method, url, body=None, headers=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def run_quiet(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def self_signed(folder, name, san=None):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    argv = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name]
    if san:
        argv += ["-addext", "subjectAltName=" + san]
    run_quiet(argv)
    return cert, key


class Demo:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="varnitel-demo-")
        os.chmod(self.tmp, 0o755)  # vsftpd serves the job files as another user
        self.logs = os.path.join(self.tmp, "logs")
        os.makedirs(self.logs)
        self.children = Children(self.logs, os.path.basename(self.tmp))
        self.stopping = threading.Event()
        self.uid = ""
        self.panel = ""
        # A project of this run: an emulator shared with other runs keeps them apart.
        self.project = "demo-tavlo-%d" % os.getpid()
        self.db = None
        self.seen_events = set()
        self.creality_ctl = {}

    # ---- the account ----

    def start_account(self):
        auth = os.path.join(self.tmp, "auth")
        os.makedirs(auth)
        cfg = {"emulators": {"auth": {"host": ACCOUNT, "port": AUTH_PORT}, "ui": {"enabled": False},
                             "hub": {"host": ACCOUNT, "port": 4400}, "logging": {"host": ACCOUNT, "port": 4500}}}
        with open(os.path.join(auth, "firebase.json"), "w") as f:
            json.dump(cfg, f)
        firebase = os.path.join(ROOT, "tests/node_modules/.bin/firebase")
        if not os.access(firebase, os.X_OK):
            raise SystemExit("the Firebase Auth emulator is missing: run scripts/setup.sh --test")
        # Its own TMPDIR, HOME and config folder: nothing of it stays behind.
        emu = self.children.start("auth-emulator", [firebase, "emulators:start", "--only", "auth", "--project", self.project,
                                                    "--config", os.path.join(auth, "firebase.json")],
                                  env={"TMPDIR": auth, "HOME": auth, "XDG_CONFIG_HOME": auth}, cwd=auth)
        self.start_documents()
        relay_dir = os.path.join(self.tmp, "relay")
        os.makedirs(relay_dir)
        self.relay_ca, relay_key = self_signed(relay_dir, "relay", "IP:" + ACCOUNT)
        relay = self.children.start("relay", [PY, os.path.join(ROOT, "tools/fake_relay.py"), ACCOUNT, str(RELAY_CTL_PORT),
                                              str(RELAY_PORT), self.relay_ca, relay_key])
        if not wait_port(ACCOUNT, RELAY_PORT, 20, relay):
            raise RuntimeError("the relay did not start:\n" + self.children.log("relay"))
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            if emu.poll() is not None:
                raise RuntimeError("the Auth emulator ended:\n" + self.children.log("auth-emulator"))
            try:
                status, _ = http("GET", "http://%s:%d/emulator/v1/projects/%s/config" % (ACCOUNT, AUTH_PORT, self.project),
                                 timeout=2)
                if status == 200:
                    break
            except OSError:
                pass
            time.sleep(0.5)
        else:
            raise RuntimeError("the Auth emulator did not start:\n" + self.children.log("auth-emulator"))

    def start_documents(self):
        """The Cloud Firestore emulator (the run's under ctest, else one of ours) with the
        repository's security rules in this run's project, and the fault proxy before it."""
        shared = firestore_emulator.Emulator.shared()
        if shared is not None:
            address = shared.address
        else:
            address = "%s:%d" % (ACCOUNT, DOCS_EMULATOR_PORT)
            emu = self.children.start("firestore-emulator", firestore_emulator.command(ACCOUNT, DOCS_EMULATOR_PORT))
            deadline = time.monotonic() + 90
            while not firestore_emulator.answers(address, timeout=1):
                if emu.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the Cloud Firestore emulator did not start:\n"
                                       + self.children.log("firestore-emulator")[-3000:])
                time.sleep(0.2)
        proxy = self.children.start("documents", [PY, os.path.join(ROOT, "tools/fault_proxy.py"), "--host", ACCOUNT,
                                                  "--port", str(DOCS_PORT), "--upstream", address])
        if not wait_port(ACCOUNT, DOCS_PORT, 20, proxy):
            raise RuntimeError("the fault proxy did not start:\n" + self.children.log("documents"))
        self.db = firestore_emulator.Database(address, self.project, "%s:%d" % (ACCOUNT, DOCS_PORT))
        self.db.load_rules()

    def create_user(self):
        # A throw-away password, made for this run and shown on the terminal.
        self.password = secrets.token_urlsafe(9)
        status, body = http("POST", "http://%s:%d/identitytoolkit.googleapis.com/v1/accounts:signUp?key=%s"
                            % (ACCOUNT, AUTH_PORT, API_KEY),
                            {"email": DEMO_EMAIL, "password": self.password, "returnSecureToken": True})
        if status != 200:
            raise RuntimeError("creating the demo user failed: %d %s" % (status, body[:300]))
        self.uid = json.loads(body)["localId"]

    def put(self, path, fields):
        self.db.put_plain(path, fields)

    def write_account_documents(self):
        user = "users/" + self.uid
        for tid, t in FILAMENT_TYPES.items():
            self.put("%s/filamentTypes/%s" % (user, tid), dict(t, id=tid))
        for sid, tid in SPOOLS.items():
            self.put("%s/spools/%s" % (user, sid), {"id": sid, "filamentTypeId": tid, "remainingGrams": 1000})
        for p in BAMBU:
            self.put("%s/printers/%s" % (user, p["id"]), {
                "id": p["id"], "isInFarm": True, "isMonitored": True, "networkType": NET_BAMBU, "ipAddress": p["ip"],
                "accessCode": ACCESS_CODE, "serialNumber": p["serial"], "customName": p["name"],
                "brand": "Bambu Lab", "model": p["model"], "loadedSpoolId": p["spool"]})
        for p in CREALITY:
            self.put("%s/printers/%s" % (user, p["id"]), {
                "id": p["id"], "isInFarm": True, "isMonitored": True, "networkType": NET_CREALITY, "ipAddress": p["ip"],
                "customName": p["name"], "brand": "Creality", "model": p["model"], "loadedSpoolId": p["spool"]})
        # A printer the farm no longer watches: the hub leaves it alone, as in a real account.
        self.put("%s/printers/old-ender" % user, {
            "id": "old-ender", "isInFarm": False, "isMonitored": False, "networkType": NET_CREALITY,
            "ipAddress": "127.0.3.29", "customName": "Eski Ender 3", "brand": "Creality", "model": "Ender-3"})

    # ---- the printers ----

    def ensure_ftp_user(self):
        """The local user "bblp" with the access code as password, and a PAM service checking only that."""
        pam = "auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\n"
        try:
            with open("/etc/pam.d/tavlo-ftps") as f:
                same = f.read() == pam
        except OSError:
            same = False
        if not same:
            with open("/etc/pam.d/tavlo-ftps.tmp", "w") as f:
                f.write(pam)
            os.replace("/etc/pam.d/tavlo-ftps.tmp", "/etc/pam.d/tavlo-ftps")
        # The same lock as the tests' FTPS servers take: they use this user (and this code) too.
        with open("/tmp/tavlo-vsftpd-user.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if subprocess.run(["getent", "passwd", "bblp"], stdout=subprocess.DEVNULL).returncode != 0:
                run_quiet(["useradd", "-M", "-d", "/", "-s", "/usr/sbin/nologin", "bblp"])
            current = subprocess.run(["getent", "shadow", "bblp"], capture_output=True, text=True).stdout.split(":")
            current = current[1] if len(current) > 1 else ""
            salt = current.split("$")[2] if current.startswith("$6$") and current.count("$") >= 3 else ""
            if salt.isalnum():
                again = subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"], input=ACCESS_CODE + "\n",
                                       capture_output=True, text=True).stdout.strip()
                if again == current:
                    return
            hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=ACCESS_CODE + "\n",
                                    capture_output=True, text=True, check=True).stdout.strip()
            run_quiet(["usermod", "-p", hashed, "bblp"])

    def start_bambu(self):
        folder = os.path.join(self.tmp, "bambu")
        os.makedirs(folder)
        cert, key = self_signed(folder, "printer")
        os.chmod(key, 0o644)  # the camera and broker read it; the folder goes at the end
        run_quiet(["mosquitto_passwd", "-c", "-b", os.path.join(folder, "passwd"), "bblp", ACCESS_CODE])
        self.ensure_ftp_user()
        empty = os.path.join(folder, "empty")
        os.makedirs(empty)
        os.chmod(empty, 0o555)
        with open(os.path.join(folder, "openssl.cnf"), "w") as f:
            # Printers speak TLS 1.2 at most.
            f.write("openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                    "system_default = system_default_sect\n[system_default_sect]\nMaxProtocol = TLSv1.2\n")
        waits = []
        for p in BAMBU:
            d = os.path.join(folder, p["id"])
            os.makedirs(os.path.join(d, "sdcard", "cache"))
            os.chmod(d, 0o755)
            name = os.path.basename(p["job"])
            p["file"] = p["jobname"] + (".gcode.3mf" if name.endswith(".gcode.3mf") else ".3mf")
            shutil.copyfile(os.path.join(ROOT, p["job"]), os.path.join(d, "sdcard", "cache", p["file"]))
            for sub, _, files in os.walk(os.path.join(d, "sdcard")):
                os.chmod(sub, 0o755)
                for fn in files:
                    os.chmod(os.path.join(sub, fn), 0o644)
            with open(os.path.join(d, "mosquitto.conf"), "w") as f:
                f.write("per_listener_settings false\nallow_anonymous false\npassword_file %s\npersistence false\n"
                        "user root\nmax_inflight_messages 0\nlog_dest stderr\nlog_type error\nlog_type warning\n"
                        "listener 8883 %s\ncertfile %s\nkeyfile %s\n"
                        % (os.path.join(folder, "passwd"), p["ip"], cert, key))
            broker = self.children.start(p["id"] + "-broker", ["mosquitto", "-c", os.path.join(d, "mosquitto.conf")])
            with open(os.path.join(d, "vsftpd.conf"), "w") as f:
                f.write("listen=YES\nlisten_ipv6=NO\nbackground=NO\nlisten_address=%s\nlisten_port=990\n"
                        "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\npam_service_name=tavlo-ftps\n"
                        "local_root=%s\nchroot_local_user=YES\nallow_writeable_chroot=YES\nsecure_chroot_dir=%s\n"
                        "ssl_enable=YES\nimplicit_ssl=YES\nrequire_ssl_reuse=YES\nforce_local_logins_ssl=YES\n"
                        "force_local_data_ssl=YES\nssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\nssl_ciphers=HIGH\n"
                        "rsa_cert_file=%s\nrsa_private_key_file=%s\npasv_enable=YES\npasv_address=%s\n"
                        "pasv_min_port=40000\npasv_max_port=40999\nseccomp_sandbox=NO\nisolate=NO\n"
                        "isolate_network=NO\nxferlog_enable=NO\nsyslog_enable=NO\n"
                        % (p["ip"], os.path.join(d, "sdcard"), empty, cert, key, p["ip"]))
            ftp = self.children.start(p["id"] + "-ftps", ["/usr/sbin/vsftpd", os.path.join(d, "vsftpd.conf")],
                                      env={"OPENSSL_CONF": os.path.join(folder, "openssl.cnf")})
            if p["camera"] == "rtsp":
                cam = self.children.start(p["id"] + "-camera", [PY, os.path.join(ROOT, "tools/rtsp_camera.py"),
                                                                "--address", p["ip"], "--port", "322", "--cert", cert,
                                                                "--key", key, "--code", ACCESS_CODE])
                cam_port = 322
            else:
                cam = self.children.start(p["id"] + "-camera", [PY, os.path.join(ROOT, "tools/chamber_camera.py"),
                                                                "--address", p["ip"], "--cert", cert, "--key", key,
                                                                "--code", ACCESS_CODE, "--fps", "1"])
                cam_port = 6000
            waits += [(p["id"] + "-broker", p["ip"], 8883, broker), (p["id"] + "-ftps", p["ip"], 990, ftp),
                      (p["id"] + "-camera", p["ip"], cam_port, cam)]
        self.bambu_folder = folder
        return waits

    def start_creality(self):
        waits = []
        for p in CREALITY:
            sim = self.children.start(p["id"] + "-printer", [PY, os.path.join(ROOT, "tools/creality_sim.py"), "--ip", p["ip"],
                                                             "--control", str(CREALITY_CTL_PORT), "--control-host",
                                                             p["ip"], "--cfs", p["cfs"], "--heartbeat", "10"])
            cam = self.children.start(p["id"] + "-camera", [PY, os.path.join(ROOT, "tools/creality_camera.py"),
                                                            "--address", p["ip"], "--fps", "10"])
            waits += [(p["id"] + "-printer", p["ip"], 9999, sim), (p["id"] + "-printer", p["ip"], CREALITY_CTL_PORT, sim),
                      (p["id"] + "-camera", p["ip"], 8080, cam)]
        return waits

    def bambu_script(self, p):
        """The compressed timeline of one Bambu Lab printer, played by its simulator."""
        # The same job file every round (the printer finds it by the job's name); a new task id
        # makes each round's print a new one.
        job = {"name": p["file"].split(".")[0], "file": "/data/Metadata/plate_1.gcode",
               "report": {"task_id": "{n}" + p["serial"][-4:], "subtask_id": "{n}"}}
        steps = [{"at": 1, "serial": p["serial"], "full": True}]
        if p["id"] == "x1c":
            # The first print of the round finishes after about a minute.
            job.update(seconds=60, minutes=42)
            job["report"]["mapping"] = [0, 1, 2, 3]
            job["report"]["ipcam"] = {"rtsp_url": "rtsps://%s:322/streaming/live/1" % p["ip"]}
            steps.append({"at": 4, "serial": p["serial"], "job": job})
        elif p["id"] == "p1s":
            # A spool goes into the empty first slot half a minute into a long print.
            job.update(seconds=int(self.args.round) - 25, minutes=180)
            steps.append({"at": 6, "serial": p["serial"], "job": job})
            steps.append({"at": 35, "serial": p["serial"], "report": {"ams": {"tray_exist_bits": "f"}}})
            steps.append({"at": int(self.args.round) - 10, "serial": p["serial"], "report": {"ams": {"tray_exist_bits": "e"}}})
        else:
            # A warning from the printer in the middle of its print.
            job.update(seconds=90, minutes=55)
            steps.append({"at": 8, "serial": p["serial"], "job": job})
            steps.append({"at": 50, "serial": p["serial"], "report": {"hms": [{"attr": 0x07008000, "code": 0x00020004}]}})
            steps.append({"at": 110, "serial": p["serial"], "report": {"hms": []}})
        return {"every": self.args.round, "steps": steps}

    def start_bambu_sims(self):
        for p in BAMBU:
            path = os.path.join(self.bambu_folder, p["id"], "script.json")
            with open(path, "w") as f:
                json.dump(self.bambu_script(p), f)
            self.children.start(p["id"] + "-printer", [PY, os.path.join(ROOT, "tools/bambu_sim.py"), "--host", p["ip"],
                                                       "--code", ACCESS_CODE, "--serial", p["serial"],
                                                       "--base", os.path.join(ROOT, p["base"]), "--script", path])

    # ---- Creality timeline, driven through the simulator's control port ----

    def creality_call(self, p, req):
        conn = self.creality_ctl.get(p["id"])
        try:
            if conn is None:
                sock = socket.create_connection((p["ip"], CREALITY_CTL_PORT), timeout=5)
                conn = (sock, sock.makefile("rb"))
                self.creality_ctl[p["id"]] = conn
            req = dict(req, ip=p["ip"])
            conn[0].sendall((json.dumps(req) + "\n").encode())
            line = conn[1].readline(1 << 20)
            return json.loads(line or b"{}").get("ok", False)
        except (OSError, ValueError):
            self.creality_ctl.pop(p["id"], None)
            return False

    def creality_round(self, t, n):
        """What the Creality printers do `t` seconds into round `n`."""
        k2, ke = CREALITY
        gcodes = "/usr/data/printer_data/gcodes/"
        round_len = self.args.round
        # K2 Plus: a two-colour vase from 10 s to 95 s (slot 1 of the box, then slot 3), then another
        # spool goes into slot 4.
        if t == 10:
            self.creality_call(k2, {"cmd": "slot", "box": 1, "slot": 0, "set": {"selected": 1}})
            self.creality_call(k2, {"cmd": "state", "set": {"state": 1, "deviceState": 1,
                                                            "printFileName": gcodes + "vazo_%d.gcode" % n,
                                                            "printProgress": 0, "printJobTime": 0,
                                                            "printLeftTime": 3000, "usedMaterialLength": 0}})
        elif 10 < t < 95 and t % 2 == 0:
            done = (t - 10) / 85
            if t == 50:
                self.creality_call(k2, {"cmd": "slot", "box": 1, "slot": 0, "set": {"selected": 0}, "push": False})
                self.creality_call(k2, {"cmd": "slot", "box": 1, "slot": 2, "set": {"selected": 1}})
            self.creality_call(k2, {"cmd": "state", "set": {"printProgress": int(done * 100), "printJobTime": int(done * 3000),
                                                            "printLeftTime": int((1 - done) * 3000),
                                                            "usedMaterialLength": int(done * 6200)}})
        elif t == 95:
            self.creality_call(k2, {"cmd": "state", "set": {"printProgress": 100, "printLeftTime": 0,
                                                            "usedMaterialLength": 6200}})
            self.creality_call(k2, {"cmd": "state", "set": {"state": 2}})
        elif t == 105:
            colour = "#0%06X" % (0x30A050 + n * 0x101010 % 0xFFFFFF)
            self.creality_call(k2, {"cmd": "slot", "box": 1, "slot": 3, "set": {"color": colour, "type": "PETG"}})
        # Ender-3 V3 KE: one long print over the whole round.
        if t == 12:
            self.creality_call(ke, {"cmd": "state", "set": {"state": 1, "deviceState": 1,
                                                            "printFileName": gcodes + "braket_%d.gcode" % n,
                                                            "printProgress": 0, "printJobTime": 0,
                                                            "printLeftTime": 5400, "usedMaterialLength": 0}})
        elif 12 < t < round_len - 8 and t % 3 == 0:
            done = (t - 12) / (round_len - 20)
            self.creality_call(ke, {"cmd": "state", "set": {"printProgress": int(done * 100), "printJobTime": int(done * 5400),
                                                            "printLeftTime": int((1 - done) * 5400),
                                                            "usedMaterialLength": int(done * 4100)}})
        elif t == round_len - 8:
            self.creality_call(ke, {"cmd": "state", "set": {"printProgress": 100, "printLeftTime": 0,
                                                            "usedMaterialLength": 4100}})
            self.creality_call(ke, {"cmd": "state", "set": {"state": 2}})

    # ---- the hub ----

    def start_hub(self):
        data = os.path.join(self.tmp, "hub")
        os.makedirs(data, mode=0o700)
        port = self.args.panel_port
        if not port_free("127.0.0.1", port):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"panelHost": "127.0.0.1", "panelPort": port}, f)
        env = {
            "TAVLO_DATA_DIR": data,
            "TAVLO_FIREBASE_API_KEY": API_KEY,
            "TAVLO_FIREBASE_PROJECT_ID": self.project,
            "FIREBASE_AUTH_EMULATOR_HOST": "%s:%d" % (ACCOUNT, AUTH_PORT),
            "FIRESTORE_EMULATOR_HOST": "%s:%d" % (ACCOUNT, DOCS_PORT),
            "VARNITEL_RELAY_URL": "wss://%s:%d/v1/relay" % (ACCOUNT, RELAY_PORT),
            "SSL_CERT_FILE": self.relay_ca,
            # Nothing leaves the machine: no update check or pairing service out there.
            "VARNITEL_UPDATE_URL": "http://127.0.0.1:9/hub-version.json",
            "VARNITEL_PAIR_URL": "http://127.0.0.1:9/v1/pair",
            # The refresh token stays in the throw-away folder, never in the desktop's keyring.
            "DBUS_SESSION_BUS_ADDRESS": "",
            "TAVLO_DEV_PRINTERS_JSON": "",
        }
        hub = self.children.start("hub", [self.args.hub, "-no-tray"], env=env)
        if not wait_port("127.0.0.1", port, 60, hub):
            raise RuntimeError("the hub did not serve its panel:\n" + self.children.log("hub"))
        self.panel = "http://127.0.0.1:%d/" % port

    def sign_in(self):
        status, body = http("POST", self.panel + "api/login", {"email": DEMO_EMAIL, "password": self.password},
                            headers={"X-Tavlo": "1"}, timeout=30)
        if status != 200:
            raise RuntimeError("signing the hub in failed: %d %s" % (status, body[:300]))

    # ---- the account's events on the terminal ----

    def print_new_events(self):
        try:
            docs = self.db.documents("users/%s/events/" % self.uid)
        except (OSError, RuntimeError, ValueError):
            return
        fresh = []
        for path, doc in docs.items():
            if path in self.seen_events:
                continue
            self.seen_events.add(path)
            f = doc.get("fields", {})
            fresh.append((f.get("createdAt", {}).get("timestampValue", ""), f))
        for _, f in sorted(fresh, key=lambda x: x[0]):
            def text(name, fields=f):
                return fields.get(name, {}).get("stringValue", "")
            body = text("body")
            if not body.startswith(text("printerName")):
                body = text("printerName") + " · " + body
            line = "%s  %-15s %s" % (datetime.datetime.now().strftime("%H:%M:%S"), text("type"), body)
            job = f.get("job", {}).get("mapValue", {}).get("fields", {})
            grams = []
            for v in job.get("filaments", {}).get("arrayValue", {}).get("values", []):
                ff = v.get("mapValue", {}).get("fields", {})
                g = ff.get("grams", {})
                g = g.get("doubleValue", g.get("integerValue"))
                if g is not None:
                    colour = text("colorHex", ff)
                    grams.append("%s %s g" % (colour, g) if colour else "%s g" % g)
            if grams:
                line += "  [" + ", ".join(grams) + "]"
            say(line)

    # ---- the whole run ----

    def start_peers(self):
        """The account with its user and documents, and the printers, all answering."""
        self.start_account()
        self.create_user()
        self.write_account_documents()
        waits = self.start_bambu() + self.start_creality()
        for name, host, port, proc in waits:
            if not wait_port(host, port, 30, proc):
                raise RuntimeError("%s did not start on %s:%d:\n%s" % (name, host, port, self.children.log(name)))
        for p in CREALITY:
            if p["cfs"] == "none":
                self.creality_call(p, {"cmd": "state", "set": {"hostname": "Ender3V3KE-SIM", "model": "Ender-3 V3 KE",
                                                               "cfsConnect": 0}})

    def run(self):
        say("Varnitel Hub demo: starting (the account, 3 Bambu Lab and 2 Creality printers, the relay, the hub)…")
        say("  files: " + self.tmp)
        self.start_peers()
        self.start_hub()
        self.sign_in()
        self.start_bambu_sims()
        say()
        say("  Panel:    " + self.panel)
        say("  Account:  %s   password: %s   (made for this run only)" % (DEMO_EMAIL, self.password))
        say("  Database: http://%s:%d/v1/%s" % (ACCOUNT, DOCS_PORT, self.db.prefix))
        say("  Printers: " + ", ".join("%s (%s)" % (p["name"], p["ip"]) for p in BAMBU + CREALITY))
        say("  Within about two minutes a print finishes, a spool is changed and a warning appears;")
        say("  the account's events follow, one a line. Ctrl-C stops everything.")
        say()
        start = time.monotonic()
        tick = 0
        while not self.stopping.is_set():
            t = tick % int(self.args.round)
            self.creality_round(t, tick // int(self.args.round) + 1)
            self.print_new_events()
            gone = self.children.check()
            if gone:
                raise RuntimeError("%s ended on its own:\n%s" % (gone, self.children.log(gone)[-3000:]))
            if self.args.seconds and time.monotonic() - start >= self.args.seconds:
                break
            tick += 1
            self.stopping.wait(max(0.0, start + tick - time.monotonic()))

    def stop(self):
        for sock, f in self.creality_ctl.values():
            f.close()
            sock.close()
        self.creality_ctl = {}
        self.children.stop_all()
        if self.db is not None:
            self.db.clear()  # a shared emulator would keep them
        shutil.rmtree(self.tmp, ignore_errors=True)


def stop_on_signals(stopping):
    """Ctrl-C, SIGTERM and SIGHUP set `stopping` and interrupt the main thread."""

    def on_signal(signum, frame):
        stopping.set()
        raise KeyboardInterrupt

    for s in STOP_SIGNALS:
        signal.signal(s, on_signal)


def ignore_stop_signals():
    # Signals during clean-up would only interrupt it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def main():
    ap = argparse.ArgumentParser(description="Varnitel Hub with simulated printers and a local account")
    ap.add_argument("--hub", required=True, help="the hub program")
    ap.add_argument("--panel-port", type=int, default=8765)
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: at Ctrl-C)")
    ap.add_argument("--round", type=int, default=150, help="length of one round of the jobs' timeline, seconds")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the demo needs root (the printers' FTPS servers serve as a local user): run it with sudo")
    args.hub = os.path.abspath(args.hub)
    args.round = max(args.round, 130)
    demo = Demo(args)
    stop_on_signals(demo.stopping)
    code = 0
    try:
        demo.run()
    except KeyboardInterrupt:
        pass
    except Exception as e:  # a peer that failed to start: say which, then clean up
        if not demo.stopping.is_set():
            say("demo: " + str(e))
            code = 1
    finally:
        ignore_stop_signals()
        say("Stopping…")
        demo.stop()
        say("Stopped; nothing left running.")
    return code


if __name__ == "__main__":
    sys.exit(main())
