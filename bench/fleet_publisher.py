#!/usr/bin/python3
"""Publishes one real printer report per printer per second through one broker, as a fleet of
printers would: the report's mc_percent and sequence_id move with every message. Spread evenly
over the second so that the load is steady. Not part of what is measured.

Usage: fleet_publisher.py --host IP --port 8883 --code CODE --count N --prefix SERIAL --report FILE
"""
import argparse
import json
import ssl
import time

import paho.mqtt.client as mqtt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, default=8883)
    ap.add_argument("--code", required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--report", required=True)
    ap.add_argument("--topic", default="device/%s/report")
    args = ap.parse_args()
    with open(args.report) as f:
        report = json.load(f)
    serials = ["%s%03d" % (args.prefix, i) for i in range(1, args.count + 1)]

    c = mqtt.Client(client_id="fleet-publisher", clean_session=True)
    c.username_pw_set("bblp", args.code)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    c.tls_set_context(ctx)
    c.max_queued_messages_set(0)
    c.connect(args.host, args.port, keepalive=60)
    c.loop_start()
    seq = 0
    step = 1.0 / max(1, len(serials))
    nxt = time.monotonic()
    while True:
        seq += 1
        for s in serials:
            report["print"]["mc_percent"] = seq % 100
            report["print"]["sequence_id"] = str(seq)
            c.publish(args.topic % s, json.dumps(report, separators=(",", ":")), qos=0)
            nxt += step
            time.sleep(max(0.0, nxt - time.monotonic()))


if __name__ == "__main__":
    main()
