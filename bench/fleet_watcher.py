#!/usr/bin/python3
"""The least a Python tool watching Bambu Lab printers must do: one paho-mqtt TLS client per
printer with loop_start, json.loads of every report and a recursive merge into the printer's
state. Nothing else. The fleet benchmark's reference.

Usage: fleet_watcher.py --code CODE --prefix SERIAL --ips IP1,IP2,...
"""
import argparse
import json
import ssl
import threading

import paho.mqtt.client as mqtt


def merge(dst, src):
    for k, v in src.items():
        if isinstance(v, dict) and isinstance(dst.get(k), dict):
            merge(dst[k], v)
        else:
            dst[k] = v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--code", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--ips", required=True)
    ap.add_argument("--port", type=int, default=8883)
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    clients = []
    for i, ip in enumerate(args.ips.split(","), start=1):
        serial = "%s%03d" % (args.prefix, i)
        state = {}

        def on_connect(c, userdata, flags, rc, topic="device/%s/report" % serial):
            c.subscribe(topic, 0)

        def on_message(c, userdata, msg, state=state):
            try:
                body = json.loads(msg.payload)
            except ValueError:
                return
            if isinstance(body, dict) and isinstance(body.get("print"), dict):
                merge(state, body["print"])

        c = mqtt.Client(client_id="watcher-%s" % serial, clean_session=True)
        c.username_pw_set("bblp", args.code)
        c.tls_set_context(ctx)
        c.on_connect = on_connect
        c.on_message = on_message
        c.connect(ip, args.port, keepalive=60)
        c.loop_start()
        clients.append(c)
    threading.Event().wait()


if __name__ == "__main__":
    main()
