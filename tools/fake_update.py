#!/usr/bin/env python3
"""A stand-in for the maker's update manifest, for tests.

GET /downloads/hub-version.json answers the current manifest (default: version 0.9.7, no news).
Tests change the answer with POST /_control {"status": int, "body": text}; the body is sent as
it is, so broken JSON and oversized manifests can be served too. GET /_hits counts manifest reads.

Usage: fake_update.py HOST PORT
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST, PORT = sys.argv[1], int(sys.argv[2])
lock = threading.Lock()
state = {"status": 200, "body": json.dumps({"version": "0.9.7", "windows": "https://example.com/VarnitelHub.msi",
                                            "notes": {"tr": "Yok", "en": "None"}}), "hits": 0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, data, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/downloads/hub-version.json":
            with lock:
                state["hits"] += 1
                status, body = state["status"], state["body"]
            return self.send(status, body.encode())
        if self.path == "/_hits":
            with lock:
                return self.send(200, json.dumps(state["hits"]).encode())
        self.send(404, b"{}")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        req = json.loads(self.rfile.read(n) or b"{}")
        if self.path == "/_control":
            with lock:
                state["status"] = req.get("status", 200)
                state["body"] = req.get("body", "")
            return self.send(200, b'{"ok":true}')
        self.send(404, b"{}")


ThreadingHTTPServer.allow_reuse_address = True
server = ThreadingHTTPServer((HOST, PORT), Handler)
print("fake update manifest on %s:%d" % (HOST, PORT), flush=True)
server.serve_forever()
