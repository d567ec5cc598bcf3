#!/usr/bin/env python3
"""A stand-in for the maker's phone-pairing service, for tests.

Speaks the service's interface: POST <base>/start with {deviceId, name, platform, version}
answers {code, pollToken, expiresIn}; POST <base>/poll with {code, pollToken} answers
{status: "pending" | "approved" | "denied", customToken} and 404 for a code it does not know or
that has expired. Answers are read as JSON; everything else is 404.

Tests steer it through POST /_control (JSON):
  {"start": [answer, ...]}   queue of start answers, each {"status": int, "body": object|null}
                             (default when empty: 200 with a fresh 8-digit code, 600 s)
  {"poll": [answer, ...]}    queue of poll answers, same form (default: 200 pending, or the
                             verdict set by approve/deny)
  {"approve": code, "customToken": text}   the phone approves that code
  {"deny": code}                           the phone denies it
GET /_requests lists every /start and /poll request received (path and body).

Usage: fake_pairing.py HOST PORT [BASE_PATH]   (BASE_PATH default "/v1/pair")
"""
import json
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST, PORT = sys.argv[1], int(sys.argv[2])
BASE = sys.argv[3] if len(sys.argv) > 3 else "/v1/pair"

lock = threading.Lock()
codes = {}  # code -> {"token", "expires", "verdict", "customToken"}
start_queue, poll_queue, requests = [], [], []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            v = json.loads(raw or b"null")
        except ValueError:
            v = None
        return v if isinstance(v, dict) else {}

    def do_GET(self):
        if self.path == "/_requests":
            with lock:
                return self.answer(200, list(requests))
        self.answer(404, {"error": "not found"})

    def do_POST(self):
        body = self.read_json()
        if self.path == "/_control":
            with lock:
                start_queue.extend(body.get("start", []))
                poll_queue.extend(body.get("poll", []))
                if "approve" in body and body["approve"] in codes:
                    codes[body["approve"]].update(verdict="approved", customToken=body.get("customToken", ""))
                if "deny" in body and body["deny"] in codes:
                    codes[body["deny"]]["verdict"] = "denied"
            return self.answer(200, {"ok": True})
        if self.path == BASE + "/start":
            with lock:
                requests.append({"path": "start", "body": body})
                if start_queue:
                    a = start_queue.pop(0)
                    if a.get("status") == 200 and isinstance(a.get("body"), dict) and a["body"].get("code"):
                        b = a["body"]
                        life = b.get("expiresIn") if isinstance(b.get("expiresIn"), int) and b["expiresIn"] > 0 else 600
                        codes[b["code"]] = {"token": b.get("pollToken", ""), "expires": time.time() + life,
                                            "verdict": "pending", "customToken": ""}
                    return self.answer(a.get("status", 200), a.get("body"))
                code = "%08d" % secrets.randbelow(10**8)
                token = secrets.token_urlsafe(24)
                codes[code] = {"token": token, "expires": time.time() + 600, "verdict": "pending", "customToken": ""}
            return self.answer(200, {"code": code, "pollToken": token, "expiresIn": 600})
        if self.path == BASE + "/poll":
            with lock:
                requests.append({"path": "poll", "body": body})
                if poll_queue:
                    a = poll_queue.pop(0)
                    return self.answer(a.get("status", 200), a.get("body"))
                c = codes.get(body.get("code"))
                if not c or c["token"] != body.get("pollToken") or time.time() > c["expires"]:
                    return self.answer(404, {"error": "unknown code"})
                out = {"status": c["verdict"]}
                if c["verdict"] == "approved":
                    out["customToken"] = c["customToken"]
            return self.answer(200, out)
        self.answer(404, {"error": "not found"})


ThreadingHTTPServer.allow_reuse_address = True
server = ThreadingHTTPServer((HOST, PORT), Handler)
print("fake pairing service on %s:%d%s" % (HOST, PORT, BASE), flush=True)
server.serve_forever()
