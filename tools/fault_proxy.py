#!/usr/bin/python3
"""An HTTP proxy with test controls, in front of Google's Cloud Firestore emulator.

Run:   /usr/bin/python3 tools/fault_proxy.py [--host 127.0.0.1] [--port 0] [--upstream HOST:PORT]
It prints "ready <host>:<port>" on standard output once it listens (port 0: a free one). Point
the hub at the proxy (FIRESTORE_EMULATOR_HOST), never at the emulator: every request is passed
to the upstream as it came and its answer passed back, unless a fault says otherwise. Without an
upstream only canned answers and faults answer (a canned identity or token service); anything
else gets 502. Clients keep their connections open (HTTP/1.1), as libcurl does.

Test controls (under /_proxy/, never forwarded, never logged):
  GET  /_proxy/requests     every request so far: [{method, path, query, body, auth, at, status}]
                            (body: the JSON sent, or its text when it is not JSON; at: arrival,
                            Unix seconds; status: what the client got, 0 when it got no answer)
  POST /_proxy/reset        forget requests and faults, end an outage
  POST /_proxy/fault        {"status": 503, "count": 2, "delay": 0.0, "match": "events"}: the next
                            `count` requests whose path contains `match` wait `delay` seconds,
                            then get `status` with the service's error body (status 0: passed on
                            after the wait). With "body": "text" that raw text is the answer
                            (any status, 200 too). With "lose": true the request is passed on and
                            its answer lost on the way: the client gets the answer's head, then
                            the connection closes, so the write lands and the client sees a
                            failure (and cannot quietly send it again). Faults queue up; the first
                            that matches a request takes it.
                            With "rate": 0.2 the fault stays (no count) and fails that share of
                            its matching requests, picked at random; "writes": true matches only
                            document writes (PATCH, DELETE, POST but not :runQuery, :batchGet,
                            :listCollectionIds). "rate": 0 removes such faults.
  GET  /_proxy/fault        the faults in place, each with "hits" (requests it took)
  POST /_proxy/down         {"down": true}: an outage. Every request (but the controls) is
                            answered by closing its connection, nothing is passed on, until
                            {"down": false}.
"""

import argparse
import http.client
import json
import os
import random
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATUS_NAMES = {
    400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED", 404: "NOT_FOUND",
    409: "ALREADY_EXISTS", 429: "RESOURCE_EXHAUSTED", 500: "INTERNAL", 501: "UNIMPLEMENTED",
    502: "UNAVAILABLE", 503: "UNAVAILABLE", 504: "DEADLINE_EXCEEDED",
}
# Not passed on: they describe one connection, not the request.
HOP_HEADERS = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer", "upgrade",
               "host", "content-length", "expect"}
CONTROL = "/_proxy/"


def is_write(method, path):
    if method in ("PATCH", "DELETE", "PUT"):
        return True
    return method == "POST" and not path.endswith((":runQuery", ":batchGet", ":listCollectionIds"))


class State:
    def __init__(self, upstream):
        self.upstream = upstream  # (host, port) or None
        self.lock = threading.Lock()
        self.requests = []
        self.faults = []
        self.down = False

    def take_fault(self, method, path):
        """The fault that takes this request, or None (called with the lock held)."""
        for f in self.faults:
            if f["match"] not in path:
                continue
            if f.get("writes") and not is_write(method, path):
                continue
            if f.get("rate") is not None:
                if random.random() >= f["rate"]:
                    continue
            else:
                f["count"] -= 1
                if f["count"] <= 0:
                    self.faults.remove(f)
            f["hits"] = f.get("hits", 0) + 1
            return dict(f)
        return None


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        upstream_conn = None  # per client connection: the upstream connection kept open for it

        def log_message(self, fmt, *args):
            pass

        def setup(self):
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def finish(self):
            if self.upstream_conn is not None:
                self.upstream_conn.close()
            super().finish()

        # ---- reading and answering ----

        def read_body(self):
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                out = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return out
                    out += self.rfile.read(size)
                    self.rfile.readline()
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n > 0 else b""

        def send_raw(self, status, body, content_type="application/json; charset=UTF-8", headers=()):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def send_json(self, status, obj):
            self.send_raw(status, json.dumps(obj).encode())

        def send_error_json(self, status, message):
            self.send_json(status, {"error": {"code": status, "message": message,
                                              "status": STATUS_NAMES.get(status, "UNKNOWN")}})

        def hang_up(self):
            """Closes the client's connection at once, without an answer."""
            self.close_connection = True

        # ---- passing on ----

        def forward(self, method, raw):
            """(status, headers, body) of the upstream's answer, or None when it gave none."""
            if state.upstream is None:
                return None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_HEADERS}
            for attempt in range(2):
                if self.upstream_conn is None:
                    self.upstream_conn = http.client.HTTPConnection(*state.upstream, timeout=120)
                try:
                    self.upstream_conn.request(method, self.path, body=raw if raw or method in ("POST", "PATCH", "PUT")
                                               else None, headers=headers)
                    resp = self.upstream_conn.getresponse()
                    body = resp.read()
                    keep = [(k, v) for k, v in resp.getheaders() if k.lower() not in HOP_HEADERS]
                    if resp.will_close:
                        self.upstream_conn.close()
                        self.upstream_conn = None
                    return resp.status, keep, body
                except (OSError, http.client.HTTPException):
                    # A kept connection the upstream closed meanwhile: once more on a new one.
                    self.upstream_conn.close()
                    self.upstream_conn = None
                    if attempt:
                        return None
            return None

        def handle_any(self, method):
            raw = self.read_body()
            url = urllib.parse.urlsplit(self.path)
            if url.path.startswith(CONTROL):
                return self.control(method, url, raw)
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = raw.decode("utf-8", "replace")
            entry = {"method": method, "path": url.path, "query": url.query, "body": body,
                     "auth": self.headers.get("Authorization", ""), "at": time.time(), "status": 0}
            with state.lock:
                state.requests.append(entry)
                down = state.down
                fault = None if down else state.take_fault(method, url.path)
            if down:
                return self.hang_up()
            if fault and fault["delay"] > 0:
                time.sleep(fault["delay"])
            if fault and fault.get("lose"):
                answer = self.forward(method, raw)
                if answer is not None:
                    # The head of the answer, then the connection ends: the client has seen bytes
                    # of it, so it cannot send the request again on a new connection by itself.
                    self.send_response(answer[0])
                    self.send_header("Content-Type", "application/json; charset=UTF-8")
                    self.send_header("Content-Length", str(len(answer[2]) + 1))
                    self.end_headers()
                    self.wfile.flush()
                return self.hang_up()
            if fault and fault["status"]:
                data = (fault["body"] if fault["body"] is not None else None)
                with state.lock:
                    entry["status"] = fault["status"]
                if data is not None:
                    return self.send_raw(fault["status"], data.encode())
                return self.send_error_json(fault["status"], "Injected failure")
            answer = self.forward(method, raw)
            if answer is None:
                with state.lock:
                    entry["status"] = 502
                return self.send_error_json(502, "No upstream answered")
            status, headers, data = answer
            with state.lock:
                entry["status"] = status
            ctype = next((v for k, v in headers if k.lower() == "content-type"), "application/json; charset=UTF-8")
            self.send_raw(status, data, ctype, [(k, v) for k, v in headers if k.lower() != "content-type"])

        # ---- controls ----

        def control(self, method, url, raw):
            path = url.path[len(CONTROL):]
            try:
                arg = json.loads(raw) if raw else {}
            except ValueError:
                return self.send_error_json(400, "not JSON")
            if path == "requests" and method == "GET":
                with state.lock:
                    return self.send_json(200, [dict(r) for r in state.requests])
            if path == "reset" and method == "POST":
                with state.lock:
                    state.requests.clear()
                    state.faults.clear()
                    state.down = False
                return self.send_json(200, {})
            if path == "fault" and method == "POST":
                with state.lock:
                    if "rate" in arg and not float(arg["rate"]):
                        state.faults[:] = [f for f in state.faults if f.get("rate") is None]
                        return self.send_json(200, {})
                    fault = {"status": int(arg.get("status", 0)), "count": int(arg.get("count", 1)),
                             "delay": float(arg.get("delay", 0)), "match": str(arg.get("match", "")),
                             "body": arg.get("body"), "lose": bool(arg.get("lose")), "hits": 0}
                    if "rate" in arg:
                        fault.update(rate=float(arg["rate"]), writes=bool(arg.get("writes")))
                    state.faults.append(fault)
                return self.send_json(200, {})
            if path == "fault" and method == "GET":
                with state.lock:
                    return self.send_json(200, [dict(f) for f in state.faults])
            if path == "down" and method == "POST":
                with state.lock:
                    state.down = bool(arg.get("down", True))
                return self.send_json(200, {"down": state.down})
            return self.send_error_json(404, "Unknown control path")

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_PATCH(self):
            self.handle_any("PATCH")

        def do_PUT(self):
            self.handle_any("PUT")

        def do_DELETE(self):
            self.handle_any("DELETE")

    return Handler


class Proxy:
    """The proxy in this process: serve_forever() in a thread of the caller's, stop() to end it."""

    def __init__(self, host="127.0.0.1", port=0, upstream=None):
        self.state = State(upstream)
        self.server = ThreadingHTTPServer((host, port), make_handler(self.state))
        self.server.daemon_threads = True
        self.address = "%s:%d" % (host, self.server.server_address[1])

    def serve_forever(self):
        self.server.serve_forever(poll_interval=0.2)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def parse_address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--upstream", default="", help="HOST:PORT of the emulator (none: canned answers only)")
    args = ap.parse_args()
    proxy = Proxy(args.host, args.port, parse_address(args.upstream) if args.upstream else None)
    # A test that dies without stopping us (a crash, an abort) must not leave us running.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(1)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("ready " + proxy.address, flush=True)
    try:
        proxy.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
