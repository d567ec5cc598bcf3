#!/usr/bin/python3
"""A fake of the Cloud Firestore v1 REST interface, for tests on loopback.

Run:   /usr/bin/python3 tools/fake_firestore.py --port 9321 [--host 127.0.0.1] [--project demo-tavlo]
Point the hub at it with FIRESTORE_EMULATOR_HOST=127.0.0.1:9321 (and TAVLO_FIREBASE_PROJECT_ID).
It prints "ready <host>:<port>" on standard output once it listens. From C++ tests use
tests/support/fake_firestore.h, which starts it on a free port.

Speaks, under /v1/projects/<project>/databases/(default)/documents:
  POST   .../<collection path>[?documentId=ID]  create (the service picks a 20-character id; 409 if
                                               the id exists)
  GET    .../<document path>                   get (404 NOT_FOUND when missing)
  PATCH  .../<document path>                   without updateMask: replace the whole document,
                                               creating it when missing; with updateMask.fieldPaths:
                                               set only those fields
  DELETE .../<document path>                   delete (200 {} also when missing)
  POST   ...:batchGet                          {"documents": [names]} -> [{"found"|"missing", "readTime"}]
  POST   .../<parent>:runQuery                 structuredQuery with from (one collectionId), where
                                               (fieldFilter, compositeFilter AND/OR, unaryFilter),
                                               limit; results ordered by document name; an empty
                                               result is [{"readTime": ...}]
Values are stored typed, as sent, and checked like the service does (exactly one kind per value,
integerValue a decimal, timestampValue RFC 3339, bytesValue Base64, no array directly inside an
array, no empty or "__...__" field names, at most 1 MiB per document by the service's size rules); a
bad one answers 400 INVALID_ARGUMENT. Errors are the service's JSON form {"error": {"code", "message", "status"}}.
Requests without "Authorization: Bearer ..." answer 403 PERMISSION_DENIED.

Test controls (no authorization needed):
  GET  /_fake/requests            every request so far: [{method, path, query, body, auth, at}]
                                  (at: arrival, Unix seconds)
  GET  /_fake/docs[?prefix=P]     every stored document {relative path: {"fields": ...}}
  POST /_fake/reset               forget documents, requests and faults
  POST /_fake/fault               {"status": 503, "count": 2, "delay": 0.0, "match": "events"}:
                                  the next `count` requests whose path contains `match` wait
                                  `delay` seconds, then answer `status` with an error body
                                  (status 0: wait, then answer normally). With "body": "text"
                                  that raw text is the answer instead (any status, 200 too),
                                  which also makes the fake a canned-answer server for other
                                  REST peers. Faults queue up.
                                  With "rate": 0.2 the fault stays (no count) and fails that
                                  share of its matching requests, picked at random; "writes": true
                                  matches only document writes (PATCH, DELETE, POST but not
                                  :runQuery or :batchGet). "rate": 0 removes such faults.
  GET  /_fake/fault               the faults in place, each with "hits" (requests it answered)
"""

import argparse
import base64
import datetime
import json
import os
import random
import re
import string
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATUS_NAMES = {
    400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED", 404: "NOT_FOUND",
    409: "ALREADY_EXISTS", 429: "RESOURCE_EXHAUSTED", 500: "INTERNAL", 501: "UNIMPLEMENTED",
    503: "UNAVAILABLE", 504: "DEADLINE_EXCEEDED",
}
KINDS = {"nullValue", "booleanValue", "integerValue", "doubleValue", "timestampValue", "stringValue",
         "bytesValue", "referenceValue", "geoPointValue", "arrayValue", "mapValue"}
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$")


class ApiError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def check_value(v, where):
    if not isinstance(v, dict) or len(v) != 1 or next(iter(v)) not in KINDS:
        raise ApiError(400, "Invalid value at '%s': a value must have exactly one known kind" % where)
    kind, x = next(iter(v.items()))
    if kind == "nullValue" and x is not None and x != "NULL_VALUE":
        raise ApiError(400, "Invalid value at '%s.null_value'" % where)
    if kind == "booleanValue" and not isinstance(x, bool):
        raise ApiError(400, "Invalid value at '%s.boolean_value' (TYPE_BOOL)" % where)
    if kind == "integerValue":
        if isinstance(x, bool) or not (isinstance(x, int) or (isinstance(x, str) and re.fullmatch(r"-?\d+", x))):
            raise ApiError(400, "Invalid value at '%s.integer_value' (TYPE_INT64), %r" % (where, x))
    if kind == "doubleValue":
        if isinstance(x, bool) or not (isinstance(x, (int, float)) or x in ("NaN", "Infinity", "-Infinity")):
            raise ApiError(400, "Invalid value at '%s.double_value' (TYPE_DOUBLE), %r" % (where, x))
    if kind == "timestampValue" and not (isinstance(x, str) and RFC3339.match(x)):
        raise ApiError(400, "Invalid value at '%s.timestamp_value' (type.googleapis.com/google.protobuf.Timestamp), %r" % (where, x))
    if kind in ("stringValue", "referenceValue") and not isinstance(x, str):
        raise ApiError(400, "Invalid value at '%s.string_value' (TYPE_STRING)" % where)
    if kind == "bytesValue":
        try:
            base64.b64decode(x, validate=True)
        except Exception:
            raise ApiError(400, "Invalid value at '%s.bytes_value' (TYPE_BYTES), Base64 decoding failed" % where)
    if kind == "arrayValue":
        if not isinstance(x, dict):
            raise ApiError(400, "Invalid value at '%s.array_value'" % where)
        for i, e in enumerate(x.get("values", [])):
            if isinstance(e, dict) and "arrayValue" in e:
                raise ApiError(400, "Cannot have nested arrays at '%s'" % where)
            check_value(e, "%s.values[%d]" % (where, i))
    if kind == "mapValue":
        if not isinstance(x, dict):
            raise ApiError(400, "Invalid value at '%s.map_value'" % where)
        check_fields(x.get("fields", {}), where + ".fields")


def check_fields(fields, where="document.fields"):
    if not isinstance(fields, dict):
        raise ApiError(400, "Invalid value at '%s'" % where)
    for k, v in fields.items():
        if k == "" or re.fullmatch(r"__.*__", k):
            raise ApiError(400, "Field name %r is empty or reserved" % k)
        check_value(v, "%s[%s].value" % (where, k))


MAX_DOC_BYTES = 1048576


def value_size(v):
    """Storage size of a value, by the service's published rules."""
    kind, x = next(iter(v.items()))
    if kind == "stringValue":
        return len(x.encode()) + 1
    if kind == "bytesValue":
        return len(base64.b64decode(x))
    if kind == "referenceValue":
        return len(x.encode()) + 1
    if kind in ("nullValue", "booleanValue"):
        return 1
    if kind == "geoPointValue":
        return 16
    if kind == "arrayValue":
        return sum(value_size(e) for e in x.get("values", []))
    if kind == "mapValue":
        return fields_size(x.get("fields", {}))
    return 8  # numbers, timestamps


def fields_size(fields):
    return sum(len(k.encode()) + 1 + value_size(v) for k, v in fields.items())


def check_size(db, rel, fields):
    size = len((db + "/" + rel).encode()) + 1 + 32 + fields_size(fields)
    if size > MAX_DOC_BYTES:
        raise ApiError(400, "Document '%s/%s' cannot be written because its size (%d bytes) exceeds the maximum "
                            "allowed size of %d bytes." % (db, rel, size, MAX_DOC_BYTES))


def type_order(kind):
    return ["nullValue", "booleanValue", "number", "timestampValue", "stringValue", "bytesValue",
            "referenceValue", "geoPointValue", "arrayValue", "mapValue"].index(kind)


def comparable(v):
    """(type rank, key) for ordering and equality, as the service compares values."""
    kind, x = next(iter(v.items()))
    if kind in ("integerValue", "doubleValue"):
        return (type_order("number"), float(x) if x not in ("NaN",) else float("nan"))
    if kind == "nullValue":
        return (type_order(kind), 0)
    if kind == "timestampValue":
        t = x.replace("Z", "+00:00")
        m = re.match(r"^(.*T\d{2}:\d{2}:\d{2})(\.\d+)?(.*)$", t)
        base = datetime.datetime.fromisoformat(m.group(1) + m.group(3))
        frac = int((m.group(2) or ".0")[1:].ljust(9, "0"))
        return (type_order(kind), (base.timestamp(), frac))
    if kind == "arrayValue":
        return (type_order(kind), tuple(comparable(e) for e in x.get("values", [])))
    if kind == "mapValue":
        return (type_order(kind), tuple(sorted((k, comparable(e)) for k, e in x.get("fields", {}).items())))
    if kind == "geoPointValue":
        return (type_order(kind), (x.get("latitude", 0), x.get("longitude", 0)))
    return (type_order(kind), x)


class Store:
    def __init__(self, project):
        self.project = project
        self.db = "projects/%s/databases/(default)/documents" % project
        self.lock = threading.Lock()
        self.docs = {}       # relative path -> {"fields", "createTime", "updateTime"}
        self.requests = []
        self.faults = []

    def doc_json(self, path):
        d = self.docs[path]
        return {"name": self.db + "/" + path, "fields": d["fields"],
                "createTime": d["createTime"], "updateTime": d["updateTime"]}


def split_path(rel):
    segs = rel.split("/") if rel else []
    if any(s == "" for s in segs):
        raise ApiError(400, "Document path has an empty segment: %s" % rel)
    return segs


def field_value(fields, path):
    cur = {"mapValue": {"fields": fields}}
    for part in path.split("."):
        part = part.strip("`")
        if not isinstance(cur, dict) or "mapValue" not in cur:
            return None
        cur = cur["mapValue"].get("fields", {}).get(part)
        if cur is None:
            return None
    return cur


def matches(flt, fields):
    if "compositeFilter" in flt:
        c = flt["compositeFilter"]
        results = [matches(f, fields) for f in c.get("filters", [])]
        if c.get("op") == "AND":
            return all(results)
        if c.get("op") == "OR":
            return any(results)
        raise ApiError(400, "Invalid composite filter op %r" % c.get("op"))
    if "fieldFilter" in flt:
        f = flt["fieldFilter"]
        v = field_value(fields, f.get("field", {}).get("fieldPath", ""))
        want = f.get("value")
        check_value(want, "structured_query.where.field_filter.value")
        op = f.get("op")
        if v is None:
            return False
        a, b = comparable(v), comparable(want)
        if op == "EQUAL":
            return a == b
        if op == "NOT_EQUAL":
            return a != b
        if a[0] != b[0]:
            return False
        if op == "LESS_THAN":
            return a < b
        if op == "LESS_THAN_OR_EQUAL":
            return a <= b
        if op == "GREATER_THAN":
            return a > b
        if op == "GREATER_THAN_OR_EQUAL":
            return a >= b
        if op == "ARRAY_CONTAINS":
            return "arrayValue" in v and any(comparable(e) == b for e in v["arrayValue"].get("values", []))
        raise ApiError(400, "Unsupported field filter op %r" % op)
    if "unaryFilter" in flt:
        f = flt["unaryFilter"]
        v = field_value(fields, f.get("field", {}).get("fieldPath", ""))
        op = f.get("op")
        if op == "IS_NULL":
            return v is not None and "nullValue" in v
        if op == "IS_NOT_NULL":
            return v is not None and "nullValue" not in v
        raise ApiError(400, "Unsupported unary filter op %r" % op)
    raise ApiError(400, "Invalid filter")


def is_write(method, path):
    if method in ("PATCH", "DELETE"):
        return True
    return method == "POST" and not path.endswith((":runQuery", ":batchGet"))


def make_handler(store):
    prefix = "/v1/" + store.db

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def send_json(self, code, obj):
            data = json.dumps(obj).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json; charset=UTF-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def send_error_json(self, code, message):
            self.send_json(code, {"error": {"code": code, "message": message,
                                            "status": STATUS_NAMES.get(code, "UNKNOWN")}})

        def read_body(self):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n > 0 else b""
            return raw

        def handle_any(self, method):
            raw = self.read_body()
            url = urllib.parse.urlsplit(self.path)
            if url.path.startswith("/_fake/"):
                return self.admin(method, url, raw)
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = raw.decode("utf-8", "replace")
            with store.lock:
                store.requests.append({"method": method, "path": url.path, "query": url.query, "body": body,
                                       "auth": self.headers.get("Authorization", ""), "at": time.time()})
                fault = None
                for f in store.faults:
                    if f["match"] not in url.path:
                        continue
                    if f.get("writes") and not is_write(method, url.path):
                        continue
                    if f.get("rate") is not None:
                        # A standing fault: each matching request fails by chance.
                        if random.random() >= f["rate"]:
                            continue
                    else:
                        f["count"] -= 1
                        if f["count"] <= 0:
                            store.faults.remove(f)
                    f["hits"] = f.get("hits", 0) + 1
                    fault = f
                    break
            if fault:
                if fault["delay"] > 0:
                    time.sleep(fault["delay"])
                if fault["status"] and fault["body"] is not None:
                    data = fault["body"].encode()
                    self.send_response(fault["status"])
                    self.send_header("Content-Type", "application/json; charset=UTF-8")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    return self.wfile.write(data)
                if fault["status"]:
                    return self.send_error_json(fault["status"], "Injected failure")
            try:
                if not self.headers.get("Authorization", "").startswith("Bearer ") or \
                        len(self.headers.get("Authorization", "")) <= len("Bearer "):
                    raise ApiError(403, "Missing or insufficient permissions.")
                if isinstance(body, str):
                    raise ApiError(400, "Invalid JSON payload received.")
                code, obj = self.api(method, url, body)
                self.send_json(code, obj)
            except ApiError as e:
                self.send_error_json(e.code, e.message)

        def api(self, method, url, body):
            path = url.path
            if not (path == prefix or path.startswith(prefix + "/") or path.startswith(prefix + ":")):
                raise ApiError(404, "Unknown database or path: %s" % path)
            rest = path[len(prefix):]
            action = None
            m = re.match(r"^(.*):(batchGet|runQuery)$", rest)
            if m:
                rest, action = m.group(1), m.group(2)
            raw_segs = rest.lstrip("/").split("/") if rest.lstrip("/") else []
            segs = split_path("/".join(raw_segs))
            segs = [urllib.parse.unquote(s) for s in segs]
            rel = "/".join(segs)
            query = urllib.parse.parse_qs(url.query)
            if action == "batchGet" and method == "POST":
                return self.batch_get(body or {})
            if action == "runQuery" and method == "POST":
                if len(segs) % 2 != 0:
                    raise ApiError(400, "Invalid parent: %s" % rel)
                return self.run_query(rel, body or {})
            if action:
                raise ApiError(404, "Method not found")
            if method == "POST":
                if len(segs) % 2 != 1:
                    raise ApiError(400, "Invalid collection path: %s" % rel)
                return self.create(rel, query, body or {})
            if len(segs) % 2 != 0 or not segs:
                raise ApiError(400, "Invalid document path: %s" % rel)
            if method == "GET":
                with store.lock:
                    if rel not in store.docs:
                        raise ApiError(404, "No document to get. Path %s/%s" % (store.db, rel))
                    return 200, store.doc_json(rel)
            if method == "PATCH":
                return self.patch(rel, query, body or {})
            if method == "DELETE":
                with store.lock:
                    store.docs.pop(rel, None)
                return 200, {}
            raise ApiError(404, "Method not found")

        def create(self, rel, query, body):
            fields = body.get("fields", {})
            check_fields(fields)
            doc_id = (query.get("documentId") or [""])[0]
            if not doc_id:
                doc_id = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(20))
            path = rel + "/" + doc_id
            check_size(store.db, path, fields)
            with store.lock:
                if path in store.docs:
                    raise ApiError(409, "Document already exists: %s/%s" % (store.db, path))
                t = now_text()
                store.docs[path] = {"fields": fields, "createTime": t, "updateTime": t}
                return 200, store.doc_json(path)

        def patch(self, rel, query, body):
            fields = body.get("fields", {})
            check_fields(fields)
            mask = query.get("updateMask.fieldPaths")
            with store.lock:
                t = now_text()
                old = store.docs.get(rel)
                if mask is not None:
                    new = dict(old["fields"]) if old else {}
                    for p in mask:
                        if p in fields:
                            new[p] = fields[p]
                        else:
                            new.pop(p, None)
                    fields = new
                check_size(store.db, rel, fields)
                store.docs[rel] = {"fields": fields, "createTime": old["createTime"] if old else t, "updateTime": t}
                return 200, store.doc_json(rel)

        def batch_get(self, body):
            names = body.get("documents")
            if not isinstance(names, list) or not names:
                raise ApiError(400, "documents is required")
            out = []
            with store.lock:
                t = now_text()
                for name in names:
                    if not isinstance(name, str) or not name.startswith(store.db + "/"):
                        raise ApiError(400, "Document name %r lies outside database %s" % (name, store.db))
                    rel = name[len(store.db) + 1:]
                    if len(split_path(rel)) % 2 != 0:
                        raise ApiError(400, "Invalid document name: %s" % name)
                    if rel in store.docs:
                        out.append({"found": store.doc_json(rel), "readTime": t})
                    else:
                        out.append({"missing": name, "readTime": t})
            return 200, out

        def run_query(self, parent, body):
            q = body.get("structuredQuery")
            if not isinstance(q, dict):
                raise ApiError(400, "structuredQuery is required")
            frm = q.get("from") or []
            if len(frm) != 1 or not frm[0].get("collectionId"):
                raise ApiError(400, "A query needs exactly one collection")
            coll = frm[0]["collectionId"]
            descend = frm[0].get("allDescendants", False)
            limit = q.get("limit")
            if isinstance(limit, dict):
                limit = limit.get("value")
            if limit is not None and (not isinstance(limit, int) or limit < 0):
                raise ApiError(400, "Invalid limit")
            where = q.get("where")
            out = []
            with store.lock:
                t = now_text()
                base = parent + "/" if parent else ""
                for rel in sorted(store.docs):
                    if not rel.startswith(base):
                        continue
                    segs = rel[len(base):].split("/")
                    if descend:
                        if len(segs) < 2 or segs[-2] != coll:
                            continue
                    elif len(segs) != 2 or segs[0] != coll:
                        continue
                    if where is not None and not matches(where, store.docs[rel]["fields"]):
                        continue
                    out.append({"document": store.doc_json(rel), "readTime": t})
                    if limit is not None and len(out) >= limit:
                        break
            return 200, out if out else [{"readTime": t}]

        def admin(self, method, url, raw):
            if url.path == "/_fake/requests" and method == "GET":
                with store.lock:
                    return self.send_json(200, list(store.requests))
            if url.path == "/_fake/docs" and method == "GET":
                pre = (urllib.parse.parse_qs(url.query).get("prefix") or [""])[0]
                with store.lock:
                    return self.send_json(200, {k: {"fields": v["fields"]} for k, v in sorted(store.docs.items())
                                                if k.startswith(pre)})
            if url.path == "/_fake/reset" and method == "POST":
                with store.lock:
                    store.docs.clear()
                    store.requests.clear()
                    store.faults.clear()
                return self.send_json(200, {})
            if url.path == "/_fake/fault" and method == "POST":
                f = json.loads(raw or b"{}")
                with store.lock:
                    if "rate" in f and not float(f["rate"]):
                        store.faults[:] = [x for x in store.faults if x.get("rate") is None]
                        return self.send_json(200, {})
                    fault = {"status": int(f.get("status", 0)), "count": int(f.get("count", 1)),
                             "delay": float(f.get("delay", 0)), "match": str(f.get("match", "")),
                             "body": f.get("body")}
                    if "rate" in f:
                        fault.update(rate=float(f["rate"]), writes=bool(f.get("writes")), hits=0)
                    store.faults.append(fault)
                return self.send_json(200, {})
            if url.path == "/_fake/fault" and method == "GET":
                with store.lock:
                    return self.send_json(200, [dict(f) for f in store.faults])
            return self.send_error_json(404, "Unknown control path")

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def do_PATCH(self):
            self.handle_any("PATCH")

        def do_DELETE(self):
            self.handle_any("DELETE")

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=9321)
    ap.add_argument("--project", default="demo-tavlo")
    args = ap.parse_args()
    store = Store(args.project)
    # A test that dies without stopping us (a crash, an abort) must not leave us running.
    parent = os.getppid()

    def watch_parent():
        while True:
            time.sleep(1)
            if os.getppid() != parent:
                os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server = ThreadingHTTPServer((args.host, args.port), make_handler(store))
    server.daemon_threads = True
    print("ready %s:%d" % (args.host, server.server_address[1]), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
