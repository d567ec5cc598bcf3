#!/usr/bin/python3
"""Google's Cloud Firestore emulator as the document database of the tests, the demo and the soak.

One emulator serves many projects: a test, a demo run or a soak takes a project of its own
(Database) and never restarts the emulator. A ctest run starts one for all its test programs
(the fixture "firestore": `start` and `stop` below) and names it to them through the file in
TAVLO_FIRESTORE_STATE; a program run without it starts its own (Emulator.start()).

As a program:
  firestore_emulator.py start --state FILE   starts an emulator detached from the caller, writes
                                             {"host", "port", "pid"} to FILE once it answers and
                                             returns. It ends by itself when the caller's parent
                                             (ctest) is gone, or at `stop`.
  firestore_emulator.py stop --state FILE    ends the emulator FILE names, removes FILE
  firestore_emulator.py serve [--host H]     runs one in the foreground: prints "ready H:PORT"
                                             once it answers; ends with its parent or at SIGTERM

The emulator: TAVLO_FIRESTORE_EMULATOR, else Google's Cloud SDK package's program
(google-cloud-cli-firestore-emulator; scripts/setup.sh --test installs it). It needs Java.
"""

import argparse
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = "/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud_firestore_emulator"
STATE_ENV = "TAVLO_FIRESTORE_STATE"
RULES = os.path.join(ROOT, "firestore.rules")
# The emulator lets this bearer past the security rules.
OWNER = "Bearer owner"


def program():
    return os.environ.get("TAVLO_FIRESTORE_EMULATOR") or PROGRAM


def command(host, port):
    """The emulator's command line. Its program is a shell script that runs Java as its child;
    Java is started directly here, so that stopping or losing this process also ends Java."""
    prog = program()
    jar = os.path.join(os.path.dirname(prog), "cloud-firestore-emulator.jar")
    if not os.path.isfile(jar):
        raise SystemExit("the Cloud Firestore emulator is missing (%s): run scripts/setup.sh --test" % jar)
    java = os.environ.get("JAVA") or "java"
    return [java, "-Duser.language=en", "-cp", jar, "com.google.cloud.datastore.emulator.firestore.CloudFirestore",
            "start", "--host=" + host, "--port=%d" % port]


def _die_with_parent():
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def http(method, url, body=None, headers=None, timeout=30):
    """(status, body bytes); status 0 when nothing answered."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return 0, b""


def answers(address, timeout=2):
    status, body = http("GET", "http://%s/" % address, timeout=timeout)
    return status == 200 and body.strip() == b"Ok"


class Emulator:
    """A running emulator: one this process started (stop() ends it) or a shared one."""

    def __init__(self, address, proc=None):
        self.address = address
        self.proc = proc

    @staticmethod
    def shared():
        """The emulator TAVLO_FIRESTORE_STATE names, when it answers; else None."""
        path = os.environ.get(STATE_ENV)
        if not path:
            return None
        try:
            with open(path) as f:
                st = json.load(f)
            address = "%s:%d" % (st["host"], int(st["port"]))
        except (OSError, ValueError, KeyError, TypeError):
            return None
        return Emulator(address) if answers(address) else None

    @staticmethod
    def start(host="127.0.0.1", port=0, log=None, seconds=90, die_with_parent=True):
        """Starts one and waits until it answers; its output goes to `log` (a file object)."""
        last = ""
        for _ in range(3):
            p = port or free_port(host)
            out = log if log is not None else subprocess.DEVNULL
            proc = subprocess.Popen(command(host, p), stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    preexec_fn=_die_with_parent if die_with_parent else None)
            address = "%s:%d" % (host, p)
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline and proc.poll() is None:
                if answers(address, timeout=1):
                    return Emulator(address, proc)
                time.sleep(0.1)
            last = "exit %s" % proc.poll()
            stop_process(proc)
            if port:
                break  # a fixed port taken: another try would meet the same
        raise RuntimeError("the Cloud Firestore emulator did not start on %s (%s)" % (host, last))

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None


def stop_process(proc):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


def typed(value):
    """A plain value in the document service's typed form."""
    if value is None:
        return {"nullValue": None}
    if isinstance(value, bool):
        return {"booleanValue": value}
    if isinstance(value, int):
        return {"integerValue": str(value)}
    if isinstance(value, float):
        return {"doubleValue": value}
    if isinstance(value, (list, tuple)):
        return {"arrayValue": {"values": [typed(v) for v in value]}}
    if isinstance(value, dict):
        return {"mapValue": {"fields": {k: typed(v) for k, v in value.items()}}}
    return {"stringValue": str(value)}


def doc_url_path(path):
    return "/".join(urllib.parse.quote(seg, safe="") for seg in path.split("/"))


class Database:
    """One project on an emulator, as seen through a fault proxy at `proxy` ("host:port"). The
    hub is pointed at the proxy; seeding and reading go straight to the emulator as its owner."""

    def __init__(self, emulator, project, proxy=None):
        self.emulator = emulator.address if isinstance(emulator, Emulator) else emulator
        self.project = project
        self.proxy = proxy

    @property
    def prefix(self):
        return "projects/%s/databases/(default)/documents" % self.project

    def base(self, address=None):
        return "http://%s/v1/%s" % (address or self.emulator, self.prefix)

    def _owner(self, method, url, body=None):
        status, data = http(method, url, body, headers={"Authorization": OWNER}, timeout=60)
        if status != 200:
            raise RuntimeError("%s %s: %d %s" % (method, url, status, data[:300]))
        return json.loads(data or b"{}")

    # ---- documents ----

    def put(self, path, fields):
        """Replaces (or creates) a document; `fields` in typed form."""
        self._owner("PATCH", self.base() + "/" + doc_url_path(path), {"fields": fields})

    def put_plain(self, path, values):
        self.put(path, {k: typed(v) for k, v in values.items()})

    def fields(self, path):
        """The typed fields of a document, or None when there is none."""
        status, data = http("GET", self.base() + "/" + doc_url_path(path), headers={"Authorization": OWNER})
        if status == 404:
            return None
        if status != 200:
            raise RuntimeError("GET %s: %d %s" % (path, status, data[:300]))
        return json.loads(data).get("fields", {})

    def delete(self, path):
        self._owner("DELETE", self.base() + "/" + doc_url_path(path))

    def documents(self, prefix=""):
        """{path: {"fields": typed}} of every document whose path starts with `prefix`."""
        # The deepest document the prefix lies under (its last segment may be cut short):
        # everything below it in one query.
        whole = prefix.split("/")[:-1]
        parent = "/".join(whole[:len(whole) // 2 * 2])
        url = self.base() + ("/" + doc_url_path(parent) if parent else "") + ":runQuery"
        answer = self._owner("POST", url, {"structuredQuery": {"from": [{"allDescendants": True}]}})
        out = {}
        cut = len(self.prefix) + 1
        for entry in answer if isinstance(answer, list) else []:
            doc = entry.get("document")
            if not doc:
                continue
            rel = doc["name"][cut:]
            if rel.startswith(prefix):
                out[rel] = {"fields": doc.get("fields", {})}
        return out

    def clear(self):
        """Every document of the project gone (its rules stay)."""
        http("DELETE", "http://%s/emulator/v1/projects/%s/databases/(default)/documents" % (self.emulator, self.project))

    def load_rules(self, text=None):
        if text is None:
            with open(RULES) as f:
                text = f.read()
        status, data = http("PUT", "http://%s/emulator/v1/projects/%s:securityRules" % (self.emulator, self.project),
                            {"rules": {"files": [{"name": "firestore.rules", "content": text}]}})
        if status != 200:
            raise RuntimeError("the security rules were refused: %d %s" % (status, data[:500]))

    # ---- the proxy's controls ----

    def _control(self, method, path, body=None):
        status, data = http(method, "http://%s/_proxy/%s" % (self.proxy, path), body, timeout=60)
        if status != 200:
            raise RuntimeError("proxy %s: %d %s" % (path, status, data[:300]))
        return json.loads(data or b"null")

    def requests(self):
        return self._control("GET", "requests")

    def fault(self, status, count=1, delay=0.0, match="", body=None, lose=False):
        f = {"status": status, "count": count, "delay": delay, "match": match, "lose": lose}
        if body is not None:
            f["body"] = body
        self._control("POST", "fault", f)

    def fail_share(self, rate, writes_only=True, status=503, match=""):
        """That share of the matching requests fails while it stands (0 removes it)."""
        self._control("POST", "fault", {"rate": rate, "writes": writes_only, "status": status, "match": match})

    def faults(self):
        return self._control("GET", "fault")

    def set_down(self, down):
        self._control("POST", "down", {"down": down})

    def reset_proxy(self):
        self._control("POST", "reset")


# ---- as a program ----

def _start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def cmd_start(args):
    """Detached: the caller (a ctest fixture) returns once the emulator answers."""
    watched = os.getppid()
    watched_since = _start_time(watched)
    read_end, write_end = os.pipe()
    if os.fork():
        os.close(write_end)
        with os.fdopen(read_end) as r:
            word = r.read()
        if not word.startswith("ready"):
            print(word or "the Cloud Firestore emulator did not start", file=sys.stderr)
            return 1
        print(word.strip())
        return 0
    os.close(read_end)
    os.setsid()
    if os.fork():
        os._exit(0)
    # The watcher: it owns the emulator, and ends it with ctest or at `stop`.
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    log = open(args.state + ".log", "ab")
    try:
        emu = Emulator.start(args.host, log=log, die_with_parent=True)
    except Exception as e:  # said to the caller, which fails the fixture
        os.write(write_end, str(e).encode())
        os._exit(1)
    host, port = emu.address.rsplit(":", 1)
    tmp = args.state + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"host": host, "port": int(port), "pid": os.getpid()}, f)
    os.replace(tmp, args.state)
    os.write(write_end, ("ready " + emu.address).encode())
    os.close(write_end)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    while not stopping.wait(1):
        if _start_time(watched) != watched_since or emu.proc.poll() is not None:
            break
    emu.stop()
    try:
        with open(args.state) as f:
            if json.load(f).get("pid") == os.getpid():
                os.unlink(args.state)
    except (OSError, ValueError):
        pass
    os._exit(0)


def cmd_stop(args):
    try:
        with open(args.state) as f:
            pid = int(json.load(f)["pid"])
    except (OSError, ValueError, KeyError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
        time.sleep(0.1)
    return 0


def cmd_serve(args):
    emu = Emulator.start(args.host, port=args.port, log=sys.stdout)
    print("ready " + emu.address, flush=True)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    parent = os.getppid()
    try:
        while not stopping.wait(1):
            if os.getppid() != parent or emu.proc.poll() is not None:
                break
    except KeyboardInterrupt:
        pass
    emu.stop()
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start")
    s.add_argument("--state", required=True)
    s.add_argument("--host", default="127.0.0.1")
    s = sub.add_parser("stop")
    s.add_argument("--state", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    return {"start": cmd_start, "stop": cmd_stop, "serve": cmd_serve}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
