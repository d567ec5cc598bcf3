#!/usr/bin/env python3
"""A stand-in for the maker's relay service, for tests: a WebSocket server (TLS when given a
certificate) that a hub connects to, and a small HTTP control channel through which a test plays
the phone.

Every message the hub sends is checked against the message forms the hub must speak; a message
that breaks them is recorded under /_errors (with the reason) besides /_messages.

Control (HTTP, JSON bodies):
  POST /_auth    {"answer": "ready" | "refuse" | "silent", "code": text, "delay": seconds}
                 how the next connections' "auth" is answered (default: "ready" at once)
  POST /_send    {"msg": object} | {"raw": text} | {"size": bytes}  to every open connection;
                 answers {"sent": n}
  POST /_drop    closes every connection without a closing handshake
  POST /_silent  {"on": bool}  stop (or resume) answering "ping" keep-alives
  GET  /_messages  [{"conn": n, "msg": object, "at": Unix seconds}]  everything received, in order
  GET  /_errors    [{"conn": n, "error": text, "raw": text}]
  GET  /_state     {"open": n, "connections": n, "ready": n}
  POST /_reset     forget messages and errors

Usage: fake_relay.py HOST CONTROL_PORT RELAY_PORT [CERT KEY]
"""
import asyncio
import base64
import json
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import websockets

HOST, CTL_PORT, WS_PORT = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
CERT, KEY = (sys.argv[4], sys.argv[5]) if len(sys.argv) > 5 else (None, None)

lock = threading.Lock()
state = {"answer": "ready", "code": "", "delay": 0.0, "messages": [], "errors": [], "connections": 0, "ready": 0}
conns = {}  # conn number -> websocket
loop = None

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def is_str(v, nonempty=False):
    return isinstance(v, str) and (not nonempty or v != "")


def is_b64(v):
    if not is_str(v, True):
        return False
    try:
        base64.b64decode(v, validate=True)
        return True
    except Exception:
        return False


def check(msg, first):
    """The reason a hub message breaks its form, or None."""
    if not isinstance(msg, dict):
        return "not an object"
    t = msg.get("t")
    if first and t != "auth":
        return "first message is not auth"
    keys = set(msg) - {"t"}
    if t == "auth":
        want = {"token", "role", "deviceId", "version", "platform", "name"}
        if keys != want:
            return "auth members %s" % sorted(keys)
        if not is_str(msg["token"], True) or msg["role"] != "hub" or not is_str(msg["deviceId"], True):
            return "auth token/role/deviceId"
        if not all(is_str(msg[k]) for k in ("version", "platform", "name")):
            return "auth version/platform/name"
        return None
    if t == "ping":
        return None if not keys else "ping members"
    if t == "beat":
        ids = msg.get("printerIds")
        if keys != {"printerIds"} or not isinstance(ids, list) or not all(is_str(i) for i in ids):
            return "beat printerIds"
        return None
    if t == "job":
        if keys != {"printerId", "job"} or not is_str(msg["printerId"], True) or not isinstance(msg["job"], dict):
            return "job members"
        for k in ("updatedAt", "source", "printerName"):
            if k not in msg["job"]:
                return "job without " + k
        return None
    if t == "cmdResult":
        st = msg.get("status")
        if not is_str(msg.get("id")) or st not in ("done", "failed"):
            return "cmdResult id/status"
        if st == "done" and keys != {"id", "status"}:
            return "cmdResult done members"
        if st == "failed" and (keys != {"id", "status", "error"} or not is_str(msg["error"], True)):
            return "cmdResult failed members"
        return None
    if t == "frame":
        if not is_str(msg.get("printerId"), True) or not is_str(msg.get("at")) or not RFC3339.match(msg["at"]):
            return "frame printerId/at"
        kinds = keys - {"printerId", "at"}
        if len(kinds) != 1 or not kinds <= {"h264", "jpeg", "error"}:
            return "frame payload %s" % sorted(kinds)
        k = kinds.pop()
        if k == "error" and not is_str(msg[k], True):
            return "frame error"
        if k != "error" and not is_b64(msg[k]):
            return "frame " + k + " not base64"
        return None
    return "unknown t %r" % t


def record(n, raw, first):
    try:
        msg = json.loads(raw) if isinstance(raw, str) else None
    except ValueError:
        msg = None
    with lock:
        if msg is None:
            state["errors"].append({"conn": n, "error": "not JSON text", "raw": str(raw)[:200]})
            return None
        state["messages"].append({"conn": n, "msg": msg, "at": time.time()})
        why = check(msg, first)
        if why:
            state["errors"].append({"conn": n, "error": why, "raw": raw[:200]})
    return msg


async def serve(ws):
    with lock:
        state["connections"] += 1
        n = state["connections"]
        answer, code, delay = state["answer"], state["code"], state["delay"]
    try:
        raw = await ws.recv()
        msg = record(n, raw, True)
        if answer == "silent":
            await ws.wait_closed()
            return
        if delay:
            await asyncio.sleep(delay)
        if answer == "refuse" or not msg or msg.get("t") != "auth":
            await ws.send(json.dumps({"t": "error", "code": code}))
            await ws.close()
            return
        await ws.send(json.dumps({"t": "ready"}))
        with lock:
            state["ready"] += 1
            conns[n] = ws
        async for raw in ws:
            msg = record(n, raw, False)
            if msg and msg.get("t") == "ping" and not state.get("silent"):
                await ws.send(json.dumps({"t": "pong"}))
    except websockets.ConnectionClosed:
        pass
    finally:
        with lock:
            conns.pop(n, None)


async def send_all(data):
    with lock:
        targets = list(conns.values())
    sent = 0
    for ws in targets:
        try:
            await ws.send(data)
            sent += 1
        except websockets.ConnectionClosed:
            pass
    return sent


async def drop_all():
    with lock:
        targets = list(conns.values())
        conns.clear()
    for ws in targets:
        ws.transport.abort()
    return len(targets)


def run(coro):
    return asyncio.run_coroutine_threadsafe(coro, loop).result(30)


class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, obj, status=200):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock:
            if self.path == "/_messages":
                return self.answer(state["messages"])
            if self.path == "/_errors":
                return self.answer(state["errors"])
            if self.path == "/_state":
                return self.answer({"open": len(conns), "connections": state["connections"], "ready": state["ready"]})
        self.answer({}, 404)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        req = json.loads(self.rfile.read(n) or b"{}")
        if self.path == "/_auth":
            with lock:
                state["answer"] = req.get("answer", "ready")
                state["code"] = req.get("code", "")
                state["delay"] = float(req.get("delay", 0))
            return self.answer({"ok": True})
        if self.path == "/_send":
            if "msg" in req:
                data = json.dumps(req["msg"])
            elif "raw" in req:
                data = req["raw"]
            else:
                pad = int(req["size"]) - len('{"t":"x","pad":""}')
                data = json.dumps({"t": "x", "pad": "a" * max(pad, 0)}, separators=(",", ":"))
            return self.answer({"sent": run(send_all(data))})
        if self.path == "/_drop":
            return self.answer({"dropped": run(drop_all())})
        if self.path == "/_silent":
            with lock:
                state["silent"] = bool(req.get("on", True))
            return self.answer({"ok": True})
        if self.path == "/_reset":
            with lock:
                state["messages"].clear()
                state["errors"].clear()
            return self.answer({"ok": True})
        self.answer({}, 404)


async def main():
    global loop
    loop = asyncio.get_running_loop()
    tls = None
    if CERT:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(CERT, KEY)
    # No size limit here: the service is what sends large messages in the tests.
    async with websockets.serve(serve, HOST, WS_PORT, ssl=tls, max_size=None, ping_interval=None):
        ThreadingHTTPServer.allow_reuse_address = True
        ctl = ThreadingHTTPServer((HOST, CTL_PORT), Control)
        threading.Thread(target=ctl.serve_forever, daemon=True).start()
        print("fake relay on %s:%d (control %d)" % (HOST, WS_PORT, CTL_PORT), flush=True)
        await asyncio.Future()


asyncio.run(main())
