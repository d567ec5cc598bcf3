#!/usr/bin/python3
"""A soak run of the real hub: 50 simulated printers on a fast timeline, with faults injected.

Builds on tools/demo.py (the local account, the relay, the hub signed in through its panel, the
clean stop) and runs, on loopback:
  127.0.42.1        the account (Auth emulator, Cloud Firestore emulator behind the fault proxy)
                    and the relay
  127.0.40.11-35    25 Bambu Lab P1S: one MQTT broker (TLS) listening on every address, one
                    simulator process for all serials playing a job script, one FTPS server per
                    address serving the job file, chamber cameras on the first two
  127.0.41.11-35    25 Creality printers in five simulator processes of five (three with a
                    filament system, two without), a camera on the first
Every printer prints one job per round (--round seconds): finishing, failing, paused and resumed,
running out of filament, raising a warning or changing a spool, so that every kind of event
occurs. Faults on a schedule: the broker killed and started again every 60 s; 20% of document
writes answered 503; the relay connection dropped every 120 s; one Creality simulator process
killed and started again; one chamber camera going silent while the phone watches it (the phone's
"cam on" goes through the relay after each reconnection).

At the end (after the hub's event queue had time to drain with the faults off) it prints the
events the simulators caused, the event documents in the account matched to them (each must be
there once), the ones lost and why, duplicates and unexpected documents, and the hub's CPU,
memory, threads and open files (sampled every 10 s into samples.csv), with a PASS/FAIL line per
target. Exit status 1 when a target fails or the hub ended on its own.

Everything started is stopped at the end (Ctrl-C too); the report, samples and logs stay in
--out. Needs root (the FTPS servers serve as a local user).

Usage: soak.py --hub PATH --out DIR [--minutes 30] [--round 180]
"""
import argparse
import collections
import datetime
import json
import os
import re
import shutil
import signal
import socket
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402

# Addresses of this run; other tests use 127.0.0.x, 127.0.3.x and 127.0.20-22.x.
demo.ACCOUNT = "127.0.42.1"
from demo import PY, ROOT, Demo, http, say, wait_port  # noqa: E402

ACCESS_CODE = demo.ACCESS_CODE
NET_BAMBU, NET_CREALITY = demo.NET_BAMBU, demo.NET_CREALITY
CTL_PORT = 7999
BAMBU_BASE = "tests/data/bambu/openbambuapi_X1_pushall_IDLE_emptytray_tray_exist_e.json"
BAMBU_JOB = "tests/data/jobfiles/hzhao_BS2.04_A1mini_TPU_sliceinfo_v2format_gcodePostProcessed.gcode.3mf"
GCODES = "/usr/data/printer_data/gcodes/"
BROKER_EVERY, RELAY_EVERY, SAMPLE_EVERY = 60, 120, 10
WRITE_FAIL_RATE = 0.2
# The hub writes one event at a time and waits 5, 10, 20, 40, 80, 160 s after failures: an event
# that is still missing this long after its last write attempt could start is lost.
DRAIN_LIMIT = 330

BAMBU = [{"id": "b%02d" % i, "ip": "127.0.40.%d" % (10 + i), "serial": "01P00A3A104%04d" % i,
          "name": "Soak P1S %02d" % i, "job": "soak_b%02d" % i, "role": (i - 1) % 5} for i in range(1, 26)]
CREALITY = [{"id": "c%02d" % i, "ip": "127.0.41.%d" % (10 + i), "name": "Soak Creality %02d" % i,
             "proc": (i - 1) // 5, "role": (i - 1) % 5} for i in range(1, 26)]
# Processes 0, 2, 4 have a filament system (K2 Plus), 1 and 3 none (Ender-3 V3 KE).
CREALITY_PROCS = [{"name": "creality-%d" % k, "cfs": "k2" if k % 2 == 0 else "none",
                   "printers": [p for p in CREALITY if p["proc"] == k]} for k in range(5)]
KILLED_PROC = 3
CAMERAS = ["b01", "b02", "c01"]   # the phone watches these; b02's camera goes silent
SILENT_CAMERA = "b02"


def now():
    return time.time()


def stamp(t):
    return datetime.datetime.fromtimestamp(t).strftime("%H:%M:%S")


class Soak(Demo):
    def __init__(self, args):
        super().__init__(args)
        self.out = args.out
        self.t0 = 0.0
        self.expected = []       # {"printer", "type", "round", "t", "sent", "via"}
        self.not_caused = []     # steps that never reached a printer (its simulator was down)
        self.faults = []         # (time, text)
        self.broker_down = []    # [killed, started]
        self.creality_down = []  # [killed, started]
        self.ctl = {}
        self.samples = []
        self.relay_ready = 0
        self.frames = collections.Counter()
        self.hub_pid = 0
        self.hub_exit = None
        self.injected = -1
        self.end_sample = 0
        self.interrupted = False
        self.maps = {}
        self.done_sec = -1

    # ---- the account ----

    def write_printers(self):
        user = "users/" + self.uid
        self.put(user + "/filamentTypes/pla", dict(demo.FILAMENT_TYPES["pla"], id="pla"))
        self.put(user + "/spools/spool-pla", {"id": "spool-pla", "filamentTypeId": "pla", "remainingGrams": 1000})
        for p in BAMBU:
            self.put("%s/printers/%s" % (user, p["id"]), {
                "id": p["id"], "isInFarm": True, "isMonitored": True, "networkType": NET_BAMBU, "ipAddress": p["ip"],
                "accessCode": ACCESS_CODE, "serialNumber": p["serial"], "customName": p["name"],
                "brand": "Bambu Lab", "model": "P1S", "loadedSpoolId": "spool-pla"})
        for p in CREALITY:
            model = "K2 Plus" if CREALITY_PROCS[p["proc"]]["cfs"] == "k2" else "Ender-3 V3 KE"
            self.put("%s/printers/%s" % (user, p["id"]), {
                "id": p["id"], "isInFarm": True, "isMonitored": True, "networkType": NET_CREALITY, "ipAddress": p["ip"],
                "customName": p["name"], "brand": "Creality", "model": model, "loadedSpoolId": "spool-pla"})

    # ---- Bambu Lab printers ----

    def start_bambu_peers(self):
        folder = os.path.join(self.tmp, "bambu")
        os.makedirs(folder)
        self.bambu_folder = folder
        cert, key = demo.self_signed(folder, "printer")
        os.chmod(key, 0o644)
        self.cert, self.key = cert, key
        demo.run_quiet(["mosquitto_passwd", "-c", "-b", os.path.join(folder, "passwd"), "bblp", ACCESS_CODE])
        self.ensure_ftp_user()
        empty = os.path.join(folder, "empty")
        os.makedirs(empty)
        os.chmod(empty, 0o555)
        with open(os.path.join(folder, "openssl.cnf"), "w") as f:
            f.write("openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                    "system_default = system_default_sect\n[system_default_sect]\nMaxProtocol = TLSv1.2\n")
        # One SD card for all: every printer's job file, as the printer finds it by the job's name.
        sdcard = os.path.join(folder, "sdcard")
        os.makedirs(os.path.join(sdcard, "cache"))
        for p in BAMBU:
            shutil.copyfile(os.path.join(ROOT, BAMBU_JOB), os.path.join(sdcard, "cache", p["job"] + ".gcode.3mf"))
        for sub, _, files in os.walk(sdcard):
            os.chmod(sub, 0o755)
            for fn in files:
                os.chmod(os.path.join(sub, fn), 0o644)
        os.chmod(folder, 0o755)
        conf = ("per_listener_settings false\nallow_anonymous false\npassword_file %s\npersistence false\n"
                "user root\nmax_inflight_messages 0\nlog_dest stderr\nlog_type error\nlog_type warning\n"
                % os.path.join(folder, "passwd"))
        for p in BAMBU:
            conf += "listener 8883 %s\ncertfile %s\nkeyfile %s\n" % (p["ip"], cert, key)
        self.broker_conf = os.path.join(folder, "mosquitto.conf")
        with open(self.broker_conf, "w") as f:
            f.write(conf)
        self.start_broker()
        waits = []
        for p in BAMBU:
            conf = os.path.join(folder, "vsftpd-%s.conf" % p["id"])
            with open(conf, "w") as f:
                f.write("listen=YES\nlisten_ipv6=NO\nbackground=NO\nlisten_address=%s\nlisten_port=990\n"
                        "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\npam_service_name=tavlo-ftps\n"
                        "local_root=%s\nchroot_local_user=YES\nallow_writeable_chroot=YES\nsecure_chroot_dir=%s\n"
                        "ssl_enable=YES\nimplicit_ssl=YES\nrequire_ssl_reuse=YES\nforce_local_logins_ssl=YES\n"
                        "force_local_data_ssl=YES\nssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\nssl_ciphers=HIGH\n"
                        "rsa_cert_file=%s\nrsa_private_key_file=%s\npasv_enable=YES\npasv_address=%s\n"
                        "pasv_min_port=40000\npasv_max_port=40999\nseccomp_sandbox=NO\nisolate=NO\n"
                        "isolate_network=NO\nxferlog_enable=NO\nsyslog_enable=NO\n"
                        % (p["ip"], sdcard, empty, cert, key, p["ip"]))
            ftp = self.children.start(p["id"] + "-ftps", ["/usr/sbin/vsftpd", conf],
                                      env={"OPENSSL_CONF": os.path.join(folder, "openssl.cnf")})
            waits.append((p["id"] + "-ftps", p["ip"], 990, ftp))
        for pid in ("b01", "b02"):
            waits.append(self.start_chamber(pid, "frames"))
        return waits

    def start_broker(self):
        proc = self.children.start("broker", ["mosquitto", "-c", self.broker_conf])
        for p in BAMBU:
            if not wait_port(p["ip"], 8883, 20, proc):
                raise RuntimeError("the broker did not start:\n" + self.children.log("broker")[-2000:])

    def start_chamber(self, pid, variant):
        p = next(x for x in BAMBU if x["id"] == pid)
        cam = self.children.start(pid + "-camera", [PY, os.path.join(ROOT, "tools/chamber_camera.py"), "--address", p["ip"],
                                                    "--cert", self.cert, "--key", self.key, "--code", ACCESS_CODE,
                                                    "--fps", "1", "--variant", variant])
        return (pid + "-camera", p["ip"], 6000, cam)

    def bambu_script(self):
        """Every Bambu printer's round: a job whose end depends on the printer's role."""
        r = self.args.round
        steps = []
        for i, p in enumerate(BAMBU):
            s = p["serial"]
            o = 2 + (i * 7) % 60
            role = p["role"]

            def step(at, report, event=None):
                st = {"at": o + at, "serial": s, "report": report}
                if event:
                    st["say"] = "ev %s {n}" % event
                steps.append(st)

            step(0, {"gcode_state": "PREPARE", "subtask_name": p["job"], "gcode_file": "/data/Metadata/plate_1.gcode",
                     "task_id": "{n}" + s[-4:], "subtask_id": "{n}", "mc_percent": 0, "mc_remaining_time": 60,
                     "stg_cur": 0, "hms": []})
            end = 70 if role == 1 else 100
            paused = (40, 55) if role == 2 else (0, 0)
            for at in range(4, end, 8):
                if not paused[0] <= at < paused[1]:
                    step(at, {"gcode_state": "RUNNING", "command": "push_status", "msg": 1,
                              "mc_percent": int(at * 100 / end), "mc_remaining_time": max(0, (end - at) // 2)})
            if role == 1:
                step(37, {"stg_cur": 6}, "filament_out")
                step(49, {"stg_cur": 0})
                step(70, {"gcode_state": "FAILED", "print_error": 50348044}, "print_error")
            else:
                if role == 2:
                    step(40, {"gcode_state": "PAUSE"}, "print_paused")
                    step(55, {"gcode_state": "RUNNING"})
                elif role == 3:
                    # A new warning code every round: a code is raised once in a monitor's life.
                    step(41, {"hms": [{"attr": "{n}", "code": 0x00020004}]}, "hms")
                    step(61, {"hms": []})
                elif role == 4:
                    step(30, {"ams": {"tray_exist_bits": "f"}}, "spool_changed")
                    step(90, {"ams": {"tray_exist_bits": "e"}})
                step(100, {"gcode_state": "FINISH", "mc_percent": 100, "mc_remaining_time": 0}, "print_finished")
        return {"every": r, "steps": steps}

    def start_bambu_sim(self):
        path = os.path.join(self.bambu_folder, "script.json")
        with open(path, "w") as f:
            json.dump(self.bambu_script(), f)
        argv = [PY, os.path.join(ROOT, "tools/bambu_sim.py"), "--host", BAMBU[0]["ip"], "--code", ACCESS_CODE,
                "--base", os.path.join(ROOT, BAMBU_BASE), "--script", path, "--stamp"]
        for p in BAMBU:
            argv += ["--serial", p["serial"]]
        sim = self.children.start("bambu-printers", argv)
        deadline = now() + 20
        while " ready" not in self.children.log("bambu-printers"):
            if now() > deadline or sim.poll() is not None:
                raise RuntimeError("the Bambu simulator did not connect:\n" + self.children.log("bambu-printers")[-2000:])
            time.sleep(0.1)
        # The hub asked for the printers' full state when it connected, before they were there:
        # ask again, as the maker's own app does, so that it knows their filament units.
        for p in BAMBU:
            demo.run_quiet(["mosquitto_pub", "-h", p["ip"], "-p", "8883", "--cafile", self.cert, "--insecure",
                            "-u", "bblp", "-P", ACCESS_CODE, "-t", "device/%s/request" % p["serial"],
                            "-m", '{"pushing":{"sequence_id":"0","command":"pushall"}}'])

    # ---- Creality printers ----

    def start_creality_proc(self, k):
        proc = CREALITY_PROCS[k]
        argv = [PY, os.path.join(ROOT, "tools/creality_sim.py"), "--control", str(CTL_PORT),
                "--control-host", proc["printers"][0]["ip"], "--cfs", proc["cfs"], "--heartbeat", "10", "--quiet"]
        for p in proc["printers"]:
            argv += ["--ip", p["ip"]]
        sim = self.children.start(proc["name"], argv)
        return [(proc["name"], p["ip"], 9999, sim) for p in proc["printers"]] + \
               [(proc["name"], proc["printers"][0]["ip"], CTL_PORT, sim)]

    def init_creality_proc(self, k):
        proc = CREALITY_PROCS[k]
        if proc["cfs"] == "none":
            for p in proc["printers"]:
                self.call(p, {"cmd": "state", "set": {"hostname": "Ender3V3KE-SIM", "model": "Ender-3 V3 KE",
                                                      "cfsConnect": 0}})

    def start_creality(self):
        waits = []
        for k in range(len(CREALITY_PROCS)):
            waits += self.start_creality_proc(k)
        cam = self.children.start("c01-camera", [PY, os.path.join(ROOT, "tools/creality_camera.py"),
                                                 "--address", CREALITY[0]["ip"], "--fps", "10"])
        waits.append(("c01-camera", CREALITY[0]["ip"], 8080, cam))
        return waits

    def call(self, p, req):
        """One control request to the simulator process holding printer `p`; whether it was done."""
        k = p["proc"]
        host = CREALITY_PROCS[k]["printers"][0]["ip"]
        conn = self.ctl.get(k)
        try:
            if conn is None:
                sock = socket.create_connection((host, CTL_PORT), timeout=5)
                conn = (sock, sock.makefile("rb"))
                self.ctl[k] = conn
            conn[0].sendall((json.dumps(dict(req, ip=p["ip"])) + "\n").encode())
            line = conn[1].readline(1 << 20)
            if not line:
                raise OSError("closed")
            return json.loads(line).get("ok", False)
        except (OSError, ValueError):
            self.drop_ctl(k)
            return False

    def drop_ctl(self, k):
        conn = self.ctl.pop(k, None)
        if conn:
            conn[1].close()
            conn[0].close()

    def creality_tick(self, t):
        """What the Creality printers do `t` seconds after the start."""
        r = self.args.round
        n = int(t // r) + 1
        for i, p in enumerate(CREALITY):
            o = 3 + (i * 7) % 60
            at = int(t % r) - o
            role = p["role"]
            cfs = CREALITY_PROCS[p["proc"]]["cfs"]
            job = {"state": 1, "deviceState": 1, "printFileName": GCODES + "soak_%s_%d.gcode" % (p["id"], n)}
            end = 70 if role == 1 else 100
            reqs = []   # (request, event type or None)
            if at == 0:
                reqs.append(({"cmd": "state", "set": dict(job, printProgress=0, printJobTime=0, printLeftTime=3000,
                                                          usedMaterialLength=0, materialStatus=0,
                                                          err={"errcode": 0, "key": 0})}, None))
            elif 0 < at < end and at % 5 == 0:
                done = at / end
                reqs.append(({"cmd": "state", "set": dict(job, printProgress=int(done * 100), printJobTime=at * 30,
                                                          printLeftTime=int((1 - done) * 3000),
                                                          usedMaterialLength=int(done * 5200))}, None))
            if role == 1:
                if at == 40:
                    reqs.append(({"cmd": "state", "set": {"err": {"errcode": 2000 + n, "key": 1}}}, "print_error"))
                elif at == 70:
                    reqs.append(({"cmd": "state", "set": {"state": 4}}, None))
            else:
                if role == 2 and at == 38:
                    reqs.append(({"cmd": "state", "set": {"materialStatus": 1}}, "filament_out"))
                elif role == 2 and at == 56:
                    reqs.append(({"cmd": "state", "set": {"materialStatus": 0}},
                                 "spool_changed" if cfs == "none" else None))
                elif role == 3 and cfs == "k2" and at == 66:
                    colour = "#0%06X" % ((0x204060 + n * 0x0F1F2F) & 0xFFFFFF)
                    reqs.append(({"cmd": "slot", "box": 1, "slot": 3, "set": {"color": colour}, "push": True},
                                 "spool_changed"))
                elif at == 100:
                    reqs.append(({"cmd": "state", "set": dict(job, printProgress=100, printLeftTime=0,
                                                              printJobTime=3000, usedMaterialLength=5200)}, None))
                    reqs.append(({"cmd": "state", "set": {"state": 2}}, "print_finished"))
            for req, event in reqs:
                when = now()
                ok = self.call(p, req)
                if event:
                    rec = {"printer": p["id"], "type": event, "round": n, "t": when, "via": "creality"}
                    (self.expected if ok else self.not_caused).append(rec)

    # ---- faults ----

    def restart_broker(self):
        killed = self.kill_child("broker")
        self.start_broker()
        self.broker_down.append([killed, now()])

    def kill_child(self, name):
        for entry in list(self.children.procs):
            if entry[0] == name:
                self.children.procs.remove(entry)
                try:
                    os.killpg(entry[1].pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                entry[1].wait(10)
        return now()

    def fault(self, text):
        self.faults.append((now(), text))

    # ---- the phone's camera requests through the relay ----

    def relay_ctl(self, method, path, body=None):
        return http(method, "http://%s:%d%s" % (demo.ACCOUNT, demo.RELAY_CTL_PORT, path), body, timeout=10)

    def watch_cameras(self):
        status, body = self.relay_ctl("GET", "/_state")
        if status != 200:
            return
        ready = json.loads(body).get("ready", 0)
        if ready != self.relay_ready and json.loads(body).get("open", 0):
            self.relay_ready = ready
            for pid in CAMERAS:
                self.relay_ctl("POST", "/_send", {"msg": {"t": "cam", "printerId": pid, "on": True}})

    def camera_phase(self):
        return "after" if any("silent" in f for _, f in self.faults) else "before"

    def count_frames(self, phase):
        status, body = self.relay_ctl("GET", "/_messages")
        self.relay_ctl("POST", "/_reset")
        if status != 200:
            return
        for m in json.loads(body):
            msg = m.get("msg") or {}
            if msg.get("t") == "frame":
                kind = ("error " + repr(msg["error"])) if "error" in msg else ("jpeg" if "jpeg" in msg else "h264")
                self.frames[(msg.get("printerId"), phase, kind)] += 1

    # ---- the hub's figures ----

    def sample(self):
        pid = self.hub_pid
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = int(fields[11]) + int(fields[12])
            rss = threads = 0
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads = int(line.split()[1])
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except (OSError, ValueError, IndexError):
            return
        self.samples.append({"t": now() - self.t0, "ticks": ticks, "rss_kb": rss, "threads": threads, "fds": fds})

    def smaps(self, name):
        """The hub's memory map with each mapping's resident size, kept to tell where RSS grew."""
        try:
            with open("/proc/%d/smaps" % self.hub_pid) as f:
                text = f.read()
        except OSError:
            return
        with open(os.path.join(self.out, "smaps-%s.txt" % name), "w") as f:
            f.write(text)
        self.maps[name] = rss_by_mapping(text)

    # ---- the run ----

    def run(self):
        minutes = self.args.minutes
        say("Soak: %g minutes, 25 Bambu Lab + 25 Creality printers, a round every %d s; folder %s"
            % (minutes, self.args.round, self.out))
        self.start_account()
        self.create_user()
        self.write_printers()
        waits = self.start_bambu_peers() + self.start_creality()
        for name, host, port, proc in waits:
            if not wait_port(host, port, 30, proc):
                raise RuntimeError("%s did not start on %s:%d:\n%s" % (name, host, port, self.children.log(name)[-2000:]))
        for k in range(len(CREALITY_PROCS)):
            self.init_creality_proc(k)
        self.start_hub()
        self.hub_pid = next(p.pid for name, p in self.children.procs if name == "hub")
        self.sign_in()
        self.db.fail_share(WRITE_FAIL_RATE, writes_only=True, match="/documents/")
        self.start_bambu_sim()
        self.t0 = now()
        say("  hub pid %d, panel %s; started %s" % (self.hub_pid, self.panel, stamp(self.t0)))
        length = minutes * 60
        kill_at, restart_at = length * 0.4, length * 0.4 + 15
        silent_at = length * 0.3
        next_broker, next_relay = BROKER_EVERY, RELAY_EVERY
        tick = 0
        self.sample()
        while not self.stopping.is_set():
            t = now() - self.t0
            if t >= length:
                break
            while self.done_sec < int(t):
                self.done_sec += 1
                self.creality_tick(self.done_sec)
            if t >= next_broker:
                next_broker += BROKER_EVERY
                self.restart_broker()
                self.fault("broker restarted")
            if t >= next_relay:
                next_relay += RELAY_EVERY
                self.relay_ctl("POST", "/_drop")
                self.fault("relay dropped")
            if kill_at <= t and not self.creality_down:
                self.kill_child(CREALITY_PROCS[KILLED_PROC]["name"])
                self.drop_ctl(KILLED_PROC)
                self.creality_down.append([now(), None])
                self.fault("Creality simulator %s (%s) killed"
                           % (CREALITY_PROCS[KILLED_PROC]["name"],
                              ", ".join(p["id"] for p in CREALITY_PROCS[KILLED_PROC]["printers"])))
            if restart_at <= t and self.creality_down and self.creality_down[0][1] is None:
                for name, host, port, proc in self.start_creality_proc(KILLED_PROC):
                    wait_port(host, port, 20, proc)
                self.init_creality_proc(KILLED_PROC)
                self.creality_down[0][1] = now()
                self.fault("Creality simulator %s started again" % CREALITY_PROCS[KILLED_PROC]["name"])
            if silent_at <= t and self.camera_phase() == "before":
                self.count_frames("before")
                self.kill_child(SILENT_CAMERA + "-camera")
                name, host, port, proc = self.start_chamber(SILENT_CAMERA, "silent")
                wait_port(host, port, 20, proc)
                self.fault("camera of %s went silent" % SILENT_CAMERA)
            if tick % 2 == 0:
                self.watch_cameras()
            if tick % 60 == 30:
                self.count_frames(self.camera_phase())
            if tick % SAMPLE_EVERY == SAMPLE_EVERY // 2:
                self.sample()  # between the faults, which come on whole minutes
                if "warm" not in self.maps and t >= (300 if length >= 600 else length / 2) - 5:
                    self.smaps("warm")
            gone = self.children.check()
            if gone:
                if gone == "hub":
                    self.hub_exit = next(p.returncode for name, p in self.children.procs if name == "hub")
                    self.fault("the hub ended on its own (exit %s)" % self.hub_exit)
                    break
                raise RuntimeError("%s ended on its own:\n%s" % (gone, self.children.log(gone)[-3000:]))
            if tick % 60 == 0:
                say("  %s  %4.1f min  events caused %d, documents %d" % (
                    stamp(now()), t / 60, len(self.expected) + self.bambu_caused(), self.event_docs_count()))
            tick += 1
            self.stopping.wait(max(0.0, self.t0 + tick - now()))
        self.sample()
        self.smaps("end")
        self.end_sample = len(self.samples)
        self.count_frames(self.camera_phase())
        if self.hub_exit is None and not self.stopping.is_set():
            self.drain()

    def bambu_caused(self):
        return sum(1 for line in self.children.log("bambu-printers").splitlines() if " script ev " in line)

    def event_docs(self):
        return self.db.documents("users/%s/events/" % self.uid)

    def event_docs_count(self):
        try:
            return len(self.event_docs())
        except (OSError, RuntimeError, ValueError):
            return -1

    def drain(self):
        """Faults off and the printers quiet: wait until the hub's event queue ran dry."""
        self.kill_child("bambu-printers")
        try:
            self.injected = sum(f.get("hits", 0) for f in self.db.faults())
        except (OSError, RuntimeError, ValueError):
            self.injected = -1
        self.db.fail_share(0)
        say("  %s  run over; faults off, waiting for the hub's event queue to drain" % stamp(now()))
        begin = now()
        last, quiet_since = -1, now()
        while not self.stopping.is_set() and now() - begin < DRAIN_LIMIT:
            if self.children.check() == "hub":
                self.hub_exit = next(p.returncode for name, p in self.children.procs if name == "hub")
                self.fault("the hub ended on its own (exit %s)" % self.hub_exit)
                return
            count = self.event_docs_count()
            if count != last:
                last, quiet_since = count, now()
            log = self.hub_log()
            if count >= sum(1 for _, text in log if text.startswith("Olay: ")):
                break  # every event the hub took is written
            retrying = any("Olay hesaba yazılamadı" in text and t > now() - 170 for t, text in log)
            if now() - quiet_since >= 20 and not retrying:
                break
            self.stopping.wait(5)
            if int(now() - begin) % SAMPLE_EVERY < 5:
                self.sample()
        say("  %s  drained after %.0f s" % (stamp(now()), now() - begin))

    def hub_log(self):
        out = []
        for line in self.children.log("hub").splitlines():
            m = re.match(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)$", line)
            if m:
                t = time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
                out.append((t, m.group(2)))
        return out

    # ---- the report ----

    def bambu_expected(self):
        by_serial = {p["serial"]: p for p in BAMBU}
        events = []
        for line in self.children.log("bambu-printers").splitlines():
            parts = line.split()
            if len(parts) >= 7 and parts[2:4] == ["script", "ev"] and parts[1] in by_serial:
                events.append({"printer": by_serial[parts[1]]["id"], "type": parts[4], "round": int(parts[5]),
                               "t": float(parts[0]), "via": "bambu", "sent": parts[6] == "sent"})
        return events

    def report(self, lines):
        def out(text=""):
            lines.append(text)

        names = {p["id"]: p["name"] for p in BAMBU + CREALITY}
        by_name = {v: k for k, v in names.items()}
        bambu = self.bambu_expected()
        caused = [e for e in bambu if e["sent"]] + self.expected
        unsent = [e for e in bambu if not e["sent"]]
        docs = self.event_docs()
        try:
            requests = self.db.requests()
        except (OSError, RuntimeError, ValueError):
            requests = []
        hub_log = self.hub_log()
        run_s = (self.samples[(self.end_sample or len(self.samples)) - 1]["t"] if self.samples else 0)

        out("=" * 78)
        out("Soak report: %.1f min of timeline, %d printers, round %d s; started %s"
            % (run_s / 60, len(BAMBU) + len(CREALITY), self.args.round, stamp(self.t0)))
        out("Faults: broker restarted %d times, relay dropped %d times, %d%% of document writes failed (%s),"
            % (sum(1 for _, f in self.faults if f == "broker restarted"),
               sum(1 for _, f in self.faults if f == "relay dropped"), int(WRITE_FAIL_RATE * 100),
               self.fault_hits()))
        for t, f in self.faults:
            if f not in ("broker restarted", "relay dropped"):
                out("  %s (%+.0f s) %s" % (stamp(t), t - self.t0, f))

        # Match every event document to the event it reports: same printer and type, the latest
        # one caused at or before the document's time.
        want = collections.defaultdict(list)
        for e in caused + unsent:
            want[(e["printer"], e["type"])].append(e)
        for v in want.values():
            v.sort(key=lambda e: e["t"])
        matched = collections.defaultdict(list)
        unexpected = []
        attempts = collections.defaultdict(int)
        for r in requests:
            if r["method"] == "POST" and r["path"].endswith("/users/%s/events" % self.uid):
                f = (r.get("body") or {}).get("fields", {})
                attempts[(f.get("printerId", {}).get("stringValue"), f.get("type", {}).get("stringValue"),
                          f.get("createdAt", {}).get("timestampValue"))] += 1
        doc_attempts = collections.Counter()
        for path, doc in docs.items():
            f = doc.get("fields", {})
            pid = f.get("printerId", {}).get("stringValue", "")
            typ = f.get("type", {}).get("stringValue", "")
            created_text = f.get("createdAt", {}).get("timestampValue", "")
            created = parse_time(created_text)
            doc_attempts[attempts.get((pid, typ, created_text), 0)] += 1
            best = None
            for e in want.get((pid, typ), []):
                if e["t"] <= created + 3 and created - e["t"] < self.args.round - 5:
                    best = e
            if best is None:
                unexpected.append((created, pid, typ, f.get("body", {}).get("stringValue", "")))
            else:
                matched[id(best)].append((created, path))

        # Lost events and why.
        accepted = collections.defaultdict(list)
        for t, text in hub_log:
            m = re.match(r"^Olay: (\S+) — (.*)$", text)
            if m:
                for name, pid in by_name.items():
                    if m.group(2).startswith(name):
                        accepted[(pid, m.group(1))].append(t)
        posted = collections.defaultdict(list)
        for (pid, typ, created_text), n in attempts.items():
            posted[(pid, typ)].append((parse_time(created_text), n))
        hub_connects = collections.defaultdict(list)
        for t, text in hub_log:
            m = re.match(r"^(Bambu|Creality) bağlandı: (.*)$", text)
            if m and m.group(2) in by_name:
                hub_connects[by_name[m.group(2)]].append(t)
        lost, not_hub, pending = [], [], []
        for e in caused + unsent:
            if matched.get(id(e)):
                continue
            why, hubs = self.why_lost(e, accepted, posted, hub_connects)
            (pending if hubs is None else lost if hubs else not_hub).append((e, why))
        lost.sort(key=lambda x: x[0]["t"])
        not_hub.sort(key=lambda x: x[0]["t"])
        dups = [(e, matched[id(e)]) for e in caused + unsent if len(matched.get(id(e), [])) > 1]

        out()
        out("Events the simulators caused: %d" % len(caused))
        self.by_type(out, caused)
        if unsent:
            out("  and %d the Bambu simulator published while the broker was down (not counted above); "
                "%d of them still reached the account" % (len(unsent), sum(1 for e in unsent if matched.get(id(e)))))
        if self.not_caused:
            out("  and %d Creality steps not done: the simulator process was down" % len(self.not_caused))
        out("Event documents in the account: %d (%d matched to a caused event, %d unexpected)"
            % (len(docs), len(docs) - len(unexpected), len(unexpected)))
        out("  written at attempt: " + ", ".join("%s: %d" % (k if k else "?", v) for k, v in sorted(doc_attempts.items())))
        out("Caused events with exactly one document: %d of %d" % (
            sum(1 for e in caused if len(matched.get(id(e), [])) == 1), len(caused)))
        out("Duplicates: %d" % len(dups))
        for e, ds in dups[:20]:
            out("  %s %s round %d: %d documents (%s)" % (e["printer"], e["type"], e["round"], len(ds),
                                                         ", ".join(stamp(c) for c, _ in ds)))
        if pending:
            out("Not yet written, still queued in the hub when interrupted: %d" % len(pending))
        out("Lost, the hub's part: %d" % len(lost))
        for e, why in lost[:40]:
            out("  %s %s %s round %d: %s" % (stamp(e["t"]), e["printer"], e["type"], e["round"], why))
        out("Lost, not the hub's part: %d" % len(not_hub))
        reasons = collections.Counter(why for _, why in not_hub)
        for why, n in reasons.most_common():
            out("  %d × %s" % (n, why))
        for e, why in not_hub[:15]:
            out("    %s %s %s round %d" % (stamp(e["t"]), e["printer"], e["type"], e["round"]))
        if unexpected:
            out("Unexpected documents (no caused event of that printer and type before them): %d" % len(unexpected))
            for created, pid, typ, text in sorted(unexpected)[:20]:
                out("  %s %s %s %s" % (stamp(created), pid, typ, text))
        out("Camera frames over the relay (printer, phase, kind): " + (", ".join(
            "%s %s %s %d" % (k[0], k[1], k[2], v) for k, v in sorted(self.frames.items())) or "none"))

        ok_hub = self.hub_figures(out, run_s)
        out()
        targets = [("no crash", self.hub_exit is None, "the hub ran to the end" if self.hub_exit is None
                    else "the hub ended with %s" % self.hub_exit),
                   ("no event lost that the retries could have saved", not lost, "%d lost" % len(lost)),
                   ("no duplicate", not dups, "%d duplicates" % len(dups))] + ok_hub
        failed = False
        for name, ok, detail in targets:
            out("%s  %s (%s)" % ("PASS" if ok else "FAIL", name, detail))
            failed = failed or not ok
        out("Samples: %s" % os.path.join(self.out, "samples.csv"))
        out("=" * 78)
        return not failed

    def fault_hits(self):
        if self.injected < 0:  # interrupted: the fault is still in place
            try:
                self.injected = sum(f.get("hits", 0) for f in self.db.faults())
            except (OSError, RuntimeError, ValueError):
                pass
        return "%d writes answered 503" % self.injected

    def why_lost(self, e, accepted, posted, hub_connects):
        """Why event `e` has no document, and whether that is the hub's loss."""
        r = self.args.round
        near = [t for t in accepted.get((e["printer"], e["type"]), []) if e["t"] - 2 <= t < e["t"] + r - 5]
        if near:
            tries = [n for t, n in posted.get((e["printer"], e["type"]), []) if abs(t - near[0]) <= 2]
            if tries and tries[0] >= 6:
                return "the hub gave up after %d failed writes" % tries[0], False
            if self.interrupted:
                return "still in the hub's queue at the interruption (%d failed writes so far)" % (tries[0] if tries else 0), None
            if tries:
                return "the hub raised it, wrote it %d times, no document" % tries[0], True
            return "the hub raised it but never wrote it (queue full?)", True
        if e["via"] == "bambu":
            if not e["sent"]:
                return "published while the broker was down", False
            for killed, started in self.broker_down:
                back = [t for t in hub_connects.get(e["printer"], []) if t >= started - 1]
                if killed <= e["t"] <= (back[0] + 1 if back else started + 120):
                    return "published while the hub was not yet connected to the restarted broker", False
        else:
            for killed, started in self.creality_down:
                if any(p["id"] == e["printer"] for p in CREALITY_PROCS[KILLED_PROC]["printers"]):
                    back = [t for t in hub_connects.get(e["printer"], []) if started and t >= started - 1]
                    if killed <= e["t"] <= (back[0] + 1 if back else now()):
                        return "pushed while the hub was not yet connected to the restarted simulator", False
        return "the hub did not raise it", True

    def by_type(self, out, events):
        c = collections.Counter(e["type"] for e in events)
        out("  " + ", ".join("%s %d" % kv for kv in sorted(c.items())))

    def hub_figures(self, out, run_s):
        s = self.samples[:self.end_sample or len(self.samples)]
        with open(os.path.join(self.out, "samples.csv"), "w") as f:
            f.write("seconds,cpu_ticks,cpu_percent,rss_kb,threads,fds\n")
            prev = None
            hz = os.sysconf("SC_CLK_TCK")
            for x in self.samples:
                pct = "" if prev is None else "%.1f" % (100.0 * (x["ticks"] - prev["ticks"]) / hz / max(0.001, x["t"] - prev["t"]))
                f.write("%.0f,%d,%s,%d,%d,%d\n" % (x["t"], x["ticks"], pct, x["rss_kb"], x["threads"], x["fds"]))
                prev = x
        out()
        if len(s) < 2:
            out("Hub figures: too few samples")
            return [("hub figures", False, "too few samples")]
        hz = os.sysconf("SC_CLK_TCK")
        cpu = 100.0 * (s[-1]["ticks"] - s[0]["ticks"]) / hz / max(1.0, s[-1]["t"] - s[0]["t"])
        peak = max(100.0 * (b["ticks"] - a["ticks"]) / hz / max(0.001, b["t"] - a["t"]) for a, b in zip(s, s[1:]))
        # The first five minutes are the warm-up; shorter runs use their first half.
        warm = 300 if s[-1]["t"] >= 600 else s[-1]["t"] / 2
        base = next(x for x in s if x["t"] >= warm - 5)
        early = [x for x in s if x["t"] <= base["t"]]
        end = s[-1]
        growth = 100.0 * (end["rss_kb"] - base["rss_kb"]) / base["rss_kb"]
        out("Hub (pid %d) over %.1f min: CPU %.1f%% of one core (peak 10 s: %.1f%%)" % (self.hub_pid, run_s / 60, cpu, peak))
        out("  RSS: start %.1f MiB, at %.0f min %.1f MiB, end %.1f MiB (growth %+.1f%%; min %.1f, max %.1f MiB)" % (
            s[0]["rss_kb"] / 1024, base["t"] / 60, base["rss_kb"] / 1024, end["rss_kb"] / 1024, growth,
            min(x["rss_kb"] for x in s) / 1024, max(x["rss_kb"] for x in s) / 1024))
        for key, label in (("threads", "threads"), ("fds", "open files")):
            out("  %s: start %d, at %.0f min %d, end %d (min %d, max %d; max in the first %.0f min %d)" % (
                label, s[0][key], base["t"] / 60, base[key], end[key], min(x[key] for x in s),
                max(x[key] for x in s), base["t"] / 60, max(x[key] for x in early)))
        if "warm" in self.maps and "end" in self.maps:
            a, b = self.maps["warm"], self.maps["end"]
            grew = sorted(((b.get(k, 0) - a.get(k, 0), k) for k in set(a) | set(b)), reverse=True)
            out("  where RSS grew since then: " + ", ".join("%s %+d KiB" % (k, d) for d, k in grew[:4] if d))
        return [("RSS growth below 5%% after %.0f min" % (base["t"] / 60), growth < 5.0, "%+.1f%%" % growth),
                ("no growth in threads", end["threads"] <= max(x["threads"] for x in early),
                 "%d at the end, up to %d in the first %.0f min" % (end["threads"], max(x["threads"] for x in early), base["t"] / 60)),
                ("no growth in open files", end["fds"] <= max(x["fds"] for x in early),
                 "%d at the end, up to %d in the first %.0f min" % (end["fds"], max(x["fds"] for x in early), base["t"] / 60))]

    def keep_logs(self):
        dest = os.path.join(self.out, "logs")
        shutil.copytree(self.logs, dest, dirs_exist_ok=True)
        hub_log = os.path.join(self.tmp, "hub")
        if os.path.isdir(hub_log):
            for fn in os.listdir(hub_log):
                if (fn.endswith(".log") or fn == "seen_events.json") and os.path.isfile(os.path.join(hub_log, fn)):
                    shutil.copy(os.path.join(hub_log, fn), os.path.join(dest, "hub-data-" + fn))

    def stop(self):
        for k in list(self.ctl):
            self.drop_ctl(k)
        super().stop()


def rss_by_mapping(text):
    """Resident KiB per mapping name ([heap], [stack], a file, or "anonymous") from /proc/PID/smaps."""
    out = collections.Counter()
    name = ""
    for line in text.splitlines():
        parts = line.split()
        if parts and re.match(r"^[0-9a-f]+-[0-9a-f]+$", parts[0]):
            name = os.path.basename(parts[5]) if len(parts) > 5 else "anonymous"
        elif parts and parts[0] == "Rss:":
            out[name] += int(parts[1])
    return out


def parse_time(text):
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$", text or "")
    if not m:
        return 0.0
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    t = datetime.datetime.fromisoformat(m.group(1) + zone).timestamp()
    return t + float("0" + (m.group(2) or ".0"))


def main():
    ap = argparse.ArgumentParser(description="A soak run of the hub with 50 simulated printers and faults")
    ap.add_argument("--hub", required=True, help="the hub program")
    ap.add_argument("--out", required=True, help="folder for the report, the samples and the logs")
    ap.add_argument("--minutes", type=float, default=30)
    # Not a multiple of the broker's 60 s, so its restarts meet other steps in every round.
    ap.add_argument("--round", type=int, default=170, help="seconds between two jobs of one printer")
    ap.add_argument("--panel-port", type=int, default=8790)
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the soak run needs root (the printers' FTPS servers serve as a local user)")
    args.hub = os.path.abspath(args.hub)
    args.round = max(args.round, 130)
    os.makedirs(args.out, exist_ok=True)
    soak = Soak(args)
    demo.stop_on_signals(soak.stopping)
    code = 1

    def report(interrupted):
        soak.interrupted = interrupted
        lines = ["Interrupted: the figures so far, without waiting for the hub's event queue."] if interrupted else []
        ok = soak.report(lines)
        text = "\n".join(lines)
        say(text)
        with open(os.path.join(args.out, "report.txt"), "w") as f:
            f.write(text + "\n")
        return ok

    try:
        soak.run()
        if soak.stopping.is_set():
            raise KeyboardInterrupt
        code = 0 if report(False) else 1
    except KeyboardInterrupt:
        demo.ignore_stop_signals()
        say("soak: interrupted")
        if soak.t0:
            try:
                soak.sample()
                report(True)
            except Exception as e:  # noqa: BLE001 - the peers may be gone already
                say("soak: no report: %s" % e)
    except Exception as e:  # a peer that failed to start: say which, then clean up
        if not soak.stopping.is_set():
            say("soak: %s" % "".join(traceback.format_exception(e)).rstrip())
    finally:
        demo.ignore_stop_signals()
        say("Stopping…")
        try:
            soak.keep_logs()
        except OSError as e:
            say("soak: keeping the logs failed: %s" % e)
        soak.stop()
        say("Stopped; nothing left running. Report and logs: " + args.out)
    return code


if __name__ == "__main__":
    sys.exit(main())
