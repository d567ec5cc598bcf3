#!/usr/bin/python3
"""Simulated Creality printers (K1 / K2 family) on their LAN WebSocket, many in one process.

Each printer listens on its own address at --port (9999, as the real ones): "ws://IP:9999", no
path, text frames of JSON. Like a real printer it
  - sends its whole state as the first message of a connection, then pushes the members that
    change (numbers partly as numeric text, paths with escaped slashes "\\/"),
  - answers {"method":"get","params":{N:1}} for N = "ReqPrinterPara" (state), "boxsInfo"
    (filament-system boxes; K2 colours "#0RRGGBB", the external holder is a box of type 1),
    "reqHistory" ("historyList") and "reqGcodeFile" ("retGcodeFileInfo2"),
  - sends {"ModeCode":"heart_beat",...} every --heartbeat seconds and expects the text "ok" back,
    and sends bare "ok" frames of its own (after every "set"),
  - takes {"method":"set","params":{"pause":1|0}} and {"method":"set","params":{"stop":1}}:
    printing (1) -> paused (5) -> printing, printing or paused -> failed (4), and pushes the
    new state.
With --printing every printer runs an endless job: every --tick seconds the job time, progress
and "usedMaterialLength" grow while the filament system marks the slot in use (it moves to the
next loaded slot every 30 ticks).

With --real-k2 a printer behaves as a captured K2 Pro with one filament box does:
  - it pushes its state changes by itself (as well as answering polls): a job's start with its
    "printStartTime" (the printer's name of the run), and the box information whenever the
    job's slots change;
  - no slot is "selected" while printing (one selected from the screen while idle stays so
    until a job starts);
  - "boxsInfo" carries "same_material" (a list of lists: ["000001", "0ffffff",
    [{"boxId": 1, "materialId": 0}], "PLA"] per material and colour), and "colorMatch" with
    "enable": while idle every slot of the box ({"id": "T1A", "boxId": 1, "materialId": 0}, ...)
    and enable 1; while a job runs the slots it uses, in the order of the file's filaments (from
    the file list's "match" of the file), and enable 0;
  - when "state" becomes 1 (not from a pause) the history lists the run first (earlier runs of
    the file stay listed) with "starttime" and "id" the run's start, "usagematerial" 0 and
    "printfinish" 0; when it becomes 2 the entry gets the used length in mm as a float and
    "printfinish" 1 (4: the length so far, printfinish 0). The length is "usedMaterialLength",
    or the job length a scenario set when the printer does not report one.
The file list is whatever the test sets ("files"); K2 entries look like {"path": ...,
"filamentWeight": "29.15, 40.63", "materialUsed": "9694.88,13512.64", "materialColors":
"#FFFFFF;#72A530", "material": "PLA;PLA", "match": "T1A=T1B T1B=T1A ", "materialIds": ";"}.

Test control (not part of the printer protocol): one JSON object per line on TCP
--control-host:--control (a free port chosen by the test); each request gets one JSON line back,
{"ok": true, ...} or {"ok": false, "error": "..."}. Every request names its printer by "ip".
  {"cmd":"state","ip":I,"set":{...},"text":bool,"params":bool,"push":bool}
        merge into the state and push exactly those members (numbers as text when "text",
        nested in "params" when "params"); "push": false changes the state without a word
        (only the next poll answer shows it)
  {"cmd":"slot","ip":I,"box":B,"slot":M,"set":{...},"push":bool}
        change one material slot of box id B ("color", "type", "state", "selected", ...);
        "push" also sends the new boxsInfo at once (else the next request sees it)
  {"cmd":"boxes","ip":I,"boxes":[...]|null}   replace the boxes (null: no filament system)
  {"cmd":"history","ip":I,"entries":[...]}     the print history list
  {"cmd":"files","ip":I,"entries":[...]}       the file list
  {"cmd":"raw","ip":I,"text":"..."}            send the text as it is (malformed input)
  {"cmd":"frames","ip":I,"frames":[{"fin":bool,"opcode":N,"hex":"..."}]}
                                               send these WebSocket frames as they are (text
                                               frames that are not UTF-8, fragments, pings)
  {"cmd":"bytes","ip":I,"hex":"..."}           write these bytes on every connection as they are
  {"cmd":"ping","ip":I,"data":"..."}           ping every connection; {"ok": true} once each
                                               answered with a pong (within 5 s)
  {"cmd":"drop","ip":I,"down":SECONDS}         cut every connection (no closing handshake) and
                                               stop listening for SECONDS (0: only cut)
  {"cmd":"silence","ip":I,"on":bool}           stop (or resume) sending anything at all
  {"cmd":"greeting","ip":I,"boxesFirst":bool}  on connect, send the box information before the
                                               state (as a K2 may when the hub starts mid-job)
  {"cmd":"scenario","ip":I,"name":N,"args":{...}}
        run one of the scenarios below in the background; {"cmd":"scenario_state","ip":I} gives
        {"running":bool,"step":"...","error":"..."}. Every scenario paces itself by args.tick
        (default 0.3 s) and names its file by args.file.
          selected_idle    a slot (args.box, args.slot) selected from the screen while idle, then
                           a job to the end (args.mm, args.steps)
          same_file_twice  the file printed to args.stopAt % (args.firstMM) and stopped, then,
                           args.gap s later, again to the end without reporting its length (the
                           history gets args.secondMM)
          mid_job          a job already under way (args.progress %) before any hub connects; once
                           one has, the job goes on to the end
          missed_resume    a job paused, then resumed and finished where the hub cannot see the
                           resume: args.mode "dropped" (the printer is unreachable for args.down
                           s meanwhile) or "quiet" (nothing is pushed: resumed and finished
                           between two polls, the next poll answer says finished)
  {"cmd":"received","ip":I}                    {"messages":[{"t":unix,"text":...}],
                                                "connections":[{"t":unix,"event":"open"|"close"}]}
                                               (a close also gives "code": the status of the
                                               hub's Close frame, 1006 when it sent none)
  {"cmd":"get","ip":I}                         {"state":{...},"boxes":[...],"history":[...]}
  {"cmd":"clear","ip":I}                       forget what was received
Every message received is also printed on stdout as "<ip> <text>"; "ready" follows once every
printer and the control port listen.

Usage: creality_sim.py --ip 127.0.0.60 [--ip ...] [--count N --first 127.0.10.1] --control PORT
                       [--port 9999] [--base state.json] [--cfs k2|none] [--printing]
                       [--real-k2] [--tick 1.0] [--heartbeat 10] [--quiet]
"""
import argparse
import asyncio
import collections
import copy
import ipaddress
import json
import sys
import time

import websockets

IDLE_STATE = {
    "state": 0, "deviceState": 0, "printProgress": 0, "printJobTime": 0, "printLeftTime": 0,
    "printFileName": "", "usedMaterialLength": 0, "materialStatus": 0,
    "err": {"errcode": 0, "key": 0}, "hostname": "K2Pro-SIM", "model": "K2 Pro",
    "nozzleTemp": "25.000000", "bedTemp0": "25.000000", "curPosition": "X:0.00 Y:0.00 Z:0.00",
    "connect": 1, "cfsConnect": 1,
}


def k2_boxes(real=False):
    """A K2 with one four-slot box (id 1) and the external holder (id 0, type 1)."""
    colors = ["#0FF0000", "#000FF00", "#00000FF", "#0FFFFFF"]
    mats = []
    for i, c in enumerate(colors):
        mats.append({"id": i, "vendor": "Creality", "type": "PLA", "name": "Hyper PLA", "color": c,
                     "rfid": "", "minTemp": 190, "maxTemp": 240, "pressure": "0.04",
                     "percent": "100" if i % 2 else 100, "state": 1,
                     "selected": 1 if i == 0 and not real else 0,
                     "editStatus": 1})
    return [
        {"id": 0, "state": 1, "type": 1, "materials": [
            {"id": 0, "vendor": "", "type": "", "name": "", "color": "", "rfid": "", "percent": 0,
             "state": 0, "selected": 0}]},
        {"id": 1, "state": 1, "type": 0, "temp": 25, "humidity": "41", "materials": mats},
    ]


def dumps(obj):
    # Real printers escape every "/" of a path; the result stays valid JSON.
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).replace("/", "\\/")


def as_text(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return value
    return ("%.6f" % value) if isinstance(value, float) else str(value)


def slot_name(box_id, material_id):
    return "T%d%s" % (box_id, "ABCD"[material_id])


def parse_slot(name):
    """"T1B" -> (1, 1); None for anything else."""
    if len(name) < 3 or name[0] != "T" or name[-1] not in "ABCD" or not name[1:-1].isdigit():
        return None
    return int(name[1:-1]), "ABCD".index(name[-1])


class Printer:
    def __init__(self, ip, base, cfs, real=False):
        self.ip = ip
        self.real = real
        self.state = copy.deepcopy(base)
        self.boxes = k2_boxes(real) if cfs == "k2" else None
        self.history = []
        self.files = []
        self.job_slots = None  # (box id, material id) per filament of the running job (real K2)
        self.clients = set()
        self.server = None
        self.silent = False
        self.received = collections.deque(maxlen=20000)
        self.connections = collections.deque(maxlen=500)
        self.ticks = 0
        self.boxes_first = False
        self.job_mm = None  # the job's length for the history when the printer reports none
        self.last_start = 0
        self.scenario = {"running": False, "step": "", "error": ""}
        self.scenario_task = None

    def box_info(self):
        if not self.real:
            return {"boxsInfo": {"same_material": [], "materialBoxs": self.boxes}}
        info = {"same_material": self.same_material(), "materialBoxs": self.boxes}
        if self.job_slots is not None and self.state.get("state") in (1, 3, 5):
            info["colorMatch"] = [{"id": slot_name(b, m), "boxId": b, "materialId": m} for b, m in self.job_slots]
            info["enable"] = 0
        else:
            info["colorMatch"] = [{"id": slot_name(b["id"], m["id"]), "boxId": b["id"], "materialId": m["id"]}
                                  for b in self.boxes if b.get("type") != 1 for m in b["materials"]]
            info["enable"] = 1
        return {"boxsInfo": info}

    def same_material(self):
        groups = collections.OrderedDict()
        for b in self.boxes:
            if b.get("type") == 1:
                continue
            for m in b["materials"]:
                if m.get("state") != 1:
                    continue
                key = (m.get("type", ""), str(m.get("color", "")).lower().lstrip("#"))
                groups.setdefault(key, []).append({"boxId": b["id"], "materialId": m["id"]})
        return [["%06d" % (i + 1), color, slots, mtype] for i, ((mtype, color), slots) in enumerate(groups.items())]

    def file_entry(self, path):
        base = path.rsplit("/", 1)[-1]
        for f in self.files:
            if f.get("path") == path or f.get("name") in (path, base) or str(f.get("path", "")).endswith("/" + base):
                return f
        return None

    def on_state(self, old, new):
        """What a real K2 does besides: the run's start, its slots and its history entry.
        Returns the members it pushes with the change, and whether the box information changed."""
        if not self.real or old == new:
            return {}, False
        path = self.state.get("printFileName", "")
        if new == 1 and old not in (3, 5):
            entry = self.file_entry(path) or {}
            pairs = []
            for pair in str(entry.get("match", "")).split():
                left, _, right = pair.partition("=")
                lf, rs = parse_slot(left), parse_slot(right)
                if lf and rs:
                    pairs.append(((lf[0] - 1) * 4 + lf[1], rs))
            self.job_slots = [rs for _, rs in sorted(pairs)] or [(1, 0)]
            # Two runs never start in the same second.
            start = max(int(time.time()), self.last_start + 1)
            self.last_start = start
            self.state["printStartTime"] = start
            self.job_mm = None
            for b in self.boxes or []:
                for m in b["materials"]:
                    m["selected"] = 0
            self.history.insert(0, {"filename": path, "usagetime": 0, "usagematerial": 0, "printfinish": 0,
                                    "starttime": start, "filemd5": "", "id": start})
            return {"printStartTime": start}, self.boxes is not None
        if new in (2, 4):
            used = float(self.state.get("usedMaterialLength", 0) or 0)
            if used <= 0 and self.job_mm:
                used = float(self.job_mm)
            for h in self.history:
                if h.get("filename") == path and h.get("starttime") == self.state.get("printStartTime"):
                    # The printer's float, not a rounded value.
                    h["usagematerial"] = used + 0.07870904868 if used > 0 else 0
                    h["printfinish"] = 1 if new == 2 else 0
                    h["usagetime"] = self.state.get("printJobTime", 0)
                    break
        return {}, self.boxes is not None and (old in (1, 3, 5)) != (new in (1, 3, 5))


class Sim:
    def __init__(self, args, printers):
        self.args = args
        self.printers = {p.ip: p for p in printers}

    def say(self, text):
        if not self.args.quiet:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()

    # ---- printer side --------------------------------------------------------------------

    async def send(self, p, text, only=None):
        if p.silent:
            return
        for ws in list(only and [only] or p.clients):
            try:
                await ws.send(text)
            except Exception:
                pass

    async def set_state(self, p, changes, push=True, text=False, params=False):
        """Merges `changes` into the printer's state; pushes them (and whatever a real K2 pushes
        with them) unless `push` is false."""
        old = p.state.get("state")
        p.state.update(copy.deepcopy(changes))
        extra, boxes = ({}, False)
        if "state" in changes:
            extra, boxes = p.on_state(old, p.state.get("state"))
        if not push:
            return
        out = dict(changes)
        out.update(extra)
        if text:
            out = {k: as_text(v) for k, v in out.items()}
        if params:
            out = {"params": out}
        await self.send(p, dumps(out))
        if boxes:
            await self.send(p, dumps(p.box_info()))

    async def handler(self, ws, path=None):
        p = self.printers.get(ws.local_address[0])
        if p is None:
            return
        p.clients.add(ws)
        p.connections.append({"t": time.time(), "event": "open"})
        try:
            if p.boxes_first and p.boxes is not None:
                await self.send(p, dumps(p.box_info()), ws)
            await self.send(p, dumps(p.state), ws)
            async for msg in ws:
                if isinstance(msg, bytes):
                    continue
                p.received.append({"t": time.time(), "text": msg})
                self.say("%s %s" % (p.ip, msg))
                await self.request(p, ws, msg)
        except Exception:
            pass
        finally:
            p.clients.discard(ws)
            try:
                await asyncio.wait_for(ws.wait_closed(), 3)
            except Exception:
                pass
            p.connections.append({"t": time.time(), "event": "close", "code": ws.close_code})

    async def request(self, p, ws, msg):
        if msg.strip() == "ok":
            return
        try:
            body = json.loads(msg)
        except ValueError:
            return
        if not isinstance(body, dict) or not isinstance(body.get("params"), dict):
            return
        params = body["params"]
        if body.get("method") == "get":
            if "ReqPrinterPara" in params:
                reply = {k: p.state[k] for k in ("state", "deviceState", "printProgress", "printJobTime",
                                                 "printLeftTime", "printFileName", "usedMaterialLength",
                                                 "materialStatus", "err", "printStartTime") if k in p.state}
                reply.update({"curPosition": p.state.get("curPosition", "X:0.00 Y:0.00 Z:0.00"),
                              "autohome": "X:1 Y:1 Z:1", "curZOffset": "3.216"})
                await self.send(p, dumps(reply), ws)
            if "boxsInfo" in params and p.boxes is not None:
                await self.send(p, dumps(p.box_info()), ws)
            if "reqHistory" in params:
                await self.send(p, dumps({"totalJob": len(p.history), "totalUsageTime": 306907,
                                          "totalUsageMaterial": 625645, "historyList": p.history}), ws)
            if "reqGcodeFile" in params:
                await self.send(p, dumps({"retGcodeFileInfo2": p.files}), ws)
        elif body.get("method") == "set":
            st = p.state.get("state")
            new = None
            if params.get("pause") == 1 and st == 1:
                new = 5
            elif params.get("pause") == 0 and st in (3, 5):
                new = 1
            elif params.get("stop") == 1 and st in (1, 3, 5):
                new = 4
            await self.send(p, "ok", ws)
            if new is not None:
                await self.set_state(p, {"state": new})

    async def heartbeat(self):
        while True:
            await asyncio.sleep(self.args.heartbeat)
            beat = dumps({"ModeCode": "heart_beat", "msg": time.strftime("%Y-%m-%d %H:%M:%S")})
            for p in self.printers.values():
                await self.send(p, beat)

    async def frames(self, p, frames):
        for ws in list(p.clients):
            for f in frames:
                await ws.write_frame(bool(f.get("fin", True)), int(f["opcode"]), bytes.fromhex(f.get("hex", "")))

    async def ping_all(self, p, data):
        for ws in list(p.clients):
            await asyncio.wait_for(await ws.ping(data), 5)

    async def printing(self):
        """The endless job of --printing: growing length, progress and time; slot switches."""
        tick = self.args.tick
        while True:
            await asyncio.sleep(tick)
            for p in self.printers.values():
                if p.state.get("state") != 1:
                    continue
                p.ticks += 1
                s = p.state
                s["printJobTime"] = int(s.get("printJobTime", 0)) + int(tick)
                s["usedMaterialLength"] = round(float(s.get("usedMaterialLength", 0)) + 7.5 * tick, 2)
                s["printProgress"] = (p.ticks // 10) % 100
                s["printLeftTime"] = max(0, 3600 - s["printJobTime"] % 3600)
                delta = {"nozzleTemp": "%.6f" % (219.5 + (p.ticks % 5) / 10), "bedTemp0": "59.380000",
                         "printJobTime": s["printJobTime"], "usedMaterialLength": s["usedMaterialLength"],
                         "printProgress": s["printProgress"], "printLeftTime": s["printLeftTime"],
                         "realTimeFlow": "17.710000", "curPosition": "X:149.82 Y:72.50 Z:5.11"}
                if p.boxes and p.ticks % 30 == 0 and not p.real:
                    self.next_slot(p)
                await self.send(p, dumps(delta))

    def next_slot(self, p):
        loaded = [(b, m) for b in p.boxes if b.get("type") != 1 for m in b["materials"] if m.get("state") == 1]
        if not loaded:
            return
        cur = next((i for i, (_, m) in enumerate(loaded) if m.get("selected") == 1), -1)
        for _, m in loaded:
            m["selected"] = 0
        loaded[(cur + 1) % len(loaded)][1]["selected"] = 1

    # ---- control side ----------------------------------------------------------------------

    async def control(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                req = json.loads(line)
                reply = await self.command(req)
            except Exception as e:  # noqa: BLE001 - the test reads the reason
                reply = {"ok": False, "error": repr(e)}
            writer.write((json.dumps(reply) + "\n").encode())
            await writer.drain()
        writer.close()

    async def command(self, req):
        p = self.printers[req["ip"]]
        cmd = req["cmd"]
        if cmd == "state":
            await self.set_state(p, req.get("set", {}), push=req.get("push", True), text=req.get("text", False),
                                 params=req.get("params", False))
        elif cmd == "slot":
            box = next(b for b in p.boxes if b.get("id") == req["box"])
            mat = next(m for m in box["materials"] if m.get("id") == req["slot"])
            if req.get("set", {}).get("selected") == 1:
                for b in p.boxes:
                    for m in b["materials"]:
                        m["selected"] = 0
            mat.update(req.get("set", {}))
            if req.get("push"):
                await self.send(p, dumps(p.box_info()))
        elif cmd == "boxes":
            p.boxes = req.get("boxes")
        elif cmd == "history":
            p.history = req.get("entries", [])
        elif cmd == "files":
            p.files = req.get("entries", [])
        elif cmd == "raw":
            await self.send(p, req["text"])
        elif cmd == "frames":
            await self.frames(p, req.get("frames", []))
        elif cmd == "bytes":
            for ws in list(p.clients):
                ws.transport.write(bytes.fromhex(req.get("hex", "")))
        elif cmd == "ping":
            try:
                await self.ping_all(p, req.get("data", ""))
            except Exception as e:  # noqa: BLE001 - the test reads the reason
                return {"ok": False, "error": repr(e)}
        elif cmd == "drop":
            # Cut like a lost network: no closing handshake. With "down" the address stops
            # listening for that long.
            down = float(req.get("down", 0))
            if down > 0:
                p.server.close()
                asyncio.get_running_loop().create_task(self.reopen(p, down))
            for ws in list(p.clients):
                ws.transport.abort()
        elif cmd == "silence":
            p.silent = bool(req.get("on", True))
        elif cmd == "greeting":
            p.boxes_first = bool(req.get("boxesFirst", False))
        elif cmd == "scenario":
            if p.scenario_task and not p.scenario_task.done():
                return {"ok": False, "error": "a scenario is running"}
            p.scenario = {"running": True, "step": "", "error": ""}
            p.scenario_task = asyncio.get_running_loop().create_task(
                self.run_scenario(p, req["name"], req.get("args", {})))
        elif cmd == "scenario_state":
            return dict(p.scenario, ok=True)
        elif cmd == "received":
            return {"ok": True, "messages": list(p.received), "connections": list(p.connections)}
        elif cmd == "get":
            return {"ok": True, "state": p.state, "boxes": p.boxes, "history": p.history}
        elif cmd == "clear":
            p.received.clear()
            p.connections.clear()
        else:
            return {"ok": False, "error": "unknown cmd " + cmd}
        return {"ok": True}

    # ---- scenarios --------------------------------------------------------------------------

    async def run_scenario(self, p, name, args):
        try:
            await getattr(self, "scenario_" + name)(p, args, float(args.get("tick", 0.3)))
            p.scenario["step"] = "done"
        except Exception as e:  # noqa: BLE001 - the test reads the reason
            p.scenario["error"] = repr(e)
        p.scenario["running"] = False

    def step(self, p, text):
        p.scenario["step"] = text
        self.say("%s scenario: %s" % (p.ip, text))

    async def job_start(self, p, args, push=True):
        await self.set_state(p, {"state": 1, "deviceState": 1, "printFileName": args.get("file", ""),
                                 "printProgress": 0, "printJobTime": 0, "usedMaterialLength": 0,
                                 "printLeftTime": 3600}, push=push)

    async def job_steps(self, p, tick, steps, mm_from, mm_to, pct_from, pct_to, report_length=True, push=True):
        for i in range(1, steps + 1):
            if tick > 0:
                await asyncio.sleep(tick)
            changes = {"printProgress": int(pct_from + (pct_to - pct_from) * i / steps),
                       "printJobTime": int(p.state.get("printJobTime", 0)) + 60}
            if report_length:
                changes["usedMaterialLength"] = round(mm_from + (mm_to - mm_from) * i / steps, 2)
            await self.set_state(p, changes, push=push)

    async def scenario_selected_idle(self, p, args, tick):
        self.step(p, "slot selected while idle")
        box = next(b for b in p.boxes if b.get("id") == args.get("box", 1))
        for b in p.boxes:
            for m in b["materials"]:
                m["selected"] = 0
        next(m for m in box["materials"] if m.get("id") == args.get("slot", 2))["selected"] = 1
        await self.send(p, dumps(p.box_info()))
        await asyncio.sleep(tick * 3)
        self.step(p, "printing")
        await self.job_start(p, args)
        mm = float(args.get("mm", 40000))
        await self.job_steps(p, tick, int(args.get("steps", 4)), 0, mm, 0, 99)
        self.step(p, "finished")
        await self.set_state(p, {"state": 2, "printProgress": 100, "printLeftTime": 0})

    async def scenario_same_file_twice(self, p, args, tick):
        steps = int(args.get("steps", 3))
        self.step(p, "first run")
        await self.job_start(p, args)
        await self.job_steps(p, tick, steps, 0, float(args.get("firstMM", 12000.5)), 0, int(args.get("stopAt", 30)))
        await asyncio.sleep(tick)
        self.step(p, "first run stopped")
        await self.set_state(p, {"state": 4})
        await asyncio.sleep(tick)
        await self.set_state(p, {"state": 0, "deviceState": 0})
        # The second run starts some seconds after the first (a print takes at least that).
        await asyncio.sleep(max(tick * 3, float(args.get("gap", 4))))
        self.step(p, "second run")
        await self.job_start(p, args)
        await self.job_steps(p, tick, steps, 0, 0, 0, 99, report_length=False)
        p.job_mm = args.get("secondMM")
        await asyncio.sleep(tick)
        self.step(p, "second run finished")
        await self.set_state(p, {"state": 2, "printProgress": 100, "printLeftTime": 0})

    async def scenario_mid_job(self, p, args, tick):
        mm = float(args.get("mm", 40000))
        pct = int(args.get("progress", 40))
        p.boxes_first = True
        self.step(p, "under way before any hub")
        await self.job_start(p, args, push=False)
        await self.set_state(p, {"printProgress": pct, "usedMaterialLength": round(mm * pct / 100, 2),
                                 "printJobTime": 600}, push=False)
        while not p.clients:
            await asyncio.sleep(0.05)
        self.step(p, "a hub is connected")
        await asyncio.sleep(tick * 3)
        await self.job_steps(p, tick, int(args.get("steps", 3)), mm * pct / 100, mm, pct, 99)
        self.step(p, "finished")
        await self.set_state(p, {"state": 2, "printProgress": 100, "printLeftTime": 0})

    async def scenario_missed_resume(self, p, args, tick):
        mm = float(args.get("mm", 40000))
        steps = int(args.get("steps", 2))
        self.step(p, "printing")
        await self.job_start(p, args)
        await self.job_steps(p, tick, steps, 0, mm / 2, 0, 50)
        await asyncio.sleep(tick)
        self.step(p, "paused")
        await self.set_state(p, {"state": 5})
        await asyncio.sleep(tick * 3)
        if args.get("mode", "dropped") == "dropped":
            down = float(args.get("down", 3))
            self.step(p, "unreachable")
            p.server.close()
            for ws in list(p.clients):
                ws.transport.abort()
            await self.set_state(p, {"state": 1}, push=False)
            await self.job_steps(p, tick, steps, mm / 2, mm, 50, 99, push=False)
            await self.set_state(p, {"state": 2, "printProgress": 100, "printLeftTime": 0}, push=False)
            self.step(p, "finished while unreachable")
            await asyncio.sleep(max(0.0, down - tick * steps))
            await self.serve(p)
        else:
            # A printer that only answers polls: resumed and finished between two of them, so the
            # next answer says finished.
            self.step(p, "resumed and finished between two polls")
            await self.set_state(p, {"state": 1}, push=False)
            await self.job_steps(p, 0, steps, mm / 2, mm, 50, 99, push=False)
            await self.set_state(p, {"state": 2, "printProgress": 100, "printLeftTime": 0}, push=False)

    async def serve(self, p):
        p.server = await websockets.serve(self.handler, p.ip, self.args.port, max_size=1 << 20,
                                          ping_interval=None, compression=None)

    async def reopen(self, p, down):
        await asyncio.sleep(down)
        await self.serve(p)

    async def run(self):
        for p in self.printers.values():
            await self.serve(p)
        await asyncio.start_server(self.control, self.args.control_host, self.args.control, limit=1 << 24)
        tasks = [asyncio.create_task(self.heartbeat())]
        if self.args.printing:
            tasks.append(asyncio.create_task(self.printing()))
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        await asyncio.gather(*tasks)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ip", action="append", default=[])
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--first", default="127.0.10.1")
    ap.add_argument("--port", type=int, default=9999)
    ap.add_argument("--control", type=int, required=True)
    ap.add_argument("--control-host", default="127.0.0.1")
    ap.add_argument("--base", help="a printer's first message to start from (its whole state)")
    ap.add_argument("--cfs", choices=["k2", "none"], default="k2")
    ap.add_argument("--printing", action="store_true")
    ap.add_argument("--real-k2", action="store_true")
    ap.add_argument("--tick", type=float, default=1.0)
    ap.add_argument("--heartbeat", type=float, default=10.0)
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    base = dict(IDLE_STATE)
    if args.base:
        with open(args.base) as f:
            base.update(json.load(f))
    first = ipaddress.ip_address(args.first)
    ips = list(args.ip) + [str(first + i) for i in range(args.count)]
    if not ips:
        ap.error("no printer address")
    if args.printing:
        base.update({"state": 1, "deviceState": 1,
                     "printFileName": "/usr/data/printer_data/gcodes/bench_cube.gcode"})
    asyncio.run(Sim(args, [Printer(ip, base, args.cfs, args.real_k2) for ip in ips]).run())


if __name__ == "__main__":
    main()
