#!/usr/bin/python3
"""A simulated Bambu Lab printer (or many) in LAN mode, talking through a real MQTT broker.

The printer side of the protocol: reports on "device/SERIAL/report", requests on
"device/SERIAL/request". Like a real printer it
  - answers {"pushing":{"command":"pushall"}} with its full state ({"print": {...}}),
  - answers "pause", "resume" and "stop" print commands with a partial report of the new state,
  - sends partial reports ("push_status") as its state changes.

Test control (not part of the printer protocol): a JSON object published to "sim/SERIAL/control":
  {"report": {...}}  merge into the printer's state and send exactly that partial report
  {"raw": "text"}    send the text as it is on the report topic (malformed input)
  {"full": true}     send the full state
  {"refuse": MODE}   how print commands are taken from now on: "answer" (refused with a failure
                     answer, as the printer's authorization control does outside LAN-only mode
                     with Developer Mode on), "warning" (no answer, the authorization warning
                     0500_0500_0001_0007 listed instead), "silent" (taken, never answered), or
                     null (taken and answered, the default)
Every request the simulator receives is printed on stdout as one line: "<serial> <command>".

Job script (--script FILE): a compressed timeline played from the simulator's start, then again
every "every" seconds (0: once), for demonstrations:
  {"every": 150, "steps": [
    {"at": 1, "serial": S, "full": true},           send the full state
    {"at": 5, "serial": S, "report": {...}},       merge and send this partial report
    {"at": 8, "serial": S, "job": {"name": "coin", "file": "/data/Metadata/plate_1.gcode",
                                   "seconds": 60, "minutes": 95, "report": {...}}}]}
A "job" runs PREPARE, then RUNNING with "mc_percent" rising every 2 s over "seconds" while
"mc_remaining_time" falls from "minutes", then FINISH; its optional "report" is merged into the
first report. In text values "{n}" becomes the round's number (1, 2, ...), so every round's
jobs are new ones. Each step played is printed as "<serial> script <what>". A report step with
"say": TEXT is printed as "<serial> script TEXT sent" (or "unsent" when the report could not go
out because the broker connection was down), "{n}" in TEXT replaced too.

With --stamp every line printed starts with the Unix time ("1765929600.123 ...") and lost
broker connections are printed too ("disconnected <rc>"), for long runs that line up the
simulator's steps with other logs.

Usage: bambu_sim.py --host 127.0.0.31 --port 8883 --code 12345678 --serial S1 [--serial S2 ...]
                    [--count N --prefix SIM] [--base report.json] [--interval SECONDS]
                    [--script FILE] [--stamp]
"""
import argparse
import copy
import json
import ssl
import sys
import threading
import time

import paho.mqtt.client as mqtt


def deep_merge(dst, src):
    for k, v in src.items():
        if isinstance(v, dict) and isinstance(dst.get(k), dict):
            deep_merge(dst[k], v)
        else:
            dst[k] = copy.deepcopy(v)


def with_round(value, n):
    """`value` with "{n}" in its text values replaced by the round number."""
    if isinstance(value, str):
        return value.replace("{n}", str(n))
    if isinstance(value, dict):
        return {k: with_round(v, n) for k, v in value.items()}
    if isinstance(value, list):
        return [with_round(v, n) for v in value]
    return value


class Printer:
    def __init__(self, serial, base):
        self.serial = serial
        self.state = copy.deepcopy(base)
        self.state.setdefault("gcode_state", "IDLE")
        self.seq = 0
        self.refuse = None

    def report_topic(self):
        return "device/%s/report" % self.serial


class Sim:
    def __init__(self, args, printers):
        self.args = args
        self.printers = {p.serial: p for p in printers}
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id="bambu-sim-%d" % int(time.time() * 1000 % 1000000),
                                  clean_session=True)
        self.client.username_pw_set("bblp", args.code)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.client.tls_set_context(ctx)
        self.client.on_connect = self.on_connect
        self.client.on_message = self.on_message
        if args.stamp:
            self.client.on_disconnect = self.on_disconnect

    def say(self, text):
        if self.args.stamp:
            text = "%.3f %s" % (time.time(), text)
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def on_disconnect(self, client, userdata, rc):
        self.say("disconnected %d" % rc)

    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            self.say("connect refused %d" % rc)
            return
        subs = []
        for s in self.printers:
            subs.append(("device/%s/request" % s, 1))
            subs.append(("sim/%s/control" % s, 1))
        client.subscribe(subs)
        self.say("ready")

    def publish(self, printer, body):
        """Whether the report went out to the broker."""
        info = self.client.publish(printer.report_topic(), json.dumps(body, separators=(",", ":")), qos=0)
        return info.rc == mqtt.MQTT_ERR_SUCCESS

    def on_message(self, client, userdata, msg):
        parts = msg.topic.split("/")
        if len(parts) != 3 or parts[1] not in self.printers:
            return
        p = self.printers[parts[1]]
        try:
            body = json.loads(msg.payload.decode("utf-8"))
        except Exception:
            self.say("%s unreadable" % p.serial)
            return
        if not isinstance(body, dict):
            return
        with self.lock:
            if parts[0] == "sim":
                self.control(p, body)
            else:
                self.request(p, body)

    def request(self, p, body):
        push = body.get("pushing")
        if isinstance(push, dict) and push.get("command") == "pushall":
            self.say("%s pushall" % p.serial)
            self.publish(p, {"print": dict(p.state, command="push_status", msg=0)})
            return
        cmd = body.get("print")
        if not isinstance(cmd, dict):
            return
        command = cmd.get("command")
        self.say("%s %s %s" % (p.serial, command, cmd.get("sequence_id")))
        if p.refuse == "answer":
            self.publish(p, {"print": {"command": command, "sequence_id": cmd.get("sequence_id"), "result": "failed",
                                       "reason": "mqtt message verify failed", "err_code": 84033543}})
            return
        if p.refuse == "warning":
            p.state["hms"] = [{"attr": 0x05000500, "code": 0x00010007}]
            self.publish(p, {"print": {"hms": p.state["hms"], "command": "push_status", "msg": 1}})
            return
        if p.refuse == "silent":
            return
        state = p.state.get("gcode_state")
        new = None
        if command == "pause" and state == "RUNNING":
            new = "PAUSE"
        elif command == "resume" and state == "PAUSE":
            new = "RUNNING"
        elif command == "stop" and state in ("RUNNING", "PAUSE", "PREPARE"):
            new = "FAILED"
        # The printer acknowledges every command on the report topic, as the real one does.
        ack = {"command": command, "sequence_id": cmd.get("sequence_id"), "result": "success"}
        self.publish(p, {"print": ack})
        if new:
            p.state["gcode_state"] = new
            self.publish(p, {"print": {"gcode_state": new, "command": "push_status", "msg": 1}})

    def control(self, p, body):
        if "refuse" in body:
            p.refuse = body["refuse"]
            self.say("%s refuse %s" % (p.serial, p.refuse))
        elif "report" in body and isinstance(body["report"], dict):
            deep_merge(p.state, body["report"])
            self.publish(p, {"print": body["report"]})
        elif "raw" in body:
            self.client.publish(p.report_topic(), str(body["raw"]), qos=0)
        elif body.get("full"):
            self.publish(p, {"print": p.state})

    def tick(self):
        """Periodic partial reports while printing, like the printer's push_status."""
        with self.lock:
            for p in self.printers.values():
                p.seq += 1
                pct = p.state.get("mc_percent", 0)
                try:
                    pct = (int(pct) + 1) % 100
                except Exception:
                    pct = 0
                p.state["mc_percent"] = pct
                self.publish(p, {"print": {"command": "push_status", "msg": 1, "sequence_id": str(p.seq),
                                           "mc_percent": pct, "nozzle_temper": 220.0 + (p.seq % 3),
                                           "bed_temper": 60.0}})

    def send_report(self, serial, report):
        p = self.printers.get(serial)
        if p is None:
            return False
        with self.lock:
            deep_merge(p.state, report)
            return self.publish(p, {"print": report})

    def play_job(self, serial, job, stop):
        """PREPARE, RUNNING with rising progress, FINISH: one job on a compressed timeline."""
        seconds = max(2.0, float(job.get("seconds", 60)))
        minutes = float(job.get("minutes", 60))
        first = {"gcode_state": "PREPARE", "subtask_name": job.get("name", ""), "gcode_file": job.get("file", ""),
                 "mc_percent": 0, "mc_remaining_time": int(minutes)}
        first.update(job.get("report", {}))
        self.send_report(serial, first)
        self.say("%s script job %s" % (serial, first["subtask_name"]))
        if stop.wait(2.0):
            return
        start = time.monotonic()
        while True:
            done = min(1.0, (time.monotonic() - start) / seconds)
            self.send_report(serial, {"gcode_state": "RUNNING", "command": "push_status", "msg": 1,
                                      "mc_percent": int(done * 100),
                                      "mc_remaining_time": int(round(minutes * (1 - done)))})
            if done >= 1.0 or stop.wait(2.0):
                break
        if stop.is_set():
            return
        self.send_report(serial, {"gcode_state": "FINISH", "mc_percent": 100, "mc_remaining_time": 0})
        self.say("%s script finish %s" % (serial, first["subtask_name"]))

    def play_script(self, script, stop):
        every = float(script.get("every", 0))
        steps = sorted(script.get("steps", []), key=lambda st: float(st.get("at", 0)))
        n = 0
        while not stop.is_set():
            n += 1
            begin = time.monotonic()
            jobs = []
            for st in steps:
                if stop.wait(max(0.0, begin + float(st.get("at", 0)) - time.monotonic())):
                    return
                st = with_round(st, n)
                serial = st.get("serial", "")
                if st.get("full") and serial in self.printers:
                    with self.lock:
                        self.publish(self.printers[serial], {"print": dict(self.printers[serial].state,
                                                                            command="push_status", msg=0)})
                elif "report" in st:
                    sent = self.send_report(serial, st["report"])
                    if "say" in st:
                        self.say("%s script %s %s" % (serial, st["say"], "sent" if sent else "unsent"))
                    else:
                        self.say("%s script report" % serial)
                elif "job" in st:
                    t = threading.Thread(target=self.play_job, args=(serial, st["job"], stop))
                    t.start()
                    jobs.append(t)
            for t in jobs:
                t.join()
            if every <= 0 or stop.wait(max(0.0, begin + every - time.monotonic())):
                return

    def run(self):
        self.client.connect(self.args.host, self.args.port, keepalive=60)
        self.client.loop_start()
        stop = threading.Event()
        if self.args.script:
            with open(self.args.script) as f:
                script = json.load(f)
            threading.Thread(target=self.play_script, args=(script, stop), daemon=True).start()
        try:
            if self.args.interval > 0:
                nxt = time.monotonic()
                while True:
                    nxt += self.args.interval
                    time.sleep(max(0.0, nxt - time.monotonic()))
                    self.tick()
            else:
                while True:
                    time.sleep(3600)
        except KeyboardInterrupt:
            pass
        finally:
            stop.set()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, default=8883)
    ap.add_argument("--code", required=True)
    ap.add_argument("--serial", action="append", default=[])
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--prefix", default="SIM")
    ap.add_argument("--base", help="a report {\"print\": {...}} to start from")
    ap.add_argument("--interval", type=float, default=0.0)
    ap.add_argument("--script", help="a job script (JSON) played on a compressed timeline")
    ap.add_argument("--stamp", action="store_true", help="Unix time before every line; lost connections too")
    args = ap.parse_args()
    base = {}
    if args.base:
        with open(args.base) as f:
            base = json.load(f).get("print", {})
    serials = list(args.serial) + ["%s%05d" % (args.prefix, i) for i in range(args.count)]
    if not serials:
        ap.error("no serial")
    Sim(args, [Printer(s, base) for s in serials]).run()


if __name__ == "__main__":
    main()
